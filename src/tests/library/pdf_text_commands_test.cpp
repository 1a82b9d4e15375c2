// The PDF engine status, PDF text and OCR commands through the dispatcher and
// through quorval-cli, with the real engine the build put beside the programs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pdf/pdfium.h"
#include "support/pdf_maker.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"
#include "support/pdf_engine.h"

#include <fstream>
#include <sstream>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Exercises the PDF engine status, text extraction and OCR commands, in process and by running the
// command-line program in a shell. The fixture tests call the dispatcher directly and skip the
// engine cases where no engine is found. The program tests write requests to a file, collect the
// answers sorted by id, and run once with the engine beside the program and once with a lone copy
// that has none. A generated sample document serves both groups, so the same text is expected from
// either route.
std::string const kPdfTextOcrRefusal = "OCR is only available on macOS and iOS";

// Two 200 x 100 point pages with a line of text each, and a page without.
std::string pdf_text_commands_sample()
{
    test::PdfMaker pdf;
    pdf.add_page(0, 0, 200, 100).text(20, 50, 12, "First page");
    pdf.add_page(0, 0, 200, 100).text(20, 50, 12, "Second page");
    // A page without text in last place shows whether it still counts in the extracted result.
    pdf.add_page(0, 0, 200, 100);
    return pdf.bytes();
}

class PdfTextCommandsTest : public test::CommandFixture {
protected:
    // The home member is built before this body runs, so the temporary home is in place when the
    // services are made.
    PdfTextCommandsTest() { bind(test::make_test_services(runtime)); }

    test::TempHome home;
};

TEST_F(PdfTextCommandsTest, EngineStatusAnswersNullEveryTime)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    EXPECT_EQ(call("pdf_engine_status", Json::object()), answer(nullptr));
    // The second call meets an engine that the first has already brought up, and the answer must
    // not change.
    EXPECT_EQ(call("pdf_engine_status", Json::object()), answer(nullptr));
}

TEST_F(PdfTextCommandsTest, ExtractTextAnswersThePagesOrTheFailure)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto const pdf = home.root() / "paper.pdf";
    test::write_text(pdf, pdf_text_commands_sample());
    // Pages are joined with a blank line between them. The third page adds an empty string after
    // its separator, which is why the text ends in two newlines.
    EXPECT_EQ(call("pdf_extract_text", Json { { "path", pdf.string() } }), answer("First page\n\nSecond page\n\n"));

    test::PdfMaker blank;
    blank.add_page();
    test::write_text(home.root() / "blank.pdf", blank.bytes());
    // A single page has no separator, so a document without text gives an empty string and still
    // succeeds.
    EXPECT_EQ(call("pdf_extract_text", Json { { "path", (home.root() / "blank.pdf").string() } }), answer(""));

    auto const not_pdf = home.root() / "notes.pdf";
    test::write_text(not_pdf, "plain words\n");
    // The name ends in .pdf but the content is plain words, so the failure comes from the content.
    // The expected text is built by the engine wrapper's own function, which keeps the two in
    // step.
    EXPECT_EQ(call("pdf_extract_text", Json { { "path", not_pdf.string() } }),
        failure(pdf::pdfium_failure("pdfium load_pdf_from_file", pdf::PdfiumErrorKind::format)));
}

TEST_F(PdfTextCommandsTest, ExtractTextNeedsATextPath)
{
    EXPECT_EQ(call("pdf_extract_text", Json::object()),
        failure("invalid args `path` for command `pdf_extract_text`: command pdf_extract_text missing required key path"));
    // Checks just that a number is refused; the wording is left open.
    EXPECT_FALSE(call("pdf_extract_text", Json { { "path", 7 } }).first);
}

TEST_F(PdfTextCommandsTest, OcrCommandsAlwaysGiveTheirSentenceOnceTheArgumentsRead)
{
    auto const root = home.root().string();
    struct OcrCase {
        char const* command;
        Json args;
    };
    // The arguments may come as an object or as an array in field order, and an extra key is
    // tolerated. A paper or root folder that does not exist gives the same refusal, so neither is
    // looked up first.
    OcrCase const cases[] = {
        { "ocr_backfill", Json { { "rootPath", root } } },
        { "ocr_backfill", Json::array({ root }) },
        { "ocr_document", Json { { "rootPath", root }, { "paperId", "paper-1" } } },
        { "ocr_document", Json { { "rootPath", root }, { "paperId", "no-such-paper" } } },
        { "ocr_document", Json { { "rootPath", "/nowhere" }, { "paperId", "x" }, { "extra", true } } },
    };
    for (auto const& c : cases) {
        // The std::string in the middle is needed because two character pointers cannot be added.
        SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
        EXPECT_EQ(call(c.command, Json { { "args", c.args } }), failure(kPdfTextOcrRefusal));
    }
    // Nothing was written into the folder named.
    EXPECT_FALSE(fs::exists(home.root() / "paper-1"));

    // Arguments are read before the refusal, so a missing field or a wrong type is reported in
    // place of the OCR sentence.
    EXPECT_EQ(call("ocr_document", Json { { "args", Json { { "rootPath", root } } } }),
        failure("invalid args `args` for command `ocr_document`: missing field `paperId`"));
    EXPECT_EQ(call("ocr_backfill", Json { { "args", Json { { "rootPath", 3 } } } }),
        failure("invalid args `args` for command `ocr_backfill`: invalid type: integer `3`, expected a string"));
}

