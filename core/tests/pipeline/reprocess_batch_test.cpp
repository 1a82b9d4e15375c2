// The reprocessing batch's own rules, driven through a scripted per-paper job
// on a temporary universe with its real index: which folders the selection
// resolves to, when no task is made at all, the concurrency limit, the one
// retry after a pause on the runtime's clock, how the totals add up, what a
// cancel mid-batch still does, the register of running batches, the task the
// batch shows, and the command's argument and answer records.
#include "pipeline/reprocess_batch.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "events/capturing_event_sink.h"
#include "events/event_sink.h"
#include "events/pipeline_log.h"
#include "net/service_urls.h"
#include "pipeline/index_activity.h"
#include "platform/credential_store.h"
#include "support/fake_http_server.h"
#include "support/index_fixture.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "tasks/task_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The record holds a title and nothing else, so a folder made with it gives no arXiv or OpenReview
// id by itself. An identifier seen on such a paper must come from the index row or from the
// folder's name.
constexpr std::string_view kReprocessBatchMetadata = "title: A Paper\n";
// The fixed end of the not-found error. The selection tests join the fixed start, the missing ids
// separated by a comma and a space, and this tail, then compare the whole text exactly.
constexpr std::string_view kReprocessBatchNotFoundTail
    = ". Check that the paper folder exists under the workspace root.";

/// The scripted job's body: the paper, the batch's context, the run's
/// counters and which run of this paper it is (1, or 2 for the retry).
using ReprocessBatchScript = std::function<void(PaperRef&, PaperJobContext const&, PipelineCounts&, int)>;

// Every call of the scripted job, in call order, and how often each paper ran.
class ReprocessBatchCalls {
public:
    // Returns which run of the paper this is: the map starts a new id at 0, so the first call
    // gives 1 and a retry gives 2. The paper is copied before the script gets its mutable
    // reference, so the list shows what the batch handed over, not what a script changed.
    int record(PaperRef const& paper)
    {
        // Jobs of one batch may run at the same time, so the list and the run counters change
        // together under this lock.
        std::lock_guard const lock(m_mutex);
        m_papers.push_back(paper);
        return ++m_runs[paper.id];
    }

    /// The papers the job saw, each once, sorted by id.
    std::vector<PaperRef> distinct_papers() const
    {
        std::lock_guard const lock(m_mutex);
        // The map sorts by id, which makes the result independent of the order in which parallel
        // jobs started. emplace keeps the first entry of an id, so a retry never replaces the
        // paper recorded on its first run.
        std::map<std::string, PaperRef> by_id;
        for (auto const& paper : m_papers)
            by_id.emplace(paper.id, paper);
        std::vector<PaperRef> papers;
        for (auto const& [id, paper] : by_id)
            papers.push_back(paper);
        return papers;
    }
    // Counts calls, not papers: five papers that are each retried give 10.
    std::size_t size() const
    {
        std::lock_guard const lock(m_mutex);
        return m_papers.size();
    }
    // Looks the id up without inserting it, so asking about a paper that never ran gives 0 and
    // leaves the counters as they were.
    int runs(std::string const& id) const
    {
        std::lock_guard const lock(m_mutex);
        auto const found = m_runs.find(id);
        return found == m_runs.end() ? 0 : found->second;
    }

private:
    // Mutable because the const readers must lock as well; a script may ask for the size while
    // other jobs are still recording.
    mutable std::mutex m_mutex;
    std::vector<PaperRef> m_papers;
    std::map<std::string, int> m_runs;
};

// Turns an optional value into an SQL literal: 2101.00001 comes back in single quotes, while an
// absent value becomes the bare word NULL, so the column is truly empty and not an empty string.
std::string reprocess_batch_sql_text(std::optional<std::string> const& text)
{
    return text ? "'" + *text + "'" : "NULL";
}

/// A universe on a manual clock with its index, the program's registry,
/// sink and credential store, every outside service pointed at a closed
/// loopback port, and a recording wrapper around the scripted job.
class ReprocessBatchUniverse {
public:
    // Declared first and so destroyed last: the folder is still there while the runtime, the
    // registry and the other members go away.
    test::TempFolder root { "reprocess-batch" };
    // One clock for the runtime and the registry. It has to be declared before both, since their
    // initialisers read it, and members are built in declaration order.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    // The runtime waits on the manual clock, so a retry pause ends only when something advances
    // that clock, however much real time passes.
    rt::Runtime runtime { rt::Runtime::Options { 2, 128, clock } };
    std::shared_ptr<tasks::TaskRegistry> registry = std::make_shared<tasks::TaskRegistry>(clock);
    // The register of running batches. Environments point at this one object, so a test can ask
    // about it both from inside a job and after the batch has returned.
    IndexActivity activity;
    std::shared_ptr<events::CapturingEventSink> sink = std::make_shared<events::CapturingEventSink>();
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    net::ServiceUrls urls;
    ReprocessBatchCalls calls;

    ReprocessBatchUniverse()
    {
        // Going through the service numbers from 0 to the count leaves no service on its default
        // address, so no test depends on the network.
        for (std::size_t i = 0; i < net::kServiceCount; ++i)
            urls.set(static_cast<net::Service>(i), "http://127.0.0.1:9");
        // The index exists before any test adds rows to it.
        exec("SELECT 1");
    }

    /// A paper folder directly in the root with `metadata.yaml`.
    fs::path folder(std::string const& name, std::string_view metadata = kReprocessBatchMetadata)
    {
        // Writing the file also creates the folder. No index row is added here: a test that wants
        // the paper indexed calls row() as well, and one that leaves it out gets a paper known
        // only from disk.
        auto const path = root.path() / name;
        test::write_text(path / "metadata.yaml", metadata);
        return path;
    }

    // Stores the folder path exactly as given and does not look at the disk. The selection tests
    // need this for rows whose folder is missing, lies deeper than the root's own children, or
    // sits in another place altogether.
    void row(std::string const& id, std::string const& folder_path, std::optional<std::string> const& pdf = {},
        std::optional<std::string> const& arxiv = {}, std::optional<std::string> const& openreview = {})
    {
        exec("INSERT INTO papers (id, folder_path, pdf_path, arxiv_id, openreview_id) VALUES ('" + id + "', '"
            + folder_path + "', " + reprocess_batch_sql_text(pdf) + ", " + reprocess_batch_sql_text(arxiv) + ", "
            + reprocess_batch_sql_text(openreview) + ")");
    }

    void exec(std::string const& sql) { db::test::run_universe_sql(root.path(), sql); }

