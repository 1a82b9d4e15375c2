// What an export makes ready before Pandoc runs: readers by extension, the
// TikZ census of a LaTeX project, the citation style file, the resource path.
#include "export/source_prep.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorval::exporting {
namespace {

namespace fs = std::filesystem;

TEST(PandocReader, ByExtensionOrTheSentenceTheExportAnswers)
{
    struct Case {
        char const* path;
        char const* reader_or_error;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "notes/a.md", "markdown+mark+wikilinks_title_after_pipe-citations" },
             { "A.MARKDOWN", "markdown+mark+wikilinks_title_after_pipe-citations" },
             { "x.tar.TeX", "latex" },
             { "report.docm", "docx" },
             { "slides.typ", "typst" },
             { "page.xhtml", "html" },
             { "data.tsv", "tsv" },
             { "README", "This file has no extension, so Quorval can't tell its format." },
             { ".bashrc", "This file has no extension, so Quorval can't tell its format." },
             { "trailing.", "This file has no extension, so Quorval can't tell its format." },
             { "..", "This file has no extension, so Quorval can't tell its format." },
             { "scan.PDF", "Pandoc can't read .pdf files." },
         }) {
        SCOPED_TRACE(c.path);
        auto const reader = pandoc_reader_for_file(c.path);
        EXPECT_EQ(reader ? *reader : reader.error(), c.reader_or_error);
    }
}

TEST(TikzCensus, CountsPicturesOfIncludedFilesOnceAndSkipsComments)
{
    test::TempFolder folder;
    auto const root = folder.path();
    test::write_text(root / "main.tex",
        "\\begin{tikzpicture}\\end{tikzpicture}\n"
        "% \\begin{tikzpicture} in a comment\n"
        "50\\% done \\begin{tikzpicture}\\end{tikzpicture} % \\input{ignored}\r\n"
        "\\input{ chapters/one }\\include{chapters/one}\\subfile{two.tex}\\input{missing}\\input{loop}");
    fs::create_directories(root / "chapters");
    test::write_text(root / "chapters" / "one.tex", "\\begin{tikzpicture}\\begin{tikzpicture}");
    test::write_text(root / "two.tex", "\\begin{tikzpicture}");
    test::write_text(root / "loop.tex", "\\input{loop}\\input{main}\\begin{tikzpicture}");
    // 2 in main, 2 in one (read once), 1 in two, 1 in loop.
    EXPECT_EQ(count_tikz_pictures(root / "main.tex"), 6u);
    EXPECT_EQ(count_tikz_pictures(root / "absent.tex"), 0u);
}

TEST(TikzCensus, StopsTwelveLevelsBelowTheMainFileAndNeverOpensAPipeOrAHugeFile)
{
    test::TempFolder folder;
    auto const root = folder.path();
    for (int level = 0; level <= 14; ++level)
        test::write_text(root / ("f" + std::to_string(level) + ".tex"),
            "\\begin{tikzpicture}\\input{f" + std::to_string(level + 1) + "}");
    EXPECT_EQ(count_tikz_pictures(root / "f0.tex"), 13u) << "the main file and twelve levels";

    ASSERT_EQ(::mkfifo((root / "pipe.tex").c_str(), 0600), 0);
    {
        // Sparse: 40 MiB on paper, nothing on disk.
        std::ofstream huge(root / "huge.tex", std::ios::binary);
        huge << "\\begin{tikzpicture}";
        huge.seekp((40 << 20) - 1);
        huge.put('x');
    }
    test::write_text(root / "main.tex", "\\begin{tikzpicture}\\input{pipe}\\input{huge}");
    EXPECT_EQ(count_tikz_pictures(root / "main.tex"), 1u);
}

