// export_document, export_stage_dir and export_stage_remove through
// quorval-cli: the real Pandoc for the formats it writes here (Word, ODT and
// LaTeX, from a LaTeX project with citations, an equation and an image, and
// from the Word file made of it), and scripts standing in for Pandoc and
// Typst for HTML, PDF and Markdown notes, which need a newer Pandoc. The
// scripts record the arguments of every run, so the final argument list is
// checked as the program really passes it.
#include "tests/support/cli_runner.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ExportCliJson = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// A 1x1 PNG.
constexpr unsigned char kTinyPng[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
    0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
    0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01,
    0x01, 0x00, 0xc9, 0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82 };

constexpr std::string_view kThesisTex = R"(\documentclass{article}
\begin{document}
\section{Introduction}
As \cite{smith2020} and \href{ov://paper/p1}{Jones} show, $E = mc^2$.
\begin{equation}
a^2 + b^2 = c^2 \label{eq:pyth}
\end{equation}
By \eqref{eq:pyth} the sides add up.
\includegraphics{fig.png}
\end{document}
)";

// The first entry is cited by its key in the thesis. The second key appears nowhere in the thesis
// text, so "Jones, Bo" can be cited only if p1 is mapped to jones2021.
constexpr std::string_view kLinkedBibtex
    = "@article{smith2020, author = {Smith, Ann}, title = {A Study}, journal = {J}, year = {2020}}\n"
      "@article{jones2021, author = {Jones, Bo}, title = {Another}, journal = {K}, year = {2021}}\n";

// Reports a recent version, so a resolver that insists on one accepts it, and
// hands everything else to the installed Pandoc.
constexpr std::string_view kPandocWrapper = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "pandoc 3.13"; exit 0; fi
exec /usr/bin/pandoc "$@"
)";

// Each run appends its arguments, one a line, then "--", to pandoc.log. The
// first run prints a tree with one image; the final run hands a PDF to the
// engine it names, or writes the file after "-o" itself, and prints a warning.
constexpr std::string_view kFakePandoc = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "pandoc 3.13"; exit 0; fi
log="$(dirname "$0")/pandoc.log"
printf '%s\n' "$@" >> "$log"
echo "--" >> "$log"
case " $* " in
*" -t json "*)
    printf '{"pandoc-api-version":[1,23,1],"meta":{},"blocks":[{"t":"Para","c":[{"t":"Image","c":[["",[],[]],[],["%s",""]]}]}]}' "$FAKE_IMAGE"
    exit 0
    ;;
esac
cat > /dev/null
out=""; engine=""; prev=""
for a in "$@"; do
    [ "$prev" = "-o" ] && out="$a"
    case "$a" in --pdf-engine=*) engine="${a#--pdf-engine=}" ;; esac
    prev="$a"
done
if [ -n "$engine" ]; then "$engine" compile input.typ "$out"; else printf 'written' > "$out"; fi
echo "[WARNING] Could not fetch resource missing.png: not found" >&2
echo "[WARNING] Could not fetch resource missing.png: not found" >&2
)";

constexpr std::string_view kFakeTypst = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "typst 0.13.1"; exit 0; fi
printf '%s\n' "$@" > "$(dirname "$0")/typst.log"
printf '%%PDF-1.7 fake' > "$3"
)";

class ExportDocumentCli : public ::testing::Test {
protected:
    // The path members have their initializers run before this body, so every folder name is
    // already set here.
    ExportDocumentCli()
    {
        fs::create_directories(out);
        fs::create_directories(real_bin);
        fs::create_directories(fake_bin);
        fs::create_directories(empty_bin);
        fs::create_directories(home.root() / "pics");
        write_program(real_bin / "pandoc", kPandocWrapper);
        write_program(fake_bin / "pandoc", kFakePandoc);
        write_program(fake_bin / "typst", kFakeTypst);
        quorval::test::write_text(project / "main.tex", kThesisTex);
        // An ofstream does not create a missing folder, so the image can be written only after
        // main.tex has been put into the project folder. The array has no terminating zero, so
        // sizeof is exactly the length of the image.
        std::ofstream(project / "fig.png", std::ios::binary)
            .write(reinterpret_cast<char const*>(kTinyPng), sizeof kTinyPng);
        std::ofstream(home.root() / "pics" / "photo.png", std::ios::binary)
            .write(reinterpret_cast<char const*>(kTinyPng), sizeof kTinyPng);
    }

