// The export's argument record, its answer, the final run's argument list for
// every format, and the conversion driven through a script that stands in
// for Pandoc and records what each run was given.
#include "export/export_run.h"

#include "base/json_record.h"
#include "export/source_prep.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quorval::exporting {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

Json parse_json(std::string_view text) { return *json::parse(text); }

TEST(ExportArgsRecord, ReadsTheObjectAndTheArrayForm)
{
    auto const full = decode_export_args(parse_json(R"({"source":{"kind":"markdown","markdown":"# A",
        "baseDir":"/notes","stageDir":null,"imageCaptions":false},"format":"pdf","output":"/out/a.pdf",
        "style":"apa","bibtex":"@misc{k}","citeKeys":{"p1":"smith2020"},"referenceDoc":null,"paperSize":"letter",
        "toc":true,"numberSections":true,"title":"T","unknown":1})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    auto const& markdown = std::get<MarkdownSource>(full->source);
    EXPECT_EQ(markdown.markdown, "# A");
    EXPECT_EQ(markdown.base_dir, "/notes");
    EXPECT_EQ(markdown.stage_dir, std::nullopt);
    EXPECT_FALSE(markdown.image_captions);
    EXPECT_EQ(full->format, ExportFormat::Pdf);
    EXPECT_EQ(full->output, "/out/a.pdf");
    EXPECT_EQ(full->style, "apa");
    EXPECT_EQ(full->bibtex, "@misc{k}");
    EXPECT_EQ(full->cite_keys, (std::map<std::string, std::string> { { "p1", "smith2020" } }));
    EXPECT_EQ(full->reference_doc, std::nullopt);
    EXPECT_EQ(full->paper_size, PaperSize::Letter);
    EXPECT_TRUE(full->toc);
    EXPECT_TRUE(full->number_sections);
    EXPECT_EQ(full->title, "T");

    // Trailing values take their defaults; a source may be an array too.
    auto const short_form = decode_export_args(parse_json(R"([["latex","/p/main.tex"],"latex","/out/a.tex"])"));
    ASSERT_TRUE(short_form.has_value()) << short_form.error();
    EXPECT_EQ(std::get<LatexSource>(short_form->source).main_file, "/p/main.tex");
    EXPECT_EQ(short_form->format, ExportFormat::Latex);
    EXPECT_TRUE(short_form->cite_keys.empty());
    EXPECT_EQ(short_form->paper_size, std::nullopt);
    EXPECT_FALSE(short_form->toc);

    auto const captions = decode_export_args(parse_json(R"({"source":{"kind":"markdown","markdown":"x"},
        "format":"html","output":"/o.html","paperSize":null})"));
    ASSERT_TRUE(captions.has_value()) << captions.error();
    EXPECT_TRUE(std::get<MarkdownSource>(captions->source).image_captions);
    EXPECT_EQ(captions->paper_size, std::nullopt);
}

TEST(ExportArgsRecord, RefusesWithTheReadersMessages)
{
    struct Case {
        std::string_view json;
        std::string_view want;
    };
    Case const cases[] = {
        { R"({"source":{"kind":"file","path":"/a.md"},"format":"docx"})", "missing field `output`" },
        { R"({"source":{"kind":"file","path":"/a.md"},"format":"docx","format":"pdf","output":"/o"})",
            "duplicate field `format`" },
        { R"({"source":{"kind":"file","path":"/a.md"},"format":"rtf","output":"/o"})",
            "unknown variant `rtf`, expected one of `docx`, `pdf`, `odt`, `html`, `latex`, `markdown`" },
        { R"({"source":{"kind":"web","url":"x"},"format":"docx","output":"/o"})",
            "unknown variant `web`, expected one of `file`, `markdown`, `latex`" },
        { R"({"source":{"path":"/a.md"},"format":"docx","output":"/o"})", "missing field `kind`" },
        { R"({"source":{"kind":"markdown"},"format":"docx","output":"/o"})", "missing field `markdown`" },
        { R"({"source":{"kind":"markdown","markdown":"x","imageCaptions":null},"format":"docx","output":"/o"})",
            "invalid type: null, expected a boolean" },
        { R"({"source":{"kind":"file","path":"/a"},"format":"docx","output":"/o","toc":null})",
            "invalid type: null, expected a boolean" },
        { R"({"source":{"kind":"file","path":"/a"},"format":"docx","output":"/o","citeKeys":null})",
            "invalid type: null, expected a map" },
        { R"({"source":{"kind":"file","path":"/a"},"format":"pdf","output":"/o","paperSize":"a5"})",
            "unknown variant `a5`, expected `a4` or `letter`" },
        { R"([{"kind":"file","path":"/a"},"docx"])", "invalid length 2, expected struct ExportArgs with 11 elements" },
        { R"("docx")", "invalid type: string \"docx\", expected struct ExportArgs" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const decoded = decode_export_args(parse_json(c.json));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.want);
    }
}

