// The reprocessing batch as a page and quorval-cli call it: the reader's
// sentences for bad arguments, the selection's refusals, the quick answer of
// a batch with nothing to do, and a real batch over a small universe (PDF
// check and re-download from a loopback arXiv, text, reindex, connection
// rebuild) with its counters, its tracked task and its progress events.
#include "tests/support/cli_runner.h"
#include "tests/support/command_fixture.h"

#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Paper ids that already are UUIDs, so the job moves no folder.
constexpr char const* kReprocessPaperA = "6f1b2c3d-0000-4000-8000-00000000000a";
constexpr char const* kReprocessPaperB = "6f1b2c3d-0000-4000-8000-00000000000b";
constexpr char const* kReprocessPaperArxiv = "6f1b2c3d-0000-4000-8000-00000000000c";
// Both the metadata of the third paper and the path served by the loopback arXiv are built from
// this value, so changing it here keeps the two in step.
constexpr char const* kReprocessArxivId = "2401.01234";

// Every key of a batch's counters, in the order the answer writes them.
std::vector<std::string> const kReprocessCountKeys = { "textsExtracted", "figuresExtracted", "referencesParsed",
    "crossrefFetched", "openalexFetched", "metadataBackfilled", "autoTagsUpdated", "externalsTracked",
    "sqliteIndexed", "sqliteFulltextChars", "arxivHtmlUsed", "sourceArchivesDownloaded", "sourceFiguresUsed",
    "bibEntriesParsed", "bibEntriesLinked", "bibEntriesUnmatched", "bibEntriesSkipped", "openalexRefsMerged",
    "failures", "failureDetails", "papersMigratedToUuid", "pdfsRedownloaded", "pdfsCompressed", "pdfBytesSaved" };

// Builds a one-page PDF with two lines of text, the first chosen by the caller. The same bytes
// serve as a file on disk and as the body of the arXiv download.
std::string reprocess_pdf(std::string const& line)
{
    test::PdfMaker pdf;
    pdf.add_page(0, 0, 300, 200).text(20, 120, 12, line).text(20, 90, 12, "Results and discussion follow.");
    return pdf.bytes();
}

// Lists the keys in the order the object yields them, so comparing the result with a vector checks
// order as well as presence. The expected "batchId", "processed", "counts" is not alphabetical, so
// Json has to keep the order of insertion for that to hold.
std::vector<std::string> reprocess_count_keys(Json const& counts)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : counts.items())
        keys.push_back(key);
    return keys;
}

// A universe of paper folders named by UUID: two with a PDF that opens, one
// that names an arXiv id and has no PDF yet.
void reprocess_write_universe(fs::path const& root)
{
    test::write_text(root / kReprocessPaperA / "metadata.yaml",
        "title: \"Sparse Attention\"\nid: \"" + std::string(kReprocessPaperA) + "\"\n");
    test::write_text(root / kReprocessPaperA / (std::string(kReprocessPaperA) + ".pdf"),
        reprocess_pdf("Sparse attention for long documents."));
    // Unlike the first paper, this one has no `id` in its metadata, so its folder name is the one
    // place its UUID appears.
    test::write_text(root / kReprocessPaperB / "metadata.yaml", "title: \"Dense Retrieval\"\n");
    test::write_text(root / kReprocessPaperB / (std::string(kReprocessPaperB) + ".pdf"),
        reprocess_pdf("Dense retrieval with small encoders."));
    test::write_text(root / kReprocessPaperArxiv / "metadata.yaml",
        "title: \"Fetched Later\"\narxiv_id: \"" + std::string(kReprocessArxivId) + "\"\n");
}

class PipelineReprocessCommandTest : public test::CommandFixture {
protected:
    // The server and the folder are members, so they exist before this body runs and can supply
    // the address and the root. The arXiv address is replaced before the services are bound, and
    // the universe is on disk before a test sends its first command.
    PipelineReprocessCommandTest()
    {
        auto services = test::make_test_services(runtime);
        services.service_urls->set(net::Service::Arxiv, arxiv.base_url());
        bind(services);
        hold_open(root());
        reprocess_write_universe(root());
        // This is the one paper path the server knows. A request for another arXiv id gets HTTP
        // 404, which the failed-step test relies on.
        arxiv.serve(std::string("/pdf/") + kReprocessArxivId + ".pdf", reprocess_pdf("Fetched from arXiv."),
            "application/pdf");
    }

