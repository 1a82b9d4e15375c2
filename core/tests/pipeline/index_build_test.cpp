/*
 * Builds indexes from small paper folders in a temporary universe and checks the outcome through
 * the returned counts, rows read back by SQL, progress events and captured log entries. A test
 * lays out its folders first, then calls `build` with or without a reset, and queries through
 * `rows`, which opens the index by its root for each query. The sink, task registry and activity
 * last for one whole test. Events of several builds in a test therefore add up, and work begun in
 * the test can block a later reset.
 */
#include "pipeline/index_build.h"

#include "base/log_output.h"
#include "db/index_db.h"
#include "db/migrations.h"
#include "events/capturing_event_sink.h"
#include "pipeline/index_activity.h"
#include "support/index_fixture.h"
#include "support/run_as_nobody.h"
#include "support/text_files.h"
#include "tasks/task_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using db::test::TempFolder;
using quorval::test::write_text;
using Rows = std::vector<std::string>;

// Failures are looked up by message and target together, so this must equal the target the build
// logs under; otherwise the lookups would find no entries.
constexpr std::string_view kBuildTarget = "orvantis_lib::commands::migrate_index";

class IndexBuildTest : public ::testing::Test {
protected:
    fs::path const& root() const { return m_folder.path(); }

    // Empty metadata selects a default title, so this helper cannot write an empty metadata.yaml.
    // An id with a slash, such as "outer/inner", gives a nested folder.
    void paper(std::string const& id, std::string const& metadata = "")
    {
        write_text(root() / id / "metadata.yaml", metadata.empty() ? "title: \"Paper " + id + "\"\n" : metadata);
    }

    // A failed open and a failed query both give an empty list, but only the failed open is
    // recorded as a test failure here. Comparing with a non-empty expected list catches the other.
    // The columns of a row come joined by "|", as in "24|24".
    Rows rows(std::string const& sql)
    {
        auto index = db::open_index_db(root());
        EXPECT_TRUE(index.has_value());
        if (!index)
            return {};
        return (*index)->call([&](db::Connection& c) -> db::IndexResult<Rows> { return db::test::rows_of(c, sql); })
            .value_or(Rows {});
    }

    // Hands over both the registry and the activity because a reset is refused for work known to
    // either: a reprocess task in the first, a reconcile in the second.
    Result<SidecarMigrationProgress> build(ResetFirst reset) { return migrate_sidecars_to_index(root().string(), reset, sink, &registry, &activity); }

    TempFolder m_folder;
    events::CapturingEventSink sink;
    tasks::TaskRegistry registry;
    IndexActivity activity;
};

// Six entries lie under the root and one qualifies. The others each miss one condition, so a check
// dropped from the listing shows up as an extra folder.
TEST_F(IndexBuildTest, OnlyDirectPaperFoldersAreTakenUp)
{
    paper("a");
    paper(".orvantis-like");
    // "outer" has no metadata.yaml of its own, and "inner" is one level too deep to count.
    paper("outer/inner");
    fs::create_directories(root() / "no-metadata");
    // The link leads to a valid paper folder; following it would take up the same paper twice.
    fs::create_directory_symlink(root() / "a", root() / "linked");
    fs::create_directories(root() / "dangling");
    fs::create_symlink(root() / "nowhere", root() / "dangling" / "metadata.yaml"); // An entry, though it leads nowhere.
    auto folders = list_build_paper_folders(root());
    ASSERT_TRUE(folders.has_value()) << folders.error();
    // The order of the listing is not part of what is checked.
    std::sort(folders->begin(), folders->end());
    EXPECT_EQ(*folders, (std::vector<fs::path> { root() / "a" }));
}

