// Converting one Obsidian note: every step on its own, the patterns that must
// stay on one line, fenced code left alone, link resolution between notes and
// attachment planning in both modes.
#include "note_import/obsidian_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorval::note_import;
namespace fs = std::filesystem;

// A vault at /v imported into /u/notes/V; nothing is read from disk.
VaultIndex make_convert_vault()
{
    VaultIndex vault;
    vault.vault_folder = "/v";
    vault.import_folder = "/u/notes/V";
    // The order matters: with no nearer candidate, [[Plan]] from /v/R/y.md goes to the file added
    // first, P/Plan.md. The two diagram.png files supply a name clash, and photo.png is asked for
    // as Photo.PNG to show that case is ignored.
    for (auto const* file : { "/v/Note.md", "/v/Other note.md", "/v/sub/Deep.md", "/v/P/Plan.md", "/v/Q/Plan.md",
             "/v/P/x.md", "/v/R/y.md", "/v/img/photo.png", "/v/a/diagram.png", "/v/b/diagram.png",
             "/v/docs/report.pdf" })
        vault.add_file(file);
    // Gives each note the same place below the import folder as it has in the vault:
    // /v/sub/Deep.md goes to /u/notes/V/sub/Deep.md. Attachments get no entry; their targets are
    // planned during conversion.
    for (auto const& note : vault.notes)
        vault.destinations[note] = vault.import_folder / note.lexically_relative(vault.vault_folder);
    vault.paper_titles["attention is all you need"] = "P-42";
    return vault;
}

// Switches on the conversion steps only. Keeping the Obsidian syntax stays off because it would
// leave the text as it is.
ObsidianImportOptions convert_all_on()
{
    return { .convert_wikilinks = true, .copy_attachments = true, .convert_callouts_and_math = true,
        .strip_comments = true, .merge_into_papers = false, .keep_obsidian_syntax = false };
}

// Rows name only the fields in which they differ from the defaults. Designated initialisers must
// follow the declaration order, so moving a field here breaks rows that set it.
struct ConvertCase {
    char const* name;
    std::string note = "/v/Note.md";
    std::string text;
    std::string want;
    std::vector<std::string> warnings = {}; // kind: detail
    ObsidianImportOptions options = convert_all_on();
};

std::vector<std::string> warning_lines(std::vector<ImportWarning> const& warnings)
{
    std::vector<std::string> out;
    for (auto const& w : warnings)
        out.push_back(w.kind + ": " + w.detail);
    return out;
}