    std::vector<std::string> rows(std::string const& sql) { return db::test::universe_rows(root.path(), sql); }

    /// The whole universe, every step off, the connections rebuilt.
    ReprocessBatchArgs args(std::optional<std::vector<std::string>> ids = std::nullopt) const
    {
        ReprocessBatchArgs args;
        args.root_path = root.path().string();
        // An absent list and an empty one stay distinct up to the batch, so a test can check that
        // both select the whole universe.
        args.paper_ids = std::move(ids);
        return args;
    }

    // The result holds plain pointers to the activity, runtime and urls members, and its job
    // captures this universe, so the universe must outlive every use of the environment.
    ReprocessEnvironment environment(ReprocessBatchScript script = {})
    {
        ReprocessEnvironment environment;
        environment.tasks = registry;
        environment.sink = sink;
        environment.credentials = credentials;
        environment.activity = &activity;
        environment.services.runtime = &runtime;
        environment.services.urls = &urls;
        // Each environment gets its own fresh lock sets, so no lock state carries over from one
        // batch to the next in tests that run several batches on one universe.
        environment.services.paper_folder_locks = std::make_shared<rt::KeyedLocks>();
        environment.services.uuid_migrations = std::make_shared<rt::KeyedLocks>();
        environment.job = [this, script = std::move(script)](PaperRef& paper, PaperJobContext const& context,
                              PipelineCounts& counts) {
            // Recorded before the script runs, so a script that asks for calls.size() already
            // finds its own call counted. The cancel test relies on this to recognise the second
            // paper.
            auto const run = calls.record(paper);
            // Calling an empty std::function would throw, so without a script the job just records
            // the paper and leaves its counters untouched, which counts as a run without failures.
            if (script)
                script(paper, context, counts, run);
        };
        return environment;
    }

    /// Runs the batch; a helper thread moves the clock past every retry pause
    /// as soon as one is armed.
    Result<ReprocessResult> run(ReprocessBatchArgs const& args, ReprocessBatchScript script = {})
    {
        // Shared by the two threads: the calling thread sets it once the batch has returned, and
        // the helper thread reads it on each turn of its loop.
        std::atomic<bool> finished { false };
        // reprocess_batch blocks this thread until the batch is over, and the manual clock does
        // not move by itself. Without a second thread advancing it, the first paper with failures
        // would wait for its retry forever.
        std::thread advancer([&] {
            while (!finished.load()) {
                // The clock moves only while a wakeup is armed. Advancing it earlier would be
                // wasted, because a pause armed afterwards counts from the later time and would
                // still need its full length.
                if (clock->pending_wakeups() > 0)
                    clock->advance(kPaperRetryPause);
                else
                    std::this_thread::sleep_for(1ms);
            }
        });
        auto result = reprocess_batch(args, environment(std::move(script)));
        // Must come before the join, since the helper loop ends only on this flag. The join in
        // turn must come before the return, because the thread refers to locals of this function.
        finished = true;
        advancer.join();
        return result;
    }

    ReprocessResult run_ok(ReprocessBatchArgs const& args, ReprocessBatchScript script = {})
    {
        auto result = run(args, std::move(script));
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one. The error text is read only when the check fails; the caller
        // then goes on with a default result, so its own checks fail too.
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(ReprocessResult {});
    }

    /// The "pipeline:progress" events as compact text (events go out with their keys sorted).
    std::vector<std::string> progress() const { return sink->texts(events::kPipelineProgressEvent); }

    // Builds the text of an event about the batch as a whole, where paperId is null and completed
    // equals total. Batch 7 in phase done with 2 papers gives
    // {"batchId":7,"completed":2,"paperId":null,"phase":"done","total":2}; the keys must be in
    // alphabetical order to match the captured text.
    static std::string batch_event(std::uint64_t batch, std::string_view phase, std::uint64_t total)
    {
        return R"({"batchId":)" + std::to_string(batch) + R"(,"completed":)" + std::to_string(total)
            + R"(,"paperId":null,"phase":")" + std::string(phase) + R"(","total":)" + std::to_string(total) + "}";
    }
};

// Keeps the order and any repeated id of the input, so a comparison also notices a paper that
// appears twice.
std::vector<std::string> reprocess_batch_ids(std::vector<PaperRef> const& papers)
{
    std::vector<std::string> ids;
    for (auto const& paper : papers)
        ids.push_back(paper.id);
    return ids;
}

// ---------------------------------------------------------------------------
// Selection

// Index rows keep their facts, a row without a PDF gets the folder's first
// one, an id only on disk is read from its folder, a row pointing outside the
// root is replaced by the folder of that name in the root, and a repeated id
// gets one job.
TEST(ReprocessBatchSelection, SelectedIdsResolveToOneJobPerFolder)
{
    ReprocessBatchUniverse universe;
    test::TempFolder elsewhere { "reprocess-batch-elsewhere" };
    auto const a = universe.folder("a");
    test::write_text(a / "a.pdf", "%PDF");
    universe.row("a", a.string(), (a / "a.pdf").string(), "2101.00001");
    auto const b = universe.folder("b");
    test::write_text(b / "b.pdf", "%PDF");
    // The row has no PDF although the folder holds b.pdf; the expected job carries that path. The
    // missing arXiv id stays missing, since neither the record nor the name b supplies one.
    universe.row("b", b.string(), std::nullopt, std::nullopt, "orB");
    // This paper has no row. Its arXiv id comes from the folder's name, as the record has none,
    // and its OpenReview id comes from the record.
    auto const on_disk = universe.folder("2301.01234", "title: T\nopenreview_id: \"rXyz\"\n");
    auto const moved = universe.folder("moved");
    // The row's arXiv id goes away together with its outside folder: the job is built from the
    // folder in the root, whose record has only a title, so the expected entry has no identifiers
    // at all.
    universe.row("moved", (elsewhere.path() / "moved").string(), std::nullopt, "2101.00009");

    // Five ids for four folders, with a given twice.
    auto args = universe.args(std::vector<std::string> { "a", "b", "2301.01234", "moved", "a" });
    args.options.text = true;
    log::ScopedCapture capture;

    auto const result = universe.run_ok(args);

    EXPECT_EQ(result.processed, 4u);
    // Text was asked for: the papers without a PDF are named once, in list order.
    auto const warnings = capture.sink().find(
        "reprocess: text requested but no PDF on disk; skipping text for these, running all other steps",
        events::kPipelineLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_NE(warnings.front().field("papers"), nullptr);
    // Papers a and b both have a PDF by now, a from its row and b from its folder, so only the
    // other two are named, in the order in which the ids were given.
    EXPECT_EQ(*warnings.front().field("papers"), "2301.01234, moved");
    // Checked apart from the distinct papers below, which would hide a second job for a. No job
    // fails here, so no retry adds to the number.
    EXPECT_EQ(universe.calls.size(), 4u);
    EXPECT_EQ(universe.calls.distinct_papers(),
        (std::vector<PaperRef> {
            { "2301.01234", on_disk.string(), std::nullopt, "2301.01234", "rXyz" },
            { "a", a.string(), (a / "a.pdf").string(), "2101.00001", std::nullopt },
            { "b", b.string(), (b / "b.pdf").string(), std::nullopt, "orB" },
            { "moved", moved.string(), std::nullopt, std::nullopt, std::nullopt },
        }));
}

// Two index rows naming one folder: the folder gets one job, and the second
// id, which the index does hold, is not reported missing.
TEST(ReprocessBatchSelection, TwoIdsOfOneFolderGiveOneJobAndNoError)
{
    ReprocessBatchUniverse universe;
    auto const a = universe.folder("a");
    universe.row("a", a.string());
    // The alias differs from a only in its id. The job runs under a, which comes first in the
    // list, and alias must neither add a second job nor raise the not-found error.
    universe.row("alias", a.string());

    auto const result = universe.run(universe.args(std::vector<std::string> { "a", "alias" }));

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->processed, 1u);
    EXPECT_EQ(reprocess_batch_ids(universe.calls.distinct_papers()), std::vector<std::string> { "a" });
}

