// The per-paper job frame running the real stages on paper folders of a
// temporary universe with its real index: which switch and which fact open
// each stage, the progress events between them (carrying the paper's id as it
// is after a move to a UUID folder), what a cancelled batch still does, the
// hand-over of the source folder and the arXiv HTML references to the
// references stage, and a failed stage that never ends the job. Outside
// services are loopback fakes; every other service of the table points at a
// fake that answers nothing, so a request the job should not make shows up.
#include "pipeline/process_paper.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "base/permits.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "doctext/zip_maker.h"
#include "events/capturing_event_sink.h"
#include "events/event_sink.h"
#include "net/service_urls.h"
#include "pipeline/openreview_source.h"
#include "pipeline/uuid_migration.h"
#include "records/references.h"
#include "support/fake_http_server.h"
#include "support/index_fixture.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "tasks/task_registry.h"
#include "support/tar_maker.h"
#include "support/pdf_engine.h"
#include "support/latexml_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kProcessPaperUuid = "5d2e8f10-7c3a-4b9e-8f21-3a4b5c6d7e8f";
constexpr std::string_view kProcessPaperArxivId = "2301.00001";
constexpr std::string_view kProcessPaperOpenReviewId = "aBc9_xYz";
constexpr std::uint64_t kProcessPaperBatchId = 42;
constexpr std::uint64_t kProcessPaperCompleted = 3;
constexpr std::uint64_t kProcessPaperTotal = 7;
constexpr std::string_view kProcessPaperMetadata
    = "title: Deep Graph Nets\nauthors:\n  - Ann Lee\nabstract: We apply machine learning to graphs.\n";

std::string process_paper_good_pdf()
{
    test::PdfMaker pdf;
    pdf.info.title = "Deep Graph Nets";
    pdf.add_page().text(72, 700, 17, "Deep Graph Nets").text(72, 650, 12, "We apply machine learning to graphs.");
    return pdf.bytes();
}

// A LaTeX project citing one entry of its bibliography file.
std::map<std::string, std::string> process_paper_latex_project(std::string_view marker)
{
    return {
        { "main.tex",
            "\\documentclass{article}\n\\begin{document}\n" + std::string(marker)
                + " \\cite{lee2020}\n\\bibliography{refs}\n\\end{document}\n" },
        { "refs.bib", "@article{lee2020,\n  title = {Graphs All the Way Down},\n  author = {Lee, Ann},\n"
                      "  journal = {Journal of Graphs},\n  year = {2020}\n}\n" },
    };
}

// An OpenReview note with one full-submission attachment, its reads noted.
// The job calls it from a pool thread.
class ProcessPaperOpenReviewFiles final : public OpenReviewFiles {
public:
    explicit ProcessPaperOpenReviewFiles(std::string body)
        : m_body(std::move(body))
    {
    }

    Result<std::vector<OpenReviewAttachment>> note_attachments(std::string_view note_id) override
    {
        std::lock_guard const lock(m_mutex);
        m_notes.emplace_back(note_id);
        return std::vector<OpenReviewAttachment> { { "submission_full", "/attachment/full.zip" } };
    }
    std::expected<std::string, OpenReviewFileError> get(std::string_view, OpenReviewAttachment const& attachment,
        std::chrono::seconds) override
    {
        std::lock_guard const lock(m_mutex);
        m_downloads.push_back(attachment.name);
        return m_body;
    }

    std::vector<std::string> notes() const
    {
        std::lock_guard const lock(m_mutex);
        return m_notes;
    }
    std::vector<std::string> downloads() const
    {
        std::lock_guard const lock(m_mutex);
        return m_downloads;
    }

private:
    std::string const m_body;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_notes;
    std::vector<std::string> m_downloads;
};

std::string process_paper_field(log::Record const& record, std::string_view name)
{
    auto const* value = record.field(name);
    return value != nullptr ? *value : "<missing>";
}