// Eleven folders give two events: one at the tenth folder and the final one at 11.
TEST_F(IndexBuildTest, ABuildReportsEveryTenthFolderAndTheFinalCounts)
{
    for (int i = 0; i < 10; ++i)
        paper("p" + std::to_string(i));
    // The bracket is left open, so the YAML does not parse and this folder becomes the single
    // error.
    paper("broken", "title: [unclosed\n");
    // Neither reference names a paper of this universe, yet both count as edges: the final count
    // is 2.
    write_text(root() / "p0" / "references.json",
        R"({"references": [{"doi": "10.5555/outside", "year": 2001}, {"arxivId": "2101.00001"}]})");

    log::ScopedCapture capture;
    auto built = build(ResetFirst::No);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->scanned, 11u);
    EXPECT_EQ(built->imported, 10u);
    EXPECT_EQ(built->errors, 1u);
    EXPECT_TRUE(built->done);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM papers"), (Rows { "10" }));
    auto const failures = capture.sink().find("parse failed", kBuildTarget);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(*failures.front().field("folder"), (root() / "broken").string());

    auto const texts = sink.texts(kMigrationProgressEvent);
    ASSERT_EQ(texts.size(), 2u);
    auto const intermediate = Json::parse(texts.front());
    EXPECT_EQ(intermediate["scanned"], 10);
    EXPECT_EQ(intermediate["done"], false);
    // Still 0 wherever p0 falls in the listing, although its two references count in the end:
    // edges are not part of the running counts.
    EXPECT_EQ(intermediate["edges"], 0);
    // The broken folder may be among the first ten or come last, so the split is either 9 and 1 or
    // 10 and 0. Only the sum is fixed.
    EXPECT_EQ(intermediate["scanned"], intermediate["imported"].get<int>() + intermediate["errors"].get<int>());
    // The event's keys come sorted; the answer's in record order.
    EXPECT_EQ(texts.back(), Json::parse(texts.back()).dump());
    // Compared as text to pin the key order: "rootPath" leads here, while sorted keys would start
    // with "done".
    EXPECT_EQ(to_json(*built).dump(),
        R"({"rootPath":")" + root().string() + R"(","scanned":11,"imported":10,"errors":1,"edges":)"
            + std::to_string(built->edges) + R"(,"externalsTracked":)" + std::to_string(built->externals_tracked)
            + R"(,"done":true})");
    // Both sides are parsed into the key-sorted JSON type, so the differing key orders drop out
    // and only the values are compared.
    EXPECT_EQ(nlohmann::json::parse(texts.back()), nlohmann::json::parse(to_json(*built).dump()));
    EXPECT_EQ(built->edges, 2u);
}