// A selection that cannot be resolved fails before anything starts: no
// task, no event, no job, and no batch id taken.
TEST(ReprocessBatchSelection, UnresolvableSelectionsFailBeforeAnythingStarts)
{
    struct Case {
        std::vector<std::string> ids;
        std::string error; // Exact; an "invalid paper id" case is matched by its start.
    };
    std::string const missing = "Paper(s) not found on disk or in the SQLite index: ";
    Case const cases[] = {
        { { "nobody" }, missing + "nobody" + std::string(kReprocessBatchNotFoundTail) },
        { { "x", "a", "y" }, missing + "x, y" + std::string(kReprocessBatchNotFoundTail) },
        // Indexed, but its folder is not directly in the root and no folder of that name is.
        { { "outside" }, missing + "outside" + std::string(kReprocessBatchNotFoundTail) },
        // A folder without metadata.yaml is no paper folder.
        { { "nometa" }, missing + "nometa" + std::string(kReprocessBatchNotFoundTail) },
        { { "a", "../x" }, "invalid paper id: " },
        { { "a/b" }, "invalid paper id: " },
        { { ".." }, "invalid paper id: " },
        { { "" }, "invalid paper id: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        // A fresh universe for each case, so the checks for an empty registry, sink and call list
        // cannot be met or broken by what an earlier case left.
        ReprocessBatchUniverse universe;
        // Paper a is valid in every case. In the list x, a, y the error names only x and y, and a
        // still does not run: one id that cannot be resolved stops the whole selection.
        universe.row("a", universe.folder("a").string());
        universe.row("outside", (universe.root.path() / "sub" / "outside").string());
        // The folder does exist, so the case fails because of where it lies, two levels below the
        // root, and not because it is missing.
        fs::create_directories(universe.root.path() / "sub" / "outside");
        fs::create_directories(universe.root.path() / "nometa");
        // Folder x exists without a metadata.yaml, while y does not exist at all; the error lists
        // both in the same way.
        test::write_text(universe.root.path() / "x" / "notes.txt", "no metadata");
        // Taking an id is how the test reads the counter. If this gives 8 and the batch takes
        // none, the next take at the end of the case gives 9; a batch that had used an id would
        // push it to 10.
        auto const before = take_pipeline_batch_id();

        ReprocessBatchArgs args = universe.args(c.ids);
        args.options.text = true;
        auto const result = universe.run(args);

        ASSERT_FALSE(result.has_value());
        if (c.error.starts_with("invalid paper id: ")) {
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(universe.registry->size(), 0u);
        EXPECT_TRUE(universe.sink->events().empty());
        EXPECT_EQ(universe.calls.size(), 0u);
        EXPECT_EQ(take_pipeline_batch_id(), before + 1);
    }
}

// Without ids the batch walks the root: dot-folders, folders without
// metadata.yaml, links and files are passed over; index rows keep their own
// PDF path; rows whose folder is not on disk still run, rows pointing below
// the root or at a folder that already has a job do not.
TEST(ReprocessBatchSelection, NoIdsMeanTheWholeUniverse)
{
    // Runs the same universe once with no list and once with an empty one; both must select the
    // same three papers.
    for (auto const& ids : { std::optional<std::vector<std::string>> {}, std::optional(std::vector<std::string> {}) }) {
        SCOPED_TRACE(ids ? "empty list" : "absent");
        ReprocessBatchUniverse universe;
        test::TempFolder outside { "reprocess-batch-outside" };
        auto const p1 = universe.folder("p1");
        test::write_text(p1 / "p1.pdf", "%PDF");
        // The row has no PDF path although p1.pdf lies in the folder, and the expected job has
        // none either. This differs from a selection by id, where a row without a PDF is given the
        // folder's first one.
        universe.row("p1", p1.string(), std::nullopt, "2101.00001");
        // Paper p2 has no row, so its PDF path and arXiv id are both read from the folder.
        auto const p2 = universe.folder("p2", "arxiv_id: \"2102.00002\"\n");
        test::write_text(p2 / "p2.pdf", "%PDF");
        universe.folder(".hidden");
        fs::create_directories(universe.root.path() / "nometa");
        test::write_text(outside.path() / "linked" / "metadata.yaml", kReprocessBatchMetadata);
        // The link leads to a folder with a valid record, so being a link is the only reason for
        // passing it over.
        fs::create_directory_symlink(outside.path() / "linked", universe.root.path() / "linked");
        test::write_text(universe.root.path() / "notes.txt", "not a folder");
        // Three rows without a folder of their own: gone would be directly in the root and gets a
        // job, deep points below nometa and gets none, and twin names the folder of p1, which
        // already has its job.
        universe.row("gone", (universe.root.path() / "gone").string());
        universe.row("deep", (universe.root.path() / "nometa" / "deep").string());
        universe.row("twin", p1.string());

        auto const result = universe.run_ok(universe.args(ids));

        EXPECT_EQ(result.processed, 3u);
        EXPECT_EQ(universe.calls.size(), 3u);
        EXPECT_EQ(universe.calls.distinct_papers(),
            (std::vector<PaperRef> {
                { "gone", (universe.root.path() / "gone").string(), std::nullopt, std::nullopt, std::nullopt },
                { "p1", p1.string(), std::nullopt, "2101.00001", std::nullopt },
                { "p2", p2.string(), (p2 / "p2.pdf").string(), "2102.00002", std::nullopt },
            }));
    }
}

// ---------------------------------------------------------------------------
// The folder readers

TEST(ReprocessBatchFolderOnDisk, TheRecordOrTheNameGivesTheIdentifiers)
{
    struct Case {
        std::string name;
        std::string metadata;
        std::optional<std::string> arxiv;
        std::optional<std::string> openreview;
    };
    // The cases fix an order of sources: arxiv_id, then id if it looks like an arXiv id, then the
    // folder's name. paper-a has the first two and takes 2105.00001; 2302.00002 has only a UUID as
    // id and falls back to its name. A version suffix is cut, so 2303.00003v2 gives 2303.00003,
    // and an openreview_id that is a number and not text is ignored.
    Case const cases[] = {
        { "paper-a", "arxiv_id: \"2105.00001\"\nid: \"2301.01234\"\n", "2105.00001", std::nullopt },
        { "paper-b", "id: \"2301.01234\"\n", "2301.01234", std::nullopt },
        // A paper's own UUID is never taken for an arXiv id.
        { "2302.00002", "id: \"5d2e8f10-7c3a-4b9e-8f21-3a4b5c6d7e8f\"\n", "2302.00002", std::nullopt },
        { "paper-c", "id: \"5d2e8f10-7c3a-4b9e-8f21-3a4b5c6d7e8f\"\n", std::nullopt, std::nullopt },
        { "paper-d", "title: T\nopenreview_id: \"rJxyz\"\n", std::nullopt, "rJxyz" },
        { "paper-e", "openreview_id: 12\n", std::nullopt, std::nullopt },
        { "2303.00003v2", "title: T\n", "2303.00003", std::nullopt },
        // Not YAML: the name decides.
        { "2304.00004", "title: [unclosed\n", "2304.00004", std::nullopt },
    };
    test::TempFolder root { "reprocess-batch-disk" };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = root.path() / c.name;
        test::write_text(folder / "metadata.yaml", c.metadata);
        auto const found = find_paper_folder_on_disk(root.path(), c.name);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, (PaperRef { c.name, folder.string(), std::nullopt, c.arxiv, c.openreview }));
    }

    test::write_text(root.path() / "with-pdf" / "metadata.yaml", kReprocessBatchMetadata);
    test::write_text(root.path() / "with-pdf" / "x.pdf", "%PDF");
    // value_or turns a folder that was not found into an empty record, so the test fails on the
    // comparison instead of reading an empty optional.
    EXPECT_EQ(find_paper_folder_on_disk(root.path(), "with-pdf").value_or(PaperRef {}).pdf_path,
        (root.path() / "with-pdf" / "x.pdf").string());
}

