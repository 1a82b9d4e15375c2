// The rewrite of Pandoc's document tree between the export's two Pandoc
// runs: the walk, references to numbered equations, paper links and dead
// links, what Markdown output drops, local images and PDF figures, and the
// bibliography files of the metadata.
#include "export/tree_pass.h"

#include "base/child_process.h"
#include "support/pdf_engine.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorval::exporting {
namespace {

namespace fs = std::filesystem;

// Builds the root object in the shape Pandoc writes: version, metadata and blocks. Metadata
// defaults to an empty object, not null, so a test that doesn't care about it still hands over a
// well-formed document.
Json tree_test_doc(Json blocks, Json meta = Json::object())
{
    // nlohmann/json turns a braced list into an object when each entry is a pair starting with a
    // string. That is why the outer braces give an object here while the version numbers stay an
    // array.
    return Json { { "pandoc-api-version", { 1, 22, 2, 1 } }, { "meta", std::move(meta) }, { "blocks", std::move(blocks) } };
}

// The inlines must already be a JSON array. A single inline has to be wrapped with Json::array
// first, or the paragraph would hold an object where Pandoc expects a list.
Json tree_test_para(Json inlines)
{
    return Json { { "t", "Para" }, { "c", std::move(inlines) } };
}

// Both folders default to empty paths, which suits tests whose documents name no local file.
// Citation keys and the PDF figure switch keep their defaults, and a test that needs other values
// sets them on the returned context.
TreePassContext tree_test_context(ExportFormat format, fs::path const& work_dir = {}, fs::path const& staging = {})
{
    TreePassContext context;
    context.format = format;
    context.work_dir = work_dir;
    context.staging_dir = staging;
    return context;
}

// Pins down the walk's contract through the order of its callbacks and the tree it leaves. The
// callback answers with nullopt to keep an element, an empty vector to remove it, or a list whose
// entries take its place in the parent array.
TEST(WalkPandocTree, StepsEachElementAfterItsInsideAndSplicesReplacementsUnwalked)
{
    auto tree = Json::parse(R"j([["a", "drop", "b"], {"k": ["pair", "c"], "j": "d"}, "pair", "e"])j");
    std::vector<std::string> met;
    walk_pandoc_tree(tree, [&](Json& element) -> StepAnswer {
        // Containers are logged as "[]" or "{}", so the log shows when a container is stepped in
        // relation to its contents.
        met.push_back(element.is_string() ? element.get<std::string>() : element.is_array() ? "[]" : "{}");
        if (element == "drop")
            return std::vector<Json> {};
        if (element == "pair")
            // Replacements are not stepped again: "pair" here would loop forever.
            return std::vector<Json> { "pair", Json::array({ "x" }) };
        return std::nullopt;
    });
    // Only array elements are stepped. "d", the value of a key, is missing from the log, and so is
    // the list under "k", though its entries "pair" and "c" are met. The first "[]" comes after
    // "a", "drop" and "b" because contents go first. "x" never appears, as it exists only inside a
    // replacement.
    EXPECT_EQ(met, (std::vector<std::string> { "a", "drop", "b", "[]", "pair", "c", "{}", "pair", "e" }));
    // Both "pair" strings, the nested one and the one at the top, grow into two entries, and the
    // neighbours "c" and "e" that follow them are still reached once each. An index that wasn't
    // moved past the inserted entries would break this.
    EXPECT_EQ(tree, Json::parse(R"j([["a", "b"], {"k": ["pair", ["x"], "c"], "j": "d"}, "pair", ["x"], "e"])j"));
}

TEST(WalkPandocTree, NestingFarDeeperThanAThreadStackHolds)
{
    // Pandoc nests block quotes and emphasis as deep as the source does.
    Json tree = Json::array({ "leaf" });
    // Each round makes the previous array the only element of a new one, so the depth grows by one
    // per round. A walk that called itself for each level would need 200,000 nested calls.
    for (int i = 0; i < 200'000; ++i)
        tree = Json::array({ std::move(tree) });
    int steps = 0;
    walk_pandoc_tree(tree, [&](Json&) -> StepAnswer {
        ++steps;
        return std::nullopt;
    });
    // One step for "leaf" and one for each of the 200,000 arrays that became an element of
    // another. The outermost array is the tree itself and is not stepped.
    EXPECT_EQ(steps, 200'001);
    // A list of plain text nested as deep reads without exhausting the stack too.
    Json emphasis = Json::array({ { { "t", "Str" }, { "c", "deep" } } });
    // The same depth as above, but built from Emph objects, so each level adds an object and its
    // content list.
    for (int i = 0; i < 200'000; ++i)
        emphasis = Json::array({ { { "t", "Emph" }, { "c", std::move(emphasis) } } });
    EXPECT_EQ(inline_plain_text(emphasis), "deep");
}

// Three numbered equations ahead of every link case, the third labelled,
// and a header whose identifier anchors can reach.
Json tree_test_link_doc(Json link)
{
    // Numbers run in document order and an align environment takes one per row: eq:a is 1, the
    // unlabelled row b is 2, and the row with eq:c is 3. A count per Math element instead of per
    // row would give eq:c the number 2, and the eqref case would show it.
    auto blocks = Json::parse(R"j([
        {"t": "Header", "c": [1, ["intro", [], []], [{"t": "Str", "c": "Intro"}]]},
        {"t": "Para", "c": [{"t": "Math", "c": [{"t": "DisplayMath"}, "a \\label{eq:a}"]}]},
        {"t": "Para", "c": [{"t": "Math", "c": [{"t": "DisplayMath"}, "\\begin{align}b\\\\c \\label{eq:c}\\end{align}"]}]}
    ])j");
    // The link's paragraph comes last, at index 3 of the blocks, and the test reads the result
    // from there.
    blocks.push_back(tree_test_para(Json::array({ std::move(link) })));
    return tree_test_doc(std::move(blocks));
}

// Runs one link at a time through the pass and looks at what its paragraph holds afterwards. A
// link may become a number, its own text, its text followed by a citation, or stay untouched.
TEST(TreePassLinks, ReferencesCitationsAndDeadLinks)
{
    struct Case {
        char const* name;
        char const* link;
        char const* becomes; // The paragraph's inlines afterwards; nullptr: the link stays as it was.
        std::uint64_t citations;
    };
    // An eqref gets parentheses, "(3)", and a ref the bare number, "1". The ref case puts a
    // non-string "reference" value, 7, ahead of the real one, so a lookup that stopped at the
    // first match by name would fail. For papers the identifier ends at the next "/", "?" or "#":
    // "p1/annotations?x=1" gives p1 and "p2#page=3" gives p2, which has no key and so leaves only
    // the text.
    for (auto const& c : std::initializer_list<Case> {
             { "eqref to a numbered label",
                 R"j({"t": "Link", "c": [["", [], [["reference-type", "eqref"], ["reference", "eq:c"]]], [{"t": "Str", "c": "[eq:c]"}], ["#eq:c", ""]]})j",
                 R"j([{"t": "Str", "c": "(3)"}])j", 0 },
             { "ref to a numbered label",
                 R"j({"t": "Link", "c": [["", [], [["reference", 7], ["reference", "eq:a"], ["reference-type", "ref"]]], [], ["#eq:a", ""]]})j",
                 R"j([{"t": "Str", "c": "1"}])j", 0 },
             { "label no equation has, anchor the document lacks",
                 R"j({"t": "Link", "c": [["", [], [["reference-type", "eqref"], ["reference", "eq:b"]]], [{"t": "Str", "c": "[eq:b]"}], ["#eq:b", ""]]})j",
                 R"j([{"t": "Str", "c": "[eq:b]"}])j", 0 },
             { "anchor the document has",
                 R"j({"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "see"}], ["#intro", ""]]})j", nullptr, 0 },
             { "paper with a key",
                 R"j({"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "Smith"}], ["ov://paper/p1/annotations?x=1", ""]]})j",
                 R"j([{"t": "Str", "c": "Smith"}, {"t": "Space"}, {"t": "Cite", "c": [[{"citationId": "ref1",
                     "citationPrefix": [], "citationSuffix": [], "citationMode": {"t": "NormalCitation"},
                     "citationNoteNum": 0, "citationHash": 0}], [{"t": "Str", "c": "[@ref1]"}]]}])j",
                 1 },
             { "paper without a key",
                 R"j({"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "Jones"}], ["ov://paper/p2#page=3", ""]]})j",
                 R"j([{"t": "Str", "c": "Jones"}])j", 0 },
             { "other link into the application",
                 R"j({"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "tags"}], ["ov://tags", ""]]})j",
                 R"j([{"t": "Str", "c": "tags"}])j", 0 },
             { "wiki link",
                 R"j({"t": "Link", "c": [["", ["wikilink"], []], [{"t": "Str", "c": "Other"}], ["Other", "wikilink"]]})j",
                 R"j([{"t": "Str", "c": "Other"}])j", 0 },
             { "note with a section",
                 R"j({"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "other"}], ["notes/other.MD#part", ""]]})j",
                 R"j([{"t": "Str", "c": "other"}])j", 0 },
             { "web page ending in .md",
                 R"j({"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "readme"}], ["https://example.org/README.md", ""]]})j",
                 nullptr, 0 },
             { "empty URL", R"j({"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "x"}], ["", ""]]})j", nullptr, 0 },
             { "citation already in the text",
                 R"j({"t": "Cite", "c": [[{"citationId": "k"}], [{"t": "Str", "c": "[@k]"}]]})j", nullptr, 1 },
         }) {
        SCOPED_TRACE(c.name);
        auto const link = Json::parse(c.link);
        auto doc = tree_test_link_doc(link);
        auto context = tree_test_context(ExportFormat::Docx);
        // The key for p1x is there to catch a lookup by prefix: the link names p1 and must get
        // ref1, never "wrong".
        context.cite_keys = { { "p1", "ref1" }, { "p1x", "wrong" } };
        auto const result = pandoc_tree_pass(doc, context);
        // The pass edits the document in place, so an untouched link is compared with the
        // separately parsed copy in `link`, wrapped in a list because the paragraph holds a list
        // of inlines.
        EXPECT_EQ(doc["blocks"][3]["c"], c.becomes ? Json::parse(c.becomes) : Json::array({ link }));
        EXPECT_EQ(result.citation_count, c.citations);
        // Turning a dead link into its text is silent in every one of these cases.
        EXPECT_TRUE(result.warnings.empty());
    }
}

