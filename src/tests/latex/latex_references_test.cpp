// `latex_collect_references` through the dispatcher and through quorval-cli:
// the project's entries as JSON, in the order they were read, and nothing
// for a folder without readable bibliography files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_output.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"

#include <fstream>
#include <sstream>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Runs latex_collect_references on one small paper, in process through the command fixture and
// then through quorval-cli, and holds both to the same expected array. The .bib defines three
// entries and the .tex cites two of them, so the answer shows both the selection and the clean-up
// of the fields. The fixture tests also cover the log record, folders that yield nothing and
// arguments that are refused.
constexpr std::string_view kLatexRefsBib = R"(@string{ nips = {Advances in Neural Information Processing Systems} }
@InProceedings{vaswani17,
  author    = {Vaswani, Ashish and Shazeer, Noam and others},
  title     = {{Attention} Is All You Need},
  booktitle = nips,
  year      = 2017,
  pages     = {5998--6008},
  eprint    = {1706.03762},
}
@article{unused, title = {Never cited}}
@misc{plain, title = {Only a title}, doi = {}}
)";

// The last \cite stands after a % sign, so it is a LaTeX comment and must not bring in the entry
// "unused". The other two use different citing commands, and both count.
constexpr std::string_view kLatexRefsTex = "We build on \\citet{vaswani17} and \\cite{plain}. % \\cite{unused}\n";

// What the .bib turns into: the macro nips is replaced by its text, "Vaswani, Ashish" becomes
// "Ashish Vaswani", the inner braces of the title go, the year is a number and eprint becomes
// arxivId. The closing "others" stays in the author list. An empty field is left out, so "plain"
// has no doi key.
Json latex_refs_expected()
{
    return Json::array({
        Json::parse(R"({"citeKey":"vaswani17","entryType":"inproceedings","title":"Attention Is All You Need",
            "authors":["Ashish Vaswani","Noam Shazeer","others"],"year":2017,
            "booktitle":"Advances in Neural Information Processing Systems","pages":"5998--6008","arxivId":"1706.03762"})"),
        Json::parse(R"({"citeKey":"plain","entryType":"misc","title":"Only a title"})"),
    });
}

class LatexReferencesCommand : public test::CommandFixture {
protected:
    // The home member is already built when this body runs, so the services are made with the
    // temporary home in place.
    LatexReferencesCommand() { bind(test::make_test_services(runtime)); }

    test::TempHome home;
};

TEST_F(LatexReferencesCommand, AnswersTheCitedEntriesAndLogsTheCounts)
{
    auto const project = home.root() / "paper";
    test::write_text(project / "main.tex", kLatexRefsTex);
    test::write_text(project / "refs.bib", kLatexRefsBib);
    // Capturing starts right before the call, which must leave exactly one record under the
    // command's name.
    log::ScopedCapture capture;
    auto const reply = call("latex_collect_references", Json { { "projectDir", project.string() } });
    ASSERT_TRUE(reply.first) << reply.second.dump();
    EXPECT_EQ(reply.second, latex_refs_expected());
    // The object's keys keep the record's order, which the window shows.
    EXPECT_TRUE(reply.second[0].dump().starts_with(R"({"citeKey":"vaswani17","entryType":"inproceedings","title":)"));

    auto const records = capture.sink().find("latex_collect_references");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(*records[0].field("project_dir"), project.string());
    EXPECT_EQ(*records[0].field("files"), "1");
    // Counts the entries answered, not the three in the .bib; the fields are compared as text.
    EXPECT_EQ(*records[0].field("entries"), "2");
}

TEST_F(LatexReferencesCommand, AnswersAnEmptyArrayWhenNothingCanBeRead)
{
    auto const unreadable = home.root() / "unreadable";
    // The byte E9 is é in Latin-1 but not valid UTF-8 before a closing brace, so the file cannot
    // be read as text.
    test::write_text(unreadable / "refs.bib", "@misc{k, title = {Caf\xe9}}");
    auto const broken = home.root() / "broken";
    // Neither the title nor the entry is ever closed, so no complete entry can be taken from it.
    test::write_text(broken / "refs.bib", "@misc{k, title = {open");
    // The root itself is a folder that exists but has no .bib file directly in it.
    for (auto const& folder : { home.root() / "no-such-folder", home.root(), unreadable, broken }) {
        SCOPED_TRACE(folder.string());
        // Each case is a successful reply with an empty array, not a failure.
        EXPECT_EQ(call("latex_collect_references", Json { { "projectDir", folder.string() } }), answer(Json::array()));
    }
}

TEST_F(LatexReferencesCommand, RefusesArgumentsItCannotRead)
{
    EXPECT_EQ(call("latex_collect_references", Json::object()),
        failure("invalid args `projectDir` for command `latex_collect_references`: command latex_collect_references missing required key projectDir"));
    // Only the refusal of a wrong type is checked here, not its wording.
    EXPECT_FALSE(call("latex_collect_references", Json { { "projectDir", 7 } }).first);
    // A NUL byte would let a check see one folder and the system open another.
    auto const nul = call("latex_collect_references", Json { { "projectDir", std::string("/tmp\0/x", 7) } });
    // The explicit length of 7 covers "/tmp", the NUL and "/x"; built without it, the string would
    // end at the NUL and the test would send a plain "/tmp".
    EXPECT_EQ(nul, failure("invalid args `projectDir` for command `latex_collect_references`: the path contains a NUL character"));
}

// ---------------------------------------------------------------------------
// Through quorval-cli

TEST(LatexReferencesCli, AnswersThroughTheProgram)
{
    test::TempHome home;
    auto const project = home.root() / "paper";
    test::write_text(project / "main.tex", kLatexRefsTex);
    test::write_text(project / "refs.bib", kLatexRefsBib);
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    // The unnamed stream is destroyed at the end of this statement, which writes the file out
    // before the program reads it.
    std::ofstream(in) << nlohmann::json { { "id", 1 }, { "cmd", "latex_collect_references" }, { "args", { { "projectDir", project.string() } } } }.dump()
            + "\n"
                      << nlohmann::json { { "id", 2 }, { "cmd", "latex_collect_references" }, { "args", { { "projectDir", (home.root() / "none").string() } } } }.dump()
            + "\n";
    // Standard error is thrown away so that out.jsonl holds only what the program prints as
    // answers, since every line of it is parsed below.
    std::string const command = std::string(QV_CLI_PATH) + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<nlohmann::json> lines;
    std::istringstream text(test::read_text(out));
    for (std::string line; std::getline(text, line);)
        lines.push_back(nlohmann::json::parse(line));
    // The two answers may arrive in either order, so they are sorted by id before being compared
    // by position.
    std::sort(lines.begin(), lines.end(), [](auto const& a, auto const& b) { return a["id"] < b["id"]; });
    ASSERT_EQ(lines.size(), 2u);
    // Dumping and parsing again turns the expected value into the plain nlohmann::json used here,
    // so key order plays no part in this comparison.
    EXPECT_EQ(lines[0], (nlohmann::json { { "id", 1 }, { "ok", nlohmann::json::parse(latex_refs_expected().dump()) } }));
    // A folder that does not exist answers an empty array through the program too.
    EXPECT_EQ(lines[1], (nlohmann::json { { "id", 2 }, { "ok", nlohmann::json::array() } }));
}

} // namespace