// One progress event, reduced to what the job decides.
struct ProcessPaperEvent {
    std::string phase;
    std::string paper_id;

    friend bool operator==(ProcessPaperEvent const&, ProcessPaperEvent const&) = default;
};

void PrintTo(ProcessPaperEvent const& event, std::ostream* out)
{
    *out << event.phase << "@" << event.paper_id;
}

/// A universe on a manual clock (a wait the job should not make hangs the
/// test instead of passing), the fakes of the services the stages reach, the
/// batch's task, sink and counters, and a runner for the job.
class ProcessPaperUniverse {
public:
    test::TempFolder root { "process-paper" };
    testing::FakeHttpServer arxiv;
    testing::FakeHttpServer crossref;
    testing::FakeHttpServer doi;
    testing::FakeHttpServer openalex;
    testing::FakeHttpServer elsewhere; ///< Every other service; it should see no request.
    net::ServiceUrls urls;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime { rt::Runtime::Options { 2, 32, clock } };
    std::shared_ptr<events::CapturingEventSink> sink = std::make_shared<events::CapturingEventSink>();
    tasks::TaskRegistry registry { clock };
    tasks::TaskGuard task = registry.start_task(
        tasks::TaskSpec { "pipeline.reprocess", "Reprocess papers", root.path().string(), {}, true }, nullptr);
    std::shared_ptr<std::atomic<std::uint64_t>> completed
        = std::make_shared<std::atomic<std::uint64_t>>(kProcessPaperCompleted);
    rt::Permits compress_permits { 1 };
    std::shared_ptr<ProcessPaperOpenReviewFiles> openreview;

    ProcessPaperUniverse()
    {
        for (std::size_t i = 0; i < net::kServiceCount; ++i)
            urls.set(static_cast<net::Service>(i), elsewhere.base_url());
        urls.set(net::Service::Arxiv, arxiv.base_url());
        urls.set(net::Service::Crossref, crossref.base_url());
        urls.set(net::Service::Doi, doi.base_url());
        urls.set(net::Service::OpenAlex, openalex.base_url());
    }

    /// A paper folder directly in the root holding `metadata.yaml` and,
    /// when given, "paper.pdf".
    PaperRef paper(std::string_view id, std::optional<std::string> pdf_bytes,
        std::optional<std::string> arxiv_id = std::nullopt, std::optional<std::string> openreview_id = std::nullopt,
        std::string_view metadata = kProcessPaperMetadata)
    {
        auto const folder = root.path() / std::string(id);
        fs::create_directories(folder);
        test::write_text(folder / "metadata.yaml", metadata);
        PaperRef target { std::string(id), folder.string(), std::nullopt, std::move(arxiv_id),
            std::move(openreview_id) };
        if (pdf_bytes) {
            test::write_text(folder / "paper.pdf", *pdf_bytes);
            target.pdf_path = (folder / "paper.pdf").string();
        }
        return target;
    }

    PaperJobContext context(ReprocessOptions options, std::vector<std::string> known_tags = {})
    {
        PaperJobContext context;
        context.root = root.path();
        context.options = options;
        context.task = task.shared();
        context.sink = sink;
        context.batch_id = kProcessPaperBatchId;
        context.completed = completed;
        context.total = kProcessPaperTotal;
        context.clients = make_paper_job_clients("lab@example.org");
        context.known_tags = std::make_shared<std::vector<std::string> const>(std::move(known_tags));
        context.services.runtime = &runtime;
        context.services.urls = &urls;
        context.services.paper_folder_locks = std::make_shared<rt::KeyedLocks>();
        context.services.uuid_migrations = std::make_shared<rt::KeyedLocks>();
        context.services.openreview = openreview;
        context.services.source_waiting.sleep = [this](std::chrono::milliseconds wait) {
            std::lock_guard const lock(m_waits_mutex);
            m_waits.push_back(wait);
            return true;
        };
        context.services.compress_permits = &compress_permits;
        return context;
    }

