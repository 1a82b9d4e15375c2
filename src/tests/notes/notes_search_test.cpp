// The notes_search command through the dispatcher and through quorval-cli: its
// answer, its argument forms and the universes it may read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"
#include "tests/support/command_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Fixture with one open and one closed universe. The word "attention" is in both notes under root,
// in a file of root outside its notes folder, and in the closed universe, so a search that strays
// shows up as an extra hit or a higher scanned count.
class NotesSearchCommand : public test::CommandFixture {
protected:
    NotesSearchCommand()
    {
        bind(test::make_test_services(runtime));
        test::write_text(root / "notes/reading.md", "# Reading list\n\nTransformers and **attention**.");
        test::write_text(root / "notes/sub/ideas.md", "Attention is cheap; attention is everything.");
        test::write_text(root / "elsewhere/loose.md", "attention");
        test::write_text(closed / "notes/secret.md", "attention");
        // Only root is held open; closed exists on disk with a matching note but is never opened,
        // which is what the refusal cases rely on.
        hold_open(root);
    }

    // Members are initialised in declaration order, before the constructor body runs, so temp must
    // stay above the two paths built from it.
    test::TempFolder temp;
    fs::path root = temp / "universe";
    fs::path closed = temp / "closed";
};

TEST_F(NotesSearchCommand, AnswersRankedHitsFromAnOpenUniverse)
{
    // The padded, capitalised query must still match the lowercase word in reading.md. The limit
    // of 5 is above the two possible hits, so truncated stays false.
    auto const [ok, answer] = call("notes_search",
        Json { { "args", { { "rootPath", root.string() }, { "query", " Attention " }, { "limit", 5 } } } });
    ASSERT_TRUE(ok) << answer.dump();
    // The whole answer is compared, so hit order and any additional field count. Paths are
    // relative to the notes folder. The title is the heading text, or the first line where there
    // is no heading, and the snippet loses its Markdown marks and line breaks.
    Json const want = {
        { "hits",
            {
                { { "path", "sub/ideas.md" }, { "absPath", (root / "notes/sub/ideas.md").string() },
                    { "title", "Attention is cheap; attention is everything." },
                    { "snippet", "Attention is cheap; attention is everything." }, { "score", 3 } },
                { { "path", "reading.md" }, { "absPath", (root / "notes/reading.md").string() },
                    { "title", "Reading list" }, { "snippet", "Reading list Transformers and attention." },
                    { "score", 2 } },
            } },
        { "scanned", 2 },
        { "truncated", false },
    };
    EXPECT_EQ(answer, want);
}

TEST_F(NotesSearchCommand, ReadsOnlyInsideOpenUniversesAndTheirNotesFolder)
{
    // The command takes a single parameter that is itself named args, so each case's value, object
    // or array, is wrapped once more.
    auto const scoped = [&](Json args) { return call("notes_search", Json { { "args", std::move(args) } }); };
    struct Case {
        char const* name;
        Json args;
        std::uint32_t scanned; // When answered.
        char const* refusal;   // Empty: answered. Else the start of the refusal.
    };
    auto const closed_text = closed.string();
    // The array form is positional: rootPath, query, limit, scopePath. With limit 1 it still
    // expects 2 scanned, as the limit bounds hits and not notes read. A scope in elsewhere is
    // answered with 0 scanned, not refused, although loose.md holds the word.
    Case const cases[] = {
        { "scope inside notes",
            { { "rootPath", root.string() }, { "query", "attention" }, { "scopePath", (root / "notes/sub").string() } },
            1, "" },
        { "scope in the universe, outside notes",
            { { "rootPath", root.string() }, { "query", "attention" }, { "scopePath", (root / "elsewhere").string() } },
            0, "" },
        { "null scope", { { "rootPath", root.string() }, { "query", "attention" }, { "scopePath", nullptr } }, 2, "" },
        { "array form", Json::array({ root.string(), "attention", 1 }), 2, "" },
        { "universe not open", { { "rootPath", closed_text }, { "query", "attention" } }, 0,
            "access denied: `rootPath` is not an open universe: " },
        { "scope in a universe not open",
            { { "rootPath", root.string() }, { "query", "attention" }, { "scopePath", closed_text + "/notes" } }, 0,
            "access denied: `scopePath` is not inside an open universe: " },
        { "array form, scope in a universe not open", Json::array({ root.string(), "attention", 1, closed_text + "/notes" }),
            0, "invalid args `args` for command `notes_search`: access denied: `scopePath` is not inside an open universe: " },
        { "no query", { { "rootPath", root.string() } }, 0,
            "invalid args `args` for command `notes_search`: missing field `query`" },
        { "negative limit", { { "rootPath", root.string() }, { "query", "a" }, { "limit", -1 } }, 0,
            "invalid args `args` for command `notes_search`: invalid value: integer `-1`, expected u32" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const [ok, answer] = scoped(c.args);
        // An empty refusal means the call must succeed. A mismatch ends the test here, before the
        // answer is read as the wrong type: an object on success, a string on refusal.
        ASSERT_EQ(ok, *c.refusal == 0) << answer.dump();
        if (ok)
            EXPECT_EQ(answer["scanned"], c.scanned);
        else
            EXPECT_TRUE(answer.get<std::string>().starts_with(c.refusal)) << answer.dump();
    }
}

TEST(NotesSearchCli, SearchesAUniverseTheProgramHoldsOpen)
{
    test::TempHome home;
    auto const root = home.root() / "universe";
    test::write_text(root / "notes/a.md", "alpha beta");
    test::write_text(root / "notes/b.md", "beta");
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    Json const request { { "id", 1 }, { "cmd", "notes_search" },
        { "args", { { "args", { { "rootPath", root.string() }, { "query", "alpha beta" } } } } } };
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(in) << request.dump() << "\n";
    ASSERT_EQ(test::run_cli_in_universes("", { root.string() }, in, out), 0);
    // Stays null if no line carries id 1, and the contains check below then fails cleanly. Output
    // lines without that id are skipped.
    Json answered;
    std::istringstream lines(test::read_text(out));
    for (std::string line; std::getline(lines, line);) {
        auto const parsed = Json::parse(line);
        if (parsed.contains("id") && parsed["id"] == 1)
            answered = parsed;
    }
    ASSERT_TRUE(answered.contains("ok")) << answered.dump();
    auto const& result = answered["ok"];
    EXPECT_EQ(result["scanned"], 2);
    // Must stop the test on a wrong size, since the lines below index both hits. The note with
    // both words scores 4 and comes before the one with only beta, which scores 1.
    ASSERT_EQ(result["hits"].size(), 2u);
    EXPECT_EQ(result["hits"][0]["path"], "a.md");
    EXPECT_EQ(result["hits"][0]["score"], 2 + 2);
    EXPECT_EQ(result["hits"][1]["path"], "b.md");
    EXPECT_EQ(result["hits"][1]["score"], 1);
}

} // namespace
