// feed_huggingface through the dispatcher against a fake of the daily-papers
// API: the windows and their fallback, the requests' exact queries, the
// whole answer, the cache's lifetimes per period, force, failures that
// leave the cache alone, and the argument reader's sentences.
#include "tests/discovery/discovery_feed_fixture.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// What the fake answers for one window value (or "trending").
struct HfFakeAnswer {
    int status = 200;
    std::string body;
};

// An array of `count` daily papers, each with an arXiv id and a title only.
std::string hf_fake_papers(int count)
{
    // The index is appended to `2401.1000`, so paper 3 gets the id 2401.10003. Keep `count` at ten
    // or fewer: an eleventh paper would get 2401.100010, one digit longer than an arXiv id.
    Json papers = Json::array();
    for (int i = 0; i < count; ++i)
        papers.push_back({ { "paper", { { "id", "2401.1000" + std::to_string(i) }, { "title", "Paper " + std::to_string(i) } } } });
    return papers.dump();
}

// The fake keeps one table from window value to answer. A test fills it and the route looks it up
// for each request, so an answer can be changed between two commands. The mutex guards the table
// because the server's handler and the test body both touch it.
class HuggingFaceFeedTest : public test::FeedCommandFixture {
protected:
    HuggingFaceFeedTest()
    {
        server.route("GET", "/api/daily_papers", [this](httplib::Request const& request, httplib::Response& response) {
            std::string window = "trending";
            for (auto const* key : { "date", "week", "month" }) {
                if (request.has_param(key))
                    window = request.get_param_value(key);
            }
            std::lock_guard lock(m_mutex);
            auto const found = m_answers.find(window);
            // A window that the test did not prepare gets a 404 without a body. An unexpected
            // request therefore ends in a failure and cannot pass for an empty list.
            if (found == m_answers.end()) {
                response.status = 404;
                return;
            }
            response.status = found->second.status;
            response.set_content(found->second.body, "application/json");
        });
    }

    void answer(std::string const& window, HfFakeAnswer fake)
    {
        std::lock_guard lock(m_mutex);
        m_answers[window] = std::move(fake);
    }

    std::mutex m_mutex;
    std::map<std::string, HfFakeAnswer> m_answers;
};