    /// Runs the job on the runtime's blocking pool, as the batch does.
    PipelineCounts run(PaperRef& target, PaperJobContext const& context)
    {
        PipelineCounts counts;
        std::promise<void> finished;
        runtime.spawn_blocking([&] {
            process_paper_job_blocking(target, context, counts);
            finished.set_value();
        });
        auto done = finished.get_future();
        if (done.wait_for(120s) != std::future_status::ready) {
            // The job holds references into this frame: nothing can go on.
            std::fputs("process_paper_job_blocking did not return within 120 s\n", stderr);
            std::abort();
        }
        return counts;
    }

    std::vector<ProcessPaperEvent> events() const
    {
        std::vector<ProcessPaperEvent> events;
        for (auto const& payload : sink->payloads(events::kPipelineProgressEvent)) {
            events.push_back({ payload.at("phase").get<std::string>(),
                payload.at("paperId").is_string() ? payload.at("paperId").get<std::string>() : "<null>" });
            EXPECT_EQ(payload.at("batchId"), kProcessPaperBatchId);
            EXPECT_EQ(payload.at("completed"), kProcessPaperCompleted);
            EXPECT_EQ(payload.at("total"), kProcessPaperTotal);
        }
        return events;
    }

    /// The events a run with this paper id and these phases gives.
    static std::vector<ProcessPaperEvent> expected(std::string const& id, std::vector<std::string> const& phases)
    {
        std::vector<ProcessPaperEvent> events;
        for (auto const& phase : phases)
            events.push_back({ phase, id });
        return events;
    }

    std::vector<std::chrono::milliseconds> waits() const
    {
        std::lock_guard const lock(m_waits_mutex);
        return m_waits;
    }

    void exec(std::string const& sql) { db::test::run_universe_sql(root.path(), sql); }

    std::vector<std::string> rows(std::string const& sql) { return db::test::universe_rows(root.path(), sql); }

    /// The paths every fake but arXiv was asked for.
    std::vector<std::string> other_requests() const
    {
        std::vector<std::string> paths;
        for (auto const* server : { &crossref, &doi, &openalex, &elsewhere }) {
            for (auto const& request : server->requests())
                paths.push_back(request.path);
        }
        return paths;
    }

private:
    mutable std::mutex m_waits_mutex;
    std::vector<std::chrono::milliseconds> m_waits;
};

std::vector<std::string> process_paper_paths(testing::FakeHttpServer const& server)
{
    std::vector<std::string> paths;
    for (auto const& request : server.requests())
        paths.push_back(request.path);
    return paths;
}

// With every switch off only the move to a UUID folder, the PDF check and
// the reindex run: the paper has an arXiv id and a PDF that opens, so the
// check asks arXiv for nothing, and the one progress event names the new id.
// `figures` opens no stage.
TEST(ProcessPaperJob, AllSwitchesOffMigratesChecksAndReindexesOnly)
{
    for (bool const figures : { false, true }) {
        SCOPED_TRACE(figures ? "figures on" : "all off");
        ProcessPaperUniverse universe;
        auto const pdf = process_paper_good_pdf();
        std::string const old_id = "2101.00010";
        auto target = universe.paper(old_id, pdf, "2101.00010");
        auto const old_folder = fs::path(target.folder_path);
        universe.exec("INSERT INTO papers (id, folder_path, pdf_path) VALUES ('" + old_id + "', '"
            + target.folder_path + "', '" + *target.pdf_path + "')");
        ReprocessOptions options;
        options.figures = figures;
        ASSERT_TRUE(options.prefer_arxiv_html);

        auto const counts = universe.run(target, universe.context(options, { "graphs" }));

        ASSERT_TRUE(paper_id_is_uuid(target.id)) << target.id;
        auto const new_folder = universe.root.path() / target.id;
        EXPECT_EQ(target.folder_path, new_folder.string());
        EXPECT_EQ(target.pdf_path, (new_folder / (target.id + ".pdf")).string());
        EXPECT_EQ(target.arxiv_id, "2101.00010");
        EXPECT_FALSE(fs::exists(old_folder));
        EXPECT_EQ(test::read_text(*target.pdf_path), pdf);
        // Nothing but the moved files: no source, text, tags or backup.
        EXPECT_EQ(test::read_tree(new_folder),
            (std::map<std::string, std::string> { { "metadata.yaml", std::string(kProcessPaperMetadata) },
                { target.id + ".pdf", pdf } }));

        PipelineCounts want;
        want.papers_migrated_to_uuid = 1;
        want.sqlite_indexed = 1;
        EXPECT_EQ(counts, want) << pipeline_counts_to_json(counts).dump();
        EXPECT_EQ(universe.events(), ProcessPaperUniverse::expected(target.id, { "reindex" }));
        EXPECT_TRUE(universe.arxiv.requests().empty());
        EXPECT_TRUE(universe.other_requests().empty());
        EXPECT_EQ(universe.rows("SELECT id || '|' || folder_path FROM papers"),
            std::vector<std::string> { target.id + "|" + new_folder.string() });
    }
}

