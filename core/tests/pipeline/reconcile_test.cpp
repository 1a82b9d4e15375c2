/*
 * Checks that a reconcile run brings the SQLite index in line with the paper folders on disk. A
 * typical test writes folders with fixed file times, seeds index rows by SQL, calls
 * reconcile_index_run through the fixture and compares the report, the rows, the announced task
 * updates and the log. Since a paper is read again when its files are newer than its row, the
 * set-up is mostly about the order of those two times. The fixture's sink, task registry and
 * activity are handed to the run, so a test can also block it, cancel it or step in between
 * reading a folder and writing its row.
 */
#include "pipeline/reconcile.h"

#include "base/log_output.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "events/capturing_event_sink.h"
#include "pipeline/index_activity.h"
#include "support/index_fixture.h"
#include "support/run_as_nobody.h"
#include "support/text_files.h"
#include "tasks/task_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using db::test::TempFolder;
using quorval::test::write_text;
using Rows = std::vector<std::string>;

// Passed to the capture's find together with the message, so the expected counts apply to messages
// logged under this target.
constexpr std::string_view kReconcileTarget = "orvantis_lib::commands::migrate_index";

// Unix milliseconds long before any test runs, so a file set to it is older
// than every row a test writes.
constexpr std::int64_t kOld = 1'600'000'000'000;