TEST(ReprocessBatchFolderOnDisk, OnlyARealFolderWithARecordCounts)
{
    test::TempFolder root { "reprocess-batch-disk" };
    test::TempFolder outside { "reprocess-batch-outside" };
    test::write_text(root.path() / "inner" / "metadata.yaml", kReprocessBatchMetadata);
    test::write_text(outside.path() / "target" / "metadata.yaml", kReprocessBatchMetadata);
    // The target has a valid record, so linked is refused for being a link and not for lacking
    // metadata.yaml.
    fs::create_directory_symlink(outside.path() / "target", root.path() / "linked");
    fs::create_directories(root.path() / "empty");
    test::write_text(root.path() / "file", "x");
    // Besides the link, the folder without a record, the plain file and the missing name, the list
    // holds names that are not one plain folder name: two with a path separator, the empty name
    // and the dot, which both stand for the root itself.
    for (std::string_view const name : { "linked", "empty", "file", "missing", "../inner", "inner/..", "", "." }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_paper_folder_on_disk(root.path(), name), std::nullopt);
    }
    // The counterpart to the loop: the same root does yield a paper for a plain name, so the
    // refusals above are not just a reader that finds nothing.
    EXPECT_TRUE(find_paper_folder_on_disk(root.path(), "inner").has_value());
}