// The second window is asked for when the first gives few items: eight are enough, while five,
// three and none are not. Its list is taken when it is strictly longer, so ten beats three and one
// beats none, but five against five keeps the first.
TEST_F(HuggingFaceFeedTest, WindowsFallBackOnlyToALongerList)
{
    struct Case {
        char const* title;
        char const* period;
        std::map<std::string, HfFakeAnswer> answers;
        std::vector<std::string> requests;
        // The answer's period, fellBack and number of items; or the sentence.
        Json answered_period;
        bool fell_back = false;
        std::size_t items = 0;
        // When set, the command has to fail with this exact sentence, and the three expectations
        // before it are not read.
        std::optional<std::string> error;
    };
    // The clock stands at 2024-01-17, in ISO week 2024-W03, so the windows before are 2024-01-16,
    // 2024-W02 and 2023-12, the last across a year's end. Statuses 299 and 300 mark the two sides
    // of the success range. The array of 42, "x" and an empty paper yields no item, so it does not
    // beat `null`.
    std::vector<Case> const cases = {
        { "eight this week: no second request", "week", { { "2024-W03", { 200, hf_fake_papers(8) } } },
            { "/api/daily_papers?week=2024-W03&limit=30" }, "2024-W03", false, 8 },
        { "three today, ten yesterday", "today",
            { { "2024-01-17", { 200, hf_fake_papers(3) } }, { "2024-01-16", { 200, hf_fake_papers(10) } } },
            { "/api/daily_papers?date=2024-01-17&limit=30", "/api/daily_papers?date=2024-01-16&limit=30" },
            "2024-01-16", true, 10 },
        { "equal counts keep the primary", "month",
            { { "2024-01", { 200, hf_fake_papers(5) } }, { "2023-12", { 200, hf_fake_papers(5) } } },
            { "/api/daily_papers?month=2024-01&limit=30", "/api/daily_papers?month=2023-12&limit=30" }, "2024-01",
            false, 5 },
        { "an object counts as no items", "week",
            { { "2024-W03", { 200, "{}" } }, { "2024-W02", { 299, hf_fake_papers(1) } } },
            { "/api/daily_papers?week=2024-W03&limit=30", "/api/daily_papers?week=2024-W02&limit=30" }, "2024-W02",
            true, 1 },
        { "null is an answer too", "today",
            { { "2024-01-17", { 200, "null" } }, { "2024-01-16", { 200, "[42, \"x\", {\"paper\": {}}]" } } },
            { "/api/daily_papers?date=2024-01-17&limit=30", "/api/daily_papers?date=2024-01-16&limit=30" },
            "2024-01-17", false, 0 },
        { "trending has no window", "trending", { { "trending", { 200, hf_fake_papers(3) } } },
            { "/api/daily_papers?sort=trending&limit=30" }, nullptr, false, 3 },
        { "the fallback's failure is the answer", "today",
            { { "2024-01-17", { 200, "[]" } }, { "2024-01-16", { 500, "{}" } } },
            { "/api/daily_papers?date=2024-01-17&limit=30", "/api/daily_papers?date=2024-01-16&limit=30" }, nullptr,
            false, 0, "Hugging Face HTTP 500" },
        { "a JSON 404 is a status, not a parse error", "week", { { "2024-W03", { 404, "{\"error\": \"gone\"}" } } },
            { "/api/daily_papers?week=2024-W03&limit=30" }, nullptr, false, 0, "Hugging Face HTTP 404" },
        { "300 is not a success", "trending", { { "trending", { 300, hf_fake_papers(3) } } },
            { "/api/daily_papers?sort=trending&limit=30" }, nullptr, false, 0, "Hugging Face HTTP 300" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        {
            std::lock_guard lock(m_mutex);
            // The whole table is replaced, so a window left from an earlier case cannot answer a
            // request this case does not expect.
            m_answers = c.answers;
        }
        // Forced, so every case fetches whatever an earlier one stored.
        auto const args = std::string(R"({"period": ")") + c.period + R"(", "force": true})";
        if (c.error) {
            EXPECT_EQ(failure("feed_huggingface", args), *c.error);
        } else {
            auto const result = ok("feed_huggingface", args);
            EXPECT_EQ(result["period"], c.answered_period);
            EXPECT_EQ(result["fellBack"], c.fell_back);
            EXPECT_EQ(result["items"].size(), c.items);
            EXPECT_EQ(result["fetchedAt"], test::kFeedTestNow);
        }
        // Taken in every round, failures included, so each comparison sees the requests of its own
        // case, in the order they were sent.
        EXPECT_EQ(take_targets(), c.requests);
    }

    // A page instead of JSON: the reader's own complaint inside the sentence.
    answer("trending", { 200, "<!DOCTYPE html><html></html>" });
    auto const sentence = failure("feed_huggingface", R"({"period": "trending", "force": true})");
    EXPECT_TRUE(sentence.starts_with("Hugging Face: unexpected response (")) << sentence;
    EXPECT_TRUE(sentence.ends_with(")")) << sentence;
    // Longer than the sentence with empty parentheses, which proves that a reason stands inside
    // without fixing the parser's wording.
    EXPECT_GT(sentence.size(), std::string("Hugging Face: unexpected response ()").size()) << sentence;
}

TEST_F(HuggingFaceFeedTest, AnswersTheWholeCardInKeyOrder)
{
    // Spaces and line breaks in the title, author, summary and `ai_summary` are folded, and the
    // nameless author is dropped. 5000000000 upvotes do not fit in 32 bits and are held at
    // 4294967295. Of the two media addresses the http one is passed over for the https one, whose
    // path ends in `.PNG` before a query.
    answer("trending", { 200, R"([42, {
        "paper": {
            "id": "2401.01234",
            "title": "  Deep\n  Things ",
            "authors": [{"name": " Ada  Lovelace "}, {"name": ""}],
            "summary": "Sum\nmary",
            "publishedAt": "2024-01-03T10:00:00.000Z",
            "upvotes": 5000000000,
            "githubStars": 12,
            "githubRepo": "https://github.com/a/b",
            "ai_summary": " short  tl;dr "
        },
        "numComments": 3,
        "mediaUrls": ["http://cdn.example/a.png", "https://cdn.example/b.PNG?w=2"]
    }])" });
    // The array form gives period and limit by position and leaves out force. The stray 42 takes
    // up no place: even with a limit of 1 the paper behind it is answered.
    auto const result = ok("feed_huggingface", R"(["trending", 0])");
    // Comparing the dumped text makes the order of the keys part of the check. It also shows that
    // `hit` leaves out what it lacks, such as a DOI, while the fields around it are written as
    // null.
    EXPECT_EQ(result.dump(),
        R"({"items":[{"hit":{"canonicalId":"arxiv:2401.01234","kind":"arxiv","value":"2401.01234","title":"Deep Things",)"
        R"("authors":["Ada Lovelace"],"abstract_":"Sum mary","year":2024,"arxivId":"2401.01234","source":"huggingface",)"
        R"("url":"https://arxiv.org/abs/2401.01234"},"published":"2024-01-03","categories":[],"venue":null,)"
        R"("tldr":"short tl;dr","upvotes":4294967295,"points":null,"comments":3,"citations":null,"githubStars":12,)"
        R"("discussionUrl":"https://huggingface.co/papers/2401.01234","githubUrl":"https://github.com/a/b",)"
        R"("projectUrl":null,"imageUrl":"https://cdn.example/b.PNG?w=2","via":null}],"period":null,"fellBack":false,)"
        R"("fetchedAt":1705485600})");
    // The array form's limit 0 counts as 1.
    EXPECT_EQ(take_targets(), (std::vector<std::string> { "/api/daily_papers?sort=trending&limit=1" }));
}

TEST_F(HuggingFaceFeedTest, EachPeriodIsCachedForItsLifetime)
{
    // Eight papers per window are enough to prevent the fallback; with too few, today, week and
    // month would each send a second request and break the counts of one below.
    answer("trending", { 200, hf_fake_papers(8) });
    answer("2024-01-17", { 200, hf_fake_papers(8) });
    answer("2024-W03", { 200, hf_fake_papers(8) });
    answer("2024-01", { 200, hf_fake_papers(8) });
    struct Case {
        char const* period;
        std::chrono::seconds lifetime;
        char const* key;
    };
    // The key is made of the period, the current day and the clamped limit, not of the window
    // sent: the week's entry says 2024-01-17 and not 2024-W03, and the limit of 51 used below ends
    // up as 50.
    Case const cases[] = {
        { "trending", 1800s, "hf:Trending:2024-01-17:50" },
        { "today", 1800s, "hf:Today:2024-01-17:50" },
        { "week", 10800s, "hf:Week:2024-01-17:50" },
        { "month", 10800s, "hf:Month:2024-01-17:50" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.period);
        auto const args = std::string(R"({"period": ")") + c.period + R"(", "limit": 51})";
        auto const first = ok("feed_huggingface", args);
        EXPECT_EQ(take_targets().size(), 1u);
        EXPECT_TRUE(services.feed_cache->get(c.key, c.lifetime, clock->now()));

        // One second short of the lifetime: 1799 s for trending, 10799 s for the week. The answer
        // must equal the first one whole, its old `fetchedAt` included.
        clock->advance(c.lifetime - 1s);
        EXPECT_EQ(ok("feed_huggingface", args), first);
        EXPECT_TRUE(take_targets().empty()) << "a fresh entry is answered without a request";

        clock->advance(1s);
        auto const second = ok("feed_huggingface", args);
        EXPECT_EQ(take_targets().size(), 1u) << "an entry as old as its lifetime is stale";
        // For trending this is 1705485600 + 1800 = 1705487400: the second answer carries the time
        // of its own fetch.
        EXPECT_EQ(second["fetchedAt"], first["fetchedAt"].get<std::int64_t>() + c.lifetime.count());
        // Back to the same day's morning for the next period's key.
        clock->set_system_time(rt::SystemTime(std::chrono::seconds(test::kFeedTestNow)));
    }
}

TEST_F(HuggingFaceFeedTest, ForceRefreshesAndAFailureKeepsTheOldAnswer)
{
    answer("trending", { 200, hf_fake_papers(2) });
    auto const first = ok("feed_huggingface", R"({"period": "trending"})");
    // Sixty seconds are well inside the 1800 s lifetime, so without force the two stored papers
    // would be answered. The three papers below prove that the cache was passed over.
    clock->advance(60s);

    answer("trending", { 200, hf_fake_papers(3) });
    auto const forced = ok("feed_huggingface", R"({"period": "trending", "force": true})");
    EXPECT_EQ(forced["items"].size(), 3u);
    EXPECT_EQ(forced["fetchedAt"], test::kFeedTestNow + 60);
    EXPECT_EQ(ok("feed_huggingface", R"({"period": "trending"})"), forced) << "the forced answer replaced the entry";

    answer("trending", { 503, "{}" });
    EXPECT_EQ(failure("feed_huggingface", R"({"period": "trending", "force": true})"), "Hugging Face HTTP 503");
    EXPECT_EQ(ok("feed_huggingface", R"({"period": "trending"})"), forced) << "a failure is never stored";
    // The first fetch, the forced one and the forced one that failed. The two later unforced calls
    // added none, and the 503 was not tried again.
    EXPECT_EQ(take_targets().size(), 3u);
    (void)first;
}

TEST_F(HuggingFaceFeedTest, BadArgumentsGetTheReadersSentenceAndNoRequest)
{
    std::string const prefix = "invalid args `args` for command `feed_huggingface`: ";
    struct Case {
        char const* args;
        char const* reason;
    };
    // Periods are matched by case, so `Week` is refused. 4294967296 is 2^32, one above the largest
    // u32, and neither text nor a fraction is converted. The array form has places for period,
    // limit and force, so a fourth element is too many.
    Case const cases[] = {
        { R"({"period": "daily"})", "unknown variant `daily`, expected one of `trending`, `today`, `week`, `month`" },
        { R"({"period": "Week"})", "unknown variant `Week`, expected one of `trending`, `today`, `week`, `month`" },
        { R"({"limit": 5})", "missing field `period`" },
        { R"({"period": "week", "limit": -1})", "invalid value: integer `-1`, expected u32" },
        { R"({"period": "week", "limit": 4294967296})", "invalid value: integer `4294967296`, expected u32" },
        { R"({"period": "week", "limit": "5"})", "invalid type: string \"5\", expected u32" },
        { R"({"period": "week", "limit": 2.5})", "invalid type: floating point `2.5`, expected u32" },
        { R"({"period": "week", "force": "yes"})", "invalid type: string \"yes\", expected a boolean" },
        { R"(["week", 1, true, 4])", "invalid length 4, expected fewer elements in array" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure("feed_huggingface", c.args), prefix + c.reason) << c.args;
    EXPECT_TRUE(take_targets().empty());
    // The argument reader refuses before the cache or the network is reached, so both stay
    // untouched.
    EXPECT_EQ(services.feed_cache->size(), 0u);
}

} // namespace
} // namespace quorval