// Splits the milliseconds into whole seconds and the rest in nanoseconds: 1'600'000'000'250 gives
// tv_sec 1'600'000'000 and tv_nsec 250'000'000. The time must not be negative, since the remainder
// would be negative too and utimensat refuses that.
void set_mtime_ms(fs::path const& path, std::int64_t ms)
{
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
    // A link is stamped itself, not its target. A failed ASSERT returns from this helper alone:
    // the failure is recorded, but the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The title and the doi go between the quotes unescaped, so they must hold no quote or backslash.
// An empty doi leaves the key out altogether instead of writing an empty value.
std::string metadata(std::string_view title, std::string_view doi = "")
{
    std::string text = "title: \"" + std::string(title) + "\"\nauthors:\n  - \"Ada Lovelace\"\n";
    if (!doi.empty())
        text += "doi: \"" + std::string(doi) + "\"\n";
    return text;
}

// GoogleTest builds a new fixture for each test, so folder, index, registry and activity start out
// empty every time. Tests that loop over cases share one fixture and have to clean up or use a
// folder of their own.
class ReconcileTest : public ::testing::Test {
protected:
    fs::path const& root() const { return m_folder.path(); }

    /// A paper folder whose files all carry the old time.
    fs::path paper(std::string const& id, std::vector<std::pair<std::string, std::string>> files = {})
    {
        auto const folder = root() / id;
        fs::create_directories(folder);
        // The default title is what later expectations rely on: paper("new") is read back from the
        // index as "new|Paper new".
        if (files.empty())
            files.emplace_back("metadata.yaml", metadata("Paper " + id));
        for (auto const& [name, text] : files) {
            // The time is set after the write, because writing moves it to now. A seeded row with
            // updated_at 1 is then older than its files and gets reindexed, while one with kOld is
            // level with them and counts as up to date.
            write_text(folder / name, text);
            set_mtime_ms(folder / name, kOld);
        }
        return folder;
    }

    // Each row comes back as one string, its columns joined by "|" and a null column shown as
    // NULL, as in "no-file|NULL". An index that cannot be opened is recorded as a test failure and
    // gives an empty list; a statement that fails gives an empty list as well.
    Rows rows(std::string const& sql)
    {
        auto index = db::open_index_db(root());
        EXPECT_TRUE(index.has_value());
        if (!index)
            return {};
        return (*index)->call([&](db::Connection& c) -> db::IndexResult<Rows> { return db::test::rows_of(c, sql); })
            .value_or(Rows {});
    }

    // Takes several statements in one string, separated by semicolons, which is how most tests
    // seed papers and the freshness mark in a single call.
    void exec(std::string const& sql)
    {
        auto index = db::open_index_db(root());
        ASSERT_TRUE(index.has_value());
        auto done = (*index)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    Result<ReconcileReport> run()
    {
        // Built anew for each run, so a test may set or clear after_load between two runs.
        // Registry and activity are passed by address: what the test holds or cancels there is
        // what the run sees.
        ReconcileContext context { &registry, sink, after_load, &activity };
        return reconcile_index_run(root().string(), context);
    }

    // For tests that expect success. A failed run is recorded and answered with a default report,
    // so the test continues and its comparisons fail as well. The error text is read only when the
    // expectation fails, so error() is not called on a good result.
    ReconcileReport run_ok()
    {
        auto report = run();
        EXPECT_TRUE(report.has_value()) << report.error();
        return report.value_or(ReconcileReport {});
    }

    /// Snapshots of the reconcile tasks announced, in order.
    std::vector<Json> task_updates() const
    {
        std::vector<Json> updates;
        // The kind is checked because a task update may belong to other work than a reconcile.
        // Tests use front() for the first announcement and back() for the final state.
        for (auto const& payload : sink->payloads("task:update")) {
            if (payload["kind"] == "index.reconcile")
                updates.push_back(payload);
        }
        return updates;
    }

    // Declared first and so destroyed last: the folder is still there while the other members are
    // torn down.
    TempFolder m_folder;
    std::shared_ptr<events::CapturingEventSink> sink = std::make_shared<events::CapturingEventSink>();
    IndexActivity activity;
    tasks::TaskRegistry registry;
    // Called during a run once a folder's text has been read and before its row is written. Tests
    // use that moment to change a file or to cancel the task; left empty, it does nothing.
    std::function<void(std::string_view)> after_load;
};

// ---- The index closures ---------------------------------------------------

TEST_F(ReconcileTest, ClosuresReadRowsAndWriteArrivalDatesAllOrNone)
{
    // The three rows cover a missing arrival date, a row with nothing but its id and path, and a
    // fully dated row that must stay out of the undated list.
    exec("INSERT INTO papers (id, folder_path, doi, title, updated_at, added_at) VALUES"
         " ('a', '/a', '10.1/A', 'A', 5, NULL), ('b', '/b', NULL, NULL, NULL, NULL), ('c', '/c', NULL, 'C', 7, 9)");
    auto index = db::open_index_db(root());
    ASSERT_TRUE(index.has_value());
    auto papers = (*index)->call([](db::Connection& c) { return load_indexed_papers(c); });
    ASSERT_TRUE(papers.has_value());
    EXPECT_EQ(papers->size(), 3u);
    // The fields are, in order, the update time, the arrival date, the DOI and the title. The DOI
    // comes back with its capital letter, so it is not normalised on loading.
    EXPECT_EQ(papers->at("a"), (IndexedPaper { 5, std::nullopt, "10.1/A", "A" }));
    EXPECT_EQ(papers->at("b"), (IndexedPaper { 0, std::nullopt, std::nullopt, std::nullopt })); // NULL reads as 0.

    auto undated = (*index)->call([](db::Connection& c) { return list_undated_papers(c); });
    ASSERT_TRUE(undated.has_value());
    // The list comes without a promised order, so it is sorted before the comparison.
    std::sort(undated->begin(), undated->end());
    EXPECT_EQ(*undated, (Rows { "a", "b" }));

    // A pair without a row is no failure; the others are written.
    std::vector<std::pair<std::string, std::int64_t>> values { { "a", 11 }, { "nobody", 12 }, { "b", 13 } };
    auto written = (*index)->call([&](db::Connection& c) { return write_added_at_values(c, values); });
    ASSERT_TRUE(written.has_value()) << written.error().text();
    // "nobody" has not gained a row, and "c" keeps its 9 because no pair named it.
    EXPECT_EQ(rows("SELECT id, added_at FROM papers ORDER BY id"), (Rows { "a|11", "b|13", "c|9" }));

    // A failure on the third of five pairs leaves every row as it was.
    exec("CREATE TRIGGER refuse_c BEFORE UPDATE ON papers WHEN NEW.id = 'c' BEGIN SELECT RAISE(ABORT, 'no'); END");
    // "a" and "b" occur on both sides of the refused "c". With the first two pairs left in place
    // "a" would read 21, and with the loop carrying on past the failure it would read 24; the
    // expected 11 rules out both.
    values = { { "a", 21 }, { "b", 22 }, { "c", 23 }, { "a", 24 }, { "b", 25 } };
    written = (*index)->call([&](db::Connection& c) { return write_added_at_values(c, values); });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(rows("SELECT id, added_at FROM papers ORDER BY id"), (Rows { "a|11", "b|13", "c|9" }));
}

// ---- The walk -------------------------------------------------------------

TEST_F(ReconcileTest, TheWalkStampsPaperFoldersFromTheirNewestSidecar)
{
    auto const a = paper("a", { { "metadata.yaml", "title: a\n" }, { "tags.yaml", "tags: []\n" } });
    // The newest sidecar decides: metadata.yaml stays at kOld and tags.yaml moves to kOld + 5000,
    // so the stamp of "a" is kOld + 5000.
    set_mtime_ms(a / "tags.yaml", kOld + 5000);
    auto const b = paper("b", { { "metadata.yaml", "title: b\n" }, { "attachments.json", "{}" },
                                  { "references.json", "[]" }, { "notes.md", "later" } });
    // references.json is reported in a field of its own and does not raise the main time: "b" is
    // stamped kOld there and kOld + 7000 for its references. This is what lets a run tell newer
    // references from other changes.
    set_mtime_ms(b / "references.json", kOld + 7000);
    set_mtime_ms(b / "notes.md", kOld + 9000); // Not a file the row is made from.
    // This folder and the next two entries get no stamp: a dot folder, a folder without
    // metadata.yaml and a plain file. They are not listed as unexamined either, since nothing
    // about them failed.
    paper(".hidden", { { "metadata.yaml", "title: h\n" } });
    fs::create_directories(root() / "no-metadata");
    write_text(root() / "plain-file", "x");
    fs::create_directory_symlink(a, root() / "linked");

    auto scan = scan_paper_folders(root());
    ASSERT_TRUE(scan.has_value()) << scan.error();
    EXPECT_EQ(scan->stamps.size(), 3u);
    EXPECT_EQ(scan->stamps.at("a"), (FolderStamp { kOld + 5000, 0, false }));
    // The flag is true for "b", which has an attachments.json, and false for "a", which has none.
    EXPECT_EQ(scan->stamps.at("b"), (FolderStamp { kOld, kOld + 7000, true }));
    EXPECT_EQ(scan->stamps.at("linked"), scan->stamps.at("a")); // Links are followed.
    EXPECT_TRUE(scan->unexamined.empty());

    // A root that is not there is an error, not an empty result. Otherwise a run could take it for
    // a universe without papers and delete every row.
    auto missing = scan_paper_folders(root() / "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// ---- The run ----------------------------------------------------------------

TEST_F(ReconcileTest, AnEmptyUniverseWithFreshConnectionsAnswersZerosWithoutATask)
{
    ASSERT_TRUE(db::open_index_db(root()).has_value());
    // This key marks the citation connections as fresh. Without it the run would have a rebuild to
    // do and would start a task, so tests that look at other work set it first.
    exec("INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");
    // The report reads, in order: folders examined, papers reindexed, papers deleted, undated rows
    // given a date, and whether the connections were rebuilt.
    EXPECT_EQ(run_ok(), (ReconcileReport { 0, 0, 0, 0, false }));
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(task_updates().empty());
}

// Four papers need work: "new" and "changed" are reindexed, "gone" and ".dot" are deleted. "same"
// is examined but needs nothing, so it counts among the three folders and not among the four work
// items of the task.
TEST_F(ReconcileTest, NewChangedAndGoneFoldersAreBroughtInLineInOneTask)
{
    paper("new");
    paper("same");
    paper("changed", { { "metadata.yaml", metadata("Old") }, { "tags.yaml", "tags: [x]\n" } });
    // The path 'x' is one no reindex would write, so finding it later proves that a row was left
    // alone.
    exec("INSERT INTO papers (id, folder_path, title, updated_at, added_at) VALUES"
         " ('same', 'x', 'Paper same', " + std::to_string(kOld) + ", 1),"
         " ('changed', 'x', 'Old', " + std::to_string(kOld) + ", 1),"
         " ('gone', 'x', 'Gone', 1, 1), ('.dot', 'x', 'Dot', 1, 1);"
         "INSERT INTO tags VALUES ('gone', 't');"
         "INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");
    paper(".dot"); // A dot folder is no paper folder: its row goes.
    set_mtime_ms(root() / "changed" / "tags.yaml", kOld + 1000); // Equal times elsewhere stay up to date.

    log::ScopedCapture capture;
    auto const report = run_ok();
    // "new" has no row, so its references count as changed and the
    // connections are rebuilt.
    EXPECT_EQ(report, (ReconcileReport { 3, 2, 2, 0, true }));
    // "changed" keeps the title "Old" because its metadata.yaml still says so; that it was read
    // again shows in its tag "x" below.
    EXPECT_EQ(rows("SELECT id, title FROM papers ORDER BY id"), (Rows { "changed|Old", "new|Paper new", "same|Paper same" }));
    EXPECT_EQ(rows("SELECT paper_id, tag FROM tags ORDER BY 1"), (Rows { "changed|x" }));
    EXPECT_EQ(rows("SELECT folder_path FROM papers WHERE id = 'same'"), (Rows { "x" })); // Not rewritten.

    auto const updates = task_updates();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front()["label"], "Reconciling index (4 papers)");
    EXPECT_EQ(updates.front()["rootPath"], root().string());
    EXPECT_EQ(updates.front()["cancellable"], true);
    EXPECT_EQ(updates.back()["status"], "done");
    EXPECT_EQ(updates.back()["progress"]["completed"], 4);
    EXPECT_EQ(updates.back()["progress"]["total"], 4);
    // The rebuild comes after the paper items and replaces the message, but adds nothing to the
    // count, which stays at 4 of 4.
    EXPECT_EQ(updates.back()["progress"]["message"], "Rebuilding citation connections");
    // One hit here although the next line finds a longer message with the same beginning, so find
    // compares the whole message.
    EXPECT_EQ(capture.sink().find("reconcile_index", kReconcileTarget).size(), 1u);
    EXPECT_EQ(capture.sink().find("reconcile_index rebuilt connections", kReconcileTarget).size(), 1u);

    // Nothing changed since: nothing to do, no task.
    sink->clear();
    // "new", "same" and "changed" remain. The rows written by the first run are no longer older
    // than their files, and the connections are fresh, so no work is left.
    EXPECT_EQ(run_ok(), (ReconcileReport { 3, 0, 0, 0, false }));
    EXPECT_TRUE(task_updates().empty());
}

// In each case the changed file causes one reindex. What differs is the rebuild: tags play no part
// in citation connections, whereas the title identifies a paper and the references name others.
TEST_F(ReconcileTest, OnlyAChangedIdentityOrNewerReferencesCallForARebuild)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> files; ///< Written after the first reconcile.
        bool rebuilt;
    };
    Case const cases[] = {
        { "tags only", { { "tags.yaml", "tags: [y]\n" } }, false },
        { "title changed", { { "metadata.yaml", metadata("Another title") } }, true },
        { "references newer", { { "references.json", "[]" } }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder and an index of its own, so the rows and the freshness mark of
        // one cannot affect the next.
        TempFolder folder;
        auto const one = folder.path() / "one";
        write_text(one / "metadata.yaml", metadata("A title"));
        set_mtime_ms(one / "metadata.yaml", kOld);
        ReconcileContext context { &registry, sink, {}, &activity };
        // The first run indexes the paper and rebuilds the connections. Starting from fresh
        // connections, a rebuild in the second run can come only from the case's own files.
        ASSERT_TRUE(reconcile_index_run(folder.path().string(), context).has_value());
        for (auto const& [name, text] : c.files)
            write_text(one / name, text); // Written now: newer than the row.
        auto report = reconcile_index_run(folder.path().string(), context);
        ASSERT_TRUE(report.has_value()) << report.error();
        EXPECT_EQ(report->reindexed, 1u);
        EXPECT_EQ(report->connections_rebuilt, c.rebuilt);
        auto index = db::open_index_db(folder.path());
        ASSERT_TRUE(index.has_value());
        // Without a rebuild the old mark has to survive the reindex, or the next run would rebuild
        // for nothing. A failed query counts as not fresh.
        EXPECT_TRUE(db::connections_are_fresh(**index).value_or(false)); // Fresh either way.
    }
}

TEST_F(ReconcileTest, StaleConnectionsAloneAreRebuiltUnlessABatchRuns)
{
    paper("one");
    ASSERT_EQ(run_ok().connections_rebuilt, true);
    // The paper itself is up to date after the run above, so dropping the mark leaves the rebuild
    // as the sole thing to do.
    exec("DELETE FROM schema_meta WHERE key = 'connections_rebuilt_at'");

    {
        // Held until the end of the block. While the batch is registered the run succeeds but
        // leaves the connections alone.
        auto batch = begin_index_work(activity, root(), IndexWork::ReprocessBatch);
        ASSERT_TRUE(batch.has_value());
        sink->clear();
        EXPECT_EQ(run_ok(), (ReconcileReport { 1, 0, 0, 0, false }));
        EXPECT_TRUE(task_updates().empty());
        // The mark is still missing, so the postponed rebuild is not forgotten: the last run of
        // this test picks it up.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM schema_meta WHERE key = 'connections_rebuilt_at'"), (Rows { "0" }));
    }
    // A batch that shows only as a running task counts as well.
    {
        // Nothing is registered in activity here, just a task in the registry. Its root ends in
        // "/", so the comparison of folders must not depend on how the path is spelled.
        auto task = registry.start_task({ "pipeline.reprocess", "Reprocessing 1 paper", root().string() + "/", {}, true },
            nullptr);
        EXPECT_EQ(run_ok().connections_rebuilt, false);
        tasks::complete_task(std::move(task));
    }
    sink->clear();
    EXPECT_EQ(run_ok(), (ReconcileReport { 1, 0, 0, 0, true }));
    auto const updates = task_updates();
    ASSERT_FALSE(updates.empty());
    // With no papers to work on, the label names the rebuild instead of counting zero papers.
    EXPECT_EQ(updates.front()["label"], "Rebuilding citation connections");
    EXPECT_EQ(updates.back()["status"], "done");
}

TEST_F(ReconcileTest, TheLabelCountsWorkItemsInTheSingularForOne)
{
    paper("one");
    exec("INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");
    run_ok();
    EXPECT_EQ(task_updates().front()["label"], "Reconciling index (1 paper)");
}

// Covers the step that fills in missing arrival dates. An attachments.json that is there always
// settles the date, with 0 when it yields none; without the file the row stays NULL.
TEST_F(ReconcileTest, UndatedRowsTakeTheirEarliestAttachmentDate)
{
    auto attachments = [](std::string const& added) {
        return R"({"version": 1, "items": [{"id": "x", "kind": "pdf", "isMain": true, "order": 0, "addedAt": )"
            + added + R"(}, {"id": "y", "kind": "other", "isMain": false, "order": 1, "addedAt": 1700000000500}]})";
    };
    // 1600000000 is taken as seconds and stored as 1600000000000. The second item's 1700000000500
    // is already in milliseconds and later, so the first item wins here as it does for "millis".
    paper("seconds", { { "metadata.yaml", "title: s\n" }, { "attachments.json", attachments("1600000000") } });
    paper("millis", { { "metadata.yaml", "title: m\n" }, { "attachments.json", attachments("1650000000000") } });
    paper("invalid", { { "metadata.yaml", "title: i\n" }, { "attachments.json", "not json" } });
    paper("no-dates", { { "metadata.yaml", "title: n\n" },
                          { "attachments.json", R"({"version": 1, "items": []})" } });
    paper("no-file");
    std::string insert = "INSERT INTO papers (id, folder_path, updated_at, added_at) VALUES ";
    // One millisecond newer than the files, so no folder is reindexed and the dates are the only
    // work.
    for (auto const* id : { "seconds", "millis", "invalid", "no-dates", "no-file" })
        insert += std::string("('") + id + "', 'x', " + std::to_string(kOld + 1) + ", NULL),";
    // Turns the comma after the last row into the end of the statement, so that another one can
    // follow.
    insert.back() = ';';
    exec(insert + "INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");

    // Four of five rows are dated: "invalid" and "no-dates" count with their 0, "no-file" does
    // not.
    EXPECT_EQ(run_ok(), (ReconcileReport { 5, 0, 0, 4, false }));
    EXPECT_EQ(rows("SELECT id, added_at FROM papers ORDER BY id"),
        (Rows { "invalid|0", "millis|1650000000000", "no-dates|0", "no-file|NULL", "seconds|1600000000000" }));
}

TEST_F(ReconcileTest, AFolderThatCannotBeExaminedKeepsItsRows)
{
    paper("locked");
    paper("open");
    exec("INSERT INTO papers (id, folder_path, title, updated_at) VALUES ('locked', 'x', 'Kept', 1),"
         " ('open', 'x', 'Paper open', 1);"
         "INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");
    // Done after the files are written, since the folder cannot be entered from here on. The
    // seeded row is older than the folder's files, so with access it would have been reindexed.
    ASSERT_EQ(::chmod((root() / "locked").c_str(), 0), 0);
    log::ScopedCapture capture;
    Result<ReconcileReport> report;
    {
        // Mode bits do not stop root, so the run needs a user they apply to. The report is
        // declared outside the block because the checks follow once the block has ended.
        quorval::test::RunAsNobody nobody(root());
        report = run();
    }
    ASSERT_TRUE(report.has_value()) << report.error();
    // What the run logged says why a count is off.
    std::string logged;
    for (auto const& record : capture.sink().records())
        logged += log::format_line(record, log::Colour::Off) + "\n";
    EXPECT_EQ(*report, (ReconcileReport { 1, 1, 0, 0, false })) << logged;
    // The row of "locked" is neither updated nor deleted. Not being able to look is kept apart
    // from the folder being gone; taken as gone, it would have made the deleted count 1.
    EXPECT_EQ(rows("SELECT id, title FROM papers ORDER BY id"), (Rows { "locked|Kept", "open|Paper open" }));
    auto const warnings = capture.sink().find("reconcile could not examine a folder; its rows are kept", kReconcileTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings.front().field("folder"), "locked");
}

TEST_F(ReconcileTest, ARootThatCannotBeListedChangesNothing)
{
    paper("one");
    exec("INSERT INTO papers (id, folder_path, updated_at) VALUES ('one', 'x', 1), ('two', 'x', 1)");
    // Mode 0300 is write and enter without read. The index inside can still be opened by name, so
    // the failure comes from listing the folder and not from the database.
    ASSERT_EQ(::chmod(root().c_str(), 0300), 0); // Enterable, not listable.
    Result<ReconcileReport> report;
    {
        quorval::test::RunAsNobody nobody(root());
        report = run();
    }
    ::chmod(root().c_str(), 0700);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), "Could not list the universe folder \"" + root().string()
            + "\": Permission denied. The index was not changed.");
    // "two" has no folder and "one" is out of date, so a run that took the failed listing for an
    // empty or partial one would have deleted or rewritten rows.
    EXPECT_EQ(rows("SELECT id, updated_at FROM papers ORDER BY id"), (Rows { "one|1", "two|1" }));
    EXPECT_EQ(registry.size(), 0u);
}