// A batch is written without a nested transaction per paper and, when a
// paper fails, rolled back and written again with one; when the batch's
// search rows fail together, it is written again paper by paper. Either way
// the failing paper leaves no rows, the others of its batch all stay, and
// every folder is counted and reported once.
TEST_F(IndexBuildTest, APaperWhoseWriteFailsFailsAloneAndIsCountedOnce)
{
    for (int i = 0; i < 24; ++i) {
        auto const id = fmt::format("p{:02}", i);
        paper(id);
        write_text(root() / id / "tags.yaml", "tags: [ok]\n");
        write_text(root() / id / "fulltext.txt", "body of " + id + "\n");
    }
    paper("bad");
    write_text(root() / "bad" / "tags.yaml", "tags: [refused]\n");
    write_text(root() / "bad" / "fulltext.txt", "body of bad\n");
    struct Case {
        std::string_view name;
        std::string_view trigger;
    };
    Case const cases[] = {
        // The tags come after the papers row: the paper is half written when it fails.
        { "its own rows", "CREATE TRIGGER refuse_bad BEFORE INSERT ON tags WHEN NEW.tag = 'refused'"
                          " BEGIN SELECT RAISE(ABORT, 'tag refused'); END" },
        { "the batch's search rows", "CREATE TRIGGER refuse_bad BEFORE INSERT ON papers_fts_rowids"
                                     " WHEN NEW.paper_id = 'bad' BEGIN SELECT RAISE(ABORT, 'key refused'); END" },
    };
    // Both cases use the same folders. The reset clears the rows and also the trigger of the case
    // before, whose name is the same and would make the second CREATE TRIGGER fail.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(reset_index(root()).has_value());
        auto index = db::open_index_db(root());
        ASSERT_TRUE(index.has_value());
        // The trigger is stored in the index file's schema, so it acts on the build's writes too.
        // The build below must run without a reset, which would remove it.
        ASSERT_TRUE((*index)->call([&](db::Connection& connection) { return connection.exec(c.trigger); }).has_value());
        // The sink still holds the events of the previous case; this offset separates them from
        // the new ones.
        auto const events_before = sink.texts(kMigrationProgressEvent).size();

        log::ScopedCapture capture;
        auto built = build(ResetFirst::No);
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_EQ(built->scanned, 25u);
        EXPECT_EQ(built->imported, 24u);
        EXPECT_EQ(built->errors, 1u);
        struct Keyed {
            std::string_view table;
            std::string_view key;
        };
        // The tables name the paper's id differently, so each one is paired with its key column.
        for (auto const [table, key] : { Keyed { "papers", "id" }, Keyed { "tags", "paper_id" },
                 Keyed { "fulltext", "paper_id" }, Keyed { "papers_fts", "id" },
                 Keyed { "papers_fts_rowids", "paper_id" } }) {
            SCOPED_TRACE(table);
            // NULLIF turns the key 'bad' into NULL, which COUNT skips. So "24|24" means 24 rows,
            // none of them bad; a bad row in place of a good one would give "24|23".
            EXPECT_EQ(rows(fmt::format("SELECT COUNT(*), COUNT(NULLIF({}, 'bad')) FROM {}", key, table)),
                (Rows { "24|24" }));
        }
        // Every body holds this word, the bad paper's too. MATCH asks the search index itself, so
        // terms left from the rolled back write would show here.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH 'body'"), (Rows { "24" }));
        auto const failures = capture.sink().find("upsert failed", kBuildTarget);
        // The bad paper is tried more than once, but only its final failure may be logged.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(*failures.front().field("folder"), (root() / "bad").string());

        auto const texts = sink.texts(kMigrationProgressEvent);
        // 25 folders give events at 10, at 20 and at the end. Writing the batch again must not
        // report its folders a second time.
        ASSERT_EQ(texts.size() - events_before, 3u);
        for (std::size_t i = 0; i < 2; ++i) {
            auto const event = Json::parse(texts[events_before + i]);
            EXPECT_EQ(event["scanned"], 10 * (i + 1));
            EXPECT_EQ(event["scanned"], event["imported"].get<int>() + event["errors"].get<int>());
        }
    }
}

TEST_F(IndexBuildTest, AnEmptyUniverseSendsOnlyTheFinalEvent)
{
    auto built = build(ResetFirst::Yes);
    ASSERT_TRUE(built.has_value()) << built.error();
    // Zero folders is a finished build, with `done` set, and not an error. The count 0 must not
    // pass for a multiple of ten and send an event of its own.
    EXPECT_EQ(*built, (SidecarMigrationProgress { root().string(), 0, 0, 0, 0, 0, true }));
    EXPECT_EQ(sink.count(kMigrationProgressEvent), 1u);
}

TEST_F(IndexBuildTest, AResetDropsRowsOfGoneFoldersAndKeepsSharedHandlesWorking)
{
    paper("kept");
    // Taken before either build and kept across the reset, to be used again at the end.
    auto index = db::open_index_db(root());
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE((*index)->call([](db::Connection& c) {
        // Plants a paper without a folder and a migration marker, two things a build from the
        // folders cannot bring back.
        return c.exec("INSERT INTO papers (id, folder_path) VALUES ('gone', 'x');"
                      "INSERT INTO schema_meta (key, value) VALUES ('migrations.reformat_yaml_v1', '1')");
    }).has_value());

    ASSERT_TRUE(build(ResetFirst::No).has_value());
    EXPECT_EQ(rows("SELECT id FROM papers ORDER BY id"), (Rows { "gone", "kept" })); // Only inserts and updates.

    ASSERT_TRUE(build(ResetFirst::Yes).has_value());
    EXPECT_EQ(rows("SELECT id FROM papers ORDER BY id"), (Rows { "kept" }));
    // A fresh index: markers gone, every migration recorded again, the same schema.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM schema_meta WHERE key LIKE 'migrations.%'"), (Rows { "0" }));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM schema_migrations"), (Rows { std::to_string(db::index_migrations().size()) }));
    // The handle taken before the reset still answers, from the new index.
    auto count = (*index)->call([](db::Connection& c) -> db::IndexResult<Rows> {
        return db::test::rows_of(c, "SELECT COUNT(*) FROM papers");
    });
    ASSERT_TRUE(count.has_value()) << count.error().text();
    EXPECT_EQ(*count, (Rows { "1" }));
}

