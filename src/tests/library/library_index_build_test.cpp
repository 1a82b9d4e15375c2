// The index build from paper folders, driven through the dispatcher.
#include "tests/support/command_fixture.h"

#include "db/index_db.h"
#include "pipeline/index_activity.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Builds an index from paper folders with migrate_sidecars_to_index and checks the answer, the
// announced progress and the rows that result. A test writes metadata files with paper, calls the
// command through the dispatcher, then reads the events the app recorded with progress_events and
// the index itself with paper_count. The command and the tests share one set of services, which
// lets a test mark the index as busy and see the build refuse.
class IndexBuildCommandTest : public test::CommandFixture {
protected:
    IndexBuildCommandTest()
    {
        bind(services);
        hold_open(root());
    }

    // The folder name is the id and also ends up in the title: paper("one") writes
    // one/metadata.yaml with the title "Paper one".
    void paper(std::string const& id)
    {
        test::write_text(root() / id / "metadata.yaml", "title: \"Paper " + id + "\"\n");
    }
    fs::path const& root() const { return m_folder.path(); }

    // Kept as a member, not as a temporary in the constructor, because a test needs the same
    // index_activity that the bound command consults. It is initialized before the constructor
    // body runs, so bind receives it complete.
    AppServices services = test::make_test_services(runtime);

    // Keeps the events in the order they were sent and skips those with another name, so a test
    // can count on positions in the result.
    std::vector<Json> progress_events() const
    {
        std::vector<Json> payloads;
        for (auto const& event : app.events()) {
            if (event.event == "migration:progress") {
                EXPECT_FALSE(event.target.has_value()); // To every window.
                payloads.push_back(event.payload);
            }
        }
        return payloads;
    }

    std::int64_t paper_count() const
    {
        auto index = db::open_index_db(root());
        EXPECT_TRUE(index.has_value());
        // The explicit return type lets the lambda give back either the count or an error passed
        // on by QV_TRY. COUNT(*) yields one row even for an empty table, so a single step is
        // enough. A failed query becomes -1, which no real count can equal.
        return (*index)
            ->call([](db::Connection& c) -> db::IndexResult<std::int64_t> {
                auto statement = QV_TRY(c.prepare("SELECT COUNT(*) FROM papers"));
                QV_TRY(statement.step());
                return statement.column_int64(0);
            })
            .value_or(-1);
    }

    test::TempFolder m_folder;
};

TEST_F(IndexBuildCommandTest, BuildsFromTheFoldersAndAnnouncesProgress)
{
    // Twelve papers are enough for one event on the way, at 10 scanned, and a closing one with
    // done set. With fewer than ten the first would not be expected.
    for (int i = 0; i < 12; ++i)
        paper("p" + std::to_string(i));
    auto [ok, answer] = call("migrate_sidecars_to_index", Json { { "args", { { "rootPath", root().string() } } } });
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_EQ(answer.dump(), R"({"rootPath":")" + root().string()
            + R"(","scanned":12,"imported":12,"errors":0,"edges":0,"externalsTracked":0,"done":true})");
    auto const events = progress_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["scanned"], 10);
    EXPECT_EQ(events[0]["done"], false);
    EXPECT_EQ(events[1]["done"], true);
    EXPECT_EQ(paper_count(), 12);
}

TEST_F(IndexBuildCommandTest, ReadsItsArgumentRecord)
{
    paper("one");
    auto const prefix = std::string("invalid args `args` for command `migrate_sidecars_to_index`: ");
    struct Case {
        char const* args;
        std::string failure; // Empty: accepted.
    };
    // clean may be left out in both forms: an array of one element is accepted although the length
    // error speaks of 2. A third element is an error, while an unknown key in an object is
    // ignored.
    Case const cases[] = {
        { R"({"clean": true})", prefix + "missing field `rootPath`" },
        { R"({"rootPath": 5})", prefix + "invalid type: integer `5`, expected a string" },
        { R"({"rootPath": "ROOT", "clean": "yes"})", prefix + "invalid type: string \"yes\", expected a boolean" },
        { R"([])", prefix + "invalid length 0, expected struct MigrateArgs with 2 elements" },
        { R"(["ROOT", false, 3])", prefix + "invalid length 3, expected fewer elements in array" },
        { R"(null)", prefix + "invalid type: null, expected struct MigrateArgs" },
        { R"(["ROOT"])", "" },
        { R"({"rootPath": "ROOT", "clean": false, "other": 1})", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // The temporary path is known only at run time, so the cases write ROOT and the text is
        // replaced before it is parsed. Cases without the word pass through unchanged.
        std::string text = c.args;
        if (auto at = text.find("ROOT"); at != std::string::npos)
            text.replace(at, 4, root().string());
        auto [ok, answer] = call("migrate_sidecars_to_index", Json { { "args", Json::parse(text) } });
        if (c.failure.empty()) {
            EXPECT_TRUE(ok) << answer.dump();
            // Both accepted cases build the same folder, and the second, with clean false, finds
            // the paper already indexed. It still counts as imported.
            EXPECT_EQ(answer["imported"], 1);
        } else {
            EXPECT_EQ(std::make_pair(ok, answer), failure(c.failure));
        }
    }
}

TEST_F(IndexBuildCommandTest, WithoutCleanTheIndexIsResetUnlessAReconcileRuns)
{
    paper("kept");
    ASSERT_TRUE(call("migrate_sidecars_to_index", Json { { "args", { { "rootPath", root().string() } } } }).first);
    fs::remove_all(root() / "kept");
    paper("new");
    {
        // The guard marks a reconcile as running for as long as it lives. The inner block ends its
        // life before the last build, which would otherwise be refused too.
        auto reconciling = pipeline::begin_index_work(*services.index_activity, root(), pipeline::IndexWork::Reconcile);
        ASSERT_TRUE(reconciling.has_value());
        EXPECT_EQ(call("migrate_sidecars_to_index", Json { { "args", { { "rootPath", root().string() } } } }),
            failure("The index of \"" + root().string()
                + "\" cannot be rebuilt from scratch while a reconcile or a reprocess of it is running. Try again"
                  " when that has finished."));
        // The row of the first build is still there, so the refusal came before anything was
        // emptied; a reset followed by the error would give 0.
        EXPECT_EQ(paper_count(), 1);
    }
    ASSERT_TRUE(call("migrate_sidecars_to_index", Json { { "args", { { "rootPath", root().string() } } } }).first);
    EXPECT_EQ(paper_count(), 1); // "kept" went with the reset, "new" came in.
}

TEST_F(IndexBuildCommandTest, AMissingRootFailsWithTheOpenError)
{
    auto const missing = root() / "gone";
    // The path is held open although no folder exists there, so the failure expected below is the
    // one from opening the index.
    hold_open(missing);
    EXPECT_EQ(call("migrate_sidecars_to_index", Json { { "args", { { "rootPath", missing.string() }, { "clean", false } } } }),
        failure("The universe folder \"" + missing.string() + "\" does not exist."));
}

} // namespace
