// feed_openalex_rising through the dispatcher, against an OpenAlex fake that
// answers the genuine sampled works trimmed to the asked `select`: the one
// request for all topics (filter, dates, order, page size, credentials),
// the items, the clamped arguments in the cache key, the day-long cache,
// force, a new UTC day, the rate-limit sentence and topics that give no key.
#include "tests/discovery/discovery_feed_fixture.h"

#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// Relative to the shared fixtures. The sample holds five works, and the counts below rest on that.
constexpr char kRisingSample[] = "fixtures/openalex/works_sample5.json";

// Sends OpenAlex commands to the fixture's loopback server and opens one universe that has a key
// and a contact address. Tests run a command through ok or failure, then read what the server was
// asked.
class RisingFeedTest : public test::FeedCommandFixture {
protected:
    RisingFeedTest()
    {
        services.service_urls->set(net::Service::OpenAlex, server.base_url());
        // Written before the universe is opened. The slash in the key and the at sign in the
        // address both need percent-encoding, so the request target shows whether that was done.
        test::write_text(root / ".orvantis" / "settings.json",
            R"({"openalex": {"api_key": "oa/key", "polite_mailto": "me@example.org"}})");
        hold_open(root);
        server.route("GET", "/works", [this](httplib::Request const& request, httplib::Response& response) {
            // Read again on each request, so a test can switch the refusal on and off between
            // commands. The reset of 5400 seconds is an hour and a half, which the error sentence
            // gives as about 2 h.
            if (rate_limited) {
                response.status = 429;
                response.set_header("x-ratelimit-remaining-usd", "0");
                response.set_header("x-ratelimit-reset", "5400");
                response.set_content(R"({"error": "Rate limit exceeded"})", "application/json");
                return;
            }
            response.set_content(selected_works(request.get_param_value("select")), "application/json");
        });
    }

    // The sample's works with only the selected members, as OpenAlex answers.
    static std::string selected_works(std::string const& select)
    {
        // Parsed afresh for each request, so trimming for one select never affects the next
        // answer.
        auto answer = Json::parse(test::read_text(test::shared_fixture(kRisingSample)));
        std::set<std::string> wanted;
        // Splits at commas, with min turning "not found" into the end of the text. For "id,doi" it
        // takes "id" from 0 to 2, then "doi" from 3 to 6, and start becomes 7, which ends the
        // loop.
        for (std::size_t start = 0; start <= select.size();) {
            auto const comma = std::min(select.find(',', start), select.size());
            wanted.insert(select.substr(start, comma - start));
            start = comma + 1;
        }
        for (auto& work : answer["results"]) {
            // A member that was not selected is absent here, so a command that reads one it forgot
            // to ask for shows up in the items.
            Json kept = Json::object();
            for (auto const& [key, value] : work.items()) {
                if (wanted.contains(key))
                    kept[key] = value;
            }
            work = std::move(kept);
        }
        return answer.dump();
    }

    // The rest is spliced in after rootPath, so it must begin with a comma. Going through Json
    // quotes the path and escapes any backslashes in it.
    std::string args(std::string const& rest = "") const
    {
        return R"({"rootPath": )" + Json(root.string()).dump() + rest + "}";
    }

    // Must stay above root, which is initialised from it in declaration order.
    test::TempFolder temp;
    std::filesystem::path const root = temp.path() / "Universe";
    bool rate_limited = false;
};

