// The index reconcile, driven through the dispatcher: its report, its tracked
// task as the task list and "task:update" show it.
#include "tests/support/command_fixture.h"

#include "db/index_db.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Checks index reconciliation over a temporary universe folder, from the command's answer to the
// task events and task list that report its progress. The tests write paper folders, run the
// command through the dispatcher, then compare the counts and filter the recorded events down to
// this kind of task. The folder is registered as open in the constructor, before a test calls the
// command.
class ReconcileCommandTest : public test::CommandFixture {
protected:
    ReconcileCommandTest()
    {
        bind(test::make_test_services(runtime));
        hold_open(root());
    }

    fs::path const& root() const { return m_folder.path(); }
    void paper(std::string const& id)
    {
        test::write_text(root() / id / "metadata.yaml", "title: \"Paper " + id + "\"\n");
    }
    std::pair<bool, Json> reconcile() { return call("reconcile_index", Json { { "rootPath", root().string() } }); }

    std::vector<Json> task_updates() const
    {
        std::vector<Json> updates;
        // Other events may be recorded as well, so both the event name and the task kind have to
        // match. The recorded order is kept, which lets the test read front() as the start and
        // back() as the end.
        for (auto const& event : app.events()) {
            if (event.event == "task:update" && event.payload["kind"] == "index.reconcile")
                updates.push_back(event.payload);
        }
        return updates;
    }

    test::TempFolder m_folder;
};

TEST_F(ReconcileCommandTest, ReportsTheWorkAndShowsItAsATrackedTask)
{
    paper("a");
    paper("b");
    auto [ok, report] = reconcile();
    ASSERT_TRUE(ok) << report.dump();
    // Comparing the dumped text pins the order of the keys as well as the values. Both papers are
    // new to the index, so both are reindexed.
    EXPECT_EQ(report.dump(), R"({"scanned":2,"reindexed":2,"deleted":0,"backfilled":0,"connectionsRebuilt":true})");

    auto const updates = task_updates();
    // Only a lower bound, because the number of progress updates between the first and the last is
    // left open.
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates.front()["label"], "Reconciling index (2 papers)");
    EXPECT_EQ(updates.front()["status"], "running");
    EXPECT_EQ(updates.back()["status"], "done");
    EXPECT_EQ(updates.back()["progress"]["completed"], 2);
    EXPECT_EQ(updates.back()["progress"]["total"], 2);

    auto [listed, tasks] = call("task_list", Json::object());
    ASSERT_TRUE(listed) << tasks.dump();
    // The finished task is still listed after its command has answered.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["kind"], "index.reconcile");
    EXPECT_EQ(tasks[0]["rootPath"], root().string());

    // Folder gone: its rows go.
    fs::remove_all(root() / "b");
    // Assigns to the existing ok and report. Paper a is unchanged and is scanned but not
    // reindexed, while b is counted as deleted.
    std::tie(ok, report) = reconcile();
    ASSERT_TRUE(ok) << report.dump();
    EXPECT_EQ(report.dump(), R"({"scanned":1,"reindexed":0,"deleted":1,"backfilled":0,"connectionsRebuilt":false})");
}

TEST_F(ReconcileCommandTest, FailuresAreSentences)
{
    auto const missing = root() / "gone";
    // The folder is registered as open but not created, so the call gets as far as listing it. A
    // folder that cannot be listed must not pass for an empty one, as the rows of vanished papers
    // are deleted.
    hold_open(missing);
    EXPECT_EQ(call("reconcile_index", Json { { "rootPath", missing.string() } }),
        failure("Could not list the universe folder \"" + missing.string()
            + "\": No such file or directory. The index was not changed."));
    EXPECT_EQ(call("reconcile_index", Json::object()),
        failure("invalid args `rootPath` for command `reconcile_index`: command reconcile_index missing required key "
                "rootPath"));
}

} // namespace
