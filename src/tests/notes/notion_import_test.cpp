// The Notion import driven through quorval-cli on an export laid out as
// Notion unpacks it: the answer, the task, the progress and the files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Both ids are 32 hex digits, the length of the suffix on every exported name built below. The
// expected output carries neither of them: "Workspace <id>" becomes "Workspace" and "Child
// <id>.md" becomes "Child.md".
std::string const kPageId = "0123456789abcdef0123456789abcdef";
std::string const kSubId = "fedcba9876543210fedcba9876543210";

// Writes one JSON request per line, runs quorval-cli once over all of them with `root` as the one
// universe, and parses each output line. Answers, task events and channel messages come back
// mixed, in output order, so callers filter by key. A line that is not JSON throws out of the
// parse and fails the test.
std::vector<json> run_notion_cli(quorval::test::TempHome const& home, std::vector<json> const& requests,
    std::string const& root)
{
    auto const in = home.root() / "notion-in.jsonl";
    auto const out = home.root() / "notion-out.jsonl";
    {
        // The inner block closes the stream, which flushes the requests to disk before the CLI
        // opens the file.
        std::ofstream input(in);
        for (auto const& request : requests)
            input << request.dump() << "\n";
    }
    int const status = quorval::test::run_cli_in_universes(std::string(), { root }, in, out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<json> lines;
    std::istringstream text(quorval::test::read_text(out));
    for (std::string line; std::getline(text, line);)
        lines.push_back(json::parse(line));
    return lines;
}

// Builds the request with every option switched on. `dest` defaults to JSON null, for which the
// import picks notes/<export name>. The number after `__CHANNEL__:` is the channel that progress
// lines are matched on later, here 5.
json import_request(int id, fs::path const& export_folder, std::string const& root, json dest = nullptr)
{
    json args = { { "exportPath", export_folder.string() }, { "rootPath", root }, { "destSubpath", dest },
        { "options",
            { { "stripTitleH1", true }, { "parseProperties", true }, { "copyAttachments", true },
                { "mergeIntoPapers", true } } } };
    return { { "id", id }, { "cmd", "notion_import" }, { "args", { { "channel", "__CHANNEL__:5" }, { "args", args } } } };
}

json const* answer(std::vector<json> const& lines, int id)
{
    // Events and channel messages may have no "id", and reading an absent key of a const json is
    // undefined, so `contains` has to come first. The returned pointer looks into `lines` and is
    // good only while that vector lives unchanged.
    for (auto const& line : lines)
        if (line.contains("id") && line["id"] == id)
            return &line;
    return nullptr;
}

class NotionImportCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = (m_home.root() / "universe").string();
        // The folder name ends in the page id, which lets the test see the id dropped from the
        // destination: it expects notes/Workspace.
        m_export = m_home.root() / "Downloads" / ("Workspace " + kPageId);
        // One note covers four conversions: a heading equal to the title, a property line, a link
        // to a sub-page and an image. The links are percent-encoded, so "Start%20" has to match
        // the "Start " on disk.
        quorval::test::write_text(m_export / ("Start " + kPageId + ".md"),
            "# Start\nStatus: Draft\n\nGo to [the sub-page](Start%20" + kPageId + "/Child%20" + kSubId
                + ".md), see ![](Start%20" + kPageId + "/plot.png).\n");
        quorval::test::write_text(m_export / ("Start " + kPageId) / ("Child " + kSubId + ".md"), "Child text\n");
        quorval::test::write_text(m_export / ("Start " + kPageId) / "plot.png", "PNG");
        quorval::test::write_text(m_export / "Table.csv", "a,b\n");
        // TempHome's HOME is its "home" folder.
        quorval::test::write_text(m_home.root() / "home" / ".ssh" / "id_rsa", "PRIVATE KEY");
        // The image name inside the export is a link to a file outside it, and the Leak note
        // refers to that name. The first test expects it to be reported as a missing attachment.
        fs::create_symlink(m_home.root() / "home" / ".ssh" / "id_rsa", m_export / "key.png");
        quorval::test::write_text(m_export / ("Leak " + kSubId + ".md"), "[k](key.png)\n");
    }

    quorval::test::TempHome m_home;
    std::string m_root;
    fs::path m_export;
};

