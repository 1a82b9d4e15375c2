// The DOI batch on a manual clock: which DOIs are answered on the spot and
// which are looked up (with what key), the rows, the progress messages and
// when they go, the spacing between the starts of consecutive DOIs, and a
// cancel, both between lookups and in the middle of a spacing wait.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "discovery/doi_resolve.h"
#include "support/shared_fixtures.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;
using discovery::DoiResolution;
using discovery::DoiResolveProgress;

constexpr char kDoiResolveElife[] = "fixtures/openalex/works_doi_10.7554_elife.01567.json";

struct DoiLookupAnswer {
    Result<std::optional<Json>> answer = std::optional<Json>();
    std::chrono::milliseconds takes { 0 };
    bool cancel_during = false; // The user cancels while this lookup runs.
};

// One batch run on its own thread while this one moves the manual clock a
// millisecond at a time whenever the batch waits for its turn, so every
// recorded instant is exact.
struct DoiBatchRun {
    rt::ManualClock clock;
    rt::CancellationToken cancel;
    std::map<std::string, DoiLookupAnswer> answers;
    /// Called by the driver while the batch waits; true when it cancelled
    /// instead of letting the clock move.
    std::function<bool(DoiBatchRun&)> cancel_in_wait;

    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> lookups;
    std::vector<std::pair<DoiResolveProgress, std::chrono::milliseconds>> sent;
    rt::SteadyTime const start = clock.now();

    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    }

    std::vector<DoiResolution> run(std::vector<std::string> const& dois, std::uint64_t batch = 7)
    {
        discovery::DoiResolveHooks hooks;
        hooks.lookup = [this](std::string const& key) -> Result<std::optional<Json>> {
            DoiLookupAnswer found;
            if (auto const it = answers.find(key); it != answers.end())
                found = it->second;
            {
                std::lock_guard lock(mutex);
                lookups.emplace_back(key, elapsed());
            }
            if (found.cancel_during)
                cancel.cancel();
            if (found.takes.count() > 0)
                clock.advance(found.takes);
            return found.answer;
        };
        hooks.send = [this](DoiResolveProgress const& progress) {
            std::lock_guard lock(mutex);
            sent.emplace_back(progress, elapsed());
        };
        hooks.set_progress = [](std::uint64_t, std::uint64_t) {};
        hooks.cancelled = [this] { return cancel.is_cancelled(); };
        hooks.on_cancel = [this](std::function<void()> wake) { return cancel.on_cancel(std::move(wake)); };

        std::vector<DoiResolution> rows;
        std::atomic<bool> finished { false };
        std::thread worker([&] {
            rows = discovery::resolve_dois(clock, batch, dois, hooks);
            finished = true;
        });
        // Bounded: a batch still running after 20 s of driving is a fault; it
        // is cancelled and the clock pushed on so that the thread can be joined.
        auto const limit = std::chrono::steady_clock::now() + 20s;
        while (!finished && std::chrono::steady_clock::now() < limit) {
            if (clock.pending_wakeups() > 0 && !(cancel_in_wait && cancel_in_wait(*this)))
                clock.advance(1ms);
            else
                std::this_thread::sleep_for(100us);
        }
        if (!finished) {
            ADD_FAILURE() << "the batch did not end";
            cancel.cancel();
            while (!finished) {
                clock.advance(1s);
                std::this_thread::sleep_for(1ms);
            }
        }
        worker.join();
        return rows;
    }
};

// The genuine record as OpenAlex writes a work that arXiv holds too.
Json doi_resolve_work_with_arxiv(Json work, std::string const& arxiv)
{
    work["ids"]["arxiv"] = arxiv;
    return work;
}

TEST(DoiResolveBatch, AnswersArxivDoisOnTheSpotAndLooksTheOthersUp)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kDoiResolveElife));
    auto const elife = Json::parse(test::read_text(test::shared_fixture(kDoiResolveElife)));
    std::string const rate_limited = "OpenAlex daily free budget used up; add a free API key in Settings → "
                                     "Integrations or try after midnight UTC";
    struct Case {
        std::string doi;
        std::optional<DoiLookupAnswer> answer; // None: no request may be sent.
        std::optional<std::string> arxiv;
        std::optional<std::string> error;
    };
    std::vector<Case> const cases {
        { " 10.48550/arXiv.2301.00001 ", std::nullopt, "2301.00001", std::nullopt },
        { "10.48550/ARXIV.2301.00001V2", std::nullopt, "2301.00001V2", std::nullopt },
        { "\t\u3000 ", std::nullopt, std::nullopt, std::nullopt },
        { "", std::nullopt, std::nullopt, std::nullopt },
        // The bare prefix names no paper: OpenAlex is asked like for any DOI.
        { "10.48550/arXiv.", DoiLookupAnswer {}, std::nullopt, std::nullopt },
        { " 10.7554/eLife.01567\n", DoiLookupAnswer { elife }, std::nullopt, std::nullopt },
        { "10.1000/Has.Arxiv", DoiLookupAnswer { doi_resolve_work_with_arxiv(elife, " arXiv:2101.00002 ") },
            "2101.00002", std::nullopt },
        { "10.1000/unknown", DoiLookupAnswer {}, std::nullopt, std::nullopt },
        { "10.1000/limited", DoiLookupAnswer { std::unexpected(rate_limited) }, std::nullopt, rate_limited },
    };

    DoiBatchRun batch;
    std::vector<std::string> dois;
    std::vector<std::string> wanted_keys;
    for (auto const& c : cases) {
        dois.push_back(c.doi);
        if (c.answer) {
            auto const key = "doi:" + std::string(trim_unicode_white_space(c.doi));
            batch.answers[key] = *c.answer;
            wanted_keys.push_back(key);
        }
    }
    auto const rows = batch.run(dois);

    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].doi);
        EXPECT_EQ(rows[i].doi, cases[i].doi);
        EXPECT_EQ(rows[i].arxiv_id, cases[i].arxiv);
        EXPECT_EQ(rows[i].error, cases[i].error);
    }
    std::vector<std::string> keys;
    for (auto const& [key, at] : batch.lookups)
        keys.push_back(key);
    EXPECT_EQ(keys, wanted_keys);

    EXPECT_EQ(json::encode(std::vector<discovery::DoiResolution> { rows[0], rows[3], rows[8] }).dump(),
        R"([{"doi":" 10.48550/arXiv.2301.00001 ","arxivId":"2301.00001","error":null},)"
        R"({"doi":"","arxivId":null,"error":null},)"
        R"({"doi":"10.1000/limited","arxivId":null,"error":")"
            + rate_limited + R"("}])");
    EXPECT_EQ(json::encode(batch.sent.front().first).dump(),
        R"({"batchId":7,"completed":0,"total":9,"current":" 10.48550/arXiv.2301.00001 ","done":false})");
    EXPECT_EQ(json::encode(batch.sent.back().first).dump(),
        R"({"batchId":7,"completed":9,"total":9,"current":null,"done":true})");

    DoiBatchRun empty;
    EXPECT_TRUE(empty.run({}, 1).empty());
    ASSERT_EQ(empty.sent.size(), 1U);
    EXPECT_EQ(json::encode(empty.sent[0].first).dump(),
        R"({"batchId":1,"completed":0,"total":0,"current":null,"done":true})");
}