// Each element goes through the pass once for Markdown and once each for HTML and LaTeX, where it
// must come out unchanged.
TEST(TreePassMarkdown, DropsAttributesAndWrappersOnlyForMarkdown)
{
    struct Case {
        char const* element;
        char const* markdown; // The block list the element becomes for Markdown output.
    };
    // The span with the class "mark" keeps everything, while the smallcaps span and the Div give
    // way to their contents, which are spliced into the parent list: the Div's two blocks become
    // two top-level blocks. A code block loses its identifier and key-value pairs but keeps its
    // classes, since they carry the language. The header, table, figure, link and image have their
    // attributes emptied to ["", [], []], not removed, because Pandoc expects an attribute triple
    // in that position.
    for (auto const& c : std::initializer_list<Case> {
             { R"j({"t": "Para", "c": [{"t": "Span", "c": [["h", ["mark"], [["k", "v"]]], [{"t": "Str", "c": "hi"}]]}]})j",
                 R"j([{"t": "Para", "c": [{"t": "Span", "c": [["h", ["mark"], [["k", "v"]]], [{"t": "Str", "c": "hi"}]]}]}])j" },
             { R"j({"t": "Para", "c": [{"t": "Span", "c": [["s", ["smallcaps"], []], [{"t": "Str", "c": "a"}, {"t": "Space"}]]}]})j",
                 R"j([{"t": "Para", "c": [{"t": "Str", "c": "a"}, {"t": "Space"}]}])j" },
             { R"j({"t": "Div", "c": [["d", ["note"], []], [{"t": "Plain", "c": []}, {"t": "HorizontalRule"}]]})j",
                 R"j([{"t": "Plain", "c": []}, {"t": "HorizontalRule"}])j" },
             { R"j({"t": "Header", "c": [2, ["methods", ["unnumbered"], []], [{"t": "Str", "c": "Methods"}]]})j",
                 R"j([{"t": "Header", "c": [2, ["", [], []], [{"t": "Str", "c": "Methods"}]]}])j" },
             { R"j({"t": "CodeBlock", "c": [["code", ["python", "numberLines"], [["startFrom", "5"]]], "x = 1"]})j",
                 R"j([{"t": "CodeBlock", "c": [["", ["python", "numberLines"], []], "x = 1"]}])j" },
             { R"j({"t": "Table", "c": [["t1", ["wide"], []], {"short": null}, [], [], [], []]})j",
                 R"j([{"t": "Table", "c": [["", [], []], {"short": null}, [], [], [], []]}])j" },
             { R"j({"t": "Figure", "c": [["fig1", [], []], [null, []], []]})j", R"j([{"t": "Figure", "c": [["", [], []], [null, []], []]}])j" },
             { R"j({"t": "Para", "c": [{"t": "Link", "c": [["l", ["x"], []], [], ["https://example.org", ""]]},
                                      {"t": "Image", "c": [["i", [], [["width", "50%"]]], [], ["https://example.org/a.png", ""]]}]})j",
                 R"j([{"t": "Para", "c": [{"t": "Link", "c": [["", [], []], [], ["https://example.org", ""]]},
                                        {"t": "Image", "c": [["", [], []], [], ["https://example.org/a.png", ""]]}]}])j" },
         }) {
        SCOPED_TRACE(c.element);
        auto const element = Json::parse(c.element);
        auto markdown = tree_test_doc(Json::array({ element }));
        (void)pandoc_tree_pass(markdown, tree_test_context(ExportFormat::Markdown));
        EXPECT_EQ(markdown["blocks"], Json::parse(c.markdown));
        for (auto const format : { ExportFormat::Html, ExportFormat::Latex }) {
            // A fresh document for each format, because the pass changes the one it is given.
            auto other = tree_test_doc(Json::array({ element }));
            (void)pandoc_tree_pass(other, tree_test_context(format));
            EXPECT_EQ(other["blocks"], Json::array({ element })) << export_format_name(format);
        }
    }
}