    // Writes a script and makes it executable. Without the execute permission a search along PATH
    // could not run it.
    static void write_program(fs::path const& path, std::string_view text)
    {
        quorval::test::write_text(path, text);
        fs::permissions(path, fs::perms::owner_all);
    }

    // Answers by request id from one quorval-cli run with `bin` first on
    // PATH; the empty folder alone makes a PATH without any Pandoc.
    std::map<std::string, ExportCliJson> run(fs::path const& bin, std::vector<ExportCliJson> const& requests,
        std::string const& extra_env = "")
    {
        // Both names are the same on every call, so a later run in one test replaces the requests
        // and answers of the earlier one. Results that are still needed must be kept in the
        // returned map.
        auto const in = home.root() / "in.jsonl";
        auto const answers_file = home.root() / "out.jsonl";
        {
            // The inner block closes the stream, so that all requests are on disk before the
            // program opens the file.
            std::ofstream input(in);
            for (auto const& request : requests)
                input << request.dump() << "\n";
        }
        // The chosen folder comes first, so its pandoc wins over an installed one. The system
        // folders follow because the scripts themselves need tools such as dirname and cat. The
        // empty folder gets no such addition, or an installed Pandoc would be found after all.
        auto const path = bin == empty_bin ? bin.string() : bin.string() + ":/usr/bin:/bin";
        // Extra variables are written in the same NAME='value' form as PATH and follow it after a
        // space.
        auto const env = "PATH='" + path + "' " + extra_env;
        // A request that answers with an error still leaves the exit code at 0; the test of
        // missing tools relies on that, as all its exports fail.
        EXPECT_EQ(WEXITSTATUS(quorval::test::run_cli_in_universes(env, {}, in, answers_file)), 0);
        std::map<std::string, ExportCliJson> answers;
        std::ifstream lines(answers_file);
        for (std::string line; std::getline(lines, line);) {
            // Lines that are not JSON, or that carry no text id, are skipped. A request left
            // without an answer then shows up when the test calls at() with its id, which throws.
            auto json = ExportCliJson::parse(line, nullptr, false);
            if (json.is_object() && json.contains("id") && json["id"].is_string()) {
                // The id is copied out first, because the next statement moves the whole JSON
                // value away.
                auto const id = json["id"].get<std::string>();
                answers[id] = std::move(json);
            }
        }
        return answers;
    }

    // The double "args" is intended: the outer one holds the command's parameters, and
    // export_document takes a single parameter that is itself named "args".
    static ExportCliJson export_request(std::string id, ExportCliJson args)
    {
        return { { "id", std::move(id) }, { "cmd", "export_document" }, { "args", { { "args", std::move(args) } } } };
    }

    fs::path stage_root() const { return home.root() / "run" / "quorval-export"; }
    // A staging root that was never made counts as clean, just like an empty one. The existence
    // test has to come first, since is_empty throws for a missing path.
    bool no_staging_left() const { return !fs::exists(stage_root()) || fs::is_empty(stage_root()); }

