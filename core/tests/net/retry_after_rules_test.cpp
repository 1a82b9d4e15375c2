#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/retry.h"
#include "openreview/openreview_api.h"
#include "zotero/web_send.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// Each service reads a server's Retry-After by its own rules; the three
// columns are the waits each client takes from the same header. The HTTP
// reading is held at 60 s, Zotero's at its own 300 s, and OpenReview's is
// the raw number its error answers report (its wait is capped later).
struct RulesCase {
    char const* value; // nullptr: no header.
    std::optional<std::int64_t> http;
    std::optional<std::int64_t> zotero;
    std::optional<std::int64_t> openreview;
};

constexpr auto kNone = std::nullopt;

// The reference time is 2024-01-01 00:00:00 UTC, a Monday.
RulesCase const kRulesCases[] = {
    { "45", 45, 45, 45 },
    { "0", 0, 0, 0 },
    { "00012", 12, 12, 12 },
    { " 7 ", 7, kNone, 7 },
    { "\t7", 7, kNone, 7 },
    { "7\t", 7, kNone, 7 },
    { "\v7", 7, kNone, kNone }, // Trimmed, but not visible text.
    { "+3", kNone, 3, 3 },
    { " +3 ", kNone, kNone, 3 },
    { "+ 3", kNone, kNone, kNone },
    { "+", kNone, kNone, kNone },
    { "++3", kNone, kNone, kNone },
    { "-5", kNone, kNone, kNone },
    { "1.5", kNone, kNone, kNone },
    { "3 4", kNone, kNone, kNone },
    { "", kNone, kNone, kNone },
    { "soon", kNone, kNone, kNone },
    { "5\x7f", kNone, kNone, kNone },
    { "\xC2\xB5", kNone, kNone, kNone },
    { "299", 60, 299, 299 },
    { "300", 60, 300, 300 },
    { "301", 60, 300, 301 },
    { "7200", 60, 300, 7200 },
    { "4294967295", 60, 300, 4294967295 },
    { "4294967296", 60, 300, kNone },
    { "18446744073709551615", 60, 300, kNone },
    { "18446744073709551616", 60, kNone, kNone },
    { "999999999999999999999999999", 60, kNone, kNone },
    { "Mon, 01 Jan 2024 00:00:30 GMT", 30, kNone, kNone },
    { "Sun, 31 Dec 2023 23:00:00 GMT", 0, kNone, kNone },
    { "Mon, 01 Jan 2024 00:00:30 UTC", kNone, kNone, kNone },
    { nullptr, kNone, kNone, kNone },
};

std::optional<std::int64_t> seconds_of(std::optional<std::chrono::seconds> wait)
{
    return wait ? std::optional<std::int64_t>(wait->count()) : std::nullopt;
}

} // namespace

TEST(RetryAfterRules, EachServiceKeepsItsOwnReading)
{
    auto const now = rt::SystemTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1));
    for (auto const& c : kRulesCases) {
        SCOPED_TRACE(c.value ? c.value : "<absent>");
        net::HttpResponseHead head;
        head.status = 429;
        if (c.value)
            head.headers.push_back({ "Retry-After", c.value });

        EXPECT_EQ(seconds_of(net::retry_after(head, now, 60s)), c.http);

        EXPECT_EQ(seconds_of(zotero::zotero_retry_after(head)), c.zotero);

        auto const openreview = openreview::openreview_retry_after_secs(head.headers);
        EXPECT_EQ(openreview ? std::optional<std::int64_t>(*openreview) : std::nullopt, c.openreview);
    }
}