TEST(ReprocessBatchTags, TheRegistryGivesTrimmedDistinctNamesInByteOrder)
{
    struct Case {
        char const* name;
        std::optional<std::string> file; // nullopt: no file.
        std::vector<std::string> want;
    };
    // In the first case the padded ml is trimmed, the empty string and the number 3 are dropped,
    // vision comes from a paper's list, and the key other is ignored. In the second, a no-break
    // space and an ideographic space are trimmed, and capital B sorts before a and b by byte
    // value. That literal is split in two because the letter a would otherwise be read as part of
    // the hex escape before it.
    Case const cases[] = {
        { "tags and papers",
            R"({"tags":[" ml ","",3],"papers":{"p1":["ml","vision"],"p2":"ml"},"other":["x"]})",
            { "ml", "vision" } },
        { "byte order, Unicode space trimmed", "{\"tags\":[\"b\",\"B\",\"\xC2\xA0" "a\xE3\x80\x80\"]}",
            { "B", "a", "b" } },
        { "missing", std::nullopt, {} },
        { "not JSON", "{tags: [", {} },
        { "not an object", R"(["ml"])", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder root { "reprocess-batch-tags" };
        // Without a file not even the .orvantis folder is created, so the missing case covers the
        // whole path being absent.
        if (c.file)
            test::write_text(root.path() / ".orvantis" / "tag-registry.json", *c.file);
        EXPECT_EQ(read_known_tag_names(root.path()), c.want);
    }
}

// The batch reads the registry only when tagging is asked for.
TEST(ReprocessBatchTags, JobsGetTheKnownTagsOnlyWithAutoTag)
{
    for (bool const auto_tag : { true, false }) {
        SCOPED_TRACE(auto_tag ? "autoTag" : "text only");
        ReprocessBatchUniverse universe;
        universe.folder("p1");
        test::write_text(universe.root.path() / ".orvantis" / "tag-registry.json",
            R"({"tags":["vision"],"papers":{"p1":["ml"]}})");
        auto args = universe.args();
        args.options.auto_tag = auto_tag;
        // Exactly one of the two steps is on in each round, and the round without tagging still
        // has a step to run.
        args.options.text = !auto_tag;
        // The starting value is one that no case expects, so a job that never ran fails the check
        // instead of passing as an empty list.
        std::vector<std::string> seen { "unset" };
        universe.run_ok(args, [&](PaperRef&, PaperJobContext const& context, PipelineCounts&, int) {
            // A context without tags holds a null pointer or an empty list; both are read as empty
            // here. The variable needs no lock, since there is one paper and the test reads it
            // only after the batch has returned.
            seen = context.known_tags ? *context.known_tags : std::vector<std::string> {};
        });
        EXPECT_EQ(seen, auto_tag ? (std::vector<std::string> { "ml", "vision" }) : std::vector<std::string> {});
    }
}

// The clients are made from each batch's own settings: a contact e-mail
// changed between two batches is the one the second batch's requests carry.
TEST(ReprocessBatchClients, EachBatchSendsTheContactOfItsOwnSettings)
{
    struct Case {
        std::string_view settings;
        std::string_view user_agent;
    };
    // The second address has spaces around it and must arrive trimmed. An empty address switches
    // the header to the form that names the program's page instead of a contact.
    Case const cases[] = {
        { R"({"openalex":{"polite_mailto":"first@example.org"}})", "orvantis/1.0 (mailto:first@example.org)" },
        { R"({"openalex":{"polite_mailto":" second@example.org "}})", "orvantis/1.0 (mailto:second@example.org)" },
        { R"({"openalex":{"polite_mailto":""}})", "orvantis/1.0 (+https://orvantis.app)" },
    };
    // All cases share one universe on purpose: clients kept from the first batch would send the
    // first address again in the second and fail there.
    ReprocessBatchUniverse universe;
    universe.folder("p1");
    quorval::testing::FakeHttpServer server;
    server.serve("/ping", "{}", "application/json");
    auto args = universe.args();
    args.options.text = true;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.settings);
        test::write_text(universe.root.path() / ".orvantis" / "settings.json", c.settings);
        // The server keeps the requests of every case, so each case checks only those from this
        // position on.
        auto const before = server.requests().size();
        universe.run_ok(args, [&](PaperRef&, PaperJobContext const& context, PipelineCounts&, int) {
            for (auto const* client : { &context.clients.crossref, &context.clients.openalex,
                     &context.clients.arxiv_source, &context.clients.arxiv_html })
                EXPECT_TRUE(client->get(server.url("/ping")).has_value());
        });
        auto const requests = server.requests();
        // One request from each of the four clients. It is an ASSERT because the header checks
        // below make sense only when the new requests are exactly these four.
        ASSERT_EQ(requests.size(), before + 4);
        for (auto i = before; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].header("User-Agent"), c.user_agent) << requests[i].path;
    }
}

// ---------------------------------------------------------------------------
// Switches, task and events

// Only the steps that do something make a batch: with none of them the
// answer comes at once with a fresh batch id, the number of papers and zero
// counts. `figures` and `preferArxivHtml` do not count.
TEST(ReprocessBatchSwitches, ABatchRunsOnlyWhenSomeStepIsOn)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*set)(ReprocessBatchArgs&);
        bool runs;
    };
    // Rebuilding the connections is on by default and is enough to make a batch. Every other case
    // that runs therefore switches it off first, so that the named step alone must start the
    // batch.
    Case const cases[] = {
        { "nothing", [](ReprocessBatchArgs& a) { a.rebuild_externals = false; }, false },
        { "figures, html",
            [](ReprocessBatchArgs& a) {
                a.rebuild_externals = false;
                a.options.figures = true;
                a.options.prefer_arxiv_html = true;
            },
            false },
        { "rebuildExternals by default", [](ReprocessBatchArgs&) {}, true },
        { "text", [](ReprocessBatchArgs& a) { a.rebuild_externals = false; a.options.text = true; }, true },
        { "references", [](ReprocessBatchArgs& a) { a.rebuild_externals = false; a.options.references = true; }, true },
        { "crossref", [](ReprocessBatchArgs& a) { a.rebuild_externals = false; a.options.crossref = true; }, true },
        { "openalex", [](ReprocessBatchArgs& a) { a.rebuild_externals = false; a.options.openalex = true; }, true },
        { "autoTag", [](ReprocessBatchArgs& a) { a.rebuild_externals = false; a.options.auto_tag = true; }, true },
        { "downloadSource",
            [](ReprocessBatchArgs& a) { a.rebuild_externals = false; a.options.download_source = true; }, true },
        { "compress", [](ReprocessBatchArgs& a) { a.rebuild_externals = false; a.options.compress = true; }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReprocessBatchUniverse universe;
        universe.folder("p1");
        universe.folder("p2");
        auto args = universe.args();
        c.set(args);
        // The batch has to take the very next id, whether it runs or answers at once, so the
        // result is checked against this number plus one.
        auto const before = take_pipeline_batch_id();

        auto const result = universe.run_ok(args, [](PaperRef&, PaperJobContext const&, PipelineCounts& counts, int) {
            counts.texts_extracted = 1;
        });

        EXPECT_EQ(result.batch_id, before + 1);
        EXPECT_EQ(result.processed, 2u);
        if (!c.runs) {
            // The script would have set texts_extracted to 1 for each paper, so zero counts also
            // show that no job had a part in this answer.
            EXPECT_EQ(result.counts, PipelineCounts {});
            EXPECT_EQ(universe.registry->size(), 0u);
            EXPECT_TRUE(universe.sink->events().empty());
            EXPECT_EQ(universe.calls.size(), 0u);
            continue;
        }
        // One text from each of the two papers, added up by the batch.
        EXPECT_EQ(result.counts.texts_extracted, 2u);
        EXPECT_EQ(universe.calls.size(), 2u);
        ASSERT_EQ(universe.registry->size(), 1u);
        std::vector<std::string> want;
        // With the rebuild on, an externals event comes before done; otherwise done stands alone.
        // The scripted job sends no events of its own, so the captured list is exactly what the
        // batch sent.
        if (args.rebuild_externals)
            want.push_back(ReprocessBatchUniverse::batch_event(result.batch_id, "externals", 2));
        want.push_back(ReprocessBatchUniverse::batch_event(result.batch_id, "done", 2));
        EXPECT_EQ(universe.progress(), want);
    }
}

