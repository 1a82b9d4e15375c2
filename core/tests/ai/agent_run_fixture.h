// The run side of an agent-program provider's tests: a fake program, the
// window's messages, and whole turns of the provider against them, including
// the one check every such provider shares, that a silent program goes when
// its turn is cancelled.
#pragma once

#include "ai/chat_turn.h"
#include "ai/fake_agent_program.h"
#include "base/cancel.h"
#include "base/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quorval::testing {

class AgentRunFixture : public ::testing::Test {
protected:
    /// A provider's turn, given the environment its program is looked up in.
    using Provider = ai::ChatOutcome<> (*)(ai::ChatTurn&, EnvLookup const&);

    /// How long a cancelled run waits for its program to start before it
    /// cancels anyway (the run then fails its checks rather than hanging).
    static constexpr std::chrono::seconds kStartLimit { 30 };

    explicit AgentRunFixture(Provider provider)
        : m_provider(provider)
    {
    }

    ai::ChatOutcome<> run(ai::ChatStartArgs const& args, rt::CancellationToken cancel = {})
    {
        ai::ChatTurn turn { args, sink, std::move(cancel), env };
        return m_provider(turn, program.env());
    }

    struct CancelledRun {
        ai::ChatOutcome<> outcome;
        std::chrono::steady_clock::duration took;
    };

    /// Runs a turn and cancels it once `started` holds; `took` is the whole
    /// run, the wait for the program included.
    CancelledRun run_cancelled(ai::ChatStartArgs const& args, std::function<bool()> const& started)
    {
        rt::CancellationToken cancel;
        std::thread canceller([&] {
            auto const deadline = std::chrono::steady_clock::now() + kStartLimit;
            while (!started() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancel.cancel();
        });
        auto const begun = std::chrono::steady_clock::now();
        auto outcome = run(args, cancel);
        auto const took = std::chrono::steady_clock::now() - begun;
        canceller.join();
        return { std::move(outcome), took };
    }

    /// The program `name`, which prints nothing and would sleep for long,
    /// ends its turn with "Cancelled" soon after the cancel, and nothing
    /// reaches the window.
    void expect_silent_program_cancelled(std::string_view name, ai::ChatStartArgs const& args)
    {
        program.install(name, {}, "exec sleep 1000");
        // The fake program lists its folder just before it runs its body.
        auto const run = run_cancelled(args, [&] { return std::filesystem::exists(program.out() / "files"); });
        EXPECT_LT(run.took, std::chrono::milliseconds(1500));
        ASSERT_FALSE(run.outcome.has_value());
        EXPECT_EQ(run.outcome.error(), ai::cancelled_failure());
        EXPECT_TRUE(recorder.messages.empty());
    }

    FakeAgentProgram program;
    TurnRecorder recorder;
    ai::ChatEventSink sink = recorder.sink();
    ai::ChatEnvironment env;

private:
    Provider m_provider;
};

} // namespace quorval::testing
