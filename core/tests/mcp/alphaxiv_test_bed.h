// What the alphaXiv tests run on: a manual clock (the runtime's too, so the
// credential store's 8-second limit moves only when the test says), an
// in-memory credential store, the feed cache, and the loopback fake of the
// API host named in the service table.
#pragma once

#include "alphaxiv/credentials.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "discovery/feed.h"
#include "net/service_urls.h"
#include "net/shared_http_client.h"
#include "platform/credential_store.h"
#include "support/alphaxiv_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorval::alphaxiv {

class AlphaxivTestBed {
public:
    AlphaxivTestBed()
    {
        urls->set(net::Service::AlphaXiv, fake.base_url());
    }

    /// A context as a fresh run of the program would make it.
    std::unique_ptr<AlphaxivContext> fresh_context() const
    {
        return std::make_unique<AlphaxivContext>(AlphaxivContext::Services {
            .runtime = &runtime,
            .clock = clock,
            .credentials = store,
            .service_urls = urls,
            .http_client = http,
            .feed_cache = feeds,
            .app_version = "1.1.117",
        });
    }

    /// Puts `text` in the credential store as an earlier run left it.
    void stored(std::string const& text) const
    {
        ASSERT_TRUE(store->set(platform::kAppService, kCredentialsEntry, text).has_value());
    }
    std::optional<std::string> entry() const { return store->peek(platform::kAppService, kCredentialsEntry); }

    std::int64_t now_ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    }

    testing::AlphaxivFake fake;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    mutable rt::Runtime runtime { rt::Runtime::Options { .workers = 1, .clock = clock } };
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<net::ServiceUrls> urls = std::make_shared<net::ServiceUrls>();
    std::shared_ptr<net::SharedHttpClient> http = std::make_shared<net::SharedHttpClient>();
    std::shared_ptr<discovery::FeedCache> feeds = std::make_shared<discovery::FeedCache>();
};

} // namespace quorval::alphaxiv