    fs::path const& root() const { return m_folder.path(); }

    // Adds the root to the caller's arguments and wraps them in the command's own "args" key. It
    // takes them by value because it writes to them. The answer pairs a success flag with either
    // the result or the error.
    std::pair<bool, Json> reprocess(Json args)
    {
        args["rootPath"] = root().string();
        return call("pipeline_reprocess_batch", Json { { "args", std::move(args) } }, std::chrono::seconds(60));
    }

    // Copies the payloads in the order they were recorded. The record covers the whole test and
    // not one batch, so a test with several batches has to read it before it starts the next.
    std::vector<Json> progress_events() const
    {
        std::vector<Json> events;
        for (auto const& event : app.events()) {
            if (event.event == "pipeline:progress")
                events.push_back(event.payload);
        }
        return events;
    }

    quorval::testing::FakeHttpServer arxiv;
    test::TempFolder m_folder;
};

TEST_F(PipelineReprocessCommandTest, BadArgumentsAreTheReadersSentences)
{
    // These cases use call() directly, because reprocess() would fill in `rootPath` and hide the
    // first one.
    auto const r = root().string();
    struct Case {
        Json args;
        char const* detail;
    };
    // The empty object lacks both `rootPath` and `options` but is told about `rootPath`, so the
    // cases also fix which missing field is named first.
    Case const cases[] = {
        { Json::object(), "missing field `rootPath`" },
        { { { "rootPath", r } }, "missing field `options`" },
        { { { "rootPath", r }, { "options", Json::object() }, { "concurrency", -1 } },
            "invalid value: integer `-1`, expected usize" },
        { { { "rootPath", r }, { "options", { { "text", "yes" } } } },
            "invalid type: string \"yes\", expected a boolean" },
        { { { "rootPath", r }, { "options", Json::object() }, { "rebuildExternals", 1 } },
            "invalid type: integer `1`, expected a boolean" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(call("pipeline_reprocess_batch", Json { { "args", c.args } }),
            failure(std::string("invalid args `args` for command `pipeline_reprocess_batch`: ") + c.detail));
    }
    // Here the outer "args" key itself is absent, which gives a sentence about the command's key
    // instead of one about a field inside it.
    EXPECT_EQ(call("pipeline_reprocess_batch", Json::object()),
        failure("invalid args `args` for command `pipeline_reprocess_batch`: command pipeline_reprocess_batch "
                "missing required key args"));
}

TEST_F(PipelineReprocessCommandTest, RefusesIdsOutsideTheRootAndIdsFoundNowhere)
{
    // One of the three ids exists, yet the whole batch is refused. The sentence names just the two
    // missing ones, in the order they were given.
    EXPECT_EQ(reprocess({ { "paperIds", { kReprocessPaperA, "no-such-paper", "also-missing" } },
                  { "options", Json::object() } }),
        failure("Paper(s) not found on disk or in the SQLite index: no-such-paper, also-missing. Check that the "
                "paper folder exists under the workspace root."));
    // An id that is not a plain folder name gets its own sentence, different from the one for a
    // folder that was not found.
    EXPECT_EQ(reprocess({ { "paperIds", { "../x" } }, { "options", Json::object() } }),
        failure("invalid paper id: \"../x\" (a paper id is one folder name directly in the universe root)"));
    // As a path, "<id>/." leads to a folder that does exist, so a bare existence check would let
    // it through. Only the success flag is compared here.
    EXPECT_EQ(reprocess({ { "paperIds", { std::string(kReprocessPaperA) + "/." } }, { "options", Json::object() } })
                  .first,
        false);
    // A refusal has to come before any work: it leaves no task in the list and sends no request.
    EXPECT_TRUE(call("task_list", Json::object()).second.empty());
    EXPECT_TRUE(arxiv.requests().empty());
}

TEST_F(PipelineReprocessCommandTest, NothingToDoAnswersZeroCountsWithoutATask)
{
    // A null `paperIds` selects the whole universe, hence three papers. `rebuildExternals` must be
    // written as false, because a batch that leaves it out does rebuild, as the next test shows.
    auto [ok, first] = reprocess({ { "paperIds", nullptr }, { "options", Json::object() }, { "rebuildExternals", false } });
    ASSERT_TRUE(ok) << first.dump();
    EXPECT_EQ(reprocess_count_keys(first), (std::vector<std::string> { "batchId", "processed", "counts" }));
    // `processed` counts the selected papers, not the work done, so it is 3 while the counters
    // stay at zero.
    EXPECT_EQ(first["processed"], 3);
    EXPECT_EQ(reprocess_count_keys(first["counts"]), kReprocessCountKeys);
    for (auto const& [key, value] : first["counts"].items())
        EXPECT_EQ(value, key == "failureDetails" ? Json::array() : Json(0)) << key;

    // One folder asked for twice is one paper; every batch takes a new id.
    auto [again, second] = reprocess({ { "paperIds", { kReprocessPaperA, kReprocessPaperA } },
        { "options", { { "figures", true }, { "preferArxivHtml", false } } }, { "rebuildExternals", false } });
    ASSERT_TRUE(again) << second.dump();
    // Asking for figures with `preferArxivHtml` off still counts as nothing to do: the checks
    // below find neither a task nor a progress event after this batch.
    EXPECT_EQ(second["processed"], 1);
    EXPECT_GT(second["batchId"].get<std::uint64_t>(), first["batchId"].get<std::uint64_t>());

    EXPECT_EQ(call("task_list", Json::object()), answer(Json::array()));
    EXPECT_TRUE(progress_events().empty());
    // The first batch included the paper without a PDF, so this also shows that the quick answer
    // skips the PDF check and its download.
    EXPECT_TRUE(arxiv.requests().empty());
}

TEST_F(PipelineReprocessCommandTest, RebuildingExternalsRunsEveryPaperUnderATrackedTask)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto [ok, result] = reprocess({ { "options", Json::object() }, { "concurrency", 2 } });
    ASSERT_TRUE(ok) << result.dump();
    // The id is copied because `result` is assigned again further down. `counts` is a reference
    // into `result`, so it may be used only until that assignment.
    auto const batch = result["batchId"];
    EXPECT_EQ(result["processed"], 3);
    auto const& counts = result["counts"];
    EXPECT_EQ(counts["sqliteIndexed"], 3) << counts.dump();
    // The third paper starts without a PDF and gets one during the batch; the two that open are
    // left alone.
    EXPECT_EQ(counts["pdfsRedownloaded"], 1) << counts.dump();
    EXPECT_EQ(counts["failures"], 0) << counts.dump();
    EXPECT_EQ(counts["failureDetails"], Json::array());
    EXPECT_EQ(counts["papersMigratedToUuid"], 0);
    EXPECT_EQ(counts["textsExtracted"], 0);

    // Only the paper that names an arXiv id and has no PDF reached arXiv; a
    // UUID in `id` is never asked for there.
    auto const requests = arxiv.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, std::string("/pdf/") + kReprocessArxivId + ".pdf");
    // The download is stored under the folder's UUID, not under the arXiv id it was fetched by.
    EXPECT_TRUE(fs::is_regular_file(root() / kReprocessPaperArxiv / (std::string(kReprocessPaperArxiv) + ".pdf")));

    auto [listed, tasks] = call("task_list", Json::object());
    ASSERT_TRUE(listed) << tasks.dump();
    // A finished task stays in the list, and its `meta` carries the batch id that ties it to the
    // answer and to the progress events.
    ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
    EXPECT_EQ(tasks[0]["kind"], "pipeline.reprocess");
    EXPECT_EQ(tasks[0]["label"], "Reprocessing 3 papers");
    EXPECT_EQ(tasks[0]["status"], "done");
    EXPECT_EQ(tasks[0]["meta"], (Json { { "batchId", batch } }));

    auto const events = progress_events();
    // The least possible is one reindex event for each of the three papers, then "externals", then
    // "done": 3 + 1 + 1 = 5.
    ASSERT_GE(events.size(), 5u);
    std::set<std::string> reindexed;
    // Covers everything but the last two events; with five events, i runs from 0 to 2. Writing i +
    // 2 on the left avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i]["phase"], "reindex") << events[i].dump();
        EXPECT_EQ(events[i]["batchId"], batch);
        EXPECT_EQ(events[i]["total"], 3);
        // With two papers running at once their order is not fixed, so the ids go into a set,
        // which also absorbs several events for one paper.
        reindexed.insert(events[i]["paperId"].get<std::string>());
    }
    EXPECT_EQ(reindexed, (std::set<std::string> { kReprocessPaperA, kReprocessPaperB, kReprocessPaperArxiv }));
    // The text comparison below demands that `paperId` is present and null, since this step
    // belongs to no single paper.
    auto const& externals = events[events.size() - 2];
    auto const& done = events.back();
    // Event payloads go out with their keys sorted.
    EXPECT_EQ(externals.dump(),
        R"({"batchId":)" + batch.dump() + R"(,"completed":3,"paperId":null,"phase":"externals","total":3})");
    EXPECT_EQ(done["phase"], "done");
    EXPECT_EQ(done["completed"], 3);

    // A second pass (one paper at a time) finds the PDF in place and
    // downloads nothing.
    std::tie(ok, result) = reprocess({ { "options", Json::object() }, { "concurrency", 0 } });
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_EQ(result["counts"]["pdfsRedownloaded"], 0);
    EXPECT_EQ(result["counts"]["sqliteIndexed"], 3);
    // The server's record runs through the whole test, so 1 is still the download of the first
    // pass.
    EXPECT_EQ(arxiv.requests().size(), 1u);

    // Now the index knows the papers: a selected one, named twice, runs once.
    std::tie(ok, result) = reprocess({ { "paperIds", { kReprocessPaperA, kReprocessPaperA } },
        { "options", Json::object() }, { "rebuildExternals", true } });
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_EQ(result["processed"], 1);
    EXPECT_EQ(result["counts"]["sqliteIndexed"], 1);
}