// A code block with the class "math" turns into a paragraph holding one display equation. It takes
// no number and keeps its label text, while an ordinary labelled equation has its label replaced
// by a visible number.
TEST(TreePassMath, MathCodeBlocksBecomeUnnumberedDisplayEquationsInEveryFormat)
{
    for (auto const format : { ExportFormat::Docx, ExportFormat::Pdf, ExportFormat::Odt, ExportFormat::Html,
             ExportFormat::Latex, ExportFormat::Markdown }) {
        SCOPED_TRACE(export_format_name(format));
        auto doc = tree_test_doc(Json::parse(R"j([
            {"t": "CodeBlock", "c": [["", ["math"], []], "y = 2 \\label{eq:y}"]},
            {"t": "Para", "c": [{"t": "Math", "c": [{"t": "DisplayMath"}, "x \\label{eq:x}"]}]}
        ])j"));
        (void)pandoc_tree_pass(doc, tree_test_context(format));
        // The second equation gets (1), not (2), although another equation now stands before it.
        // This shows that blocks converted from code are not counted, so later references keep the
        // right numbers.
        EXPECT_EQ(doc["blocks"], Json::parse(R"j([
            {"t": "Para", "c": [{"t": "Math", "c": [{"t": "DisplayMath"}, "y = 2 \\label{eq:y}"]}]},
            {"t": "Para", "c": [{"t": "Math", "c": [{"t": "DisplayMath"}, "x \\qquad (1)"]}]}
        ])j"));
    }
}

// Feeds the pass elements whose tag is familiar but whose content has the wrong type or length.
// nlohmann/json throws when a value is read as the wrong type, so the pass has to check each shape
// before reading it and leave the element alone when the check fails.
TEST(TreePassShapes, MalformedElementsStayAsTheyAre)
{
    // The faults sit at different depths: a tag that is a number, content that is a string, an
    // object or absent, an image address that is a number or empty, an attribute that isn't a
    // triple, and a math code block whose text is an object. The loose values at the end aren't
    // elements at all.
    auto const blocks = Json::parse(R"j([
        {"t": "Para", "c": [{"t": "Math", "c": [{"t": 5}, "x \\label{a}"]}, {"t": "Math", "c": [{"t": "DisplayMath"}, 3]}]},
        {"t": "Para", "c": [{"t": "Link", "c": "text"}, {"t": "Link"}, {"t": "Image", "c": [[], [], [42, ""]]}]},
        {"t": "Para", "c": [{"t": "Image", "c": [{}, [], ["", ""]]}, {"t": "Span", "c": [null, {"not": "inlines"}]}]},
        {"t": "Header", "c": [1]}, {"t": "Div", "c": {}}, {"t": 7, "c": [["x", [], []]]},
        {"t": "CodeBlock", "c": [["", ["math"], []], {"tex": "no"}]}, {"t": "Table", "c": ["not an attr"]},
        "text", 12, null, [[[]]]
    ])j");
    for (auto const format : { ExportFormat::Docx, ExportFormat::Pdf, ExportFormat::Latex }) {
        SCOPED_TRACE(export_format_name(format));
        auto doc = tree_test_doc(blocks);
        auto const result = pandoc_tree_pass(doc, tree_test_context(format));
        EXPECT_EQ(doc["blocks"], blocks);
        EXPECT_TRUE(result.warnings.empty());
    }
    // Markdown unwraps what it always unwraps; a span whose inlines are not a list leaves nothing.
    auto doc = tree_test_doc(blocks);
    (void)pandoc_tree_pass(doc, tree_test_context(ExportFormat::Markdown));
    // In the third paragraph the image stays, odd attribute included, and the malformed span is
    // gone without putting its object in the list.
    EXPECT_EQ(doc["blocks"][2]["c"], Json::parse(R"j([{"t": "Image", "c": [{}, [], ["", ""]]}])j"));
    // Documents that are not objects with blocks are left alone.
    for (auto const* text : { R"j([1, 2])j", R"j({"blocks": 5})j", R"j({"meta": [], "blocks": {"t": "Cite"}})j", R"j("x")j" }) {
        SCOPED_TRACE(text);
        auto other = Json::parse(text);
        auto const result = pandoc_tree_pass(other, tree_test_context(ExportFormat::Docx));
        // The text is parsed a second time for comparison because the pass works on `other`
        // itself.
        EXPECT_EQ(other, Json::parse(text));
        // The third text has an object tagged "Cite" directly under "blocks". It isn't a list of
        // blocks, so it must not count as a citation.
        EXPECT_EQ(result.citation_count, 0u);
    }
}