TEST_F(NotionImportCli, ImportsTheExportAsATrackedTask)
{
    auto const lines = run_notion_cli(m_home, { import_request(1, m_export, m_root) }, m_root);
    auto const* reply = answer(lines, 1);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->contains("ok")) << reply->dump();
    auto const& summary = (*reply)["ok"];
    auto const dest = fs::path(m_root) / "notes" / "Workspace";
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they were parsed, so comparing this list checks their order
    // as well as their names.
    for (auto const& [key, value] : summary.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "jobId", "importedNotes", "mergedNotes", "copiedAttachments", "skipped",
                        "skippedCsvs", "destPath", "issues" }));
    EXPECT_EQ(summary["jobId"], 1);
    // Start, Child and Leak are the three notes. plot.png is the one attachment copied and
    // Table.csv the one CSV passed over.
    EXPECT_EQ(summary["importedNotes"], 3);
    EXPECT_EQ(summary["mergedNotes"], 0); // The index holds no paper.
    EXPECT_EQ(summary["copiedAttachments"], 1);
    EXPECT_EQ(summary["skipped"], 0);
    EXPECT_EQ(summary["skippedCsvs"], 1);
    EXPECT_EQ(summary["destPath"], dest.string());
    ASSERT_EQ(summary["issues"].size(), 1u);
    // Needs the shared warning writer for its keys.
    EXPECT_EQ(summary["issues"][0],
        (json { { "kind", "missing_attachment" }, { "source", "Leak " + kSubId + ".md" },
            { "detail", "could not find attachment `key.png`" } }));

    // The "# Start" heading is gone because it repeats the title, "Status: Draft" moved into a
    // yaml block, and both targets lost their ids. The image now points into _assets, under a
    // folder named after the note.
    EXPECT_EQ(quorval::test::read_text(dest / "Start.md"),
        "```yaml\nStatus: Draft\n```\n\nGo to [the sub-page](Start/Child.md), see ![](./_assets/Start/plot.png).\n");
    EXPECT_EQ(quorval::test::read_text(dest / "Start" / "Child.md"), "Child text\n");
    EXPECT_EQ(quorval::test::read_text(dest / "_assets" / "Start" / "plot.png"), "PNG");
    // The link to the private key stayed a link; nothing of it was copied.
    EXPECT_EQ(quorval::test::read_text(dest / "Leak.md"), "[k](key.png)\n");
    EXPECT_FALSE(fs::exists(dest / "_assets" / "Leak"));

    // Task events and channel progress are two separate streams in the same output, so one pass
    // sorts them into two lists.
    std::vector<std::string> statuses;
    std::vector<json> progress;
    for (auto const& line : lines) {
        if (line.contains("event") && line["event"] == "task:update" && line["payload"]["kind"] == "import.notion") {
            statuses.push_back(line["payload"]["status"]);
            EXPECT_EQ(line["payload"]["label"], "Importing Notion export");
            EXPECT_EQ(line["payload"]["meta"], (json { { "exportPath", m_export.string() }, { "jobId", 1 } }));
        }
        if (line.contains("channel") && line["channel"] == 5)
            progress.push_back(line["message"]);
    }
    // Asserted rather than expected, because `front` and `back` on an empty vector are undefined.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "running");
    EXPECT_EQ(statuses.back(), "done");
    // Needs the shared progress cadence and its JSON form.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(),
        (json { { "jobId", 1 }, { "phase", "scan" }, { "completed", 0 }, { "total", 0 }, { "currentPath", nullptr } }));
    // The scan starts at 0 of 0, before anything is counted, and the end reads 3 of 3, the number
    // of imported notes.
    EXPECT_EQ(progress.back(),
        (json { { "jobId", 1 }, { "phase", "done" }, { "completed", 3 }, { "total", 3 }, { "currentPath", nullptr } }));
}

TEST_F(NotionImportCli, RefusesWhatLiesOutsideTheUniverseAndEndsTheTaskInError)
{
    auto const outside = (m_home.root() / "elsewhere").string();
    // All four requests go through one CLI run, so a refusal must not keep the later requests from
    // being answered.
    auto const lines = run_notion_cli(m_home,
        {
            import_request(1, m_export, m_root, "../escape"),
            import_request(2, m_export, m_root, outside),
            import_request(3, m_home.root() / "Downloads" / "missing", m_root),
            import_request(4, m_home.root() / "home" / ".ssh", m_root),
        },
        m_root);
    struct Want {
        int id;
        std::string error;
    };
    // The first two differ only in destination: a relative one that climbs out with "..", and an
    // absolute one beside the universe. The last two have a null destination and a bad export
    // folder instead.
    Want const wants[] = {
        { 1, "The destination folder may not contain \"..\": ../escape" },
        { 2, "The destination folder must lie inside the universe: " + outside },
        { 3, "Notion export folder does not exist: " + (m_home.root() / "Downloads" / "missing").string() },
        { 4, "access denied: path is a protected credential location" },
    };
    for (auto const& want : wants) {
        SCOPED_TRACE(want.id);
        auto const* reply = answer(lines, want.id);
        ASSERT_NE(reply, nullptr);
        ASSERT_TRUE(reply->contains("error")) << reply->dump();
        EXPECT_EQ((*reply)["error"], want.error);
    }
    // "../escape" taken from the universe root would land here, next to the universe folder.
    EXPECT_FALSE(fs::exists(m_home.root() / "escape"));
    EXPECT_FALSE(fs::exists(outside));
    int failed_tasks = 0;
    // Counts error updates of every task kind, not distinct tasks, so the total holds as long as a
    // failed task reports its error once.
    for (auto const& line : lines)
        if (line.contains("event") && line["event"] == "task:update" && line["payload"]["status"] == "error")
            ++failed_tasks;
    EXPECT_EQ(failed_tasks, 3); // The refused credential folder never started a task.
}

} // namespace
