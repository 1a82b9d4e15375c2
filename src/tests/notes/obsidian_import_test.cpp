// obsidian_import driven through quorval-cli on a vault made here: the tree
// and texts it writes, a paper's notes.md receiving a matched note, title
// links to library papers, the warning cap, the counts, the progress on the
// channel, and arguments refused before any job starts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"

namespace {

using CliJson = nlohmann::json;
namespace fs = std::filesystem;

// Runs one CLI process for the batch and returns every output line parsed, in output order.
// Separate calls share the universe on disk but not the process, which the test relies on to build
// the index first and import later.
std::vector<CliJson> obsidian_cli_run(quorval::test::TempHome const& home, fs::path const& universe,
    std::vector<CliJson> const& requests)
{
    auto const in = home.root() / "obsidian-in.jsonl";
    auto const out = home.root() / "obsidian-out.jsonl";
    std::ofstream input(in);
    for (auto const& request : requests)
        input << request.dump() << "\n";
    // Closing flushes the requests; the CLI would otherwise read a file that may still be partly
    // in the buffer.
    input.close();
    int const status = quorval::test::run_cli_in_universes("", { universe.string() }, in, out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<CliJson> lines;
    std::istringstream text(quorval::test::read_text(out));
    for (std::string line; std::getline(text, line);)
        lines.push_back(CliJson::parse(line));
    return lines;
}

// Returns a pointer into `lines`, or null when no line has this id, so each use below asserts it
// first. Lines without an "id" are passed over.
CliJson const* obsidian_cli_answer(std::vector<CliJson> const& lines, int id)
{
    for (auto const& line : lines) {
        if (line.contains("id") && line["id"] == id)
            return &line;
    }
    return nullptr;
}

TEST(ObsidianImportCommand, ImportsAVaultThroughTheCli)
{
    quorval::test::TempHome home;
    auto const universe = home.root() / "Universe";
    auto const vault = home.root() / "Research Vault";
    // The title and the DOI each serve one match: the wikilink [[Deep Learning]] finds the paper
    // by title, and Reading.md finds it by the DOI in its front matter.
    quorval::test::write_text(universe / "paper-1" / "metadata.yaml",
        "title: \"Deep Learning\"\ndoi: \"10.1000/xyz\"\n");
    quorval::test::write_text(universe / "paper-1" / "notes.md", "Old\n");
    quorval::test::write_text(vault / "Reading.md", "---\ndoi: 10.1000/xyz\n---\nMy reading notes\n");
    quorval::test::write_text(vault / "Topics" / "Index.md", "> [!tip] Start\nSee [[Deep Learning]] and [[Reading]].\n");
    std::string many_links;
    // 600 links that resolve to nothing give 600 warnings, 100 more than the summary is expected
    // to keep.
    for (int i = 0; i < 600; ++i)
        many_links += "[[Missing " + std::to_string(i) + "]]\n";
    quorval::test::write_text(vault / "Broken.md", many_links);

    // The index is filled from metadata.yaml in a run of its own, ahead of any import, so that the
    // paper is there to be matched.
    auto const built = obsidian_cli_run(home, universe,
        { { { "id", 1 }, { "cmd", "migrate_sidecars_to_index" },
            { "args", { { "args", { { "rootPath", universe.string() } } } } } } });
    ASSERT_NE(obsidian_cli_answer(built, 1), nullptr);
    ASSERT_TRUE(obsidian_cli_answer(built, 1)->contains("ok")) << obsidian_cli_answer(built, 1)->dump();

    CliJson const options = { { "convertWikilinks", true }, { "copyAttachments", true },
        { "convertCalloutsAndMath", true }, { "stripComments", true }, { "mergeIntoPapers", true } };
    // A copy with one option taken out; `options` itself stays complete for the other two
    // requests.
    CliJson missing_option = options;
    missing_option.erase("stripComments");
    // Each request has a single flaw: the first lacks an option, the second has a destination with
    // "..". Both are sent with named arguments.
    auto const lines = obsidian_cli_run(home, universe,
        {
            { { "id", 1 }, { "cmd", "obsidian_import" },
                { "args",
                    { { "channel", "__CHANNEL__:4" },
                        { "args",
                            { { "vaultPath", vault.string() }, { "rootPath", universe.string() },
                                { "options", missing_option } } } } } },
            { { "id", 2 }, { "cmd", "obsidian_import" },
                { "args",
                    { { "channel", "__CHANNEL__:5" },
                        { "args",
                            { { "vaultPath", vault.string() }, { "rootPath", universe.string() },
                                { "destSubpath", "../outside" }, { "options", options } } } } } },
        });
    ASSERT_NE(obsidian_cli_answer(lines, 1), nullptr);
    // `value` gives an empty string if there is no error, so an unexpected success fails the
    // search instead of throwing.
    EXPECT_NE(obsidian_cli_answer(lines, 1)->value("error", "").find("stripComments"), std::string::npos)
        << obsidian_cli_answer(lines, 1)->dump();
    ASSERT_NE(obsidian_cli_answer(lines, 2), nullptr);
    EXPECT_EQ(obsidian_cli_answer(lines, 2)->value("error", ""), "destSubpath must not contain \"..\": ../outside");

    // The same command with its arguments as a plain array: vault, universe, destination, options.
    // The null destination selects notes/<vault name>.
    auto const imported = obsidian_cli_run(home, universe,
        { { { "id", 3 }, { "cmd", "obsidian_import" },
            { "args",
                { { "channel", "__CHANNEL__:6" },
                    { "args", CliJson::array({ vault.string(), universe.string(), nullptr, options }) } } } } });
    auto const* reply = obsidian_cli_answer(imported, 3);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->contains("ok")) << reply->dump();
    auto const& summary = (*reply)["ok"];
    auto const dest = universe / "notes" / "Research Vault";
    EXPECT_EQ(summary["jobId"], 1);
    // Index.md and Broken.md become notes of their own. Reading.md counts as merged instead, so
    // the two numbers add up to the three notes in the vault.
    EXPECT_EQ(summary["importedNotes"], 2);
    EXPECT_EQ(summary["mergedNotes"], 1);
    EXPECT_EQ(summary["copiedAttachments"], 0);
    EXPECT_EQ(summary["skipped"], 0);
    EXPECT_EQ(summary["destPath"], dest.string());
    // The list stops at 500, and as the first entry is "Missing 0", the earliest warnings are the
    // ones kept.
    ASSERT_EQ(summary["issues"].size(), 500U);
    EXPECT_EQ(summary["issues"][0],
        CliJson({ { "kind", "unresolved_wikilink" }, { "source", "Broken.md" },
            { "detail", "could not resolve `[[Missing 0]]`" } }));

    EXPECT_EQ(quorval::test::read_text(dest / "Topics" / "Index.md"),
        "> **Start**\nSee [Deep Learning](ov://paper/paper-1) and [Reading](../Reading.md).\n");
    EXPECT_FALSE(fs::exists(dest / "Reading.md"));
    // The merged text is appended after a blank line, so "Old" survives, and the front matter is
    // kept as a fenced yaml block.
    EXPECT_EQ(quorval::test::read_text(universe / "paper-1" / "notes.md"),
        "Old\n\n```yaml\ndoi: 10.1000/xyz\n```\n\nMy reading notes\n");

    std::vector<CliJson> progress;
    for (auto const& line : imported) {
        if (line.contains("channel") && line["channel"] == 6)
            progress.push_back(line["message"]);
    }
    // Guards the fixed index 1 below as well as `front` and `back`.
    ASSERT_GE(progress.size(), 3U);
    EXPECT_EQ(progress.front(), CliJson::parse(R"({"jobId":1,"phase":"scan","completed":0,"total":0,"currentPath":null})"));
    // The total of 3 appears once the scan has found the notes, and it includes the one that ends
    // up merged.
    EXPECT_EQ(progress[1], CliJson::parse(R"({"jobId":1,"phase":"transform","completed":0,"total":3,"currentPath":null})"));
    EXPECT_EQ(progress.back(), CliJson::parse(R"({"jobId":1,"phase":"done","completed":3,"total":3,"currentPath":null})"));
}

} // namespace