// Gives each test its own working folder with a fixed set of files, and an empty staging folder
// beside it. The files hold just "x", so tests that need real PDF content write their own.
class TreePassFiles : public ::testing::Test {
protected:
    // Must stay declared before the two paths: members are initialised in declaration order, and
    // both paths are built from this folder.
    test::TempFolder folder { "quorval-tree-pass" };
    fs::path work = folder / "work";
    fs::path staging = folder / "staging";
    void SetUp() override
    {
        // The staging folder has to exist before a pass runs. Tests that run several passes empty
        // and recreate it between them, since copies are numbered from 1 in each pass.
        fs::create_directories(staging);
        // "both" exists as PDF and PNG to show which extension wins, and extra.BIB has an
        // upper-case extension to check that case doesn't matter.
        for (auto const* name : { "fig.png", "my figure.png", "both.pdf", "both.png", "img/chart.bmp", "plot.eps",
                 "refs.bib", "extra.BIB" })
            test::write_text(work / name, "x");
        // Folders named like images: folder.png is a folder with an image's name, and dir is a
        // folder next to the real file dir.png.
        fs::create_directories(work / "folder.png");
        fs::create_directories(work / "dir");
        test::write_text(work / "dir.png", "x");
        // The assertion is fatal, so if the FIFO can't be made the test body doesn't run and the
        // FIFO cases can't pass merely because the file is absent.
        ASSERT_EQ(::mkfifo((work / "pipe.pdf").c_str(), 0600), 0);
    }
};

TEST_F(TreePassFiles, ImagePathsAsWrittenDecodedAndWithFigureExtensions)
{
    struct Case {
        // A std::string and not a char pointer, because one case holds a NUL byte in the middle.
        std::string url;
        char const* found; // Relative to the working folder; nullptr: none.
    };
    // An address without an extension is tried with the figure extensions, PDF before PNG, so
    // "both" gives both.pdf. Percent escapes are decoded first, so "my%20figure" finds "my
    // figure.png". The cut-off escape in "my%2" matches no file. The last case passes a length of
    // 9: seven characters, the NUL and the "x".
    for (auto const& c : std::initializer_list<Case> {
             { "fig.png", "fig.png" },
             { "fig", "fig.png" },
             { "my%20figure.png", "my figure.png" },
             { "my%20figure", "my figure.png" },
             { "my%2", nullptr },
             { "both", "both.pdf" },
             { "img/chart.bmp", "img/chart.bmp" },
             { "fig.gif", nullptr },       // An extension of its own: no others are tried.
             { "folder.png", nullptr },    // A folder is not an image.
             { "dir", "dir.png" },         // Nor is a folder without an extension.
             { "pipe.pdf", nullptr },      // A FIFO would block the renderer for good.
             { "pipe", nullptr },
             { "fig.png%00.txt", nullptr }, // A NUL byte must not cut the name short.
             { std::string("fig.png\0x", 9), nullptr },
         }) {
        SCOPED_TRACE(c.url);
        auto const path = resolve_image_path(work, c.url);
        if (c.found == nullptr) {
            EXPECT_FALSE(path.has_value()) << *path;
            continue;
        }
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, work / c.found);
    }
    // An absolute address doesn't depend on the working folder, which doesn't exist here, but
    // still gets the extension search.
    EXPECT_EQ(resolve_image_path("/nowhere", (work / "fig").string()), work / "fig.png");
}