// Text between fences is converted piece by piece. In "$$a", fence, "b$$" the two markers
// therefore fall into separate pieces and never pair up, and a fence that is not closed protects
// everything to the end of the note.
TEST(ConvertObsidianNote, RewritesObsidianSyntaxOutsideFences)
{
    auto const vault = make_convert_vault();
    // Starts from a new set of options on each call, so switching off one flag for a row cannot
    // affect another.
    auto options_without = [](bool ObsidianImportOptions::*flag) {
        auto o = convert_all_on();
        o.*flag = false;
        return o;
    };
    // The steps run one after another on the same text, which explains the double warnings:
    // ![[missing.png]] fails as an embed and stays, then the wikilink step finds [[missing.png]]
    // inside it and fails too. With attachments off the embed step does not run, so the wikilink
    // step turns [[Other note]] into a link and the exclamation mark before it remains. An
    // unresolved [[Ghost#h|g]] loses its heading and alias and comes out as [[Ghost]]. Blank runs
    // are collapsed only when a comment was removed.
    ConvertCase const cases[] = {
        { .name = "front matter becomes a yaml block", .text = "---\ntitle: X\n---\n\n\nBody\n",
            .want = "```yaml\ntitle: X\n```\n\nBody\n" },
        { .name = "blank front matter is dropped", .text = "---\n   \n---\nBody", .want = "Body" },
        { .name = "front matter must start the note", .text = "\n---\ntitle: X\n---\nB", .want = "\n---\ntitle: X\n---\nB" },
        { .name = "comments go, blank runs collapse", .text = "a %%x%% b\n\n\n\nc", .want = "a  b\n\nc" },
        { .name = "no comment, blank runs stay", .text = "a\n\n\n\nc", .want = "a\n\n\n\nc" },
        { .name = "multi-line comment", .text = "a%%\nhidden\n%%b", .want = "ab" },
        { .name = "comments kept when off", .text = "a %%x%% b", .want = "a %%x%% b",
            .options = options_without(&ObsidianImportOptions::strip_comments) },
        { .name = "inline math trimmed", .text = "$$ x^2 $$", .want = "```math\nx^2\n```" },
        { .name = "blank math deleted", .text = "a$$   $$b", .want = "ab" },
        { .name = "multi-line math keeps indentation", .text = "$$\n  a\n  b\n$$", .want = "```math\n  a\n  b\n```" },
        { .name = "image embed with alias", .text = "![[Photo.PNG|300]]", .want = "![300](./_assets/Note/photo.png)" },
        { .name = "file embed is a plain link", .text = "![[report.pdf]]", .want = "[report.pdf](./_assets/Note/report.pdf)" },
        { .name = "missing attachment stays and also fails as a wikilink", .text = "![[missing.png]]",
            .want = "![[missing.png]]",
            .warnings = { "missing_attachment: could not find attachment `missing.png`",
                "unresolved_wikilink: could not resolve `[[missing.png]]`" } },
        { .name = "note embed with heading and alias", .text = "![[Other note#Section|see]]",
            .want = "[see](Other%20note.md)" },
        { .name = "unresolved note embed", .text = "![[Nowhere]]", .want = "![[Nowhere]]",
            .warnings = { "unresolved_embed: could not resolve embed `![[Nowhere]]`",
                "unresolved_wikilink: could not resolve `[[Nowhere]]`" } },
        { .name = "embed without attachments is a wikilink", .text = "![[Other note]]", .want = "![Other note](Other%20note.md)",
            .options = options_without(&ObsidianImportOptions::copy_attachments) },
        { .name = "wikilink with heading and alias", .text = "[[Other note#Key Points|here]]",
            .want = "[here](Other%20note.md#key-points)" },
        { .name = "wikilink with heading only in the text", .text = "[[Other note#Key Points]]",
            .want = "[Other note § Key Points](Other%20note.md#key-points)" },
        { .name = "heading of the same note", .text = "[[#Intro]]", .want = "[Intro](.#intro)" },
        { .name = "link into a sub-folder and back", .note = "/v/sub/Deep.md", .text = "[[Note]] [[sub/Deep]]",
            .want = "[Note](../Note.md) [sub/Deep](Deep.md)" },
        { .name = "nearest of two same-named notes", .note = "/v/P/x.md", .text = "[[Plan]]", .want = "[Plan](Plan.md)" },
        { .name = "first scanned when none is nearer", .note = "/v/R/y.md", .text = "[[Plan]]",
            .want = "[Plan](../P/Plan.md)" },
        { .name = "library paper by title key", .text = "[[Attention is all you need!]]",
            .want = "[Attention is all you need!](ov://paper/P-42)" },
        { .name = "unresolved wikilink drops alias", .text = "[[Ghost#h|g]]", .want = "[[Ghost]]",
            .warnings = { "unresolved_wikilink: could not resolve `[[Ghost]]`" } },
        { .name = "wikilinks kept when off", .text = "[[Note]]", .want = "[[Note]]",
            .options = options_without(&ObsidianImportOptions::convert_wikilinks) },
        { .name = "callout with fold mark and title", .text = "> [!warning]- Be careful\n> body",
            .want = "> **Be careful**\n> body" },
        { .name = "indented callout without title", .text = "  > [!note]\n", .want = "  >\n" },
        { .name = "callout without title never takes the next line", .text = "> [!note]\n> body\n", .want = ">\n> body\n" },
        { .name = "callout without title before plain text", .text = "> [!note]\nText\n", .want = ">\nText\n" },
        { .name = "callout marker on the line after a bare quote is not a header", .text = ">\n[!note] x\n",
            .want = ">\n[!note] x\n" },
        { .name = "block id at a line end", .text = "Para ^abc123\nNext", .want = "Para\nNext" },
        { .name = "block id keeps the blank lines after it", .text = "Para ^abc123\n\nNext", .want = "Para\n\nNext" },
        { .name = "block id on its own line", .text = "Para\n^abc123\nNext", .want = "Para\nNext" },
        { .name = "CRLF survives a callout and a block id", .text = "> [!tip]\r\nPara ^x1\r\n", .want = ">\r\nPara\r\n" },
        { .name = "fenced code is left alone", .text = "```\n%%c%% [[Note]]\n```\n[[Note]]",
            .want = "```\n%%c%% [[Note]]\n```\n[Note](Note.md)" },
        { .name = "tilde fence closed by a longer run", .text = "~~~~\n[[Note]]\n~~~~~\n%%c%%x",
            .want = "~~~~\n[[Note]]\n~~~~~\nx" },
        { .name = "unclosed fence runs to the end", .text = "a\n```js\n[[Note]]\n", .want = "a\n```js\n[[Note]]\n" },
        { .name = "math cannot join across a fence", .text = "$$a\n```\n$$\n```\nb$$", .want = "$$a\n```\n$$\n```\nb$$" },
        { .name = "inline code is not protected", .text = "`[[Note]]`", .want = "`[Note](Note.md)`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // at() throws if a row names a note that the vault above does not contain.
        NoteConversionContext const context { c.note, vault.destinations.at(c.note), vault, c.options };
        auto const converted = convert_obsidian_note(c.text, context);
        EXPECT_EQ(converted.text, c.want);
        // Rows that list no warnings demand that there are none.
        EXPECT_EQ(warning_lines(converted.warnings), c.warnings);
    }
}

TEST(ConvertObsidianNote, PlansSameNamedAttachmentsUnderTheirOwnNames)
{
    auto const vault = make_convert_vault();
    NoteConversionContext const context { "/v/Note.md", "/u/notes/V/Note.md", vault, convert_all_on() };
    auto const converted
        = convert_obsidian_note("---\ndoi: 10.1/x\n---\n![[a/diagram.png]] ![[b/diagram.png]]", context);
    EXPECT_EQ(converted.front_matter, "doi: 10.1/x");
    // Without an alias the image text is empty. The second diagram gets " (2)" because its name is
    // taken within this note; the link encodes the space as %20, while the planned file name keeps
    // it.
    EXPECT_EQ(converted.text,
        "```yaml\ndoi: 10.1/x\n```\n\n![](./_assets/Note/diagram.png) ![](./_assets/Note/diagram%20(2).png)");
    EXPECT_EQ(converted.assets, (std::vector<AssetCopyJob> {
                                    { "/v/a/diagram.png", "/u/notes/V/_assets/Note/diagram.png" },
                                    { "/v/b/diagram.png", "/u/notes/V/_assets/Note/diagram (2).png" },
                                }));
}

TEST(ConvertObsidianNote, KeptSyntaxOnlyPlansCopiesOfVaultFiles)
{
    auto const vault = make_convert_vault();
    auto options = convert_all_on();
    options.keep_obsidian_syntax = true;
    // Each target tests one rule of planning. The repeated photo.png gives a single job,
    // ../../etc/passwd climbs from /v/sub out of the vault, and the web address, the absolute path
    // and the fenced embed plan nothing. These are passed over without a warning, as is [[Ghost]],
    // because wikilinks are not resolved when the syntax is kept.
    std::string const text = "---\na: b\n---\n![[photo.png]] ![[photo.png]] ![[gone.pdf]] [[Ghost]]\n"
                             "![x](../img/photo.png) ![y](<../docs/report.pdf> \"t\") ![z](https://e.org/a.png)\n"
                             "![out](../../etc/passwd) ![abs](/v/img/photo.png) ![nl](\n../docs/report.pdf)\n"
                             "```\n![[a/diagram.png]]\n```\n";
    NoteConversionContext const context { "/v/sub/Deep.md", "/u/notes/V/sub/Deep.md", vault, options };
    auto const converted = convert_obsidian_note(text, context);
    EXPECT_EQ(converted.text, text);
    EXPECT_EQ(converted.front_matter, "a: b");
    EXPECT_EQ(warning_lines(converted.warnings),
        (std::vector<std::string> { "missing_attachment: could not find attachment `gone.pdf`" }));
    // Copies mirror the vault layout here and do not go to _assets, since the links are not
    // rewritten: ../img/photo.png seen from /u/notes/V/sub/Deep.md must lead to
    // /u/notes/V/img/photo.png.
    EXPECT_EQ(converted.assets, (std::vector<AssetCopyJob> {
                                    { "/v/img/photo.png", "/u/notes/V/img/photo.png" },
                                    { "/v/docs/report.pdf", "/u/notes/V/docs/report.pdf" },
                                }));
}

TEST(ObsidianLinkText, SlugsRelativeLinksAndKeptFrontMatter)
{
    // The ampersand and the brackets are dropped, and the two spaces left around the ampersand
    // become one hyphen.
    EXPECT_EQ(heading_slug("Results & Discussion (2024)"), "results-discussion-2024");
    EXPECT_EQ(heading_slug(" -- Über_alles -- x- "), "beralles-x"); // "_" and "Ü" leave no separator
    // Both arguments are files: the link starts from the folder of the first, so a/n.md climbs
    // once to reach b.
    EXPECT_EQ(relative_link("/u/V/a/n.md", "/u/V/b/My note.md"), "../b/My%20note.md");
    EXPECT_EQ(relative_link("/u/V/a/n.md", "/u/V/x.md"), "../x.md");
    EXPECT_EQ(relative_link("/u/V/n.md", "/u/V"), ".");
    // The empty lines after the front matter, here "\n" and "\r\n" mixed, are replaced by exactly
    // one.
    EXPECT_EQ(front_matter_as_yaml_block("---\nt: 1\n---\n\r\nBody"), "```yaml\nt: 1\n```\n\nBody");
    EXPECT_EQ(front_matter_as_yaml_block("---\n \n---\n\nBody"), "Body");
    EXPECT_EQ(front_matter_as_yaml_block("Body"), "Body");
    // Both extensions go, whatever their case, so names match with or without .md.
    EXPECT_EQ(note_name_key("Summary.MD.md"), "summary");
}

} // namespace
