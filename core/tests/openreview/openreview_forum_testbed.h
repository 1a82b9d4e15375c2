// The two fake OpenReview hosts behind one context on a manual clock, a
// signed-in session both hosts accept, and a temporary account folder: what
// the forum cache and venue tests share.
#pragma once

#include "openreview/fake_openreview.h"
#include "openreview/openreview_api.h"
#include "net/service_urls.h"
#include "support/temp_folder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorval::openreview {

struct OpenReviewForumTestbed {
    testing::FakeOpenReview v2 { testing::FakeOpenReview::Version::V2 };
    testing::FakeOpenReview v1 { testing::FakeOpenReview::Version::V1 };
    // The context's sleep callback captures this object's address, so a testbed has to stay where
    // it was constructed; moving one would leave the callback pointing at the old object.
    net::ServiceUrls urls;
    // 2024-01-01 00:00:00 UTC.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::unique_ptr<OpenReviewContext> context;
    test::TempFolder folder { "qv-orforum" };
    // Built from folder, so it must stay declared after it. Only the path is formed here; no
    // directory is created.
    std::filesystem::path account_dir = folder.path() / "account";

    explicit OpenReviewForumTestbed(bool signed_in = true)
    {
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v1.base_url());
        urls.set(net::Service::OpenReview, "https://openreview.net");
        // Sleeping moves the manual clock on by the delay and reports success, so a wait costs no
        // real time yet shows in now_ms().
        context = std::make_unique<OpenReviewContext>(urls,
            OpenReviewContextOptions { .clock = clock,
                .waiting = { .sleep = [this](std::chrono::milliseconds delay) { return clock->advance(delay), true; }, .now = {} },
                .http = {} });
        if (signed_in)
            sign_in();
    }

    void sign_in()
    {
        // Version 2 issues the token and version 1 is then told to accept it, so one session works
        // on both hosts.
        OpenReviewSession session;
        session.token = v2.issue_token();
        v1.accept_token(session.token);
        session.profile_id = "~Ada_Lovelace1";
        session.usernames = { "~Ada_Lovelace1" };
        // Thirty days is 2,592,000,000 ms, too large for a 32-bit int, hence the LL on the first
        // factor.
        session.expires_at_ms = now_ms() + 30LL * 86'400'000;
        context->sessions().set(session);
    }

    std::int64_t now_ms() const { return context->now_ms(); }
    void advance_ms(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
};

} // namespace quorval::openreview