// Runs the same eight images through three formats that differ in what they can show: PDF leaves
// out BMP and EPS, Docx keeps both but warns about EPS, and LaTeX keeps both without a warning.
TEST_F(TreePassFiles, ImagesByFormatWithOneWarningPerImage)
{
    auto const blocks = Json::parse(R"j([{"t": "Para", "c": [
        {"t": "Image", "c": [["", [], []], [{"t": "Str", "c": "chart"}], ["img/chart.bmp", ""]]},
        {"t": "Image", "c": [["", [], []], [{"t": "Str", "c": "eps"}], ["plot.eps", ""]]},
        {"t": "Image", "c": [["", [], []], [{"t": "Str", "c": "again"}], ["img/chart.bmp", "t"]]},
        {"t": "Image", "c": [["", [], []], [], ["fig", ""]]},
        {"t": "Image", "c": [["", [], []], [], ["missing.png", ""]]},
        {"t": "Image", "c": [["", [], []], [], ["../missing.png", ""]]},
        {"t": "Image", "c": [["", [], []], [], ["https://example.org/x.bmp", ""]]},
        {"t": "Image", "c": [["", [], []], [], ["data:image/png;base64,AAAA", ""]]}
    ]}])j");
    struct Case {
        ExportFormat format;
        std::vector<std::string> warnings;
        bool bmp_kept;
    };
    // Warnings come out sorted and without duplicates, not in document order: "../missing.png"
    // precedes "missing.png" although the document names it later, and chart.bmp is used twice but
    // reported once.
    for (auto const& c : std::initializer_list<Case> {
             { ExportFormat::Pdf,
                 { "Couldn't find the image ../missing.png.", "Couldn't find the image missing.png.",
                     "The image chart.bmp is in a format the PDF can't hold, so it was left out.",
                     "The image plot.eps is in a format the PDF can't hold, so it was left out." },
                 false },
             { ExportFormat::Docx,
                 { "Couldn't find the image ../missing.png.", "Couldn't find the image missing.png.",
                     "plot.eps is an EPS figure, which this format can't show." },
                 true },
             { ExportFormat::Latex, { "Couldn't find the image ../missing.png.", "Couldn't find the image missing.png." },
                 true },
         }) {
        SCOPED_TRACE(export_format_name(c.format));
        auto doc = tree_test_doc(blocks);
        auto const result = pandoc_tree_pass(doc, tree_test_context(c.format, work, staging));
        EXPECT_EQ(result.warnings, c.warnings);
        auto const& inlines = doc["blocks"][0]["c"];
        // An image's content is [attributes, description, [address, title]], so the address is at
        // [2][0].
        auto url = [&](std::size_t i) { return inlines[i]["c"][2][0].get<std::string>(); };
        // Pandoc is handed a copy in the staging folder, made once per file.
        auto staged_copy = [&](std::string const& url, fs::path const& original) {
            // Both halves matter: the address must lie directly in the staging folder, and the
            // bytes must match, so that a copy of the wrong file is noticed.
            return fs::path(url).parent_path() == staging && test::read_text(url) == test::read_text(original);
        };
        // A missing image gives way to its (empty) description: left in, Pandoc
        // would look for it again from folders never checked.
        if (c.bmp_kept) {
            // Eight images less the two missing ones, whose descriptions are empty, leaves six.
            // The web address and the data address therefore move from positions 6 and 7 to 4 and
            // 5.
            ASSERT_EQ(inlines.size(), 6u);
            EXPECT_TRUE(staged_copy(url(0), work / "img/chart.bmp")) << url(0);
            EXPECT_TRUE(staged_copy(url(1), work / "plot.eps")) << url(1);
            // The second use of chart.bmp points at the same copy as the first.
            EXPECT_EQ(url(2), url(0));
        } else {
            // Each left-out image gives way to its description.
            ASSERT_EQ(inlines.size(), 6u);
            EXPECT_EQ(inlines[0], Json::parse(R"j({"t": "Str", "c": "chart"})j"));
            EXPECT_EQ(inlines[1], Json::parse(R"j({"t": "Str", "c": "eps"})j"));
            EXPECT_EQ(inlines[2], Json::parse(R"j({"t": "Str", "c": "again"})j"));
        }
        EXPECT_TRUE(staged_copy(url(3), work / "fig.png")) << url(3);
        // Web and data addresses name no local file, so they pass through unchanged, even one
        // ending in .bmp.
        EXPECT_EQ(url(4), "https://example.org/x.bmp");
        EXPECT_EQ(url(5), "data:image/png;base64,AAAA");
        fs::remove_all(staging);
        fs::create_directories(staging);
    }
}

// Covers PDF figures that render and two that can't: a file with no pages and one that is not a
// PDF. The first pass uses the default setting, which converts, and the second turns conversion
// off.
TEST_F(TreePassFiles, PdfFiguresBecomeNumberedImagesOnlyWhenAsked)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    test::PdfMaker one_page;
    one_page.add_page(0, 0, 100, 50).text(5, 20, 12, "Figure");
    test::write_text(work / "a.pdf", one_page.bytes());
    test::write_text(work / "b.pdf", one_page.bytes());
    test::write_text(work / "empty.pdf", test::PdfMaker {}.bytes());
    test::write_text(work / "broken.pdf", "%PDF-1.7 not really");
    // The order b, broken, a, empty differs from the alphabet on purpose. Numbers follow the
    // document, so b gets 1 and a gets 3. The third image also leaves out its extension and must
    // still be treated as a PDF.
    auto const blocks = Json::parse(R"j([{"t": "Para", "c": [
        {"t": "Image", "c": [["", [], []], [], ["b.pdf", ""]]},
        {"t": "Image", "c": [["", [], []], [], ["broken.pdf", ""]]},
        {"t": "Image", "c": [["", [], []], [], ["a", ""]]},
        {"t": "Image", "c": [["", [], []], [], ["empty.pdf", ""]]}
    ]}])j");
    auto url = [](Json const& doc, std::size_t i) { return doc["blocks"][0]["c"][i]["c"][2][0].get<std::string>(); };

    auto converted = tree_test_doc(blocks);
    auto context = tree_test_context(ExportFormat::Pdf, work, staging);
    auto const result = pandoc_tree_pass(converted, context);
    // A rendered figure carries the number of the PDF copy it came from, file-1.pdf giving
    // figure-1.png. When rendering fails the address stays on the PDF copy, as for images 1 and 3,
    // and the number is used up all the same.
    EXPECT_EQ(url(converted, 0), (staging / "figure-1.png").string());
    EXPECT_EQ(url(converted, 1), (staging / "file-2.pdf").string());
    EXPECT_EQ(url(converted, 2), (staging / "figure-3.png").string());
    EXPECT_EQ(url(converted, 3), (staging / "file-4.pdf").string());
    // The figures are rendered from the copies of the PDFs Pandoc may read.
    EXPECT_EQ(test::entry_names(staging), (std::vector<std::string> { "figure-1.png", "figure-3.png", "file-1.pdf",
                                              "file-2.pdf", "file-3.pdf", "file-4.pdf" }));
    // A PNG file starts with the byte 0x89 followed by the letters "PNG", hence the offset of 1.
    EXPECT_EQ(test::read_text(staging / "figure-1.png").substr(1, 3), "PNG");
    EXPECT_EQ(result.warnings, (std::vector<std::string> { "Couldn't turn the PDF figure broken.pdf into an image.",
                                   "Couldn't turn the PDF figure empty.pdf into an image." }));
    // Calls the renderer directly to see the reason for the failure, which the pass's own warning
    // leaves out.
    EXPECT_EQ(pdf_figure_to_png(work / "empty.pdf", staging / "x.png").error(), "empty PDF");

    fs::remove_all(staging);
    fs::create_directories(staging);
    auto kept = tree_test_doc(blocks);
    context.convert_pdf_figures = false;
    // With conversion off the PDFs are only copied and never opened as PDFs, so the broken and the
    // empty one cause no warning.
    EXPECT_TRUE(pandoc_tree_pass(kept, context).warnings.empty());
    EXPECT_EQ(url(kept, 0), (staging / "file-1.pdf").string());
    EXPECT_EQ(url(kept, 2), (staging / "file-3.pdf").string());
    EXPECT_EQ(test::read_text(staging / "file-3.pdf"), test::read_text(work / "a.pdf"));
}