TEST(ReprocessBatchTask, TheTaskNamesThePapersAndCarriesTheBatchId)
{
    struct Case {
        int papers;
        char const* label;
    };
    // One paper and three papers cover the singular and the plural form of the label.
    for (auto const& c : { Case { 1, "Reprocessing 1 paper" }, Case { 3, "Reprocessing 3 papers" } }) {
        SCOPED_TRACE(c.label);
        ReprocessBatchUniverse universe;
        for (int i = 0; i < c.papers; ++i)
            universe.folder("p" + std::to_string(i));
        std::uint64_t const n = c.papers;

        auto const result = universe.run_ok(universe.args());

        auto const tasks = universe.registry->list_tasks();
        ASSERT_EQ(tasks.size(), 1u);
        auto const& task = tasks.front();
        EXPECT_EQ(task.kind, "pipeline.reprocess");
        EXPECT_EQ(task.label, c.label);
        EXPECT_EQ(task.status, tasks::TaskStatus::Done);
        EXPECT_TRUE(task.cancellable);
        EXPECT_EQ(task.root_path, universe.root.path().string());
        ASSERT_NE(task.meta, nullptr);
        EXPECT_EQ(json::to_compact(*task.meta), R"({"batchId":)" + std::to_string(result.batch_id) + "}");
        ASSERT_TRUE(task.progress.has_value());
        EXPECT_EQ(task.progress->completed, n);
        EXPECT_EQ(task.progress->total, n);

        auto const updates = universe.sink->payloads("task:update");
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.front().at("status"), "running");
        EXPECT_EQ(updates.back().at("status"), "done");
        // Looks for an update that already shows all n papers while the task is still running, so
        // the full count is announced before the closing update. The defaults of 0 cannot match by
        // accident, because n is at least 1.
        bool const progress_announced = std::ranges::any_of(updates, [&](Json const& update) {
            return update.contains("progress") && update.at("progress").value("completed", 0u) == n
                && update.at("progress").value("total", 0u) == n && update.at("status") == "running";
        });
        EXPECT_TRUE(progress_announced);
    }
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(ReprocessBatchConcurrency, PapersInFlightStayWithinTheClampedLimit)
{
    struct Case {
        std::optional<std::uint64_t> given; // nullopt: the default.
        int want;
    };
    // More papers than the highest limit of 32, so that even the largest case can fill every slot.
    constexpr int kPapers = 40;
    ReprocessBatchUniverse universe;
    for (int i = 0; i < kPapers; ++i)
        universe.folder("p" + std::to_string(100 + i));

    // Requested values and the limits they must lead to: 0 is raised to 1, 100 is lowered to 32,
    // no value gives the default of 4, and 2 stays 2.
    for (auto const& c : { Case { 0, 1 }, Case { 100, 32 }, Case { std::nullopt, 4 }, Case { 2, 2 } }) {
        SCOPED_TRACE(c.want);
        auto args = universe.args();
        args.rebuild_externals = false;
        args.options.text = true;
        // Left alone for the default case, so the value under test is the one the argument record
        // starts with.
        if (c.given)
            args.concurrency = *c.given;
        // Guards the three counters, which the jobs change from several threads. The test reads
        // them without the lock only after the batch has returned.
        std::mutex mutex;
        std::condition_variable changed;
        int in_flight = 0;
        int started = 0;
        int most = 0;

        // Each job stays until the limit is reached (or every paper has
        // started), so a limit too low shows as well as one too high.
        auto const result = universe.run_ok(args, [&](PaperRef&, PaperJobContext const&, PipelineCounts&, int) {
            std::unique_lock lock(mutex);
            ++in_flight;
            ++started;
            most = std::max(most, in_flight);
            changed.notify_all();
            // The second condition frees the last papers: with a limit of 32 the final 8 of 40
            // could never fill the slots again. If the real limit is too low, the five seconds run
            // out and the check on the maximum fails instead of the test hanging.
            changed.wait_for(lock, 5s, [&] { return in_flight >= c.want || started == kPapers; });
            // The lock is let go during the short sleep while this job still counts as in flight.
            // A job started beyond the limit can then enter and raise the maximum; with the lock
            // held it could not be counted.
            lock.unlock();
            std::this_thread::sleep_for(2ms);
            lock.lock();
            --in_flight;
        });

        EXPECT_EQ(result.processed, static_cast<std::uint64_t>(kPapers));
        EXPECT_EQ(started, kPapers);
        // An exact match, so the limit has to be reached as well as kept.
        EXPECT_EQ(most, c.want);
    }
}

// ---------------------------------------------------------------------------
// Retry