// A row has to carry a time from before its folder was read. Stamped at the moment of writing, it
// would look newer than a file changed in between, and that change would stay unseen.
TEST_F(ReconcileTest, AChangeMadeWhileAFolderIsReadIsSeenNextTime)
{
    auto const folder = paper("one");
    // The file changes after its text was read and before the row is written.
    after_load = [&](std::string_view) {
        write_text(folder / "tags.yaml", "tags: [late]\n");
        // Puts a clear gap between the file's time and the writing of the row, so a row stamped
        // too late would reliably look newer than tags.yaml.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    EXPECT_EQ(run_ok().reindexed, 1u);
    // The tags were read before the hook wrote the file, so the first run has nothing to store.
    EXPECT_TRUE(rows("SELECT tag FROM tags").empty());
    after_load = nullptr;
    EXPECT_EQ(run_ok().reindexed, 1u);
    EXPECT_EQ(rows("SELECT tag FROM tags"), (Rows { "late" }));
}

// The papers of a reconcile share commits, each written in a nested
// transaction of its own: one whose write fails keeps its old rows and
// takes none of the others with it.
TEST_F(ReconcileTest, APaperWhoseWriteFailsFailsAloneAndKeepsItsRows)
{
    for (auto const* id : { "a", "b", "c" })
        paper(id, { { "metadata.yaml", metadata(std::string("Paper ") + id) }, { "tags.yaml", "tags: [ok]\n" } });
    // An old row with time 1 makes "b" due for a reindex and gives the failed write something to
    // fall back to.
    exec("INSERT INTO papers (id, folder_path, title, updated_at) VALUES ('b', 'x', 'Old b', 1)");
    // The refusal hits a tag, not the paper's main row, so the new title must be undone together
    // with it.
    exec("CREATE TRIGGER refuse_b BEFORE INSERT ON tags WHEN NEW.paper_id = 'b'"
         " BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
    auto const report = run_ok();
    EXPECT_EQ(report.reindexed, 2u);
    EXPECT_EQ(rows("SELECT id, title FROM papers ORDER BY id"), (Rows { "a|Paper a", "b|Old b", "c|Paper c" }));
    EXPECT_EQ(rows("SELECT paper_id, tag FROM tags ORDER BY paper_id"), (Rows { "a|ok", "c|ok" }));
    // The seeded "b" had no search row, and the failed write must not leave one behind.
    EXPECT_EQ(rows("SELECT id FROM papers_fts ORDER BY id"), (Rows { "a", "c" }));
}

// Deleted papers share commits too, their search rows deleted together after
// them: a paper whose delete fails, in its own rows or in the search rows of
// the batch, keeps every row, and the others go with theirs.
TEST_F(ReconcileTest, APaperWhoseDeleteFailsKeepsItsRowsAndTheOthersLoseTheirSearchRows)
{
    struct Case {
        std::string_view name;
        std::string_view trigger;
    };
    // The first trigger refuses within the paper's own delete. The second refuses in the table
    // that belongs to the search rows, which are deleted for several papers at once, so the
    // failure of one has to be separated from the rest.
    Case const cases[] = {
        { "its own rows", "CREATE TRIGGER refuse_b BEFORE DELETE ON tags WHEN OLD.paper_id = 'b'"
                          " BEGIN SELECT RAISE(ABORT, 'delete refused'); END" },
        { "the batch's search rows", "CREATE TRIGGER refuse_b BEFORE DELETE ON papers_fts_rowids"
                                     " WHEN OLD.paper_id = 'b' BEGIN SELECT RAISE(ABORT, 'delete refused'); END" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // "a", "b" and "c" lose their folders below, while "d" stays on disk to show that an
        // untouched paper keeps its search rows.
        for (auto const* id : { "a", "b", "c", "d" }) {
            paper(id, { { "metadata.yaml", metadata(std::string("Paper ") + id) }, { "tags.yaml", "tags: [ok]\n" },
                          { "fulltext.txt", std::string("words of ") + id + "\n" } });
        }
        EXPECT_EQ(run_ok().reindexed, 4u);
        for (auto const* id : { "a", "b", "c" })
            fs::remove_all(root() / id);
        exec(std::string(c.trigger));
        // "a" and "c" are counted; the refused "b" is not.
        EXPECT_EQ(run_ok().deleted, 2u);
        EXPECT_EQ(rows("SELECT id FROM papers ORDER BY id"), (Rows { "b", "d" }));
        EXPECT_EQ(rows("SELECT paper_id FROM tags ORDER BY paper_id"), (Rows { "b", "d" }));
        EXPECT_EQ(rows("SELECT id FROM papers_fts ORDER BY id"), (Rows { "b", "d" }));
        EXPECT_EQ(rows("SELECT paper_id FROM papers_fts_rowids ORDER BY paper_id"), (Rows { "b", "d" }));
        // Searches the word index itself instead of reading stored ids. Each fulltext.txt contains
        // "words", so a leftover entry of "a" or "c" would show up here.
        EXPECT_EQ(rows("SELECT id FROM papers_fts WHERE papers_fts MATCH 'words' ORDER BY id"), (Rows { "b", "d" }));
        EXPECT_EQ(rows("INSERT INTO papers_fts(papers_fts) VALUES('integrity-check')"), Rows {});
        // Both cases use the same index, so it is emptied in between. The trigger has to go first,
        // or it would refuse the deletes that touch "b".
        exec("DROP TRIGGER refuse_b; DELETE FROM papers; DELETE FROM tags; DELETE FROM papers_fts;"
             " DELETE FROM papers_fts_rowids");
        fs::remove_all(root() / "d");
    }
}

TEST_F(ReconcileTest, CancellingStopsTheLoopsAndLeavesTheConnectionsStale)
{
    for (auto const* id : { "a", "b", "c" })
        paper(id);
    exec("INSERT INTO papers (id, folder_path, updated_at) VALUES ('gone', 'x', 1);"
         "INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");
    // The hook is not given the task, so it cancels whatever the registry lists. The first call
    // comes while the first paper is being handled.
    after_load = [&](std::string_view) {
        for (auto const& task : registry.list_tasks())
            registry.cancel_task(task.id);
    };
    auto const report = run_ok();
    EXPECT_EQ(report, (ReconcileReport { 3, 1, 0, 0, false })); // The item under way finishes.
    // The two rows are the one paper that was finished and "gone", whose delete was not reached.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM papers"), (Rows { "2" }));
    // A paper was added without the rebuild that should follow, so the mark is removed and the
    // next run knows it has to do it.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM schema_meta WHERE key = 'connections_rebuilt_at'"), (Rows { "0" }));
    EXPECT_EQ(task_updates().back()["status"], "cancelled");
}

TEST_F(ReconcileTest, AReconcileIsRefusedWhileTheIndexIsReset)
{
    {
        // The reset is held for this block alone. A run meanwhile is an error the user can read,
        // unlike a reprocess batch, which merely holds back the rebuild.
        auto reset = begin_index_work(activity, root(), IndexWork::Reset);
        ASSERT_TRUE(reset.has_value());
        auto report = run();
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error(), "The index of \"" + root().string()
                + "\" is being rebuilt from scratch. Try again when the rebuild has finished.");
    }
    // And a reset is refused while a reconcile of the same folder runs.
    auto reconciling = begin_index_work(activity, root().string() + "/.", IndexWork::Reconcile);
    ASSERT_TRUE(reconciling.has_value());
    // The reconcile above was registered with "/." at the end of the path. The refusal shows that
    // both spellings count as the same folder.
    EXPECT_FALSE(begin_index_work(activity, root(), IndexWork::Reset).has_value());
}

// A metadata.yaml that is a link to nothing (a synced link whose target has
// not arrived) is there but cannot be read: the folder keeps its rows. Only
// a metadata.yaml that is not there at all, or a vanished folder, loses them.
TEST_F(ReconcileTest, AMetadataLinkToNothingKeepsItsRowsAndOnlyAnAbsentOneLosesThem)
{
    fs::create_directories(root() / "dangling");
    // Following this link gives the same "not found" as a file that does not exist, so the run
    // must look at the link itself to tell the two apart.
    fs::create_symlink("nowhere.yaml", root() / "dangling" / "metadata.yaml");
    fs::create_directories(root() / "absent");
    exec("INSERT INTO papers (id, folder_path, title, updated_at) VALUES ('dangling', 'x', 'Kept', 1),"
         " ('absent', 'x', 'Gone 1', 1), ('vanished', 'x', 'Gone 2', 1);"
         "INSERT INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', '1')");
    log::ScopedCapture capture;
    auto const report = run();
    ASSERT_TRUE(report.has_value()) << report.error();
    // "absent" has a folder without metadata.yaml and "vanished" has no folder at all; both are
    // deleted.
    EXPECT_EQ(report->deleted, 2u);
    EXPECT_EQ(rows("SELECT id, title FROM papers ORDER BY id"), (Rows { "dangling|Kept" }));
    EXPECT_EQ(capture.sink()
                  .find("reconcile could not examine a folder's metadata.yaml; its rows are kept", kReconcileTarget)
                  .size(),
        1u);
}

} // namespace
} // namespace quorval::pipeline