// Files the document names reach Pandoc only past the program's guard: a key
// in the home folder, a file: address, a link to the key and raw HTML naming
// it are all left out, with a warning, and the key is never copied.
TEST(TreePassGuard, FilesTheGuardRefusesNeverReachTheStagingFolder)
{
    test::TempHome home;
    // The key lies under the temporary home folder, while the notes and the staging folder sit
    // beside that home folder, not in it.
    auto const key = home.root() / "home" / ".ssh" / "id_rsa";
    test::write_text(key, "SECRET-KEY-BYTES");
    auto const work = home.root() / "notes";
    auto const staging = home.root() / "stage";
    fs::create_directories(staging);
    test::write_text(work / "fig.png", "figure");
    // The link has an image's name and lies in the working folder, so only a check on the file it
    // leads to can refuse it.
    fs::create_symlink(key, work / "innocent.png");
    std::string const html = "<img src=\"" + key.string() + "\">";
    // The key is named by its path, through the link and by a file: address, next to one ordinary
    // figure. The literals are split so that the key's path can be inserted into the JSON text
    // before it is parsed.
    Json blocks = Json::array({
        Json { { "t", "Para" }, { "c", Json::array({
            Json::parse(R"j({"t": "Image", "c": [["", [], []], [{"t": "Str", "c": "key"}], [")j" + key.string() + R"j(", ""]]})j"),
            Json::parse(R"j({"t": "Image", "c": [["", [], []], [], ["innocent.png", ""]]})j"),
            Json::parse(R"j({"t": "Image", "c": [["", [], []], [], ["file://)j" + key.string() + R"j(", ""]]})j"),
            Json::parse(R"j({"t": "Image", "c": [["", [], []], [], ["fig.png", ""]]})j"),
            Json { { "t", "RawInline" }, { "c", Json::array({ "html", html }) } },
            Json { { "t", "RawInline" }, { "c", Json::array({ "html", "<br>" }) } },
        }) } },
        Json { { "t", "RawBlock" }, { "c", Json::array({ "html", "<style>p{background:url(x)}</style>" }) } },
    });
    // Metadata can name files too. The bibliography goes through the same guard as the images, and
    // the "css" entry has to be gone after the pass in both formats.
    Json const meta = { { "bibliography", { { "t", "MetaString" }, { "c", key.string() } } },
        { "css", { { "t", "MetaString" }, { "c", key.string() } } } };
    for (auto const format : { ExportFormat::Docx, ExportFormat::Html }) {
        SCOPED_TRACE(export_format_name(format));
        fs::remove_all(staging);
        fs::create_directories(staging);
        auto doc = tree_test_doc(blocks, meta);
        auto const result = pandoc_tree_pass(doc, tree_test_context(format, work, staging));
        auto const text = doc.dump();
        // This decides something for HTML only, where no trace of the key's path may remain in the
        // tree. For Docx the search is compared with its own result.
        EXPECT_EQ(text.find(".ssh"), format == ExportFormat::Html ? std::string::npos : text.find(".ssh"));
        EXPECT_TRUE(result.bibliographies.empty());
        EXPECT_FALSE(doc["meta"].contains("css"));
        auto const& inlines = doc["blocks"][0]["c"];
        // The key's image gives way to its description; only the figure is left.
        EXPECT_EQ(inlines[0], Json::parse(R"j({"t": "Str", "c": "key"})j"));
        // The link and the file: address have empty descriptions and vanish, so the figure moves
        // from position 3 to 1. It is file-1.png because refused files use up no number.
        EXPECT_EQ(inlines[1]["c"][2][0], (staging / "file-1.png").string());
        EXPECT_EQ(test::entry_names(staging), (std::vector<std::string> { "file-1.png" }));
        EXPECT_EQ(test::read_text(staging / "file-1.png"), "figure");
        // Counts refusals by the start of the message, so the raw HTML warning, which begins
        // differently, is not included.
        auto const refused = std::count_if(result.warnings.begin(), result.warnings.end(),
            [](std::string const& w) { return w.starts_with("Left out the "); });
        EXPECT_EQ(refused, 3) << ::testing::PrintToString(result.warnings);
        bool const raw_warned = std::find(result.warnings.begin(), result.warnings.end(),
            "Raw HTML that could name files was left out of the HTML.") != result.warnings.end();
        EXPECT_EQ(raw_warned, format == ExportFormat::Html);
        // HTML output embeds what raw HTML names; a bare tag names nothing.
        if (format == ExportFormat::Html) {
            // What remains is the description of the key's image, the figure and the "<br>". The
            // raw inline with the img tag is gone, and so is the style block, which leaves the
            // paragraph as the only block.
            ASSERT_EQ(inlines.size(), 3u);
            EXPECT_EQ(inlines[2]["c"][1], "<br>");
            EXPECT_EQ(doc["blocks"].size(), 1u);
        }
    }
}

// The upper-case extension must be recognised as PDF and kept as written in the copy's name. After
// the failure the image stays in the document and points at that copy.
TEST_F(TreePassFiles, FailedPdfFiguresAreReportedWithoutTheEngine)
{
    // A file that is no PDF fails with or without the engine, so this runs everywhere.
    test::write_text(work / "scan.PDF", "not a PDF");
    auto doc = tree_test_doc(Json::parse(R"j([{"t": "Plain", "c": [{"t": "Image", "c": [["", [], []], [], ["scan.PDF", ""]]}]}])j"));
    auto const result = pandoc_tree_pass(doc, tree_test_context(ExportFormat::Docx, work, staging));
    EXPECT_EQ(result.warnings, (std::vector<std::string> { "Couldn't turn the PDF figure scan.PDF into an image." }));
    EXPECT_EQ(doc["blocks"][0]["c"][0]["c"][2][0], (staging / "file-1.PDF").string());
}

TEST_F(TreePassFiles, BibliographyFilesFromTheMetadata)
{
    struct Case {
        char const* bibliography; // The metadata's value; nullptr: none.
        std::vector<std::string> found;
        std::vector<std::string> warnings;
    };
    // Inlines are flattened to text and then split at commas, so "refs, other.bib" gives two
    // names. Spaces around a name and empty entries between commas are dropped, a list's entries
    // are read in order, and entries that aren't text, such as a MetaBool, are skipped. A value of
    // the wrong shape yields neither files nor warnings.
    for (auto const& c : std::initializer_list<Case> {
             { R"j({"t": "MetaInlines", "c": [{"t": "Str", "c": "refs,"}, {"t": "Space"}, {"t": "Str", "c": "other.bib"}]})j",
                 { "refs.bib" }, { "Couldn't find the bibliography file other.bib." } },
             { R"j({"t": "MetaList", "c": [{"t": "MetaString", "c": " extra.BIB ,, refs.bib"}, {"t": "MetaBool", "c": true},
                                          {"t": "MetaInlines", "c": [{"t": "Emph", "c": [{"t": "Str", "c": "gone"}]}]}]})j",
                 { "extra.BIB", "refs.bib" }, { "Couldn't find the bibliography file gone." } },
             { R"j({"t": "MetaString", "c": "dir"})j", {}, { "Couldn't find the bibliography file dir." } },
             { R"j({"t": "MetaList", "c": {"not": "a list"}})j", {}, {} },
             { R"j("refs.bib")j", {}, {} },
         }) {
        SCOPED_TRACE(c.bibliography);
        // With this folder in place, the name "dir" meets a folder both as written and with .bib
        // added, and neither may count as a bibliography file.
        fs::create_directories(work / "dir.bib");
        auto doc = tree_test_doc(Json::array(),
            Json { { "title", { { "t", "MetaInlines" }, { "c", Json::array() } } }, { "bibliography", Json::parse(c.bibliography) } });
        auto const result = pandoc_tree_pass(doc, tree_test_context(ExportFormat::Docx, work, staging));
        // Each found file is handed over as its copy in the staging folder.
        ASSERT_EQ(result.bibliographies.size(), c.found.size());
        for (std::size_t i = 0; i < c.found.size(); ++i) {
            EXPECT_EQ(result.bibliographies[i].parent_path(), staging);
            EXPECT_EQ(test::read_text(result.bibliographies[i]), test::read_text(work / c.found[i]));
        }
        // The copies have been read by now. Emptying the folder here gives the next case a clean
        // start, and the pass after the loop also relies on it existing.
        fs::remove_all(staging);
        fs::create_directories(staging);
        EXPECT_EQ(result.warnings, c.warnings);
        // The bibliography entry is taken out of the metadata even when its files are missing or
        // its value is malformed. Other entries, here the title, stay.
        EXPECT_EQ(doc["meta"], Json::parse(R"j({"title": {"t": "MetaInlines", "c": []}})j"));
    }
    // Without blocks the metadata is still read; an absolute name stays as it is.
    auto no_blocks = Json { { "meta", { { "bibliography", { { "t", "MetaString" }, { "c", (work / "refs").string() } } } } } };
    // The working folder is empty in this call, so the file can be found only through the absolute
    // name, to which .bib is still added.
    EXPECT_EQ(pandoc_tree_pass(no_blocks, tree_test_context(ExportFormat::Html, {}, staging)).bibliographies,
        (std::vector<fs::path> { staging / "file-1.bib" }));
    EXPECT_EQ(no_blocks["meta"], Json::object());
}