// Starts are spaced from start to start: a quick answer waits out the rest
// of the turn, a slow one leaves nothing to wait, and DOIs that need no
// request take their turn as well. Each message goes before its wait.
TEST(DoiResolveBatch, SpacesTheStartsOfConsecutiveDoisBy110Milliseconds)
{
    DoiBatchRun batch;
    batch.answers["doi:10.1/a"] = { std::optional<Json>(), 40ms };
    batch.answers["doi:10.1/b"] = { std::optional<Json>(), 150ms };
    batch.answers["doi:10.1/c"] = { std::optional<Json>(), 0ms };
    std::vector<std::string> const dois { "10.1/a", "10.48550/arXiv.2301.00001", " ", "10.1/b", "10.1/c" };
    auto const rows = batch.run(dois);
    ASSERT_EQ(rows.size(), dois.size());

    using Lookup = std::pair<std::string, std::chrono::milliseconds>;
    EXPECT_EQ(batch.lookups,
        (std::vector<Lookup> { { "doi:10.1/a", 0ms }, { "doi:10.1/b", 330ms }, { "doi:10.1/c", 480ms } }));

    std::vector<std::chrono::milliseconds> const sent_at { 0ms, 40ms, 110ms, 220ms, 480ms, 480ms };
    ASSERT_EQ(batch.sent.size(), sent_at.size());
    for (std::size_t k = 0; k < batch.sent.size(); ++k) {
        SCOPED_TRACE(k);
        auto const& [message, at] = batch.sent[k];
        bool const last = k == dois.size();
        EXPECT_EQ(at, sent_at[k]);
        EXPECT_EQ(message.completed, last ? dois.size() : k);
        EXPECT_EQ(message.total, dois.size());
        EXPECT_EQ(message.current, last ? std::nullopt : std::optional<std::string>(dois[k]));
        EXPECT_EQ(message.done, last);
    }
}

// A cancel stops the batch before the next DOI: the DOI whose lookup was
// under way keeps its row, one whose turn was being waited for starts at
// once, and the last message still reports the whole batch.
TEST(DoiResolveBatch, ACancelEndsTheBatchBeforeTheNextDoiAndCutsTheWaitShort)
{
    struct Case {
        char const* name;
        int cancel_at_lookup;       // -1: not during a lookup.
        std::size_t cancel_in_wait; // Messages sent when the wait is cut; 0: never.
        std::size_t rows;
        std::chrono::milliseconds last_lookup_at;
    };
    std::vector<Case> const cases {
        { "while the third lookup runs", 2, 0, 3, 220ms },
        { "while the second DOI waits for its turn", -1, 2, 2, 0ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DoiBatchRun batch;
        std::vector<std::string> dois;
        for (int i = 0; i < 5; ++i) {
            dois.push_back("10.1/" + std::to_string(i));
            batch.answers["doi:" + dois.back()] = { std::optional<Json>(), 0ms, i == c.cancel_at_lookup };
        }
        if (c.cancel_in_wait > 0) {
            batch.cancel_in_wait = [&c](DoiBatchRun& run) {
                std::lock_guard lock(run.mutex);
                if (run.sent.size() != c.cancel_in_wait)
                    return false;
                run.cancel.cancel();
                return true;
            };
        }
        auto const rows = batch.run(dois);
        EXPECT_EQ(rows.size(), c.rows);
        ASSERT_EQ(batch.lookups.size(), c.rows);
        EXPECT_EQ(batch.lookups.back().second, c.last_lookup_at);
        ASSERT_EQ(batch.sent.size(), c.rows + 1);
        EXPECT_EQ(json::encode(batch.sent.back().first).dump(),
            R"({"batchId":7,"completed":5,"total":5,"current":null,"done":true})");
    }
}

} // namespace
} // namespace quorval