// ---------------------------------------------------------------------------
// Through quorval-cli

std::vector<nlohmann::json> run_pdf_text_cli(fs::path const& cli, fs::path const& folder, std::string const& input,
    std::string const& environment = "")
{
    auto const in = folder / "in.jsonl";
    auto const out = folder / "out.jsonl";
    std::ofstream(in) << input;
    // The environment text goes in front of the program, for example env -u to unset a variable
    // for this run alone. Error output is dropped so that only the answers reach the file.
    std::string const command = environment + " " + cli.string() + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    // The exit status is 0 even when the commands themselves answer with errors, as in the run
    // without an engine; failures are found in the output lines.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<nlohmann::json> lines;
    std::istringstream text(test::read_text(out));
    for (std::string line; std::getline(text, line);)
        lines.push_back(nlohmann::json::parse(line));
    // Answers may arrive in another order than the requests. Sorting by id lets the tests use
    // lines[0] for id 1 and lines[1] for id 2.
    std::sort(lines.begin(), lines.end(), [](auto const& a, auto const& b) { return a["id"] < b["id"]; });
    return lines;
}

std::string pdf_text_cli_requests(fs::path const& pdf)
{
    return nlohmann::json { { "id", 1 }, { "cmd", "pdf_engine_status" } }.dump() + "\n"
        + nlohmann::json { { "id", 2 }, { "cmd", "pdf_extract_text" }, { "args", { { "path", pdf.string() } } } }.dump()
        + "\n";
}

TEST(PdfTextCli, EngineStatusAndTextAnswerWithTheRealEngine)
{
    test::TempHome home;
    auto const pdf = home.root() / "paper.pdf";
    test::write_text(pdf, pdf_text_commands_sample());
    // The program finds the engine that the build copied beside it.
    auto const lines = run_pdf_text_cli(QV_CLI_PATH, home.root(), pdf_text_cli_requests(pdf), "env -u PDFIUM_DYNAMIC_LIB_PATH");
    // Fatal, since the next checks index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (nlohmann::json { { "id", 1 }, { "ok", nullptr } }));
    EXPECT_EQ(lines[1], (nlohmann::json { { "id", 2 }, { "ok", "First page\n\nSecond page\n\n" } }));
}

TEST(PdfTextCli, WithoutAnEngineBothCommandsGiveTheSearchFailure)
{
    test::TempHome home;
    // A copy of the program in a folder of its own has no engine beside it;
    // the user location in the temporary home is empty too.
    auto const cli = home.root() / "program" / "quorval-cli";
    // copy_file does not create missing folders, so the program's own folder has to exist first.
    fs::create_directories(cli.parent_path());
    fs::copy_file(QV_CLI_PATH, cli);
    auto const pdf = home.root() / "paper.pdf";
    // The document is a valid one, so the failure of the extraction cannot be put down to the
    // file.
    test::write_text(pdf, pdf_text_commands_sample());
    auto const lines = run_pdf_text_cli(cli, home.root(), pdf_text_cli_requests(pdf), "env -u PDFIUM_DYNAMIC_LIB_PATH");
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_TRUE(lines[0].contains("error")) << lines[0].dump();
    auto const text = lines[0]["error"].get<std::string>();
    // Only the start and the end are compared, because the bracketed list between them holds
    // locations that depend on the machine and the temporary folder.
    EXPECT_TRUE(text.starts_with("PDFium binary not found.\nTried: $PDFIUM_DYNAMIC_LIB_PATH, system loader, [")) << text;
    EXPECT_TRUE(text.ends_with("\nLast error: PDFium not found on system path")) << text;
    // Extraction needs the engine too and reports the same search failure word for word.
    EXPECT_EQ(lines[1], (nlohmann::json { { "id", 2 }, { "error", text } }));
}

} // namespace
