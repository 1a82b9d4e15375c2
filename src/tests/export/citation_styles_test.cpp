// The citation_styles_list command through quorval-cli: the built-in styles
// as the front end lists them, on a fresh program whose first call parses them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "tests/support/cli_runner.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using StylesJson = nlohmann::ordered_json;

// Feeds the input to quorval-cli through a shell and returns one JSON value for each line it
// prints, in the order printed. The two file names are fixed, so a second call with the same home
// overwrites the files of the first.
std::vector<StylesJson> citation_styles_run_cli(quorval::test::TempHome const& home, std::string const& input)
{
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program starts reading it.
    std::ofstream(in) << input;
    std::string const command = std::string(QV_CLI_PATH) + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    // std::system returns a wait status, not the exit code itself, so the code has to be taken out
    // with WEXITSTATUS.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
    std::ifstream lines(out);
    std::vector<StylesJson> answers;
    // Parsing is told not to throw: a line that is not JSON becomes a discarded value that still
    // takes its place in the list, and the caller's check for "ok" then fails on it.
    for (std::string line; std::getline(lines, line);)
        answers.push_back(StylesJson::parse(line, nullptr, false));
    return answers;
}

TEST(CitationStylesList, ListsTheFifteenBuiltInStylesInTableOrder)
{
    quorval::test::TempHome home;
    // Asked twice: the second answer comes from the cache the first one built.
    auto const answers = citation_styles_run_cli(home,
        R"({"id": 1, "cmd": "citation_styles_list"})"
        "\n"
        R"({"id": 2, "cmd": "citation_styles_list", "args": {}})"
        "\n");
    ASSERT_EQ(answers.size(), 2u);
    for (auto const& answer : answers) {
        SCOPED_TRACE(answer.dump());
        // The answers are const, and reading a missing key of a const JSON object is undefined, so
        // the test must stop here when there is no "ok".
        ASSERT_TRUE(answer.contains("ok"));
        auto const& list = answer["ok"];
        ASSERT_TRUE(list.is_array());

        struct Want {
            char const* id;
            char const* short_title;
            bool note;
            bool numeric;
        };
        Want const wants[] = {
            { "apa", "APA", false, false },
            { "ieee", "IEEE", false, true },
            { "chicago-author-date", "Chicago", false, false },
            { "chicago-notes-bibliography", "Chicago notes", true, false },
            { "modern-language-association", "MLA", false, false },
            { "harvard-cite-them-right", "Harvard", false, false },
            { "nlm-citation-sequence", "Vancouver", false, true },
            { "american-medical-association", "AMA", false, true },
            { "nature", "Nature", false, true },
            { "science", "Science", false, true },
            { "plos", "PLOS", false, true },
            { "acm-sig-proceedings", "ACM", false, true },
            { "springer-lecture-notes-in-computer-science", "LNCS", false, true },
            { "springer-basic-author-date", "Springer", false, false },
            { "elsevier-harvard", "Elsevier", false, false },
        };
        // This too has to be fatal: the loop below indexes the list by the table's positions, and
        // a shorter list would be read past its end.
        ASSERT_EQ(list.size(), std::size(wants));
        for (std::size_t index = 0; index < std::size(wants); ++index) {
            SCOPED_TRACE(wants[index].id);
            auto const& entry = list[index];
            std::vector<std::string> keys;
            // The ordered JSON type keeps keys as they were printed, so this comparison checks
            // their order as well as their names.
            for (auto const& [key, value] : entry.items())
                keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string> { "id", "title", "shortTitle", "note", "numeric" }));
            EXPECT_EQ(entry["id"], wants[index].id);
            EXPECT_EQ(entry["shortTitle"], wants[index].short_title);
            EXPECT_EQ(entry["note"], wants[index].note);
            EXPECT_EQ(entry["numeric"], wants[index].numeric);
        }
        // Full titles are checked for two rows only, positions 0 (apa) and 3
        // (chicago-notes-bibliography) of the table above.
        EXPECT_EQ(list[0]["title"], "APA 7th edition");
        EXPECT_EQ(list[3]["title"], "Chicago 18th edition (notes and bibliography)");
    }
}

} // namespace