TEST(ExportResultRecord, WritesItsThreeKeysInOrder)
{
    EXPECT_EQ(export_result_json({ "/out/a.tex", { "w1", "w2" }, "/out/a_media" }).dump(),
        R"({"output":"/out/a.tex","warnings":["w1","w2"],"mediaDir":"/out/a_media"})");
    EXPECT_EQ(export_result_json({ "/out/a.docx", {}, std::nullopt }).dump(),
        R"({"output":"/out/a.docx","warnings":[],"mediaDir":null})");
}

FinalArgumentsInput final_input(ExportFormat format, std::string output)
{
    FinalArgumentsInput input;
    input.format = format;
    input.output = std::move(output);
    input.work_dir = "/w";
    input.staging_dir = "/s";
    input.typst = TypstPath { "/t/typst", { 0, 13, 0 } };
    input.typst_root = "/home/u";
    return input;
}

FinalArgumentsInput with_citations(FinalArgumentsInput input, bool csl = true)
{
    input.citation_count = 2;
    input.bibliographies = { "/w/refs.bib", "/s/linked-papers.bib" };
    if (csl)
        input.csl = "/s/apa.csl";
    return input;
}

TEST(FinalPandocArguments, EachFormatsListInOrder)
{
    std::string const writer(kMarkdownWriter);
    EXPECT_EQ(writer.size(), 209u);
    auto docx_cited = with_citations(final_input(ExportFormat::Docx, "/out/paper.docx"));
    docx_cited.toc = true;
    // Nothing about citations when nothing is cited, whatever was found.
    auto docx_uncited = with_citations(final_input(ExportFormat::Docx, "/out/paper.docx"));
    docx_uncited.citation_count = 0;
    docx_uncited.reference_doc = "/w/ref.docx";
    auto pdf_letter = final_input(ExportFormat::Pdf, "/out/paper.pdf");
    pdf_letter.paper_size = PaperSize::Letter;
    pdf_letter.number_sections = true;
    auto pdf_a4 = final_input(ExportFormat::Pdf, "/out/paper.pdf");
    pdf_a4.paper_size = PaperSize::A4;
    auto html_titled = final_input(ExportFormat::Html, "/out/report.html");
    html_titled.title = "My Notes";
    auto markdown_cited = with_citations(final_input(ExportFormat::Markdown, "/out/notes.md"), false);
    markdown_cited.toc = true;
    markdown_cited.number_sections = true;

    struct Case {
        std::string_view name;
        FinalArgumentsInput input;
        Args want;
    };
    Case const cases[] = {
        { "docx with citations", docx_cited,
            { "-f", "json", "--citeproc", "--bibliography=/w/refs.bib", "--bibliography=/s/linked-papers.bib",
                "--csl=/s/apa.csl", "--metadata=reference-section-title:References", "--metadata=link-citations:true",
                "-t", "docx", "--standalone", "--toc", "--resource-path=/s", "-o", "/out/paper.docx" } },
        { "docx without citations", docx_uncited,
            { "-f", "json", "-t", "docx", "--reference-doc=/w/ref.docx", "--standalone", "--resource-path=/s", "-o",
                "/out/paper.docx" } },
        { "pdf without a paper size", final_input(ExportFormat::Pdf, "/out/paper.pdf"),
            { "-f", "json", "-t", "typst", "--pdf-engine=/t/typst", "--pdf-engine-opt=--root=/home/u",
                "--variable=papersize:a4", "--variable=mainfont:Libertinus Serif", "--standalone",
                "--resource-path=/s", "-o", "/out/paper.pdf" } },
        { "pdf on a4", pdf_a4,
            { "-f", "json", "-t", "typst", "--pdf-engine=/t/typst", "--pdf-engine-opt=--root=/home/u",
                "--variable=papersize:a4", "--variable=mainfont:Libertinus Serif", "--standalone",
                "--resource-path=/s", "-o", "/out/paper.pdf" } },
        { "pdf on letter", pdf_letter,
            { "-f", "json", "-t", "typst", "--pdf-engine=/t/typst", "--pdf-engine-opt=--root=/home/u",
                "--variable=papersize:us-letter", "--variable=mainfont:Libertinus Serif", "--standalone",
                "--number-sections", "--resource-path=/s", "-o", "/out/paper.pdf" } },
        { "odt", final_input(ExportFormat::Odt, "/out/paper.odt"),
            { "-f", "json", "-t", "odt", "--standalone", "--resource-path=/s", "-o", "/out/paper.odt" } },
        { "html with a title", html_titled,
            { "-f", "json", "-t", "html5", "--embed-resources", "--mathml", "--metadata=pagetitle:My Notes",
                "--standalone", "--resource-path=/s", "-o", "/out/report.html" } },
        { "html titled by the file", final_input(ExportFormat::Html, "/out/report.html"),
            { "-f", "json", "-t", "html5", "--embed-resources", "--mathml", "--metadata=pagetitle:report",
                "--standalone", "--resource-path=/s", "-o", "/out/report.html" } },
        { "latex with citations", with_citations(final_input(ExportFormat::Latex, "/out/thesis.tex"), false),
            { "-f", "json", "--citeproc", "--bibliography=/w/refs.bib", "--bibliography=/s/linked-papers.bib",
                "--metadata=reference-section-title:References", "--metadata=link-citations:true", "-t", "latex",
                "--wrap=none", "--extract-media=thesis_media", "--standalone", "--resource-path=/s", "-o",
                "/out/thesis.tex" } },
        { "latex without citations", final_input(ExportFormat::Latex, "/out/thesis.tex"),
            { "-f", "json", "-t", "latex", "--wrap=none", "--extract-media=thesis_media", "--standalone",
                "--resource-path=/s", "-o", "/out/thesis.tex" } },
        { "markdown with citations", markdown_cited,
            { "-f", "json", "--citeproc", "--bibliography=/w/refs.bib", "--bibliography=/s/linked-papers.bib",
                "--metadata=reference-section-title:References", "-t", writer, "--wrap=none",
                "--extract-media=notes_media", "--toc", "--number-sections", "--resource-path=/s", "-o",
                "/out/notes.md" } },
        // The output is handed over as given, even beginning with "-": it is
        // the value of "-o", never read as an option.
        { "markdown to a relative name", final_input(ExportFormat::Markdown, "-notes.md"),
            { "-f", "json", "-t", writer, "--wrap=none", "--extract-media=-notes_media", "--resource-path=/s",
                "-o", "-notes.md" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const args = final_pandoc_arguments(c.input);
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(*args, c.want);
    }

    auto no_typst = final_input(ExportFormat::Pdf, "/out/paper.pdf");
    no_typst.typst.reset();
    ASSERT_FALSE(final_pandoc_arguments(no_typst).has_value());
    EXPECT_EQ(final_pandoc_arguments(no_typst).error(), "PDF export needs Typst, which isn't available.");
}

TEST(FinalPandocArguments, MediaFolderAndTypstRoot)
{
    EXPECT_EQ(output_media_dir("/out/thesis.tex"), fs::path("/out/thesis_media"));
    EXPECT_EQ(output_media_dir("/out/"), fs::path("/out/export_media"));

    struct Case {
        std::vector<fs::path> paths;
        fs::path want;
    };
    Case const cases[] = {
        { { "/home/u/notes", "/home/u/notes/run/stage", "/home/u/pics" }, "/home/u" },
        { { "/home/u/notes/", "/home/u/notes/a/../b" }, "/home/u/notes" },
        { { "/home/u", "/run/user/0/stage" }, "/" },
        { { "/home/u/notes" }, "/home/u/notes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want.string());
        EXPECT_EQ(common_ancestor(c.paths), c.want);
    }

    auto const tree = parse_json(R"({"blocks":[{"t":"Para","c":[
        {"t":"Image","c":[["",[],[]],[],["/data/figs/a.png",""]]},
        {"t":"Emph","c":[{"t":"Image","c":[["",[],[]],[],["rel/b.png",""]]}]},
        {"t":"Image","c":[["",[],[]],[],["/data/other/../c.png","fig:"]]}]}]})");
    EXPECT_EQ(absolute_image_paths(tree), (std::vector<fs::path> { "/data/figs/a.png", "/data/c.png" }));
}