TEST_F(IndexBuildTest, AResetReplacesAnIndexFileSQLiteRefuses)
{
    paper("one");
    // 4096 bytes without the SQLite header, put where the index file belongs.
    write_text(root() / ".orvantis" / "index.db", std::string(4096, 'x'));
    // Makes sure the file really is refused; otherwise the reset below would prove nothing.
    EXPECT_FALSE(db::open_index_db(root()).has_value());
    auto built = build(ResetFirst::Yes);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->imported, 1u);
    EXPECT_EQ(rows("SELECT id FROM papers"), (Rows { "one" }));
}

TEST_F(IndexBuildTest, AResetIsRefusedWhileAReconcileOrBatchRuns)
{
    paper("one");
    ASSERT_TRUE(build(ResetFirst::No).has_value());
    auto const refusal = "The index of \"" + root().string()
        + "\" cannot be rebuilt from scratch while a reconcile or a reprocess of it is running. Try again when that"
          " has finished.";
    {
        // The reconcile counts as running while this object lives. The block ends it, so the next
        // refusal can only come from the task.
        auto reconciling = begin_index_work(activity, root(), IndexWork::Reconcile);
        ASSERT_TRUE(reconciling.has_value());
        auto refused = build(ResetFirst::Yes);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), refusal);
        EXPECT_TRUE(build(ResetFirst::No).has_value()); // A build without reset may run beside it.
    }
    {
        // This time the activity is idle, and the registry alone must reveal the reprocess through
        // the task's kind and root.
        auto task = registry.start_task({ "pipeline.reprocess", "Reprocessing 1 paper", root().string(), {}, true },
            nullptr);
        auto refused = build(ResetFirst::Yes);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), refusal);
        tasks::complete_task(std::move(task));
    }
    // Has to come before the last build, which would restore this row and hide an index emptied by
    // a refused reset.
    EXPECT_EQ(rows("SELECT id FROM papers"), (Rows { "one" }));
    // With both pieces of work over, the same reset goes through, so neither leaves a lasting
    // block.
    EXPECT_TRUE(build(ResetFirst::Yes).has_value());
}

TEST_F(IndexBuildTest, ARootThatCannotBeListedIsNotReset)
{
    paper("one");
    ASSERT_TRUE(build(ResetFirst::No).has_value());
    ASSERT_EQ(::chmod(root().c_str(), 0300), 0); // Enterable, not listable.
    Result<SidecarMigrationProgress> built;
    {
        // Root is not bound by permission bits and could list the folder anyway. Only the build
        // belongs in this scope; `built` is declared outside to outlive it.
        quorval::test::RunAsNobody nobody(root());
        built = build(ResetFirst::Yes);
    }
    ::chmod(root().c_str(), 0700);
    // The mode is restored before this check, because a failed ASSERT leaves the test at once and
    // the folder must be usable again by then.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "Could not list the universe folder \"" + root().string()
            + "\": Permission denied. The index was left as it was.");
    // The listing has to succeed before anything is dropped: the row of the first build is still
    // there.
    EXPECT_EQ(rows("SELECT id FROM papers"), (Rows { "one" }));
}

} // namespace
} // namespace quorval::pipeline