    // The runs recorded in pandoc.log, each its list of arguments.
    std::vector<Lines> fake_runs() const
    {
        // Starts with one empty run so that the first argument has a list to go into. Every "--"
        // opens the next list, so the lines -f, json, -- give two lists, the second empty, and the
        // pop at the end drops that one. A missing log gives no runs at all. Version queries do
        // not appear, as the script exits before it logs.
        std::vector<Lines> runs(1);
        std::ifstream log(fake_bin / "pandoc.log");
        for (std::string line; std::getline(log, line);) {
            if (line == "--")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }

    // Must stay the first member: members are initialized in the order of declaration, and all the
    // paths below are built from its root.
    quorval::test::TempHome home;
    fs::path out = home.root() / "out";
    fs::path project = home.root() / "thesis";
    fs::path real_bin = home.root() / "real-bin";
    fs::path fake_bin = home.root() / "fake-bin";
    fs::path empty_bin = home.root() / "empty-bin";
};

// An empty prefix matches any text, which the LaTeX case below uses to say that it expects no
// particular first bytes.
bool starts_with_bytes(fs::path const& file, std::string_view prefix)
{
    auto const text = quorval::test::read_text(file);
    return text.starts_with(prefix);
}

TEST_F(ExportDocumentCli, TheInstalledPandocWritesWordOdtAndLatex)
{
    // The wrapper script runs exactly this path, so a Pandoc installed elsewhere would not help
    // and the test is skipped.
    if (!fs::exists("/usr/bin/pandoc"))
        GTEST_SKIP() << "Pandoc is not installed";
    ExportCliJson const latex_source = { { "kind", "latex" }, { "mainFile", (project / "main.tex").string() } };
    ExportCliJson const cite_keys = { { "p1", "jones2021" } };
    auto const answers = run(real_bin,
        { export_request("docx",
              { { "source", latex_source }, { "format", "docx" }, { "output", (out / "thesis.docx").string() },
                  { "bibtex", kLinkedBibtex }, { "citeKeys", cite_keys }, { "style", "apa" }, { "toc", true } }),
            export_request("odt",
                { { "source", latex_source }, { "format", "odt" }, { "output", (out / "thesis.odt").string() },
                    { "bibtex", kLinkedBibtex }, { "citeKeys", cite_keys }, { "numberSections", true } }),
            export_request("latex",
                { { "source", latex_source }, { "format", "latex" }, { "output", (out / "thesis.tex").string() },
                    { "bibtex", kLinkedBibtex }, { "citeKeys", cite_keys } }) });

    // What each export should leave behind: its output file, the first bytes of that file, and
    // whether a media folder is expected beside it.
    struct Case {
        std::string id;
        std::string file;
        std::string_view starts;
        bool media;
    };
    // Word and ODT files are zip packages, whose first bytes are "PK", and they carry their images
    // inside. A LaTeX file can only refer to an image, so it alone gets a media folder. The ids
    // are those of the requests above.
    Case const cases[] = {
        { "docx", "thesis.docx", "PK", false },
        { "odt", "thesis.odt", "PK", false },
        { "latex", "thesis.tex", "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const& answer = answers.at(c.id);
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        auto const& result = answer["ok"];
        // The answer's keys in their order.
        ASSERT_EQ(result.size(), 3u);
        // Walking on from begin() twice is valid only because the size was asserted to be 3.
        EXPECT_EQ(result.begin().key(), "output");
        EXPECT_EQ(std::next(result.begin()).key(), "warnings");
        EXPECT_EQ(std::next(result.begin(), 2).key(), "mediaDir");
        EXPECT_EQ(result["output"], (out / c.file).string());
        ASSERT_TRUE(fs::is_regular_file(out / c.file));
        EXPECT_TRUE(starts_with_bytes(out / c.file, c.starts));
        ASSERT_TRUE(result["warnings"].is_array());
        // Other warnings are allowed, since they depend on the installed Pandoc. This one would
        // mean that fig.png, named in the thesis without a folder, was not found beside main.tex.
        for (auto const& warning : result["warnings"])
            EXPECT_EQ(warning.get<std::string>().find("Couldn't find the image"), std::string::npos) << warning;
        if (c.media) {
            // The image went into the media folder beside the output, and
            // the document names it there (Pandoc names a copy of a file
            // given by its absolute path after the file's hash).
            EXPECT_EQ(result["mediaDir"], (out / "thesis_media").string());
            std::vector<fs::path> media;
            for (auto const& entry : fs::directory_iterator(out / "thesis_media"))
                media.push_back(entry.path());
            ASSERT_EQ(media.size(), 1u);
            EXPECT_EQ(media.front().extension(), ".png");
            // The reference has to be relative to the output file, "thesis_media/" and the file
            // name, so the two can be moved together.
            EXPECT_NE(quorval::test::read_text(out / c.file).find("thesis_media/" + media.front().filename().string()),
                std::string::npos);
        } else {
            // The key is present with a null value when no media folder was made; it is not left
            // out.
            EXPECT_TRUE(result["mediaDir"].is_null());
        }
    }
    // All three exports ran in one process, and none of them may leave its working folder behind.
    EXPECT_TRUE(no_staging_left());

    // Pandoc's citation processing resolved both the \cite and the paper link
    // against the linked BibTeX, and the equation and its reference carry the
    // export's own number.
    auto const tex = quorval::test::read_text(out / "thesis.tex");
    for (auto const* expected : { "Smith", "Jones", "References", "\\qquad (1)", "By (1) the sides" })
        EXPECT_NE(tex.find(expected), std::string::npos) << expected << "\n" << tex;
    EXPECT_EQ(tex.find("ov://"), std::string::npos);

    // The Word file read back: its image is extracted by the first run and
    // lands in the LaTeX output's media folder.
    auto const again = run(real_bin,
        { export_request("from-docx",
            { { "source", { { "kind", "file" }, { "path", (out / "thesis.docx").string() } } }, { "format", "latex" },
                { "output", (out / "from-word.tex").string() } }) });
    auto const& answer = again.at("from-docx");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // The folder takes its name from the output's stem, so from-word.tex gives from-word_media,
    // apart from the thesis_media folder of the earlier export.
    EXPECT_EQ(answer["ok"]["mediaDir"], (out / "from-word_media").string());
    EXPECT_FALSE(fs::is_empty(out / "from-word_media"));
    EXPECT_TRUE(no_staging_left());
}

// Runs the program three times: to get a staging folder, to export a note with that folder to
// HTML, and to export a note without one to PDF. After each export the recorded arguments are
// compared with the full list expected.
TEST_F(ExportDocumentCli, HtmlAndPdfFromANoteWithStandInTools)
{
    auto const notes = home.root() / "notes";
    fs::create_directories(notes);
    auto const image = (home.root() / "pics" / "photo.png").string();
    // The staging folder is made by one process and used by the next, so it has to outlive the
    // program that created it.
    auto const staged = run(fake_bin, { { { "id", "stage" }, { "cmd", "export_stage_dir" } } });
    ASSERT_TRUE(staged.at("stage").contains("ok")) << staged.at("stage").dump();
    fs::path const stage_dir = staged.at("stage")["ok"].get<std::string>();
    // Only the parent can be compared, as the folder's own name is not known beforehand.
    EXPECT_EQ(stage_dir.parent_path(), stage_root());
    quorval::test::write_text(stage_dir / "pasted.png", "png");

    auto const answers = run(fake_bin,
        { export_request("html",
              { { "source",
                    { { "kind", "markdown" }, { "markdown", "# Note\n\n![](pasted.png)\n" },
                        { "baseDir", notes.string() }, { "stageDir", stage_dir.string() } } },
                  { "format", "html" }, { "output", (out / "note.html").string() }, { "title", "My Note" } }) },
        "FAKE_IMAGE='" + image + "'");
    auto const& html = answers.at("html");
    ASSERT_TRUE(html.contains("ok")) << html.dump();
    EXPECT_EQ(html["ok"],
        ExportCliJson::parse(R"({"output":")" + (out / "note.html").string()
            + R"(","warnings":["Couldn't find the image missing.png."],"mediaDir":null})"));
    EXPECT_TRUE(fs::is_regular_file(out / "note.html"));
    // The note's staging folder is gone with the export's own.
    EXPECT_FALSE(fs::exists(stage_dir));
    EXPECT_TRUE(no_staging_left());

    auto runs = fake_runs();
    // One run reads the note into a JSON tree and one writes the output from it.
    ASSERT_EQ(runs.size(), 2u);
    // Has to be fatal, because the sixth argument is read by its index below.
    ASSERT_EQ(runs[0].size(), 6u);
    // The first five arguments are fixed and compared whole. The sixth is the input file inside a
    // staging folder whose name differs from run to run, so it is taken apart instead.
    EXPECT_EQ(Lines(runs[0].begin(), runs[0].begin() + 5),
        (Lines { "-f", "markdown+mark+wikilinks_title_after_pipe-citations", "-t", "json", "--sandbox" }));
    auto const staging = fs::path(runs[0][5]).parent_path();
    EXPECT_EQ(fs::path(runs[0][5]).filename(), "input.md");
    EXPECT_EQ(staging.parent_path(), stage_root());
    // No input file is named here, because the second run gets the tree on its standard input. The
    // title given in the request arrives as the pagetitle metadata, and the resource path is the
    // staging folder taken from the first run.
    EXPECT_EQ(runs[1],
        (Lines { "-f", "json", "-t", "html5", "--embed-resources", "--mathml", "--metadata=pagetitle:My Note",
            "--standalone", "--resource-path=" + staging.string(), "-o",
            (out / "note.html").string() }));

    fs::remove(fake_bin / "pandoc.log");
    auto const pdf_answers = run(fake_bin,
        { export_request("pdf",
            { { "source", { { "kind", "markdown" }, { "markdown", "# Note" }, { "baseDir", notes.string() } } },
                { "format", "pdf" }, { "output", (out / "note.pdf").string() }, { "paperSize", "letter" } }) },
        "FAKE_IMAGE='" + image + "'");
    auto const& pdf = pdf_answers.at("pdf");
    ASSERT_TRUE(pdf.contains("ok")) << pdf.dump();
    EXPECT_TRUE(pdf["ok"]["mediaDir"].is_null());
    EXPECT_TRUE(starts_with_bytes(out / "note.pdf", "%PDF"));
    runs = fake_runs();
    ASSERT_EQ(runs.size(), 2u);
    // This export has a new staging folder, so its path is read again from the last argument of
    // the first run.
    auto const pdf_staging = fs::path(runs[0].back()).parent_path();
    // Typst's root holds the note's folder, the staging folder and the
    // image, and no more: here the test's home folder.
    EXPECT_EQ(runs[1],
        (Lines { "-f", "json", "-t", "typst", "--pdf-engine=" + (fake_bin / "typst").string(),
            "--pdf-engine-opt=--root=" + pdf_staging.string(), "--variable=papersize:us-letter",
            "--variable=mainfont:Libertinus Serif", "--standalone",
            "--resource-path=" + pdf_staging.string(), "-o", (out / "note.pdf").string() }));
    // The log has one argument a line, so this is the whole command line Typst was given, with the
    // output path passed through unchanged.
    EXPECT_EQ(quorval::test::read_text(fake_bin / "typst.log"), "compile\ninput.typ\n" + (out / "note.pdf").string() + "\n");
    EXPECT_TRUE(no_staging_left());
}

// Checks the exact sentence for each failure and whether the note's staging folder survives it. A
// missing tool keeps the folder, so that the export can be tried again once the tool is there; an
// output without a folder removes it.
TEST_F(ExportDocumentCli, MissingToolsAndBadPlacesAnswerTheirSentences)
{
    auto const staged = run(fake_bin, { { { "id", "stage" }, { "cmd", "export_stage_dir" } } });
    ASSERT_TRUE(staged.at("stage").contains("ok")) << staged.at("stage").dump();
    fs::path const stage_dir = staged.at("stage")["ok"].get<std::string>();
    // All exports in this test name the same staging folder, so what one of them does to it is
    // what the next one finds.
    ExportCliJson const note = { { "kind", "markdown" }, { "markdown", "# N" }, { "stageDir", stage_dir.string() } };
    struct Case {
        std::string id;
        fs::path bin;
        ExportCliJson args;
        std::string want;
        bool stage_kept;
    };
    // The order matters: the first case must leave the folder in place, and the second must be the
    // one that removes it. Swapped, the missing Pandoc case would find no folder to keep.
    // "paper.docx" is refused because it is a bare file name with no folder in front.
    std::vector<Case> const cases = {
        { "no-pandoc", empty_bin,
            { { "source", note }, { "format", "docx" }, { "output", (out / "a.docx").string() } },
            "Export needs Pandoc. Download it in the Export window.", true },
        { "bare-name", fake_bin, { { "source", note }, { "format", "docx" }, { "output", "paper.docx" } },
            "Choose a folder to save into.", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const answers = run(c.bin, { export_request(c.id, c.args) });
        auto const& answer = answers.at(c.id);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"], c.want);
        EXPECT_EQ(fs::exists(stage_dir), c.stage_kept);
    }

    // Typst is looked for only for PDF, with Pandoc alone on the PATH; the
    // note's staging folder stays for the retry.
    fs::remove(fake_bin / "typst");
    // The bare-name case has just removed this folder. It is made again under the same path, which
    // the note still names, so that there is something to keep.
    fs::create_directories(stage_dir);
    auto const pdf = run(fake_bin,
        { export_request("pdf", { { "source", note }, { "format", "pdf" }, { "output", (out / "a.pdf").string() } }) });
    EXPECT_EQ(pdf.at("pdf")["error"], "PDF export needs Typst. Download it in the Export window.");
    EXPECT_TRUE(fs::exists(stage_dir));
    EXPECT_FALSE(fs::exists(fake_bin / "pandoc.log"));
}

// Makes two staging folders, then asks in a single run for the removal of four paths, of which
// only the last may be deleted.
TEST_F(ExportDocumentCli, StageRemoveDeletesOnlyStagingFolders)
{
    auto const staged = run(fake_bin,
        { { { "id", "a" }, { "cmd", "export_stage_dir" } }, { { "id", "b" }, { "cmd", "export_stage_dir" } } });
    fs::path const a = staged.at("a")["ok"].get<std::string>();
    fs::path const b = staged.at("b")["ok"].get<std::string>();
    // Two requests in the same process must not be given the same folder.
    EXPECT_NE(a, b);
    auto const outside = home.root() / "keep";
    quorval::test::write_text(outside / "file.txt", "kept");
    // The staging root itself, a folder elsewhere, and a path that leads to b by way of ".." must
    // all be left alone; only the plain path of a is removed. The third one resolves to a real
    // staging folder, so it tests how the path is written and not just where it ends up.
    std::vector<std::pair<std::string, std::string>> const given = {
        { "root", stage_root().string() },
        { "outside", outside.string() },
        { "dots", (b / ".." / b.filename()).string() },
        { "stage", a.string() },
    };
    std::vector<ExportCliJson> requests;
    // This command takes "dir" directly among its parameters, without the second "args" level that
    // export_request adds.
    for (auto const& [id, dir] : given)
        requests.push_back({ { "id", id }, { "cmd", "export_stage_remove" }, { "args", { { "dir", dir } } } });
    auto const answers = run(fake_bin, requests);
    // A path that is left alone answers null just as a removed one does, so the answers cannot
    // tell the two apart and the checks on disk below have to.
    for (auto const& [id, dir] : given) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(answers.at(id).contains("ok")) << answers.at(id).dump();
        EXPECT_TRUE(answers.at(id)["ok"].is_null());
    }
    EXPECT_FALSE(fs::exists(a));
    // Covers two of the requests: b would be gone if either the ".." path or the root had been
    // removed.
    EXPECT_TRUE(fs::is_directory(b));
    EXPECT_TRUE(fs::is_directory(stage_root()));
    EXPECT_EQ(quorval::test::read_text(outside / "file.txt"), "kept");
}

} // namespace