// A cancel closes every gated stage, including those that would reach the
// network, while the ungated ones go on: the move to a UUID folder, the PDF
// check, the auto-tag stage and the reindex.
TEST(ProcessPaperJob, CancelledBatchStillTagsAndReindexes)
{
    ProcessPaperUniverse universe;
    universe.openreview = std::make_shared<ProcessPaperOpenReviewFiles>(test::make_zip({ { .name = "main.tex",
        .content = "x" } }));
    auto const pdf = process_paper_good_pdf();
    auto target = universe.paper("legacy", pdf, std::string(kProcessPaperArxivId),
        std::string(kProcessPaperOpenReviewId));
    ASSERT_TRUE(universe.registry.cancel_task(universe.task.id()));
    ReprocessOptions const options { .text = true,
        .figures = true,
        .references = true,
        .crossref = true,
        .openalex = true,
        .auto_tag = true,
        .prefer_arxiv_html = true,
        .download_source = true,
        .compress = true };

    auto const counts
        = universe.run(target, universe.context(options, { "graphs", "machine-learning", "vision-transformer" }));

    ASSERT_TRUE(paper_id_is_uuid(target.id)) << target.id;
    auto const folder = fs::path(target.folder_path);
    PipelineCounts want;
    want.papers_migrated_to_uuid = 1;
    want.auto_tags_updated = 1;
    want.sqlite_indexed = 1;
    EXPECT_EQ(counts, want) << pipeline_counts_to_json(counts).dump();
    EXPECT_EQ(universe.events(), ProcessPaperUniverse::expected(target.id, { "autoTag", "reindex" }));
    EXPECT_EQ(test::read_text(folder / "tags.yaml"), "tags:\n  - \"graphs\"\n  - \"machine-learning\"\n");
    EXPECT_EQ(universe.rows("SELECT tag FROM tags WHERE paper_id = '" + target.id + "' ORDER BY tag"),
        (std::vector<std::string> { "graphs", "machine-learning" }));
    // No source, HTML, text, references, Crossref, OpenAlex or compression.
    EXPECT_TRUE(universe.arxiv.requests().empty());
    EXPECT_TRUE(universe.other_requests().empty());
    EXPECT_TRUE(universe.openreview->notes().empty());
    EXPECT_TRUE(universe.waits().empty());
    EXPECT_EQ(test::read_text(*target.pdf_path), pdf);
    for (std::string_view name : { "source", "fulltext.txt", "references.json", "crossref.json", "openalex.json" })
        EXPECT_FALSE(fs::exists(folder / name)) << name;
}