TEST(LatexFlattening, EndsEachFileAsTeXDoesAndTakesOnlyRealCalls)
{
    struct Case {
        std::string_view name;
        std::string chapter; // chapter.tex beside the main file.
        std::string main;
        std::string want;
    };
    Case const cases[] = {
        { "a file's last line end is a space", "words\n", "A \\input{chapter}B\n", "A words B\n" },
        // Else the picture after the call would fall into the comment.
        { "a comment ends with its file", "words % note", "\\input{chapter}\\begin{tikzpicture}\n",
            "words \\begin{tikzpicture}\n" },
        { "a closing blank line stays one", "one\r\n\r\n", "\\input{chapter}\nB", "one\r\n \nB" },
        { "an empty file is nothing", "", "A\\input{chapter}B", "AB" },
        { "an escaped percent is no comment", "x\n", "50\\% \\include{ chapter }", "50\\% x " },
        { "a line break before the name", "x\n", "\\\\input{chapter}", "\\\\input{chapter}" },
        { "braces that never close", "x\n", "\\input{chapter\n}", "\\input{chapter\n}" },
        { "a longer command", "x\n", "\\includegraphics{chapter}\\inputencoding{chapter}",
            "\\includegraphics{chapter}\\inputencoding{chapter}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        test::write_text(folder.path() / "chapter.tex", c.chapter);
        test::write_text(folder.path() / "main.tex", c.main);
        auto const flat = flatten_latex_project(folder.path() / "main.tex", fixed_environment({}));
        ASSERT_TRUE(flat.has_value()) << flat.error();
        EXPECT_EQ(flat->text, c.want);
        EXPECT_TRUE(flat->left_out.empty());
    }
}

TEST(LatexFlattening, LeavesOutWhatThePathGuardRefusesInsideTheProject)
{
    // A main file in the home folder: its credential folder lies inside the
    // project, and only the guard keeps it out.
    test::TempFolder folder;
    auto const home = folder.path() / "home";
    test::write_text(home / ".ssh" / "id_rsa.tex", "SECRET-KEY-BYTES");
    test::write_text(home / "notes.tex", "Notes.");
    ASSERT_EQ(::mkfifo((home / "pipe.tex").c_str(), 0600), 0);
    test::write_text(home / "main.tex", "\\input{.ssh/id_rsa}\\input{notes}\\input{pipe}\\input{gone}");
    auto const flat = flatten_latex_project(home / "main.tex", fixed_environment({ { "HOME", home.string() } }));
    ASSERT_TRUE(flat.has_value()) << flat.error();
    EXPECT_EQ(flat->text, "Notes. ");
    EXPECT_EQ(flat->left_out, (std::vector<std::string> { ".ssh/id_rsa", "pipe", "gone" }));

    auto const missing = flatten_latex_project(home / "absent.tex", fixed_environment({}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "The project's main .tex file is missing.");
}

TEST(CslStyle, AFileABuiltInStyleOrNothing)
{
    test::TempFolder folder;
    auto const staging = folder.path() / "staging";
    fs::create_directories(staging);
    auto const own = folder.path() / "mine.csl";
    test::write_text(own, "<style/>");

    auto const file = resolve_csl_style(own.string(), staging);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(*file, own);

    auto const builtin = resolve_csl_style("apa", staging);
    ASSERT_TRUE(builtin.has_value()) << builtin.error();
    ASSERT_TRUE(builtin->has_value());
    EXPECT_EQ(**builtin, staging / "apa.csl");
    EXPECT_NE(test::read_text(staging / "apa.csl").find("<style"), std::string::npos);

    for (auto const* nothing : { "no-such-style", "../apa", "" }) {
        SCOPED_TRACE(nothing);
        auto const none = resolve_csl_style(nothing, staging);
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
    }
    EXPECT_FALSE(resolve_csl_style(folder.path().string(), staging)->has_value()) << "a folder is no style file";
}

TEST(ResourcePath, JoinedWithTheSearchPathSeparator)
{
    struct Case {
        std::vector<fs::path> paths;
        std::string_view want;
    };
    Case const cases[] = {
        { { "/work/notes", "/tmp/staging" }, "/work/notes:/tmp/staging" },
        { { "/work/notes" }, "/work/notes" },
        { {}, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(join_resource_paths(c.paths), c.want);
    }
}

} // namespace
} // namespace quorval::exporting