// Plain text keeps letters, code and math source, turns spaces and both kinds of line break into
// one space each, and reads through formatting, quotes, links and spans.
TEST(InlinePlainText, TextOfTheInlinesWithoutMarkup)
{
    auto const inlines = Json::parse(R"j([
        {"t": "Str", "c": "a"}, {"t": "Space"}, {"t": "Strong", "c": [{"t": "Emph", "c": [{"t": "Str", "c": "b"}]}]},
        {"t": "SoftBreak"}, {"t": "Math", "c": [{"t": "InlineMath"}, "x^2"]}, {"t": "LineBreak"},
        {"t": "Code", "c": [["", [], []], "f()"]}, {"t": "Quoted", "c": [{"t": "DoubleQuote"}, [{"t": "Str", "c": "q"}]]},
        {"t": "Link", "c": [["", [], []], [{"t": "Str", "c": "l"}], ["u", ""]]},
        {"t": "Span", "c": [["", [], []], [{"t": "Subscript", "c": [{"t": "Str", "c": "s"}]}]]},
        {"t": "Cite", "c": [[], [{"t": "Str", "c": "[@k]"}]]}, {"t": "Image", "c": [["", [], []], [{"t": "Str", "c": "i"}], ["p", ""]]},
        {"t": "Note", "c": [{"t": "Para", "c": [{"t": "Str", "c": "n"}]}]}, {"t": "RawInline", "c": ["tex", "\\x"]},
        {"t": "Str", "c": 5}, {"t": "Emph", "c": "bad"}, "loose", {"t": "Underline", "c": [{"t": "Str", "c": "!"}]}
    ])j");
    // The text comes from a, b, x^2, f(), q, l, s and "!". The citation, the image, the note and
    // the raw TeX add nothing, nor do the malformed entries before the last one. The quoted "q"
    // comes without quotation marks.
    EXPECT_EQ(inline_plain_text(inlines), "a b x^2 f()qls!");
    EXPECT_EQ(inline_plain_text(Json::object()), "");
}

