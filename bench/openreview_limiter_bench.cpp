// The OpenReview request pacing under load: N requests (100 unless given)
// started at once from N threads against the tests' loopback fake, on the
// real clock. Reports the measured start times as the fake saw them, checks
// that no more than 4 started at once and no more than one every 500 ms
// after that, and times the request layer's own cost per request against
// bare GETs of the same fake with the pacing waits taken out.
//
//   openreview_limiter_bench [requests]
#include "bench_timing.h"
#include "openreview/fake_openreview.h"
#include "net/http_client.h"
#include "openreview/openreview_api.h"
#include "net/service_urls.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace std::chrono_literals;

namespace {

using bench::Clock;
using bench::ms_between;

// Serial GETs through the layer with a sleeper that never waits, against
// bare GETs of the same client: the difference is the layer's own cost.
double layer_overhead_us(quorval::testing::FakeOpenReview& fake, net::ServiceUrls const& urls, int rounds)
{
    net::HttpClient client(net::HttpClientOptions { .timeout = openreview::kOpenReviewRequestTimeout });
    openreview::OpenReviewContext context(urls,
        openreview::OpenReviewContextOptions { .clock = {}, .waiting = { .sleep = [](auto) { return true; }, .now = {} }, .http = client });
    auto const url = fake.base_url() + "/notes?id=n1";
    for (int i = 0; i < 20; ++i) {
        (void)client.get(url);
        (void)openreview::openreview_get(context, "/notes?id=n1", openreview::OpenReviewApiVersion::V2, openreview::OpenReviewAuth::Anonymous);
    }
    double bare = 0;
    double layered = 0;
    for (int i = 0; i < rounds; ++i) {
        auto const t0 = Clock::now();
        (void)client.get(url);
        auto const t1 = Clock::now();
        auto const got
            = openreview::openreview_get(context, "/notes?id=n1", openreview::OpenReviewApiVersion::V2, openreview::OpenReviewAuth::Optional);
        auto const t2 = Clock::now();
        if (!got) {
            std::fprintf(stderr, "request failed: %s\n", got.error().message.c_str());
            std::exit(1);
        }
        bare += ms_between(t0, t1);
        layered += ms_between(t1, t2);
    }
    return (layered - bare) * 1000.0 / rounds;
}

} // namespace

int main(int argc, char** argv)
{
    int const requests = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
    quorval::testing::FakeOpenReview fake;
    fake.put_note({ { "id", "n1" }, { "content", { { "title", "A paper" } } } });
    net::ServiceUrls urls;
    urls.set(net::Service::OpenReviewApi2, fake.base_url());
    urls.set(net::Service::OpenReviewApi, fake.base_url());

    openreview::OpenReviewContext context(urls);
    std::vector<std::thread> threads;
    threads.reserve(requests);
    std::vector<int> failed(requests, 0);
    auto const begin = Clock::now();
    for (int i = 0; i < requests; ++i) {
        threads.emplace_back([&, i] {
            auto const got = openreview::openreview_get(context, "/notes?id=n1", openreview::OpenReviewApiVersion::V2,
                openreview::OpenReviewAuth::Anonymous);
            failed[i] = got ? 0 : 1;
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto const end = Clock::now();

    std::vector<Clock::time_point> starts;
    for (auto const& request : fake.requests())
        starts.push_back(request.arrived);
    std::sort(starts.begin(), starts.end());
    int failures = 0;
    for (int f : failed)
        failures += f;

    // The i-th start (from 0) may come no earlier than (i - 3) periods after
    // the first; the allowance covers the fake's own scheduling jitter.
    constexpr double kPeriodMs = 500.0;
    constexpr double kJitterMs = 5.0;
    double worst_early_ms = 0;
    int within_first_instant = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        double const offset = ms_between(starts.front(), starts[i]);
        if (offset < 50.0)
            ++within_first_instant;
        if (i >= 4) {
            double const earliest = (static_cast<double>(i) - 3.0) * kPeriodMs;
            worst_early_ms = std::max(worst_early_ms, earliest - offset);
        }
    }
    double max_gap_ms = 0;
    double sum_gap_ms = 0;
    for (std::size_t i = 4; i < starts.size(); ++i) {
        double const gap = ms_between(starts[i - 1], starts[i]);
        max_gap_ms = std::max(max_gap_ms, gap);
        sum_gap_ms += gap;
    }
    double const mean_gap_ms = starts.size() > 4 ? sum_gap_ms / static_cast<double>(starts.size() - 4) : 0;
    double const overhead_us = layer_overhead_us(fake, urls, 200);

    fmt::print("requests:                         {}\n", requests);
    fmt::print("failed:                           {}\n", failures);
    fmt::print("seen by the fake:                 {}\n", starts.size());
    fmt::print("started within 50 ms of the first: {}\n", within_first_instant);
    fmt::print("mean gap after the burst:         {:.2f} ms\n", mean_gap_ms);
    fmt::print("largest gap after the burst:      {:.2f} ms\n", max_gap_ms);
    fmt::print("earliest start ahead of the pace: {:.3f} ms\n", worst_early_ms);
    fmt::print("wall time:                        {:.1f} s (ideal {:.1f} s)\n", ms_between(begin, end) / 1000.0,
        (requests - 4) * kPeriodMs / 1000.0);
    fmt::print("layer overhead per request:       {:.1f} us\n", overhead_us);

    bool const paced = within_first_instant == 4 && worst_early_ms <= kJitterMs;
    bool const cheap = overhead_us < 1000.0;
    fmt::print("{}\n", paced && cheap && failures == 0 ? "OK" : "FAILED");
    return paced && cheap && failures == 0 ? 0 : 1;
}
