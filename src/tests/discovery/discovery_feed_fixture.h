// The feed commands through the dispatcher, with every feed service one
// loopback fake and the services' clock a ManualClock standing at
// 2024-01-17 10:00:00 UTC, so cache lifetimes, windows and arXiv's pace are
// tested without waiting.
#pragma once

#include "base/clock.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "tests/support/command_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorval::test {

/// 2024-01-17 10:00:00 UTC, a Wednesday in ISO week 3.
inline constexpr std::int64_t kFeedTestNow = 1705485600;

class FeedCommandFixture : public CommandFixture {
protected:
    FeedCommandFixture()
        : clock(std::make_shared<rt::ManualClock>(rt::SystemTime(std::chrono::seconds(kFeedTestNow))))
        , services(make_test_services(runtime))
    {
        services.clock = clock;
        for (auto const service : { net::Service::HuggingFace, net::Service::EuropePmc, net::Service::HackerNews,
                 net::Service::ArxivExport })
            services.service_urls->set(service, server.base_url());
        bind(services);
    }

    /// The answer of a call that must succeed.
    Json ok(std::string const& command, std::string const& args)
    {
        auto [succeeded, value] = call(command, Json::parse(R"({"args": )" + args + "}"));
        EXPECT_TRUE(succeeded) << command << " " << args << ": " << value.dump();
        return value;
    }

    /// The sentence of a call that must fail.
    std::string failure(std::string const& command, std::string const& args)
    {
        auto [succeeded, value] = call(command, Json::parse(R"({"args": )" + args + "}"));
        EXPECT_FALSE(succeeded) << command << " " << args << ": " << value.dump();
        return value.is_string() ? value.get<std::string>() : value.dump();
    }

    /// Path and query of every request the fake saw, in order; then forgets them.
    std::vector<std::string> take_targets()
    {
        std::vector<std::string> targets;
        for (auto const& request : server.requests())
            targets.push_back(request.target);
        server.clear_requests();
        return targets;
    }

    /// Waits (a bounded while) until something waits on the clock.
    bool wait_for_clock_waiter()
    {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (clock->pending_wakeups() == 0) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    testing::FakeHttpServer server;
    std::shared_ptr<rt::ManualClock> clock;
    AppServices services;
};

} // namespace quorval::test