// A Pandoc stand-in: each run records its arguments and folder; the first run
// (to JSON) keeps a copy of its input and prints a tree, the final one writes
// the file after "-o" and, when asked, the media folder. Files beside it
// change what a run does.
constexpr std::string_view kFakePandoc = R"(#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$dir/count"
printf '%s\n' "$@" > "$dir/args.$n"
pwd > "$dir/pwd.$n"
if [ -f "$dir/fail.$n" ]; then cat "$dir/fail.$n" >&2; exit 1; fi
case " $* " in
*" -t json "*)
    for a in "$@"; do last="$a"; done
    [ -f "$last" ] && cp "$last" "$dir/input.$n"
    if [ -f "$dir/tree" ]; then cat "$dir/tree"; else printf '{"pandoc-api-version":[1,23],"meta":{},"blocks":[]}'; fi
    ;;
*)
    cat > "$dir/stdin.$n"
    [ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
    out=""; media=""; prev=""
    for a in "$@"; do
        [ "$prev" = "-o" ] && out="$a"
        case "$a" in --extract-media=*) media="${a#--extract-media=}" ;; esac
        prev="$a"
    done
    [ -f "$dir/no-output" ] || printf 'written' > "$out"
    if [ -n "$media" ] && [ -f "$dir/make-media" ]; then mkdir -p "$media"; fi
    ;;
