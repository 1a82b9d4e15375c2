// resolve_dois_for_import through quorval-cli against a loopback OpenAlex
// that answers `/works/doi:…` with the genuine eLife record of the shared
// fixtures, a 429 of the daily budget and 404s: the rows, the channel
// messages in order with the last one, the spacing between lookups, the
// task's label, meta and end, the batch numbers, the warning that names the
// DOI but never the key, refused arguments, and a cancel mid-batch.
#include "tests/support/cli_session.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using DoiCliJson = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDoiCliElife[] = "fixtures/openalex/works_doi_10.7554_elife.01567.json";
// The slash makes the encoding visible, as it must arrive as %2F. The log check searches for
// "oa-secret", the part before the slash, and so would find the key in plain or encoded form.
constexpr char kDoiCliKey[] = "oa-secret/key";

std::string doi_cli_environment(quorval::testing::FakeHttpServer const& openalex)
{
    return "QUORVAL_SERVICE_URLS='" + DoiCliJson { { "openalex", openalex.base_url() } }.dump() + "'";
}

// Each root used in a call is opened through this first. A failed ASSERT returns from the helper
// only, and the calling test goes on.
void doi_cli_open(test::CliSession& cli, fs::path const& root)
{
    auto const opened = cli.request("universe_lock_acquire", { { "rootPath", root.string() }, { "force", true } });
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
}

// The channel stands beside "args", not inside it. Its number is the one that take_channel is
// later asked for, so each call whose messages matter needs a number of its own.
DoiCliJson doi_cli_args(int channel, DoiCliJson args)
{
    return { { "channel", "__CHANNEL__:" + std::to_string(channel) }, { "args", std::move(args) } };
}