// The source stage tries arXiv first and OpenReview only when arXiv gave no
// source (announcing the second try with a second "arxivSource"); the
// unpacked folder is what the references stage reads its bibliography from.
TEST(ProcessPaperJob, SourceComesFromArxivOrElseFromOpenReview)
{
    auto const arxiv_project = process_paper_latex_project("From arXiv");
    auto const openreview_project = process_paper_latex_project("From OpenReview");
    struct Case {
        std::string_view name;
        int arxiv_status;
        std::size_t want_arxiv_tries;
        std::vector<std::chrono::milliseconds> want_waits;
        bool want_openreview;
    };
    std::vector<Case> const cases {
        { "arXiv has no source", 404, 1, {}, true },
        { "arXiv keeps failing", 503, 3, { 1000ms, 2000ms }, true },
        { "arXiv source unpacks", 200, 1, {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessPaperUniverse universe;
        std::vector<test::ZipItem> zip_items;
        for (auto const& [name, content] : openreview_project)
            zip_items.push_back({ .name = name, .content = content });
        universe.openreview = std::make_shared<ProcessPaperOpenReviewFiles>(test::make_zip(zip_items));
        auto const src_path = "/src/" + std::string(kProcessPaperArxivId);
        if (c.arxiv_status == 200)
            universe.arxiv.serve(src_path, test::targz_bytes(arxiv_project), "application/gzip");
        else
            universe.arxiv.serve(src_path, "unavailable", "text/plain", c.arxiv_status);
        auto target = universe.paper(kProcessPaperUuid, process_paper_good_pdf(), std::string(kProcessPaperArxivId),
            std::string(kProcessPaperOpenReviewId));
        ReprocessOptions options;
        options.download_source = true;
        options.references = true;
        log::ScopedCapture capture;

        auto context = universe.context(options);

        auto const counts = universe.run(target, context);

        EXPECT_EQ(target.id, kProcessPaperUuid);
        // The job's own records of each road, beside the fetchers' records.
        auto const arxiv_unpacked = capture.sink().find("arxiv-src: unpacked");
        auto const arxiv_missing = capture.sink().find("arxiv-src: no source archive available");
        ASSERT_EQ(arxiv_unpacked.size(), c.want_openreview ? 0u : 1u);
        ASSERT_EQ(arxiv_missing.size(), c.want_openreview ? 1u : 0u);
        auto const& arxiv_record = c.want_openreview ? arxiv_missing[0] : arxiv_unpacked[0];
        EXPECT_EQ(process_paper_field(arxiv_record, "paper"), target.id);
        if (!c.want_openreview) {
            EXPECT_EQ(process_paper_field(arxiv_record, "arxiv_id"), kProcessPaperArxivId);
        }
        std::vector<std::string> openreview_unpacked;
        for (auto const& record : capture.sink().find("openreview-src: unpacked")) {
            if (record.field("paper") != nullptr)
                openreview_unpacked.push_back(process_paper_field(record, "paper") + " "
                    + process_paper_field(record, "openreview_id"));
        }
        EXPECT_EQ(openreview_unpacked,
            c.want_openreview ? std::vector<std::string> { target.id + " " + std::string(kProcessPaperOpenReviewId) }
                              : std::vector<std::string> {});
        auto const folder = fs::path(target.folder_path);
        std::vector<std::string> phases { "arxivSource", "arxivHtml", "references", "reindex" };
        if (c.want_openreview)
            phases.insert(phases.begin(), "arxivSource");
        EXPECT_EQ(universe.events(), ProcessPaperUniverse::expected(target.id, phases));
        EXPECT_EQ(universe.waits(), c.want_waits);
        EXPECT_EQ(test::read_tree(folder / "source"), c.want_openreview ? openreview_project : arxiv_project);
        EXPECT_EQ(universe.openreview->notes(),
            c.want_openreview ? std::vector<std::string> { std::string(kProcessPaperOpenReviewId) }
                              : std::vector<std::string> {});
        EXPECT_EQ(universe.openreview->downloads().size(), c.want_openreview ? 1u : 0u);
        // The source tries, then the HTML version, which is not there.
        std::vector<std::string> want_paths(c.want_arxiv_tries, src_path);
        want_paths.push_back("/html/" + std::string(kProcessPaperArxivId));
        EXPECT_EQ(process_paper_paths(universe.arxiv), want_paths);
        EXPECT_TRUE(universe.other_requests().empty());

        EXPECT_EQ(counts.source_archives_downloaded, 1u);
        EXPECT_EQ(counts.arxiv_html_used, 0u);
        EXPECT_EQ(counts.bib_entries_parsed, 1u);
        EXPECT_EQ(counts.references_parsed, 1u);
        EXPECT_EQ(counts.sqlite_indexed, 1u);
        EXPECT_EQ(counts.failures, 0u) << pipeline_counts_to_json(counts).dump();
        auto const refs = records::parse_refs_file(test::read_text(folder / "references.json"));
        ASSERT_TRUE(refs.has_value()) << refs.error();
        ASSERT_EQ(refs->references.size(), 1u);
        EXPECT_EQ(refs->references[0].title, "Graphs All the Way Down");
    }
}

// The arXiv HTML version gives both the text and the references: the PDF
// text stage does not run, and references.json is the page's bibliography.
TEST(ProcessPaperJob, ArxivHtmlVersionGivesTextAndReferences)
{
    ProcessPaperUniverse universe;
    universe.arxiv.serve("/html/" + std::string(kProcessPaperArxivId), test::latexml_page("Deep Graph Nets", "We study graphs.", "The body of the HTML version."),
        "text/html; charset=utf-8");
    auto target = universe.paper(kProcessPaperUuid, process_paper_good_pdf(), std::string(kProcessPaperArxivId));
    ReprocessOptions options;
    options.text = true;
    options.references = true;

    auto const counts = universe.run(target, universe.context(options));

    auto const folder = fs::path(target.folder_path);
    EXPECT_EQ(universe.events(), ProcessPaperUniverse::expected(target.id, { "arxivHtml", "references", "reindex" }));
    auto const text = test::read_text(folder / "fulltext.txt");
    EXPECT_TRUE(text.starts_with("We study graphs.")) << text;
    EXPECT_NE(text.find("The body of the HTML version."), std::string::npos) << text;
    EXPECT_EQ(text.find("machine learning"), std::string::npos) << "the PDF's text was written";

    PipelineCounts want;
    want.texts_extracted = 1;
    want.arxiv_html_used = 1;
    want.references_parsed = 1;
    want.sqlite_indexed = 1;
    want.sqlite_fulltext_chars = text.size(); // ASCII: one character per byte.
    EXPECT_EQ(counts, want) << pipeline_counts_to_json(counts).dump();

    auto const refs = records::parse_refs_file(test::read_text(folder / "references.json"));
    ASSERT_TRUE(refs.has_value()) << refs.error();
    ASSERT_EQ(refs->references.size(), 2u);
    EXPECT_EQ(refs->references[0].arxiv_id, "1706.03762");
    EXPECT_EQ(refs->references[0].source, "html");
    EXPECT_NE(refs->references[1].raw.find("Deep residual learning"), std::string::npos) << refs->references[1].raw;
    // Without the batch's library snapshot the connections are left alone.
    EXPECT_TRUE(universe.rows("SELECT src_paper_id FROM connections").empty());
    EXPECT_EQ(process_paper_paths(universe.arxiv),
        std::vector<std::string> { "/html/" + std::string(kProcessPaperArxivId) });
}

// A PDF that cannot be read is one failed step, listed with the paper's id;
// the stages after it and the reindex still run and count.
TEST(ProcessPaperJob, UnreadablePdfIsAFailedStepAndTheJobGoesOn)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    ProcessPaperUniverse universe;
    std::string const damaged = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R";
    auto target = universe.paper(kProcessPaperUuid, damaged);
    ReprocessOptions options;
    options.text = true;
    options.references = true;
    options.auto_tag = true;
    log::ScopedCapture capture;

    auto const counts = universe.run(target, universe.context(options, { "graphs" }));

    // No arXiv id: neither a re-download nor an HTML version is tried.
    EXPECT_EQ(universe.events(),
        ProcessPaperUniverse::expected(target.id, { "text", "references", "autoTag", "reindex" }));
    EXPECT_EQ(counts.failures, 1u);
    ASSERT_EQ(counts.failure_details.size(), 1u);
    auto const& failure = counts.failure_details[0];
    EXPECT_EQ(failure.paper_id, target.id);
    EXPECT_EQ(failure.step, "fulltext extract failed");
    EXPECT_FALSE(failure.error.empty());
    auto const logged = capture.sink().find("fulltext extract failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("paper"), target.id);
    EXPECT_EQ(counts.texts_extracted, 0u);
    EXPECT_EQ(counts.auto_tags_updated, 1u);
    EXPECT_EQ(counts.sqlite_indexed, 1u);
    EXPECT_EQ(counts.pdfs_redownloaded, 0u);
    EXPECT_FALSE(fs::exists(fs::path(target.folder_path) / "fulltext.txt"));
    EXPECT_EQ(test::read_text(*target.pdf_path), damaged);
    EXPECT_EQ(universe.rows("SELECT id FROM papers"), std::vector<std::string> { target.id });
    EXPECT_TRUE(universe.arxiv.requests().empty());
    EXPECT_TRUE(universe.other_requests().empty());
}

// A PDF the check fetched again becomes the target's PDF, and the text stage
// reads that one; a check that could not fetch it is a failed step before the
// text stage's own, and the job still reindexes.
TEST(ProcessPaperJob, RepairedPdfIsWhatLaterStagesRead)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    test::PdfMaker fetched;
    fetched.add_page().text(72, 700, 12, "Fetched again from arXiv");
    std::string const damaged = "%PDF-1.7\nnothing a reader could use\n";
    for (bool const available : { true, false }) {
        SCOPED_TRACE(available ? "arXiv has the PDF" : "arXiv has no PDF");
        ProcessPaperUniverse universe;
        if (available)
            universe.arxiv.serve("/pdf/" + std::string(kProcessPaperArxivId) + ".pdf", fetched.bytes(), "application/pdf");
        auto target = universe.paper(kProcessPaperUuid, damaged, std::string(kProcessPaperArxivId));
        auto const damaged_path = *target.pdf_path;
        ReprocessOptions options;
        options.text = true;
        options.prefer_arxiv_html = false;

        auto const counts = universe.run(target, universe.context(options));

        auto const folder = fs::path(target.folder_path);
        EXPECT_EQ(universe.events(), ProcessPaperUniverse::expected(target.id, { "text", "reindex" }));
        EXPECT_EQ(counts.sqlite_indexed, 1u);
        EXPECT_EQ(process_paper_paths(universe.arxiv),
            std::vector<std::string> { "/pdf/" + std::string(kProcessPaperArxivId) + ".pdf" });
        if (available) {
            EXPECT_EQ(target.pdf_path, (folder / (target.id + ".pdf")).string());
            EXPECT_EQ(counts.pdfs_redownloaded, 1u);
            EXPECT_EQ(counts.texts_extracted, 1u);
            EXPECT_EQ(counts.failures, 0u) << pipeline_counts_to_json(counts).dump();
            auto const text = test::read_text(folder / "fulltext.txt");
            EXPECT_NE(text.find("Fetched again from arXiv"), std::string::npos) << text;
            EXPECT_EQ(counts.sqlite_fulltext_chars, text.size());
            continue;
        }
        EXPECT_EQ(target.pdf_path, damaged_path);
        EXPECT_EQ(counts.pdfs_redownloaded, 0u);
        EXPECT_EQ(counts.texts_extracted, 0u);
        ASSERT_EQ(counts.failures, 2u) << pipeline_counts_to_json(counts).dump();
        ASSERT_EQ(counts.failure_details.size(), 2u);
        EXPECT_EQ(counts.failure_details[0].step, "redownload step failed");
        EXPECT_EQ(counts.failure_details[0].paper_id, target.id);
        EXPECT_TRUE(counts.failure_details[0].error.starts_with("PDF missing or unreadable; re-downloading it from "))
            << counts.failure_details[0].error;
        EXPECT_EQ(counts.failure_details[1].step, "fulltext extract failed");
        EXPECT_EQ(test::read_text(damaged_path), damaged);
    }
}

// Every event after the move to a UUID folder names the new id, and the
// stages find the paper in its new folder.
TEST(ProcessPaperJob, EventsAfterTheMoveCarryTheNewId)
{
    ProcessPaperUniverse universe;
    universe.crossref.serve("/works/10.1000/deep",
        R"({"status":"ok","message-type":"work","message":{"DOI":"10.1000/deep","title":["Deep Graph Nets"],)"
        R"("author":[{"given":"Ann","family":"Lee"}],"container-title":["Journal of Graphs"],)"
        R"("issued":{"date-parts":[[2021,5,4]]}}})");
    std::string const old_id = "deep-graph-nets";
    auto target = universe.paper(old_id, process_paper_good_pdf(), std::nullopt, std::nullopt,
        "title: Deep Graph Nets\ndoi: 10.1000/deep\nauthors:\n  - Ann Lee\n");
    ReprocessOptions options;
    options.references = true;
    options.crossref = true;
    options.openalex = true;

    auto const counts = universe.run(target, universe.context(options));

    ASSERT_TRUE(paper_id_is_uuid(target.id)) << target.id;
    EXPECT_NE(target.id, old_id);
    EXPECT_EQ(universe.events(),
        ProcessPaperUniverse::expected(target.id, { "references", "crossref", "openAlex", "reindex" }));
    EXPECT_EQ(counts.papers_migrated_to_uuid, 1u);
    EXPECT_EQ(counts.crossref_fetched, 1u);
    EXPECT_EQ(counts.sqlite_indexed, 1u);
    EXPECT_EQ(counts.failures, 0u) << pipeline_counts_to_json(counts).dump();
    EXPECT_TRUE(fs::exists(universe.root.path() / target.id / "crossref.json"));
    EXPECT_FALSE(fs::exists(universe.root.path() / old_id));
    EXPECT_FALSE(universe.openalex.requests().empty());
}

// Compression runs for a paper with a PDF and is announced; whether the file
// shrinks is the compressor's business, and a PDF that does not is no failure.
TEST(ProcessPaperJob, CompressionIsAnnouncedAndNeverAFailure)
{
    ProcessPaperUniverse universe;
    auto const pdf = process_paper_good_pdf();
    auto target = universe.paper(kProcessPaperUuid, pdf);
    ReprocessOptions options;
    options.compress = true;

    auto const counts = universe.run(target, universe.context(options));

    EXPECT_EQ(universe.events(), ProcessPaperUniverse::expected(target.id, { "compress", "reindex" }));
    EXPECT_EQ(counts.failures, 0u) << pipeline_counts_to_json(counts).dump();
    EXPECT_EQ(counts.sqlite_indexed, 1u);
    if (counts.pdfs_compressed == 0) {
        EXPECT_EQ(counts.pdf_bytes_saved, 0u);
        EXPECT_EQ(test::read_text(*target.pdf_path), pdf);
    } else {
        EXPECT_EQ(counts.pdf_bytes_saved, pdf.size() - fs::file_size(*target.pdf_path));
    }
    EXPECT_EQ(universe.compress_permits.available(), 1u);

    // Without a PDF there is nothing to compress and nothing to announce.
    universe.sink->clear();
    auto bare = universe.paper("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", std::nullopt);
    auto const bare_counts = universe.run(bare, universe.context(options));
    EXPECT_EQ(universe.events(), ProcessPaperUniverse::expected(bare.id, { "reindex" }));
    EXPECT_EQ(bare_counts.failures, 0u);
}

} // namespace
} // namespace quorval::pipeline