esac
exit 0
)";

class ExportRun : public ::testing::Test {
protected:
    ExportRun()
    {
        fs::create_directories(bin);
        fs::create_directories(out);
        test::write_text(bin / "pandoc", kFakePandoc);
        fs::permissions(bin / "pandoc", fs::perms::owner_all);
        tools.pandoc = bin / "pandoc";
        tools.typst = TypstPath { bin / "typst", { 0, 13, 0 } };
    }

    Args run_args(int n) const
    {
        Args lines;
        std::string text = test::read_text(bin / ("args." + std::to_string(n)));
        for (std::size_t at = 0; at < text.size();) {
            auto const end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
    int runs() const { return fs::exists(bin / "count") ? std::stoi(test::read_text(bin / "count")) : 0; }
    fs::path stage_root() const { return home.root() / "run" / "quorval-export"; }
    bool no_staging_left() const { return !fs::exists(stage_root()) || fs::is_empty(stage_root()); }

    ExportArgs markdown_to(ExportFormat format, std::string output) const
    {
        ExportArgs args;
        args.source = MarkdownSource { "# Note", std::nullopt, std::nullopt, true };
        args.format = format;
        args.output = std::move(output);
        return args;
    }

    test::TempHome home;
    fs::path bin = home.root() / "bin";
    fs::path out = home.root() / "out";
    ExportToolPaths tools;
};

TEST_F(ExportRun, FailuresAreTheirSentencesAndLeaveNoStagingFolder)
{
    auto const notes = home.root() / "notes";
    test::write_text(notes / "data.json", "{}");
    fs::create_directories(notes / "folder.md");
    struct Case {
        std::string_view name;
        ExportSource source;
        std::string output;
        std::string want;
        int runs;
    };
    Case const cases[] = {
        { "a bare file name", FileSource { (notes / "data.json").string() }, "paper.docx",
            "Choose a folder to save into.", 0 },
        { "a missing folder", FileSource { (notes / "data.json").string() }, (out / "none" / "a.docx").string(),
            "The folder to save into doesn't exist.", 0 },
        { "a missing file", FileSource { (notes / "gone.md").string() }, (out / "a.docx").string(),
            "The document's file is missing.", 0 },
        { "a folder for a file", FileSource { (notes / "folder.md").string() }, (out / "a.docx").string(),
            "The document's file is missing.", 0 },
        { "no reader", FileSource { (notes / "data.json").string() }, (out / "a.docx").string(),
            "Pandoc can't read .json files.", 0 },
        { "a missing main file", LatexSource { (notes / "main.tex").string() }, (out / "a.pdf").string(),
            "The project's main .tex file is missing.", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ExportArgs args;
        args.source = c.source;
        args.output = c.output;
        auto const result = export_document_run(args, tools);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
        EXPECT_EQ(runs(), c.runs);
        // The staging folder was made, and is gone again.
        EXPECT_TRUE(fs::is_directory(stage_root()));
        EXPECT_TRUE(no_staging_left());
    }
}

TEST_F(ExportRun, PandocsOwnFailuresAndMissingOutput)
{
    struct Case {
        std::string_view name;
        std::string_view file; // Made beside the fake Pandoc.
        std::string_view contents;
        std::string want;
    };
    Case const cases[] = {
        { "first run fails", "fail.1", "Error at line 3\n", "Pandoc couldn't convert this document:\nError at line 3" },
        { "final run fails", "fail.2", "[WARNING] x\n", "Pandoc couldn't convert this document." },
        { "tree is not JSON", "tree", "{\"blocks\":",
            "Pandoc's output didn't parse: EOF while parsing a value at line 1 column 10" },
        { "nothing written", "no-output", "", "Pandoc finished without writing the file." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(bin / c.file, c.contents);
        auto const result = export_document_run(markdown_to(ExportFormat::Docx, (out / "a.docx").string()), tools);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
        EXPECT_TRUE(no_staging_left());
        fs::remove(bin / c.file);
        fs::remove(bin / "count");
    }
}

TEST_F(ExportRun, FirstRunReaderMediaAndInputPerSource)
{
    auto const notes = home.root() / "notes";
    test::write_text(notes / "paper.docx", "PK");
    test::write_text(notes / "-draft.md", "# Draft");
    test::write_text(notes / "thesis" / "main.tex", "\\begin{document}\\end{document}");
    std::string const reader(kMarkdownReader);
    struct Case {
        std::string_view name;
        ExportSource source;
        fs::path folder;     // The first run's working folder; empty: the staging folder.
        std::string reader;
        bool media;          // "--extract-media=" into the staging folder.
        std::string input;   // A bare name: that file in the staging folder.
    };
    Case const cases[] = {
        { "docx file", FileSource { (notes / "paper.docx").string() }, notes, "docx", true,
            (notes / "paper.docx").string() },
        { "markdown file", FileSource { (notes / "-draft.md").string() }, notes, reader, false,
            (notes / "-draft.md").string() },
        // Its flattened text is read, from the project folder as before.
        { "latex project", LatexSource { (notes / "thesis" / "main.tex").string() }, notes / "thesis", "latex", false,
            "latex-project.tex" },
        { "markdown text in its base folder", MarkdownSource { "# A", notes.string(), std::nullopt, true }, notes,
            reader, false, "input.md" },
        { "markdown text with a missing base folder",
            MarkdownSource { "# A", (notes / "gone").string(), std::nullopt, false }, "", reader + "-implicit_figures",
            false, "input.md" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin / "count");
        ExportArgs args;
        args.source = c.source;
        args.format = ExportFormat::Docx;
        args.output = (out / "a.docx").string();
        auto const result = export_document_run(args, tools);
        ASSERT_TRUE(result.has_value()) << result.error();
        auto const first = run_args(1);
        ASSERT_GE(first.size(), 5u);
        EXPECT_EQ(Args(first.begin(), first.begin() + 4), (Args { "-f", c.reader, "-t", "json" }));
        auto const input = first.back();
        if (!fs::path(c.input).is_absolute()) {
            EXPECT_EQ(fs::path(input).filename(), c.input);
            EXPECT_EQ(fs::path(input).parent_path().parent_path(), stage_root());
            auto const folder = test::read_text(bin / "pwd.1");
            EXPECT_EQ(folder, (c.folder.empty() ? fs::path(input).parent_path() : c.folder).string() + "\n");
        } else {
            EXPECT_EQ(input, c.input);
            EXPECT_EQ(test::read_text(bin / "pwd.1"), c.folder.string() + "\n");
        }
        // Sandboxed, a reader reads no file the document includes, LaTeX's
        // included: its project comes flattened.
        std::size_t at = 4;
        EXPECT_EQ(first[at++], "--sandbox");
        if (c.media) {
            ASSERT_EQ(first.size(), at + 2);
            EXPECT_TRUE(first[at].starts_with("--extract-media=" + stage_root().string() + "/"));
            EXPECT_TRUE(first[at].ends_with("/media"));
        } else {
            EXPECT_EQ(first.size(), at + 1);
        }
        // The final run works in the output folder, reads the tree from its
        // input, and finds resources in the document's folder, then staging.
        EXPECT_EQ(test::read_text(bin / "pwd.2"), out.string() + "\n");
        EXPECT_EQ(test::read_text(bin / "stdin.2"), R"({"pandoc-api-version":[1,23],"meta":{},"blocks":[]})");
        auto const final = run_args(2);
        auto const resource = std::find_if(final.begin(), final.end(),
            [](std::string const& a) { return a.starts_with("--resource-path="); });
        ASSERT_NE(resource, final.end());
        EXPECT_EQ(fs::path(resource->substr(16)).parent_path(), stage_root());
        EXPECT_TRUE(no_staging_left());
    }
}

TEST_F(ExportRun, ALatexProjectIsReadFlattenedFromItsAdmittedFilesOnly)
{
    auto const project = home.root() / "thesis";
    auto const secret = home.root() / "home" / ".ssh" / "id_rsa";
    // Named without an extension, a file is looked for with ".tex" added.
    test::write_text(secret, "SECRET-KEY-BYTES\n");
    test::write_text(secret.string() + ".tex", "SECRET-KEY-BYTES\n");
    test::write_text(home.root() / "outside.tex", "OUTSIDE-BYTES\n");
    test::write_text(project / "chapters" / "one.tex", "Chapter one words.\n");
    test::write_text(project / "chapters" / "two.tex", "NEVER-INPUT\n");
    fs::create_symlink(secret, project / "key.tex");
    test::write_text(project / "loop.tex", "Looped \\include{loop}\\input{main}\n");
    test::write_text(project / "main.tex",
        "\\input{chapters/one}\n\\input{../outside}\n\\input{" + secret.string()
            + "}\n\\subfile{key}\n% \\input{chapters/two}\n\\include{loop}\nEnd.\n");

    ExportArgs args;
    args.source = LatexSource { (project / "main.tex").string() };
    args.output = (out / "thesis.docx").string();
    auto const result = export_document_run(args, tools);
    ASSERT_TRUE(result.has_value()) << result.error();

    auto const first = run_args(1);
    EXPECT_NE(std::find(first.begin(), first.end(), "--sandbox"), first.end());
    EXPECT_EQ(test::read_text(bin / "pwd.1"), project.string() + "\n") << "images still resolve from the project";
    EXPECT_EQ(test::read_text(bin / "input.1"),
        "Chapter one words. \n\n\n\n% \\input{chapters/two}\nLooped  \nEnd.\n");
    EXPECT_EQ(result->warnings,
        (std::vector<std::string> { "A LaTeX file the project names was left out: ../outside.",
            "A LaTeX file the project names was left out: " + secret.string() + ".",
            "A LaTeX file the project names was left out: key." }));
    EXPECT_TRUE(no_staging_left());
}

TEST_F(ExportRun, ARelativeDocumentIsNamedFromItsOwnFolder)
{
    auto const notes = home.root() / "notes";
    test::write_text(notes / "-draft.md", "# Draft");
    auto const saved = fs::current_path();
    fs::current_path(notes);
    ExportArgs args;
    args.source = FileSource { "-draft.md" };
    args.output = (out / "a.docx").string();
    auto const result = export_document_run(args, tools);
    fs::current_path(saved);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(run_args(1).back(), "./-draft.md");
    EXPECT_EQ(test::read_text(bin / "pwd.1"), notes.string() + "\n");
}

TEST_F(ExportRun, MarkdownFrontMatterFailureIsReadAgainWithoutIt)
{
    auto const notes = home.root() / "notes";
    test::write_text(notes / "paper.html", "<p>x</p>");
    test::write_text(notes / "note.md", "---\nbad: [\n---\n");
    std::string const reader(kMarkdownReader);
    std::string const yaml_error = "Error parsing YAML metadata at \"input.md\" (line 2, column 6):\n";
    struct Case {
        std::string_view name;
        ExportSource source;
        std::vector<std::string> failures; // Standard error of the failing runs, in order.
        bool ok;
        std::vector<std::string> readers; // Of every first run, in order.
    };
    Case const cases[] = {
        { "note text retried", MarkdownSource { "x", std::nullopt, std::nullopt, true }, { yaml_error }, true,
            { reader, reader + "-yaml_metadata_block" } },
        { "markdown file retried", FileSource { (notes / "note.md").string() }, { yaml_error }, true,
            { reader, reader + "-yaml_metadata_block" } },
        { "captions off keeps its reader", MarkdownSource { "x", std::nullopt, std::nullopt, false }, { yaml_error },
            true, { reader + "-implicit_figures", reader + "-implicit_figures-yaml_metadata_block" } },
        { "retried once only", MarkdownSource { "x", std::nullopt, std::nullopt, true }, { yaml_error, yaml_error },
            false, { reader, reader + "-yaml_metadata_block" } },
        { "other failures not retried", MarkdownSource { "x", std::nullopt, std::nullopt, true },
            { "Unknown option\n" }, false, { reader } },
        { "other readers not retried", FileSource { (notes / "paper.html").string() }, { yaml_error }, false,
            { "html" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin / "count");
        for (std::size_t i = 0; i < c.failures.size(); ++i)
            test::write_text(bin / ("fail." + std::to_string(i + 1)), c.failures[i]);
        ExportArgs args;
        args.source = c.source;
        args.output = (out / "a.docx").string();
        auto const result = export_document_run(args, tools);
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error(),
                "Pandoc couldn't convert this document:\n" + c.failures.back().substr(0, c.failures.back().size() - 1));
        }
        for (std::size_t i = 0; i < c.readers.size(); ++i) {
            auto const args_of_run = run_args(static_cast<int>(i) + 1);
            EXPECT_EQ(args_of_run[1], c.readers[i]);
            // Everything else stays as it was.
            EXPECT_EQ(args_of_run.size(), run_args(1).size());
        }
        EXPECT_EQ(runs(), static_cast<int>(c.readers.size() + (c.ok ? 1 : 0)));
        for (std::size_t i = 0; i < c.failures.size(); ++i)
            fs::remove(bin / ("fail." + std::to_string(i + 1)));
    }
}

TEST_F(ExportRun, TikzWarningsAndTheFinalRunsWarningsOnce)
{
    auto const project = home.root() / "thesis";
    test::write_text(project / "main.tex",
        "\\begin{tikzpicture}\\end{tikzpicture}\n\\input{chapter}\n% \\begin{tikzpicture}\n");
    test::write_text(project / "chapter.tex", "\\begin{tikzpicture}\\end{tikzpicture}\\begin{tikzpicture}\n");
    test::write_text(home.root() / "one" / "main.tex", "\\begin{tikzpicture}\n");
    test::write_text(bin / "stderr",
        "[WARNING] 3 TikZ drawings were left out: Pandoc can't convert TikZ.\n"
        "[WARNING] Could not fetch resource fig.png: not found\n"
        "[WARNING] Could not fetch resource fig.png: again\n"
        "[WARNING] A TikZ drawing was left out: Pandoc can't convert TikZ.\n");
    struct Case {
        std::string_view name;
        fs::path main;
        ExportFormat format;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        { "three pictures to pdf", project / "main.tex", ExportFormat::Pdf,
            { "3 TikZ drawings were left out: Pandoc can't convert TikZ.", "Couldn't find the image fig.png.",
                "A TikZ drawing was left out: Pandoc can't convert TikZ." } },
        { "one picture to docx", home.root() / "one" / "main.tex", ExportFormat::Docx,
            { "A TikZ drawing was left out: Pandoc can't convert TikZ.",
                "3 TikZ drawings were left out: Pandoc can't convert TikZ.", "Couldn't find the image fig.png." } },
        { "to latex, none counted", project / "main.tex", ExportFormat::Latex,
            { "3 TikZ drawings were left out: Pandoc can't convert TikZ.", "Couldn't find the image fig.png.",
                "A TikZ drawing was left out: Pandoc can't convert TikZ." } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ExportArgs args;
        args.source = LatexSource { c.main.string() };
        args.format = c.format;
        args.output = (out / "thesis.out").string();
        auto const result = export_document_run(args, tools);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->warnings, c.want);
    }
}

TEST_F(ExportRun, MediaFolderOnlyForLatexAndMarkdownWhenPandocMadeIt)
{
    struct Case {
        ExportFormat format;
        std::string_view output;
        bool make_media;
        std::optional<fs::path> want;
    };
    Case const cases[] = {
        { ExportFormat::Latex, "thesis.tex", true, out / "thesis_media" },
        { ExportFormat::Markdown, "notes.md", true, out / "notes_media" },
        { ExportFormat::Latex, "bare.tex", false, std::nullopt },
        { ExportFormat::Markdown, "plain.md", false, std::nullopt },
        { ExportFormat::Docx, "paper.docx", true, std::nullopt },
        { ExportFormat::Pdf, "paper.pdf", true, std::nullopt },
        { ExportFormat::Odt, "paper.odt", true, std::nullopt },
        { ExportFormat::Html, "paper.html", true, std::nullopt },
    };
    // A folder by the media name that was there before counts only where
    // the format has a media folder.
    fs::create_directories(out / "paper_media");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output);
        if (c.make_media)
            test::write_text(bin / "make-media", "");
        else
            fs::remove(bin / "make-media");
        auto const output = (out / c.output).string();
        auto const result = export_document_run(markdown_to(c.format, output), tools);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->output, output);
        if (c.want) {
            EXPECT_EQ(result->media_dir, c.want->string());
        } else {
            EXPECT_EQ(result->media_dir, std::nullopt);
        }
        EXPECT_EQ(export_result_json(*result)["mediaDir"].is_null(), !c.want.has_value());
    }
}