TEST_F(PipelineReprocessCommandTest, AFailedStepIsRetriedOnceAndReportedWithItsPaper)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    // arXiv has no PDF for this one: both runs fail the re-download.
    std::string const paper = "6f1b2c3d-0000-4000-8000-00000000000d";
    // The server was given no file for this arXiv id, so both attempts end in a 404.
    test::write_text(root() / paper / "metadata.yaml", "title: \"Gone\"\narxiv_id: \"2401.09999\"\n");
    auto [ok, result] = reprocess({ { "paperIds", { paper } }, { "options", Json::object() } });
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_EQ(result["processed"], 1);
    // The error repeats the full address twice, so the expected text takes it from the running
    // server.
    auto const address = arxiv.url("/pdf/2401.09999.pdf");
    // Two failed runs make one failure with one detail: the retry replaces the first result
    // instead of adding to it.
    EXPECT_EQ(result["counts"]["failures"], 1) << result.dump();
    EXPECT_EQ(result["counts"]["failureDetails"],
        (Json::array({ Json { { "paperId", paper }, { "step", "redownload step failed" },
            { "error",
                "PDF missing or unreadable; re-downloading it from " + address + " failed: HTTP 404 from " + address } } })));
    // The paper still got its other steps.
    EXPECT_EQ(result["counts"]["sqliteIndexed"], 1);
    EXPECT_EQ(result["counts"]["pdfsRedownloaded"], 0);
    auto const requests = arxiv.requests();
    // One request from the first run and one from the retry.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/pdf/2401.09999.pdf");
}