// The steps share one session and depend on their order: the batch numbers count on from call to
// call, and events and channel messages are drained after each step so that the next one sees only
// its own.
TEST(DoiResolveCli, AnswersRowsAndStreamsProgressAsOneTaskPerBatch)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kDoiCliElife));
    test::TempHome home;
    auto const keyed = home.root() / "Keyed";
    auto const plain = home.root() / "Plain";
    fs::create_directories(plain);
    // Both settings show up in the requests below, as the parameters api_key and mailto. The plain
    // root gets no settings file.
    test::write_text(keyed / ".orvantis" / "settings.json",
        DoiCliJson { { "openalex", { { "api_key", kDoiCliKey }, { "polite_mailto", "me@example.org" } } } }.dump());

    quorval::testing::FakeHttpServer openalex;
    // The route is written with a bare colon and slash, although the request line carries %3A and
    // %2F, so the fake matches on the decoded path.
    openalex.route("GET", "/works/doi:10.7554/eLife.01567", [&](httplib::Request const&, httplib::Response& response) {
        response.set_content(test::read_text(test::shared_fixture(kDoiCliElife)), "application/json");
    });
    // Nothing remains of the budget and the reset is 7200 seconds away, which is 7200 / 3600 = 2
    // hours and gives the "in about 2 h" of the expected sentence.
    openalex.route("GET", "/works/doi:10.1000/limited", [](httplib::Request const&, httplib::Response& response) {
        response.status = 429;
        response.set_header("x-ratelimit-remaining-usd", "0");
        response.set_header("x-ratelimit-reset", "7200");
        response.set_content(R"({"error":"Rate limit exceeded"})", "application/json");
    });
    auto const log_file = home.root() / "stderr.log";
    std::string const budget
        = "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)";
    {
        // The surrounding block ends the session before its log is read further down.
        test::CliSession cli(doi_cli_environment(openalex), log_file.string());
        doi_cli_open(cli, keyed);
        doi_cli_open(cli, plain);
        // One DOI for each outcome: an arXiv DOI with spaces around it, a known work, the spent
        // budget, and a DOI without a route here.
        auto const first = cli.request("resolve_dois_for_import",
            doi_cli_args(3,
                { { "rootPath", keyed.string() },
                    { "dois",
                        { " 10.48550/arXiv.2301.00001 ", "10.7554/eLife.01567", "10.1000/limited",
                            "10.1000/nowhere" } } }));
        ASSERT_TRUE(first.contains("ok")) << first.dump();
        // The rows keep the order and the exact spelling of the input, spaces included, while the
        // arXiv id is taken from the trimmed DOI. An unknown DOI is not an error; only the spent
        // budget is, and it does not stop the DOI after it.
        EXPECT_EQ(first["ok"], DoiCliJson::parse(R"([
            {"doi":" 10.48550/arXiv.2301.00001 ","arxivId":"2301.00001","error":null},
            {"doi":"10.7554/eLife.01567","arxivId":null,"error":null},
            {"doi":"10.1000/limited","arxivId":null,"error":")" + budget + R"("},
            {"doi":"10.1000/nowhere","arxivId":null,"error":null}])"));
        // Four DOIs give five messages: one before each DOI, with the number finished so far, and
        // a closing one with a null current. That is why the first says 0 and "done" comes only
        // with 4 of 4.
        EXPECT_EQ(cli.take_channel(3), DoiCliJson::parse(R"([
            {"batchId":1,"completed":0,"total":4,"current":" 10.48550/arXiv.2301.00001 ","done":false},
            {"batchId":1,"completed":1,"total":4,"current":"10.7554/eLife.01567","done":false},
            {"batchId":1,"completed":2,"total":4,"current":"10.1000/limited","done":false},
            {"batchId":1,"completed":3,"total":4,"current":"10.1000/nowhere","done":false},
            {"batchId":1,"completed":4,"total":4,"current":null,"done":true}])").get<std::vector<DoiCliJson>>());

        // The arXiv DOI sends nothing; the others go one by one, their starts
        // at least 110 ms apart (a little less on arrival, for the network).
        auto const requests = openalex.requests();
        // ASSERT, because the loop below uses the index of a request to look up its target.
        ASSERT_EQ(requests.size(), 3U);
        // These are the raw request lines, so the encoding itself is checked: ":" as %3A, "/" as
        // %2F and "@" as %40.
        std::vector<std::string> const targets {
            "/works/doi%3A10.7554%2FeLife.01567?api_key=oa-secret%2Fkey&mailto=me%40example.org",
            "/works/doi%3A10.1000%2Flimited?api_key=oa-secret%2Fkey&mailto=me%40example.org",
            "/works/doi%3A10.1000%2Fnowhere?api_key=oa-secret%2Fkey&mailto=me%40example.org",
        };
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].target, targets[i]);
            if (i > 0)
                EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, 100ms) << targets[i];
        }

        // Taking the events here also empties the queue, which the check after the refused calls
        // relies on.
        auto const updates = cli.take_events("task:update");
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.front()["kind"], "import.doi");
        EXPECT_EQ(updates.front()["label"], "Resolving 4 DOIs");
        EXPECT_EQ(updates.front()["meta"], DoiCliJson({ { "batchId", 1 } }));
        EXPECT_EQ(updates.front()["rootPath"], keyed.string());
        EXPECT_EQ(updates.front()["cancellable"], true);
        EXPECT_EQ(updates.back()["status"], "done");

        // Refused arguments start no task, take no batch number and send nothing.
        struct Refused {
            DoiCliJson args;
            char const* names;
        };
        // The cases are a missing dois, a missing rootPath, and a number in a list of strings.
        for (auto const& refused : std::vector<Refused> {
                 { { { "rootPath", plain.string() } }, "missing field `dois`" },
                 { { { "dois", DoiCliJson::array() } }, "missing field `rootPath`" },
                 { { { "rootPath", plain.string() }, { "dois", { 7 } } }, "expected a string" },
             }) {
            // Channel 9 is used by no other call, so anything found on it would come from a
            // refused one. If a call were accepted, value() would give an empty string and the
            // search below would fail with the answer printed.
            auto const answer = cli.request("resolve_dois_for_import", doi_cli_args(9, refused.args));
            EXPECT_NE(answer.value("error", "").find(refused.names), std::string::npos) << answer.dump();
        }
        EXPECT_TRUE(cli.take_channel(9).empty());
        EXPECT_TRUE(cli.take_events("task:update").empty());

        // The following batches count on from 2, in either argument form.
        struct Later {
            DoiCliJson args;
            char const* label;
            DoiCliJson rows;
        };
        // An empty list is still a batch, with its own task and closing message. The second entry
        // is positional, root then DOIs, and shows that capitals in the DOI don't matter and that
        // the version v2 stays in the arXiv id.
        std::vector<Later> const later {
            { { { "rootPath", plain.string() }, { "dois", DoiCliJson::array() } }, "Resolving 0 DOIs",
                DoiCliJson::array() },
            { DoiCliJson::array({ plain.string(), { "10.48550/ARXIV.2301.00001v2" } }), "Resolving 1 DOI",
                DoiCliJson::parse(R"([{"doi":"10.48550/ARXIV.2301.00001v2","arxivId":"2301.00001v2","error":null}])") },
        };
        for (std::size_t i = 0; i < later.size(); ++i) {
            SCOPED_TRACE(later[i].label);
            // Gives channels 4 and 5, clear of 3 and 9 used above.
            int const channel = 4 + static_cast<int>(i);
            auto const answer = cli.request("resolve_dois_for_import", doi_cli_args(channel, later[i].args));
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            EXPECT_EQ(answer["ok"], later[i].rows);
            auto const messages = cli.take_channel(channel);
            ASSERT_FALSE(messages.empty());
            auto const count = later[i].rows.size();
            // The batches are number 2 and 3. Had the three refused calls each taken a number, the
            // first here would be 5. For the empty batch completed and total are both 0.
            EXPECT_EQ(messages.back(),
                DoiCliJson({ { "batchId", 2 + i }, { "completed", count }, { "total", count }, { "current", nullptr },
                    { "done", true } }));
            auto const updates = cli.take_events("task:update");
            ASSERT_FALSE(updates.empty());
            EXPECT_EQ(updates.front()["label"], later[i].label);
            EXPECT_EQ(updates.front()["meta"], DoiCliJson({ { "batchId", 2 + i } }));
        }
        // Still the three requests of the first batch: an empty list has nothing to look up, and
        // an arXiv DOI is resolved from its own text.
        EXPECT_EQ(openalex.requests().size(), 3U);
    }

    auto const log = test::read_text(log_file);
    auto const warning = log.find("[doi-resolve] OpenAlex lookup failed");
    ASSERT_NE(warning, std::string::npos) << log;
    // Cuts out the warning's line alone, so the DOI and the reason must stand in the same line.
    // Without a newline after it, substr takes the rest of the log.
    auto const line = log.substr(warning, log.find('\n', warning) - warning);
    EXPECT_NE(line.find("10.1000/limited"), std::string::npos) << line;
    EXPECT_NE(line.find("daily budget for your API key"), std::string::npos) << line;
    // Searches the whole log and not just the warning, since the key could also appear elsewhere.
    EXPECT_EQ(log.find("oa-secret"), std::string::npos) << log;
}

