// A test that calls commands the way a page does: an in-memory shell routed
// to a dispatcher holding every command area, bound to services the test
// chooses (by default the program's with an in-memory credential store).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/area_setup.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/memory_shell.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/test_services.h"

namespace quorval::test {

class CommandFixture : public ::testing::Test {
protected:
    CommandFixture()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
    }

    /// Registers every area with `services` and routes the shell to them;
    /// called once, from the test's constructor.
    /// `before` puts the test's fakes in the areas' slots (AreaSetup::provide).
    void bind(AppServices const& services, std::function<void(AreaSetup&)> const& before = {})
    {
        m_bound = services;
        areas = register_all_commands(*dispatcher, services, before);
        route_invokes(app, dispatcher);
    }

    /// Counts `root` as a universe the program holds open, as the commands
    /// that work inside a universe require.
    void hold_open(std::filesystem::path const& root) { hold_universe_open(m_bound, root.string()); }

    /// Calls the command from the window "main" and waits for its answer.
    std::pair<bool, Json> call(std::string const& command, Json args,
        std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(limit)) << command << " did not answer";
        return { result.ok(), result.value() };
    }
    std::pair<bool, Json> call(std::string const& command, char const* args,
        std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return call(command, Json::parse(args), limit);
    }

    /// What the shell's opener was asked, in order ("opener open-url ...").
    std::vector<std::string> opener_calls() const
    {
        std::vector<std::string> calls;
        for (auto const& entry : app.trace()) {
            if (entry.starts_with("opener "))
                calls.push_back(entry);
        }
        return calls;
    }

    static std::pair<bool, Json> answer(Json value) { return { true, std::move(value) }; }
    static std::pair<bool, Json> failure(std::string text) { return { false, Json(std::move(text)) }; }

    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    shell::MemoryShell app;
    std::shared_ptr<AreaSetup> areas;

private:
    AppServices m_bound;
};

} // namespace quorval::test