// quorval-cli's answer lines, read back.
std::vector<Json> reprocess_cli_run(test::TempHome const& home, std::string const& input, std::string const& environment,
    std::vector<std::string> const& roots)
{
    auto const in = home.root() / "reprocess-in.jsonl";
    auto const out = home.root() / "reprocess-out.jsonl";
    // The unnamed stream is closed at the end of this statement, so the input is complete on disk
    // before the command starts.
    std::ofstream(in) << input;
    // `environment` goes into the shell command as it is, as a NAME=value prefix, so the caller
    // must quote values that hold shell characters. The test below puts its JSON in single quotes.
    std::string const command = environment + " " + QV_CLI_PATH + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    int const status = roots.empty() ? std::system(command.c_str()) : test::run_cli_in_universes(environment, roots, in, out);
    // The status is a wait status as std::system returns it, so the exit code has to be taken out
    // of it before it is compared with 0.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream lines(out);
    std::vector<Json> answers;
    // Events arrive on the same stream as answers, so the result holds both. Each line must be a
    // whole JSON document, or the parse throws.
    for (std::string line; std::getline(lines, line);)
        answers.push_back(Json::parse(line));
    return answers;
}

TEST(PipelineReprocessCli, ExtractsTextAndIndexesTheUniverse)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    test::TempHome home;
    auto const universe = home.root() / "Universe";
    reprocess_write_universe(universe);
    // A paper without a PDF gets every step but the text.
    test::write_text(universe / kReprocessPaperArxiv / "metadata.yaml", "title: \"No PDF Here\"\n");
    // Nothing here may go out: arXiv is a loopback server that answers nothing.
    quorval::testing::FakeHttpServer arxiv;

    // The outer "args" holds the command's parameters, and its single parameter is also named
    // "args", hence the nesting.
    Json const batch = { { "id", 1 }, { "cmd", "pipeline_reprocess_batch" },
        { "args", { { "args", { { "rootPath", universe.string() }, { "options", { { "text", true } } } } } } } };
    Json const quick = { { "id", 2 }, { "cmd", "pipeline_reprocess_batch" },
        { "args",
            { { "args",
                { { "rootPath", universe.string() }, { "paperIds", { kReprocessPaperB } },
                    { "options", Json::object() }, { "rebuildExternals", false } } } } } };
    // A key given twice is the reader's error, whatever the two values.
    std::string const twice = R"({"id": 3, "cmd": "pipeline_reprocess_batch", "args": {"args": {"rootPath": )"
        + Json(universe.string()).dump() + R"(, "options": {"text": true, "text": false}}}})";
    // One process gets all three requests. The third is written as text because a Json object
    // cannot hold the same key twice; dumping the path as JSON adds its quotes and escapes.
    auto const lines = reprocess_cli_run(home, batch.dump() + "\n" + quick.dump() + "\n" + twice + "\n",
        "QUORVAL_SERVICE_URLS='" + Json { { "arxiv", arxiv.base_url() } }.dump() + "'", { universe.string() });

    // Answers are found by their id, not by their position. The pointers lead into `lines`, which
    // must stay unchanged while they are used.
    Json const* full = nullptr;
    Json const* fast = nullptr;
    Json const* refused = nullptr;
    std::vector<std::string> phases;
    for (auto const& line : lines) {
        // The conditional picks which pointer to set: id 1 sets `full`, 2 sets `fast`, and another
        // id, here 3, sets `refused`.
        if (line.contains("id"))
            (line["id"] == 1 ? full : line["id"] == 2 ? fast : refused) = &line;
        if (line.value("event", "") == "pipeline:progress")
            phases.push_back(line["payload"]["phase"]);
    }
    ASSERT_NE(full, nullptr);
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(*refused, (Json { { "id", 3 },
                            { "error", "invalid args `args` for command `pipeline_reprocess_batch`: duplicate field `text`" } }));
    ASSERT_TRUE(full->contains("ok")) << full->dump();
    ASSERT_TRUE(fast->contains("ok")) << fast->dump();

    auto const& result = (*full)["ok"];
    EXPECT_EQ(reprocess_count_keys(result), (std::vector<std::string> { "batchId", "processed", "counts" }));
    EXPECT_EQ(result["processed"], 3);
    auto const& counts = result["counts"];
    EXPECT_EQ(reprocess_count_keys(counts), kReprocessCountKeys);
    // Three papers are processed but two texts are extracted, since the third has no PDF to read.
    EXPECT_EQ(counts["textsExtracted"], 2) << counts.dump();
    EXPECT_EQ(counts["sqliteIndexed"], 3) << counts.dump();
    // The exact length depends on how the text is extracted, so it is enough that some of it
    // reached the index.
    EXPECT_GT(counts["sqliteFulltextChars"].get<std::uint64_t>(), 0u) << counts.dump();
    EXPECT_EQ(counts["failures"], 0) << counts.dump();
    EXPECT_EQ(counts["arxivHtmlUsed"], 0);
    EXPECT_TRUE(fs::is_regular_file(universe / kReprocessPaperA / "fulltext.txt"));
    EXPECT_FALSE(fs::exists(universe / kReprocessPaperArxiv / "fulltext.txt"));

    EXPECT_EQ((*fast)["ok"]["processed"], 1);
    // The process's first two batches, answered in either order.
    EXPECT_EQ((std::set<std::uint64_t> { result["batchId"].get<std::uint64_t>(),
                  (*fast)["ok"]["batchId"].get<std::uint64_t>() }),
        (std::set<std::uint64_t> { 1, 2 }));

    // The quick batch asks for no work and sends no progress, so the last two phases belong to the
    // full batch whichever answer came first.
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[phases.size() - 2], "externals");
    EXPECT_EQ(phases.back(), "done");
    // The rewritten metadata has no `arxiv_id`, so the missing PDF leads to no download.
    EXPECT_TRUE(arxiv.requests().empty());
}

} // namespace