// A cancel while the third of five lookups is in flight: that lookup ends
// and keeps its row, the fourth and fifth are never begun, the last message
// still reports the whole batch and the task ends as cancelled.
TEST(DoiResolveCli, ACancelMidBatchAnswersTheDoisBegun)
{
    test::TempHome home;
    fs::create_directories(home.root() / "Plain");
    // The mutex guards both flags. The server's thread sets arrived and the test sets released,
    // and both sides wait on the one condition variable, so each wait checks its own flag.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool arrived = false;
        bool released = false;
    } gate;
    // Declared after the gate, which its handler holds by reference, so the gate outlives the
    // server.
    quorval::testing::FakeHttpServer openalex;
    // Only the third DOI is held back. The wait gives up the mutex, which lets the test read
    // arrived and set released, and its limit of 30 seconds keeps the server's thread from hanging
    // for good.
    openalex.route("GET", "/works/doi:10.1000/slow-2", [&gate](httplib::Request const&, httplib::Response& response) {
        std::unique_lock lock(gate.mutex);
        gate.arrived = true;
        gate.changed.notify_all();
        gate.changed.wait_for(lock, 30s, [&] { return gate.released; });
        response.status = 404;
    });
    // Opens the gate before the server stops, whatever way the test ends.
    struct Release {
        Gate& gate;
        // Runs after the normal release below as well, where setting the flag again changes
        // nothing. It matters when an ASSERT leaves the test early with the handler still waiting.
        ~Release()
        {
            std::lock_guard lock(gate.mutex);
            gate.released = true;
            gate.changed.notify_all();
        }
    } release { gate };

    test::CliSession cli(doi_cli_environment(openalex));
    doi_cli_open(cli, home.root() / "Plain");
    DoiCliJson dois = DoiCliJson::array();
    for (int i = 0; i < 5; ++i)
        dois.push_back("10.1000/slow-" + std::to_string(i));
    // Sent without waiting, because the answer cannot come before the gate is opened further down.
    auto const id = cli.send("resolve_dois_for_import",
        doi_cli_args(8, { { "rootPath", (home.root() / "Plain").string() }, { "dois", dois } }));
    auto const started
        = cli.wait_for_event("task:update", [](DoiCliJson const& task) { return task["kind"] == "import.doi"; });
    ASSERT_FALSE(started.is_null());
    {
        // Waits until the third request is inside the handler, so the cancel surely falls during
        // that lookup and not between two of them. The block frees the mutex again before the
        // cancel is sent.
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 30s, [&] { return gate.arrived; }));
    }
    // The gate stays shut until the cancel has been answered. Opened earlier, the third lookup
    // could end first and the fourth begin.
    auto const cancelled = cli.request("task_cancel", { { "id", started["id"] } });
    EXPECT_EQ(cancelled.value("ok", DoiCliJson()), true) << cancelled.dump();
    {
        std::lock_guard lock(gate.mutex);
        gate.released = true;
        gate.changed.notify_all();
    }
    auto const answer = cli.answer(id);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // Rows exist only for slow-0, slow-1 and slow-2, so after a cancel the answer is shorter than
    // the list that was sent in.
    ASSERT_EQ(answer["ok"].size(), 3U) << answer.dump();
    // The lookup under way got its 404 and reads like any unknown DOI, with a null error and no
    // trace of the cancel.
    EXPECT_EQ(answer["ok"][2],
        DoiCliJson({ { "doi", "10.1000/slow-2" }, { "arxivId", nullptr }, { "error", nullptr } }));
    EXPECT_EQ(openalex.requests().size(), 3U);
    auto const messages = cli.take_channel(8);
    // One message before each of the three DOIs begun and the closing one. The closing one says 5
    // of 5 although only three rows came back, so completed can't be used to count rows.
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages.back(),
        DoiCliJson::parse(R"({"batchId":1,"completed":5,"total":5,"current":null,"done":true})"));
    auto const updates = cli.take_events("task:update");
    ASSERT_FALSE(updates.empty());
    // The channel's "done" only says that no more messages follow; whether the batch was cut short
    // is told by the task's status.
    EXPECT_EQ(updates.back()["status"], "cancelled");
}

} // namespace
} // namespace quorval
