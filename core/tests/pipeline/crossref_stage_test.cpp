/*
 * Runs run_crossref_stage_blocking on a temporary paper folder, with loopback servers in place of
 * Crossref and the DOI resolver. A test writes metadata.yaml, sets up answers, runs the stage, and
 * then checks the returned outcome, the crossref.json left in the folder and the log. The tests
 * keep three endings apart: a record written, nothing found with any earlier record untouched, and
 * a failure that is both returned and logged.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log_output.h"
#include "events/pipeline_log.h"
#include "net/service_urls.h"
#include "pipeline/crossref_stage.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;

namespace {

constexpr std::string_view kCrossrefStagePaperId = "7b0c5e52-3f7a-4d8e-9a51-0c2d1e4f6a70";

/// A paper folder and loopback stand-ins for Crossref and the DOI resolver,
/// which also note the raw request targets (before the server decodes them).
struct CrossrefStageSetup {
    // Holds what the stage reads, metadata.yaml, and what it writes, crossref.json.
    quorval::test::TempFolder folder { "crossref-stage" };
    quorval::testing::FakeHttpServer crossref;
    quorval::testing::FakeHttpServer resolver;
    net::ServiceUrls urls;
    rt::ManualClock clock;
    // Answers are given on the server's threads while the stage runs on the test's thread, so
    // adding to `targets` is locked. Tests read the list after `run` has returned.
    std::mutex targets_mutex;
    std::vector<std::string> targets;

    CrossrefStageSetup()
    {
        urls.set(net::Service::Crossref, crossref.base_url());
        urls.set(net::Service::Doi, resolver.base_url());
    }

    void metadata(std::string_view yaml) { quorval::test::write_text(folder / "metadata.yaml", yaml); }

    /// Answers GET `path` on `server`, noting the raw target.
    void answer(quorval::testing::FakeHttpServer& server, std::string path, std::string body, int status = 200,
        std::string content_type = "application/json")
    {
        // The handler runs long after this call has ended, so path, body and type are copied into
        // it; only the setup itself is held by pointer.
        server.route("GET", std::move(path), [=, this](httplib::Request const& request, httplib::Response& response) {
            {
                std::lock_guard const lock(targets_mutex);
                // `target` is the request as sent, with %2F still in it. The route is matched on
                // the decoded path, which could not show how the DOI was encoded.
                targets.push_back(request.target);
            }
            response.status = status;
            response.set_content(body, content_type.c_str());
        });
    }

    CrossrefStageResult run()
    {
        return run_crossref_stage_blocking(
            CrossrefStageInput { kCrossrefStagePaperId, folder.path() }, fetch::crossref_http_client("ada@example.org"),
            urls, clock);
    }

    std::filesystem::path record_path() const { return folder / "crossref.json"; }
};

} // namespace

TEST(CrossrefStage, DoiKnownToCrossrefIsWrittenWithEncodedPath)
{
    CrossrefStageSetup setup;
    // The quotes keep the spaces around the DOI in the YAML value, so the stage has to trim them.
    // The inner space stays and becomes `+`.
    setup.metadata("title: Deep Nets\ndoi: ' 10.1000/XYZ 1 '\nauthors: [Ann Lee]\n");
    setup.answer(setup.crossref, "/works/10.1000/XYZ+1",
        R"({"status":"ok","message":{"DOI":"10.1000/xyz 1","title":["Deep Nets"]}})");

    auto const result = setup.run();

    EXPECT_EQ(result.outcome, CrossrefStageOutcome::Written);
    EXPECT_EQ(result.match_method, "doi");
    EXPECT_EQ(result.failure, std::nullopt);
    EXPECT_EQ(setup.targets, std::vector<std::string> { "/works/10.1000%2FXYZ+1" });
    auto const text = quorval::test::read_text(setup.record_path());
    // Fixes the whole text: key order, two-space indent and no line break at the end. There is no
    // `match_confidence`, since the match was made by DOI.
    EXPECT_EQ(text, R"({
  "version": 1,
  "fetched_at": "2024-01-01T00:00:00Z",
  "match_method": "doi",
  "matched_doi": "10.1000/xyz 1",
  "message": {
    "DOI": "10.1000/xyz 1",
    "title": [
      "Deep Nets"
    ]
  }
})");
}

TEST(CrossrefStage, UnknownDoiFallsBackToContentNegotiationAtTheEncodedResolverPath)
{
    CrossrefStageSetup setup;
    setup.metadata("doi: 10.1000/XYZ 1\n");
    setup.answer(setup.crossref, "/works/10.1000/XYZ+1", "Resource not found.", 404, "text/plain");
    setup.answer(setup.resolver, "/10.1000/XYZ+1", R"({"type":"article","title":"Deep Nets"})", 200,
        "application/vnd.citationstyles.csl+json");

    auto const result = setup.run();

    EXPECT_EQ(result.outcome, CrossrefStageOutcome::Written);
    EXPECT_EQ(result.match_method, "doi-content-negotiation");
    EXPECT_EQ(setup.targets, (std::vector<std::string> { "/works/10.1000%2FXYZ+1", "/10.1000%2FXYZ+1" }));
    auto const stored = Json::parse(quorval::test::read_text(setup.record_path()));
    // The resolver's answer carries no DOI, so the one from metadata.yaml is stored, with its
    // capitals.
    EXPECT_EQ(stored["matched_doi"], "10.1000/XYZ 1");
    EXPECT_EQ(stored["message"]["title"], Json::array({ "Deep Nets" }));
    EXPECT_FALSE(stored.contains("match_confidence"));
}

TEST(CrossrefStage, NothingFoundKeepsTheEarlierRecordAndIsNoFailure)
{
    // The resolver gets no route here, so it cannot supply a record either.
    CrossrefStageSetup setup;
    // A DOI but no title: both lookups find nothing and there is nothing to search by.
    setup.metadata("doi: 10.1000/gone\n");
    setup.answer(setup.crossref, "/works/10.1000/gone", "Resource not found.", 404, "text/plain");
    quorval::test::write_text(setup.record_path(), "earlier record");
    log::ScopedCapture capture;

    auto const result = setup.run();

    // Equal to a default result, which means no match method and no failure.
    EXPECT_EQ(result, CrossrefStageResult {});
    // The earlier record is replaced only when there is a new one to write, so a lookup without a
    // result cannot lose it.
    EXPECT_EQ(quorval::test::read_text(setup.record_path()), "earlier record");
    EXPECT_TRUE(capture.sink().find("crossref fetch failed").empty());
}

TEST(CrossrefStage, MetadataThatDoesNotReadIsAPaperWithNothingToAskFor)
{
    CrossrefStageSetup setup;
    setup.metadata("title: [unclosed\n");

    auto const result = setup.run();

    EXPECT_EQ(result.outcome, CrossrefStageOutcome::NoMatch);
    EXPECT_TRUE(setup.crossref.requests().empty());
    EXPECT_TRUE(setup.resolver.requests().empty());
}

// Placed in a path, this value would climb out of /works/ and start a query of its own. The stage
// has to notice that it is no DOI, log that, and go on with the title.
TEST(CrossrefStage, StoredDoiThatIsNotADoiIsNeverPutInARequestPath)
{
    CrossrefStageSetup setup;
    setup.metadata("title: Deep Nets for Things\ndoi: ../../admin?x=1\nauthors: [Ann Lee]\n");
    setup.answer(setup.crossref, "/works", R"({"status":"ok","message":{"items":[]}})");
    log::ScopedCapture capture;

    auto const result = setup.run();

    EXPECT_EQ(result.outcome, CrossrefStageOutcome::NoMatch);
    EXPECT_TRUE(setup.resolver.requests().empty());
    // One request in all, so neither service was asked about the stored value.
    ASSERT_EQ(setup.targets.size(), 1u);
    EXPECT_TRUE(setup.targets[0].starts_with("/works?query.bibliographic=Deep+Nets+for+Things&")) << setup.targets[0];
    EXPECT_EQ(capture.sink().find("crossref: stored DOI is not a DOI; searching by title instead").size(), 1u);
}

TEST(CrossrefStage, FailuresAreReportedAndLoggedAsCrossrefFetchFailed)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // setup of its own round.
        void (*prepare)(CrossrefStageSetup&);
        // Only the start is compared, as the rest may depend on the system. An empty string
        // matches any error, and the separate check that the error is not empty still applies.
        std::string_view error_start;
    };
    Case const cases[] = {
        { "missing metadata.yaml", [](CrossrefStageSetup&) {},
            "read metadata.yaml: No such file or directory (os error 2)" },
        { "answer body cut short",
            [](CrossrefStageSetup& setup) {
                setup.metadata("doi: 10.1000/cut\n");
                setup.crossref.route("GET", "/works/10.1000/cut", [](httplib::Request const&, httplib::Response& response) {
                    response.set_content_provider(500, "application/json",
                        [](std::size_t, std::size_t, httplib::DataSink& sink) {
                            sink.write("{\"message\":", 11);
                            return false;
                        });
                });
            },
            "" },
        { "crossref.json cannot be replaced",
            [](CrossrefStageSetup& setup) {
                setup.metadata("doi: 10.1000/ok\n");
                setup.answer(setup.crossref, "/works/10.1000/ok", R"({"message":{"DOI":"10.1000/ok"}})");
                // Writing a file below crossref.json turns that name into a folder with something
                // in it, which a file cannot replace. The lookup itself succeeds, so the failure
                // comes from the write.
                quorval::test::write_text(setup.record_path() / "keep", "a folder in the file's place");
            },
            "crossref.json write: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CrossrefStageSetup setup;
        c.prepare(setup);
        log::ScopedCapture capture;

        auto const result = setup.run();

        EXPECT_EQ(result.outcome, CrossrefStageOutcome::Failed);
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->step, "crossref fetch failed");
        EXPECT_FALSE(result.failure->error.empty());
        EXPECT_TRUE(result.failure->error.starts_with(c.error_start)) << result.failure->error;
        auto const logged = capture.sink().find("crossref fetch failed", events::kPipelineLogTarget);
        // Exactly one entry: each failure is logged once, under the same step name as in the
        // result.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, log::Level::Error);
        EXPECT_EQ(*logged[0].field("paper"), kCrossrefStagePaperId);
        // The log and the returned failure must carry the same text, so that either one is enough
        // to trace the cause.
        EXPECT_EQ(*logged[0].field("error"), result.failure->error);
    }
}