TEST(LocalMarkdownLink, NamesAMarkdownFileOnly)
{
    struct Case {
        char const* url;
        bool markdown;
    };
    // The part from "#" on is cut before the ending is compared, so "#a.md" has nothing left to
    // match. A scheme such as https: or mailto: rules a link out whatever its ending. ".md" counts
    // although std::filesystem sees no extension in such a name, so the check can't be swapped for
    // path::extension().
    for (auto const& c : std::initializer_list<Case> {
             { "notes/other.MD#part", true }, { "a.md", true }, { "../x.Md", true }, { "", false }, { "#a.md", false },
             { "https://x.org/a.md", false }, { "mailto:someone@a.md", false }, { "a.md.txt", false }, { "a.mdx", false },
             { ".md", true }, { "md", false } }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_local_markdown_link(c.url), c.markdown);
    }
}

TEST(Attributes, ClassesAndTheReferenceType)
{
    // An attribute is [identifier, classes, key-value pairs]. The class 3 and the first
    // reference-type value, 1, are not strings and must be skipped, not throw. Of the two usable
    // reference types the first one wins.
    auto const attr = Json::parse(R"j(["id", ["a", 3, "math"], [["reference-type", 1], ["reference-type", "eqref"], ["reference-type", "ref"]]])j");
    EXPECT_TRUE(attr_has_class(attr, "math"));
    EXPECT_FALSE(attr_has_class(attr, "id"));
    EXPECT_EQ(attr_reference_type(attr), "eqref");
    EXPECT_EQ(attr_reference_type(Json::parse(R"j(["", [], []])j")), std::nullopt);
    // An object in place of the triple counts as having no classes.
    EXPECT_FALSE(attr_has_class(Json::parse(R"j({"a": 1})j"), "a"));
}

// Each format has a lower-case name that can be read back and a capitalised one for logs.
TEST(ExportFormats, NamesBothWays)
{
    struct Case {
        ExportFormat format;
        char const* name;
        char const* log_name;
    };
    for (auto const& c : std::initializer_list<Case> { { ExportFormat::Docx, "docx", "Docx" },
             { ExportFormat::Pdf, "pdf", "Pdf" }, { ExportFormat::Odt, "odt", "Odt" }, { ExportFormat::Html, "html", "Html" },
             { ExportFormat::Latex, "latex", "Latex" }, { ExportFormat::Markdown, "markdown", "Markdown" } }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(export_format_name(c.format), c.name);
        EXPECT_EQ(export_format_log_name(c.format), c.log_name);
        EXPECT_EQ(export_format_from_name(c.name), c.format);
    }
    // Reading a name is exact: the log form "Docx", the short form "tex" and a trailing space are
    // all refused.
    for (auto const* name : { "Docx", "tex", "", "pdf " })
        EXPECT_EQ(export_format_from_name(name), std::nullopt) << name;
}

// Checks the pass against a tree Pandoc itself produces, where the other tests use trees written
// by hand. It covers an equation reference, a paper link, an image without an extension and a
// numbered equation in one document.
TEST(TreePassPandoc, ALatexDocumentReadByPandoc)
{
    if (!fs::is_regular_file("/usr/bin/pandoc"))
        GTEST_SKIP() << "pandoc is not installed";
    test::TempFolder folder { "quorval-tree-pandoc" };
    test::write_text(folder / "fig.png", "x");
    test::write_text(folder / "main.tex",
        "See \\eqref{eq:e} and \\href{ov://paper/2401.1}{Smith} and \\includegraphics{fig}.\n"
        "\\begin{equation}E = mc^2 \\label{eq:e}\\end{equation}\n");
    auto const json_path = folder / "tree.json";
    auto const child = spawn_quiet({ "/usr/bin/pandoc", "-f", "latex", "-t", "json", "-o", json_path.string(),
                                       (folder / "main.tex").string() },
        SearchPath::No, OwnProcessGroup::No);
    ASSERT_TRUE(child.has_value());
    int status = 0;
    // Waiting comes before reading: until Pandoc has exited, tree.json may be missing or
    // incomplete.
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto doc = Json::parse(test::read_text(json_path));
    fs::create_directories(folder / "stage");
    auto context = tree_test_context(ExportFormat::Docx, folder.path(), folder / "stage");
    context.cite_keys = { { "2401.1", "smith2024" } };
    auto const result = pandoc_tree_pass(doc, context);
    EXPECT_EQ(result.citation_count, 1u);
    EXPECT_TRUE(result.warnings.empty());
    std::vector<std::string> kinds;
    std::string text;
    // Here the walk only reads: the callback always keeps the element. Since elements are met in
    // document order, the image's address is added to the text before the equation.
    walk_pandoc_tree(doc["blocks"], [&](Json& element) -> StepAnswer {
        if (element.is_object() && element.contains("t")) {
            auto const kind = element["t"].get<std::string>();
            if (kind == "Math")
                text += element["c"][1].get<std::string>();
            if (kind == "Image")
                text += element["c"][2][0].get<std::string>();
            if (kind == "Cite" || kind == "Link")
                kinds.push_back(kind);
        }
        return std::nullopt;
    });
    EXPECT_EQ(inline_plain_text(doc["blocks"][0]["c"]).substr(0, 7), "See (1)");
    // No Link is left: the equation reference became plain text, and the paper link became its
    // text followed by this one citation.
    EXPECT_EQ(kinds, (std::vector<std::string> { "Cite" }));
    // The image "fig" was found as fig.png and copied, and the equation's label gave way to the
    // same number that the reference shows.
    EXPECT_EQ(text, (folder / "stage" / "file-1.png").string() + "E = mc^2 \\qquad (1)");
}

} // namespace
} // namespace quorval::exporting