TEST(ReprocessBatchRetry, APaperWithFailuresRunsOnceMoreAndTheBetterRunCounts)
{
    struct Case {
        char const* name;
        int first;
        int second; // Failures of the retry.
        int runs;
        std::uint64_t kept_run;
    };
    // The retry replaces the first run only if it has strictly fewer failures: 2 then 1 keeps the
    // second run, 1 then 1 keeps the first, and 1 then 3 keeps the first. The kept run supplies
    // all the counters, not only the failures.
    Case const cases[] = {
        { "fewer the second time", 2, 1, 2, 2 },
        { "a tie keeps the first", 1, 1, 2, 1 },
        { "more the second time", 1, 3, 2, 1 },
        { "none the second time", 3, 0, 2, 2 },
        { "no failure, no retry", 0, 0, 1, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReprocessBatchUniverse universe;
        universe.folder("p1");
        log::ScopedCapture capture;

        auto const result = universe.run_ok(universe.args(),
            [&](PaperRef& paper, PaperJobContext const&, PipelineCounts& counts, int run) {
                // The run's number serves as its counter, so the total tells which run was kept: 1
                // for the first, 2 for the retry, and 3 if the two were added together.
                counts.texts_extracted = static_cast<std::uint64_t>(run);
                for (int i = 0; i < (run == 1 ? c.first : c.second); ++i)
                    record_step_failure(counts, paper.id, "reindex failed", "run " + std::to_string(run));
            });

        EXPECT_EQ(universe.calls.runs("p1"), c.runs);
        EXPECT_EQ(result.counts.texts_extracted, c.kept_run);
        auto const kept_failures = c.kept_run == 1 ? c.first : c.second;
        EXPECT_EQ(result.counts.failures, static_cast<std::uint64_t>(kept_failures));
        // Stops the case when the list has the wrong length, so front() below is never called on
        // an empty list.
        ASSERT_EQ(result.counts.failure_details.size(), static_cast<std::size_t>(kept_failures));
        if (kept_failures > 0) {
            EXPECT_EQ(result.counts.failure_details.front().error, "run " + std::to_string(c.kept_run));
        }

        auto const warnings
            = capture.sink().find("pipeline: paper finished with failures; retrying once", events::kPipelineLogTarget);
        ASSERT_EQ(warnings.size(), c.runs == 2 ? 1u : 0u);
        if (!warnings.empty()) {
            EXPECT_EQ(warnings.front().level, log::Level::Warn);
            ASSERT_NE(warnings.front().field("paper"), nullptr);
            EXPECT_EQ(*warnings.front().field("paper"), "p1");
            ASSERT_NE(warnings.front().field("failures"), nullptr);
            // The warning comes before the retry, so it carries the first run's number of failures
            // even when the second run is the one kept.
            EXPECT_EQ(*warnings.front().field("failures"), std::to_string(c.first));
        }
    }
}

// The pause before the retry is a second on the runtime's clock: until the
// clock moves a full second nothing runs, and the batch waits.
TEST(ReprocessBatchRetry, TheRetryWaitsASecondOnTheClock)
{
    ReprocessBatchUniverse universe;
    universe.folder("p1");
    auto args = universe.args();
    args.rebuild_externals = false;
    args.options.text = true;
    // Builds the environment directly instead of going through run(), whose helper thread would
    // move the clock as soon as the pause is armed and leave nothing to measure.
    auto environment = universe.environment([](PaperRef& paper, PaperJobContext const&, PipelineCounts& counts, int run) {
        if (run == 1)
            record_step_failure(counts, paper.id, "reindex failed", "first");
    });
    // The async policy makes the batch start on its own thread at once. A deferred call would
    // start only when the result is fetched, and the loop below would never see a wakeup.
    auto batch = std::async(std::launch::async, [&] { return reprocess_batch(args, environment); });

    // Measured on the real clock, since the manual one stands still here; it keeps the loop from
    // running forever if no pause is ever armed.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (universe.clock->pending_wakeups() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(universe.clock->pending_wakeups(), 0u);
    // Fifty real milliseconds pass while the manual clock does not move, and the batch has to be
    // waiting still.
    EXPECT_EQ(batch.wait_for(50ms), std::future_status::timeout);
    universe.clock->advance(999ms);
    EXPECT_EQ(batch.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(universe.calls.runs("p1"), 1);

    // 999 ms and this one make the full second, so the wakeup falls due exactly here.
    universe.clock->advance(1ms);
    ASSERT_EQ(batch.wait_for(60s), std::future_status::ready);
    auto const result = batch.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(universe.calls.runs("p1"), 2);
    // The second run has no failures against one in the first, so the second is kept and the total
    // is 0.
    EXPECT_EQ(result->counts.failures, 0u);
}

// ---------------------------------------------------------------------------
// Totals and cancelling

// Every paper's failures count, but the batch lists twenty; the papers'
// externalsTracked never reaches the totals, which hold the rebuild's figure.
TEST(ReprocessBatchTotals, FailuresAddUpAndExternalsComeFromTheRebuildOnly)
{
    for (bool const rebuild : { true, false }) {
        SCOPED_TRACE(rebuild ? "rebuilt" : "not rebuilt");
        ReprocessBatchUniverse universe;
        for (int i = 0; i < 5; ++i) {
            auto const id = "p" + std::to_string(i);
            universe.row(id, universe.folder(id).string());
        }
        // Two works outside the library.
        test::write_text(universe.root.path() / "p0" / "references.json",
            R"({"references":[{"doi":"10.5555/outside"},{"arxivId":"2999.00001"}]})");
        auto args = universe.args();
        args.rebuild_externals = rebuild;
        args.options.text = true;

        auto const result
            = universe.run_ok(args, [](PaperRef& paper, PaperJobContext const&, PipelineCounts& counts, int) {
                  counts.texts_extracted = 1;
                  // A figure the result must not show: added up over five papers it would give 45,
                  // while the expected total is 2 with a rebuild and 0 without.
                  counts.externals_tracked = 9;
                  // Five failures from each of five papers make 25 in the total, which is more
                  // than the list of details holds, so the count and the list have to part.
                  for (int i = 0; i < 5; ++i)
                      record_step_failure(counts, paper.id, "crossref fetch failed", "down");
              });

        EXPECT_EQ(result.processed, 5u);
        EXPECT_EQ(universe.calls.size(), 10u); // Every paper retried; the tie keeps the first run.
        EXPECT_EQ(result.counts.texts_extracted, 5u);
        EXPECT_EQ(result.counts.failures, 25u);
        EXPECT_EQ(result.counts.failure_details.size(), kMaxFailureDetails);
        EXPECT_EQ(result.counts.externals_tracked, rebuild ? 2u : 0u);
        // No test step writes this key, so a row can come only from the batch's rebuild, and its
        // absence shows that none took place.
        EXPECT_EQ(universe.rows("SELECT count(*) FROM schema_meta WHERE key = 'connections_rebuilt_at'"),
            std::vector<std::string> { rebuild ? "1" : "0" });
    }
}

// A cancel mid-batch lets the running paper finish without a retry, skips
// the rest, marks the connections stale instead of rebuilding them, and
// still ends with "done" for the whole batch and the task "cancelled".
TEST(ReprocessBatchCancel, ACancelSkipsTheRestAndStillEndsTheBatch)
{
    ReprocessBatchUniverse universe;
    for (int i = 0; i < 5; ++i)
        universe.folder("p" + std::to_string(i));
    // The mark is put in before the batch, so its absence at the end shows that the batch removed
    // it, not merely that it was never written.
    universe.exec("INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");
    auto args = universe.args();
    // With one paper at a time, the second call is surely the second paper and no other job is in
    // flight when it cancels.
    args.concurrency = 1;
    log::ScopedCapture capture;

    auto const result = universe.run_ok(args,
        [&](PaperRef& paper, PaperJobContext const& context, PipelineCounts& counts, int) {
            counts.texts_extracted = 1;
            counts.externals_tracked = 9;
            if (universe.calls.size() == 2) {
                ASSERT_TRUE(context.task->request_cancel());
                // Recorded after the cancel: a failure like this would normally lead to a retry,
                // so the call count of 2 and the absent warning show that the cancel prevented it.
                record_step_failure(counts, paper.id, "reindex failed", "stopped");
            }
        });

    // The result reports the size of the selection, not the papers that ran: 5 selected, 2 run, 3
    // skipped.
    EXPECT_EQ(result.processed, 5u);
    EXPECT_EQ(universe.calls.size(), 2u);
    EXPECT_EQ(result.counts.texts_extracted, 2u);
    EXPECT_EQ(result.counts.failures, 1u);
    EXPECT_EQ(result.counts.externals_tracked, 0u);
    EXPECT_TRUE(capture.sink().find("pipeline: paper finished with failures; retrying once").empty());
    // There is no externals event, because the rebuild was skipped. The done event still says 5 of
    // 5, while the task's own progress, checked below, stays at the 2 papers that really ran.
    EXPECT_EQ(universe.progress(),
        std::vector<std::string> { ReprocessBatchUniverse::batch_event(result.batch_id, "done", 5) });
    auto const tasks = universe.registry->list_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.front().status, tasks::TaskStatus::Cancelled);
    ASSERT_TRUE(tasks.front().progress.has_value());
    EXPECT_EQ(tasks.front().progress->completed, 2u);
    EXPECT_EQ(universe.rows("SELECT count(*) FROM schema_meta WHERE key = 'connections_rebuilt_at'"),
        std::vector<std::string> { "0" });
    // The register has to let go of the batch after a cancel too; an entry left behind would make
    // the universe look busy.
    EXPECT_FALSE(reprocess_batch_active(universe.activity, universe.root.path()));
}

// The register of running batches holds a batch that rebuilds the
// connections, so a reconcile leaves the rebuild to it.
TEST(ReprocessBatchRegister, OnlyABatchThatRebuildsIsRegistered)
{
    for (bool const rebuild : { true, false }) {
        SCOPED_TRACE(rebuild ? "rebuild" : "no rebuild");
        ReprocessBatchUniverse universe;
        universe.folder("p1");
        auto args = universe.args();
        args.rebuild_externals = rebuild;
        // Keeps a step switched on in the round without a rebuild; otherwise that batch would
        // answer at once and no job could look at the register.
        args.options.text = true;
        // Empty until a job has looked, and an empty optional equals neither true nor false, so
        // the check below also fails if no job ran.
        std::optional<bool> active;
        universe.run_ok(args, [&](PaperRef&, PaperJobContext const& context, PipelineCounts&, int) {
            // Asked from inside a job, because the batch blocks the test and the entry is gone
            // again by the time it returns.
            active = reprocess_batch_active(universe.activity, context.root);
        });
        EXPECT_EQ(active, rebuild);
        EXPECT_FALSE(reprocess_batch_active(universe.activity, universe.root.path()));
    }
}

// ---------------------------------------------------------------------------
// The command's records

TEST(ReprocessBatchJson, ArgumentsDecodeWithDefaultsAndRefuseBadNumbers)
{
    struct Case {
        std::string_view json;
        std::string error; // Empty: decodes.
    };
    Case const cases[] = {
        { R"({"rootPath":"/u","options":{},"concurrency":-1})", "invalid value: integer `-1`, expected usize" },
        { R"({"rootPath":"/u","options":{},"concurrency":2.5})", "invalid type: floating point `2.5`, expected usize" },
        { R"({"rootPath":"/u"})", "missing field `options`" },
        { R"({"options":{}})", "missing field `rootPath`" },
        { R"({"rootPath":"/u","options":{"text":"yes"}})", "invalid type: string \"yes\", expected a boolean" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const parsed = json::parse(c.json);
        // The text has to be valid JSON, so that the error that follows comes from decoding the
        // record and not from parsing.
        ASSERT_TRUE(parsed.has_value());
        auto const args = json::decode<ReprocessBatchArgs>(*parsed);
        ASSERT_FALSE(args.has_value());
        // Searches within the message, so text that the decoder puts around the reason does not
        // matter.
        EXPECT_NE(args.error().find(c.error), std::string::npos) << args.error();
    }

    auto const defaults = json::decode<ReprocessBatchArgs>(*json::parse(R"({"rootPath":"/u","options":{}})"));
    ASSERT_TRUE(defaults.has_value()) << defaults.error();
    EXPECT_EQ(defaults->root_path, "/u");
    EXPECT_EQ(defaults->paper_ids, std::nullopt);
    EXPECT_EQ(defaults->options, ReprocessOptions {});
    EXPECT_EQ(defaults->concurrency, 4u);
    EXPECT_TRUE(defaults->rebuild_externals);

    // The unknown key x is ignored and not refused. A concurrency of 0 is kept as 0 by the
    // decoder; it is raised to 1 only when the batch runs.
    auto const given = json::decode<ReprocessBatchArgs>(*json::parse(
        R"({"rootPath":"/u","paperIds":["a","b"],"options":{"compress":true},"concurrency":0,"rebuildExternals":false,"x":1})"));
    ASSERT_TRUE(given.has_value()) << given.error();
    EXPECT_EQ(given->paper_ids, (std::vector<std::string> { "a", "b" }));
    EXPECT_TRUE(given->options.compress);
    EXPECT_EQ(given->concurrency, 0u);
    EXPECT_FALSE(given->rebuild_externals);

    auto const null_ids
        = json::decode<ReprocessBatchArgs>(*json::parse(R"({"rootPath":"/u","paperIds":null,"options":{}})"));
    ASSERT_TRUE(null_ids.has_value()) << null_ids.error();
    // Absent and empty are both accepted for null, because either one means the whole universe to
    // the batch.
    EXPECT_TRUE(!null_ids->paper_ids.has_value() || null_ids->paper_ids->empty());
}

TEST(ReprocessBatchJson, TheResultKeepsItsKeyOrder)
{
    ReprocessResult result;
    result.batch_id = 7;
    result.processed = 3;
    result.counts.texts_extracted = 2;
    // A failure without a paper, as for a step of the whole batch; it has to appear with a paperId
    // of null and not drop the key.
    record_step_failure(result.counts, std::nullopt, "connections rebuild failed", "locked");
    auto const text = json::to_compact(reprocess_result_to_json(result));
    EXPECT_TRUE(text.starts_with(R"({"batchId":7,"processed":3,"counts":{"textsExtracted":2,)")) << text;
    // The counts are compared with their own writer's output, so this check fixes the outer
    // record: three keys in this order and nothing after the counts.
    EXPECT_EQ(text, R"({"batchId":7,"processed":3,"counts":)" + json::to_compact(pipeline_counts_to_json(result.counts))
            + "}");
    EXPECT_NE(text.find(R"({"paperId":null,"step":"connections rebuild failed","error":"locked"})"), std::string::npos)
        << text;
}

} // namespace
} // namespace quorval::pipeline