// Six ids give two keys: the link and the padded id both become T13920, the lower-case one becomes
// T11865, and the last three give none. The keys are sorted before they are joined.
TEST_F(RisingFeedTest, OneRequestForAllTopicsAnswersTheWorksInOpenAlexOrder)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kRisingSample));
    auto const feed = ok("feed_openalex_rising",
        args(R"(, "topicIds": ["https://openalex.org/T13920", "t11865", " T13920 ", "W1", "T", "T12a"])"));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Without days and limit the window is 90 days and the page 30: 90 days back from 2024-01-17
    // is 2023-10-19.
    EXPECT_EQ(requests[0].target,
        "/works?filter=primary_topic.id%3AT11865%7CT13920%2Cfrom_publication_date%3A2023-10-19%2C"
        "to_publication_date%3A2024-01-17%2Cis_retracted%3Afalse%2Ctype%3Aarticle%7Cpreprint%7Creview"
        "&sort=cited_by_count%3Adesc&per-page=30&select=id%2Cdoi%2Ctitle%2Cdisplay_name%2Cpublication_year%2C"
        "publication_date%2Cids%2Cauthorships%2Ccited_by_count%2Cabstract_inverted_index%2Cprimary_location"
        "&api_key=oa%2Fkey&mailto=me%40example.org");
    EXPECT_EQ(requests[0].header("User-Agent"), "orvantis/1.0 (mailto:me@example.org)");

    // The fake ignores the filter and the sort. Works from 1982 to 2015 staying in the answer,
    // with the most cited one last, show that the command neither filters nor reorders what it
    // gets.
    ASSERT_EQ(feed["items"].size(), 5u);
    std::vector<std::string> rows;
    for (auto const& item : feed["items"])
        rows.push_back(item["hit"]["canonicalId"].get<std::string>() + " | " + item["published"].dump() + " | "
            + item["citations"].dump() + " | " + item["venue"].dump());
    EXPECT_EQ(rows, (std::vector<std::string> {
                        " | \"2015-01-01\" | 0 | \"Бизнес. Общество. Власть\"",
                        " | \"1982-01-01\" | 0 | null",
                        "doi:10.5580/1cbc | \"2009-01-01\" | 0 | \"The Internet Journal of Surgery\"",
                        " | \"2013-06-10\" | 0 | \"LA Referencia\"",
                        "doi:10.1016/j.landusepol.2004.08.009 | \"2004-12-12\" | 106 | \"Land Use Policy\"",
                    }));
    EXPECT_EQ(feed["items"][4]["hit"]["title"], "ELECTRE III as a support for participatory decision-making on the "
                                                "localisation of waste-treatment plants");
    EXPECT_EQ(feed["items"][4]["categories"], Json::array());
    // A member with nothing to say is still present, as null.
    EXPECT_EQ(feed["period"], nullptr);
    EXPECT_EQ(feed["fellBack"], false);
    EXPECT_EQ(feed["fetchedAt"], test::kFeedTestNow);
}

TEST_F(RisingFeedTest, ADayLongCacheThatForceRenewsAndANewDayStartsAfresh)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kRisingSample));
    // From the first second of a UTC day to its last.
    auto const midnight = test::kFeedTestNow - 10 * 3600;
    clock->set_system_time(rt::SystemTime(std::chrono::seconds(midnight)));
    auto const topics = std::string(R"(, "topicIds": ["T13920"])");
    auto const first = ok("feed_openalex_rising", args(topics));
    // The age of 86399 seconds is just under the day allowed and the date is still the same, so
    // both conditions for a cache hit hold.
    clock->advance(86399s);
    EXPECT_EQ(ok("feed_openalex_rising", args(topics)), first);
    // One target for two commands: the second was answered from the cache. Taking the targets also
    // clears them for the next count.
    EXPECT_EQ(take_targets().size(), 1u);
    ASSERT_TRUE(services.feed_cache->get("openalex:T13920:90:30:2024-01-17", 86400s, clock->now()).has_value());

    // A forced fetch that is refused leaves the kept answer as it was.
    rate_limited = true;
    EXPECT_EQ(failure("feed_openalex_rising", args(topics + R"(, "force": true)")),
        "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)");
    EXPECT_EQ(ok("feed_openalex_rising", args(topics)), first);
    rate_limited = false;
    auto const forced = ok("feed_openalex_rising", args(topics + R"(, "force": true)"));
    // The forced answer carries the new time, so it has replaced the kept one.
    EXPECT_EQ(forced["fetchedAt"], midnight + 86399);
    // The refused and the successful forced fetch; the plain call between them sent nothing.
    EXPECT_EQ(take_targets().size(), 2u);

    // One second later it is a new UTC day: a new key, a new request.
    clock->advance(1s);
    // The forced answer is only one second old here, so its age would still allow it. The date in
    // the key is what causes the miss.
    auto const next_day = ok("feed_openalex_rising", args(topics));
    auto const targets = take_targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_NE(targets[0].find("from_publication_date%3A2023-10-20%2Cto_publication_date%3A2024-01-18"),
        std::string::npos);
    EXPECT_TRUE(services.feed_cache->get("openalex:T13920:90:30:2024-01-18", 86400s, clock->now()).has_value());
}