TEST_F(ExportRun, BibliographyStyleAndReferenceDocumentBeforeTheFinalRun)
{
    auto const staging = home.root() / "stage";
    fs::create_directories(staging);
    test::write_text(home.root() / "mine.csl", "<style/>");
    test::write_text(home.root() / "ref.docx", "PK");
    Json const document = parse_json(R"({"blocks":[{"t":"Para","c":[{"t":"Image","c":[["",[],[]],[],
        [")" + (home.root() / "pics" / "a.png").string() + R"(",""]]}]}]})");
    struct Case {
        std::string_view name;
        std::optional<std::string> bibtex;
        std::optional<std::string> style;
        std::uint64_t citations;
        std::vector<fs::path> want_bibliographies;
        std::optional<fs::path> want_csl;
        std::vector<std::string> want_warnings;
    };
    Case const cases[] = {
        { "cited, built-in style", "@misc{k, title={T}}", "apa", 1,
            { "/doc/refs.bib", staging / "linked-papers.bib" }, staging / "apa.csl", { "pass warning" } },
        { "cited, style file", std::nullopt, (home.root() / "mine.csl").string(), 2, { "/doc/refs.bib" },
            home.root() / "mine.csl", { "pass warning" } },
        { "cited, unknown style", " \n\t", "no-such-style", 1, { "/doc/refs.bib" }, std::nullopt,
            { "pass warning", "The citation style \"no-such-style\" wasn't found, so citations use Chicago author-date." } },
        { "not cited: the style is not looked at", "@misc{k}", "no-such-style", 0,
            { "/doc/refs.bib", staging / "linked-papers.bib" }, std::nullopt, { "pass warning" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        ExportArgs args = markdown_to(ExportFormat::Docx, (out / "a.docx").string());
        args.bibtex = c.bibtex;
        args.style = c.style;
        args.reference_doc = (home.root() / "ref.docx").string();
        TreePassResult pass { { "pass warning" }, { "/doc/refs.bib" }, c.citations };
        std::vector<std::string> warnings { "pass warning" };
        auto const plan = plan_final_run(args, pass, document, "/doc", staging, tools, warnings);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->bibliographies, c.want_bibliographies);
        EXPECT_EQ(plan->csl, c.want_csl);
        EXPECT_EQ(warnings, c.want_warnings);
        // Written as given, and only when there is more than white space.
        if (c.bibtex && c.want_bibliographies.size() == 2) {
            EXPECT_EQ(test::read_text(staging / "linked-papers.bib"), *c.bibtex);
        } else {
            EXPECT_FALSE(fs::exists(staging / "linked-papers.bib"));
        }
        EXPECT_EQ(plan->reference_doc, home.root() / "ref.docx");
    }

    // A reference document is for docx alone, and only when it is a file.
    auto odt = markdown_to(ExportFormat::Odt, (out / "a.odt").string());
    odt.reference_doc = (home.root() / "ref.docx").string();
    std::vector<std::string> warnings;
    EXPECT_EQ(plan_final_run(odt, {}, document, "/doc", staging, tools, warnings)->reference_doc, std::nullopt);
    auto docx = markdown_to(ExportFormat::Docx, (out / "a.docx").string());
    docx.reference_doc = home.root().string();
    EXPECT_EQ(plan_final_run(docx, {}, document, "/doc", staging, tools, warnings)->reference_doc, std::nullopt);

    // Typst's root is the deepest folder holding the staging folder and the
    // images, never the document's folder for its own sake, and never "/".
    auto pdf = markdown_to(ExportFormat::Pdf, (out / "a.pdf").string());
    auto const root_plan = plan_final_run(pdf, {}, document, home.root() / "doc", staging, tools, warnings);
    ASSERT_TRUE(root_plan.has_value());
    EXPECT_EQ(root_plan->typst_root, home.root());
    Json const staged_only = parse_json(R"({"blocks":[{"t":"Para","c":[{"t":"Image","c":[["",[],[]],[],
        [")" + (staging / "file-1.png").string() + R"(",""]]}]}]})");
    EXPECT_EQ(plan_final_run(pdf, {}, staged_only, "/", staging, tools, warnings)->typst_root, staging);
    Json const far_away = parse_json(R"({"blocks":[{"t":"Para","c":[{"t":"Image","c":[["",[],[]],[],
        ["/elsewhere/a.png",""]]}]}]})");
    EXPECT_EQ(plan_final_run(pdf, {}, far_away, "/", staging, tools, warnings)->typst_root, staging);
}

TEST(FinalWarnings, AddsOnlyWhatTheListDoesNotHold)
{
    std::vector<std::string> warnings { "A TikZ drawing was left out: Pandoc can't convert TikZ.", "From the pass",
        "The citation style \"x\" wasn't found, so citations use Chicago author-date." };
    add_final_warnings(warnings,
        "[WARNING] From the pass\n[WARNING] A TikZ drawing was left out: Pandoc can't convert TikZ.\n"
        "[WARNING] The citation style \"x\" wasn't found, so citations use Chicago author-date.\n"
        "[WARNING] New one\n[WARNING] New one\n");
    EXPECT_EQ(warnings,
        (std::vector<std::string> { "A TikZ drawing was left out: Pandoc can't convert TikZ.", "From the pass",
            "The citation style \"x\" wasn't found, so citations use Chicago author-date.", "New one" }));
}

} // namespace
} // namespace quorval::exporting