TEST_F(RisingFeedTest, ClampedArgumentsReachTheRequestAndTheKey)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kRisingSample));
    struct Case {
        char const* extra;
        char const* key;
        char const* from;
        // The ampersand closes the number, so a page of 5 cannot pass for 50.
        char const* per_page;
    };
    // Days are held to 7 to 1095 and the limit to 1 to 50. The second and third cases therefore
    // share one key, which is why the call below forces a fetch: otherwise the third would come
    // from the cache and send nothing.
    Case const cases[] = {
        { R"("days": 0, "limit": 0)", "openalex:T5:7:1:2024-01-17", "2024-01-10", "per-page=1&" },
        { R"("days": 5, "limit": 80)", "openalex:T5:7:50:2024-01-17", "2024-01-10", "per-page=50&" },
        { R"("days": 7, "limit": 50)", "openalex:T5:7:50:2024-01-17", "2024-01-10", "per-page=50&" },
        { R"("days": 2000, "limit": 3)", "openalex:T5:1095:3:2024-01-17", "2021-01-17", "per-page=3&" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.extra);
        ok("feed_openalex_rising", args(std::string(R"(, "topicIds": ["T5"], "force": true, )") + c.extra));
        auto const targets = take_targets();
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_NE(targets[0].find(std::string("from_publication_date%3A") + c.from), std::string::npos);
        EXPECT_NE(targets[0].find(c.per_page), std::string::npos);
        EXPECT_TRUE(services.feed_cache->get(c.key, 86400s, clock->now()).has_value());
    }
    // Twelve topics: the first ten in byte order, so T100 before T20.
    ok("feed_openalex_rising", args(R"(, "topicIds": ["T20", "T100", "T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8",
        "T9", "T10"])"));
    auto const targets = take_targets();
    ASSERT_EQ(targets.size(), 1u);
    // T8 and T9 sort last and drop out; the encoded comma after T7 shows that the list ends there.
    EXPECT_NE(targets[0].find("primary_topic.id%3AT1%7CT10%7CT100%7CT2%7CT20%7CT3%7CT4%7CT5%7CT6%7CT7%2C"),
        std::string::npos);
}

TEST_F(RisingFeedTest, NoTopicKeyAnswersAnEmptyFeedWithoutAsking)
{
    // Compared with the size at the end, to show that an empty feed is not stored.
    auto const cached = services.feed_cache->size();
    for (auto const* topics : { R"(, "topicIds": [])", R"(, "topicIds": ["W123", "T", " ", "T12a"])" }) {
        SCOPED_TRACE(topics);
        auto const feed = ok("feed_openalex_rising", args(topics));
        EXPECT_EQ(feed["items"], Json::array());
        EXPECT_EQ(feed["fellBack"], false);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(services.feed_cache->size(), cached);
    EXPECT_EQ(failure("feed_openalex_rising", args()),
        "invalid args `args` for command `feed_openalex_rising`: missing field `topicIds`");
    // Position 0 means the message starts with this text; the rest of it is left open.
    EXPECT_EQ(failure("feed_openalex_rising", args(R"(, "topicIds": "T1")")).find(
                  "invalid args `args` for command `feed_openalex_rising`: invalid type"),
        0u);
}

} // namespace
} // namespace quorval
