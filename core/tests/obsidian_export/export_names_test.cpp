// Note names, vault folder checks, match keys, highlights and the small path
// steps of the Obsidian export.
#include "base/utf8.h"
#include "obsidian_export/export_highlights.h"
#include "obsidian_export/export_names.h"
#include "obsidian_export/note_render.h"
#include "obsidian_export/note_merge.h"
#include "obsidian_export/export_records.h"
#include "obsidian_export/export_run.h"
#include "records/metadata_yaml.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorval::obsidian;

TEST(ObsidianExportNames, VaultFolderChecks)
{
    quorval::test::TempFolder temp;
    fs::path const vault = temp.path() / "vault";
    fs::create_directories(vault);
    quorval::test::write_text(temp.path() / "file.txt", "x");
    struct Case {
        fs::path vault;
        std::string subfolder;
        std::optional<fs::path> folder;
        std::string error;
    };
    std::vector<Case> const cases = {
        { "relative/vault", "Papers", std::nullopt, "the Obsidian vault path must be absolute" },
        { temp.path() / "file.txt", "", std::nullopt,
            "Obsidian vault folder not found: " + (temp.path() / "file.txt").string() },
        { temp.path() / "missing", "", std::nullopt,
            "Obsidian vault folder not found: " + (temp.path() / "missing").string() },
        { vault, "", vault, "" },
        { vault, "/", vault, "" },
        { vault, " Papers / 2024 ", vault / "Papers" / "2024", "" },
        { vault, "Papers\\", vault / "Papers", "" },
        { vault, "a\\b/c", vault / "a" / "b" / "c", "" },
        { vault, "Papers/../x", std::nullopt, "invalid folder name in vault subfolder: \"..\"" },
        { vault, "Papers/C:", std::nullopt, "invalid folder name in vault subfolder: \"C:\"" },
        { vault, "./x", std::nullopt, "invalid folder name in vault subfolder: \".\"" },
        // A leading separator is only an empty piece: still below the vault.
        { vault, "/etc", vault / "etc", "" },
        { vault, "\\Papers", vault / "Papers", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.vault.string() + " | " + c.subfolder);
        auto const got = resolve_vault_folder(c.vault, c.subfolder);
        if (c.folder) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.folder);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(vault / "Papers")) << "checking the folder creates nothing";
}

TEST(ObsidianExportNames, PlainFolderNames)
{
    struct Case {
        std::string name;
        bool plain;
    };
    for (auto const& c : std::vector<Case> { { "p1", true }, { "a b.c", true }, { "2101.00001v2", true },
             { "", false }, { ".", false }, { "..", false }, { "a/b", false }, { "a\\b", false }, { "C:", false },
             { "c:x", false }, { "1:x", true }, { "...", true } }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plain_folder_name(c.name), c.plain);
    }
}

TEST(ObsidianExportNames, SanitizedNames)
{
    std::string const sixty(60, 'a');
    std::string const long_words = sixty + " " + std::string(30, 'b') + " " + std::string(58, 'c');
    std::string cjk;
    for (int i = 0; i < 150; ++i)
        cjk += "\xE6\xBC\xA2"; // 漢
    struct Case {
        std::string label;
        std::string input;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { "reserved and control characters", "a:b?c*d\"e<f>g|h\\i/j#k[l]m^n\x01o\x7Fp", "a b c d e f g h i j k l m n o p" },
        { "whitespace runs", "  Deep \t\n Learning\xE2\x80\x83Now ", "Deep Learning Now" },
        { "leading dots", " ..hidden", "hidden" },
        { "trailing punctuation", "Title -.,; ", "Title" },
        { "device name", "CON", "CON_" },
        { "device name any case", "lpt9", "lpt9_" },
        { "device-like but longer", "CONSOLE", "CONSOLE" },
        { "cut at the last space", long_words, sixty + " " + std::string(30, 'b') },
        { "no space keeps 100", std::string(150, 'x'), std::string(100, 'x') },
        { "early space is not used", std::string(20, 'a') + " " + std::string(129, 'b'),
            std::string(20, 'a') + " " + std::string(79, 'b') },
        { "nothing left", "???", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sanitize_note_name(c.input), c.expected);
    }
    // A title in a script of three bytes a character keeps a name the file
    // system takes, even with ".md" and a number after it.
    auto const cut = sanitize_note_name(cjk);
    EXPECT_LE(cut.size(), kMaxNoteNameBytes);
    EXPECT_GE(cut.size(), kMaxNoteNameBytes - 2);
    EXPECT_TRUE(quorval::is_valid_utf8(cut));
}

TEST(ObsidianExportNames, NoteStems)
{
    struct Case {
        std::string label;
        std::string title;
        std::vector<std::string> authors;
        std::string citekey;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { "surname before a comma", "Lattice Parsing Revisited", { "Ferro, Lina" }, "", "Ferro - Lattice Parsing Revisited" },
        { "suffix after the comma", "T", { "Quill, Jr." }, "", "Quill - T" },
        { "suffix at the end", "T", { "Ana Maria Quill Jr." }, "", "Quill - T" },
        { "one word", "T", { "Plato" }, "", "Plato - T" },
        { "only suffixes after the first word", "T", { "Ana Jr. III" }, "", "Ana - T" },
        { "author sanitizing to nothing", "T", { "???" }, "", "T" },
        { "no authors", "CON", {}, "", "CON_" },
        { "title sanitizing to nothing", "???", { "Ferro, Lina" }, "ferro2017", "ferro2017" },
        { "nothing at all", "", {}, "", "paper" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        quorval::records::PaperMetadata metadata;
        metadata.title = c.title;
        metadata.authors = c.authors;
        EXPECT_EQ(obsidian_note_stem(metadata, c.citekey), c.expected);
    }
}

TEST(ObsidianExportNames, NoteStemsWithYear)
{
    quorval::records::PaperMetadata dated;
    dated.title = "CON";
    dated.published = "2020-05-01";
    EXPECT_EQ(obsidian_note_stem(dated, ""), "2020 - CON_");
    dated.authors = { "Ferro, Lina" };
    EXPECT_EQ(obsidian_note_stem(dated, ""), "Ferro 2020 - CON_");
}

TEST(ObsidianExportNames, MatchKeys)
{
    struct Case {
        std::optional<std::string> doi;
        std::optional<std::string> arxiv;
        std::vector<std::string> keys;
    };
    std::vector<Case> const cases = {
        { " 10.1000/ABC ", "2101.00001v3", { "doi:10.1000/abc", "arxiv:2101.00001" } },
        { std::nullopt, "2101.00001", { "arxiv:2101.00001" } },
        { "https://doi.org/10.1/X", std::nullopt, { "doi:https://doi.org/10.1/x" } },
        { "  ", "", {} },
        { std::nullopt, "hep-th/9901001v2", { "arxiv:hep-th/9901001" } },
        { std::nullopt, "v2", { "arxiv:v2" } },
        { std::nullopt, "2101.00001v", { "arxiv:2101.00001v" } },
        { std::nullopt, "2101.00001V2", { "arxiv:2101.00001v2" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.doi.value_or("-") + " | " + c.arxiv.value_or("-"));
        EXPECT_EQ(paper_match_keys(c.doi, c.arxiv), c.keys);
    }
}

TEST(ObsidianExportNames, UniqueNamesAvoidKnownNamesAndFiles)
{
    quorval::test::TempFolder temp;
    VaultNameIndex index;
    index.known.insert("attention.md");
    EXPECT_EQ(unique_note_name("Attention", index, temp.path()), "Attention-2.md");

    VaultNameIndex empty;
    quorval::test::write_text(temp.path() / "Attention.md", "");
    fs::create_directories(temp.path() / "Attention-2.md");
    EXPECT_EQ(unique_note_name("Attention", empty, temp.path()), "Attention-3.md");
    fs::create_symlink(temp.path() / "nowhere", temp.path() / "Attention-3.md");
    EXPECT_EQ(unique_note_name("Attention", empty, temp.path()), "Attention-4.md") << "a dangling link is in use";

    register_vault_note(empty, "p1", "Ärger.md");
    EXPECT_TRUE(vault_name_known(empty, "ÄRGER.md"));
    EXPECT_TRUE(vault_name_claimed(empty, "ärger.MD"));
    EXPECT_EQ(empty.notes_by_id.at("p1"), "Ärger.md");
}

TEST(ObsidianExportNames, RelinkOnlyNotesOfGonePapers)
{
    quorval::test::TempFolder temp;
    fs::create_directories(temp.path() / "kept");
    quorval::test::write_text(temp.path() / "kept" / "metadata.yaml", "title: Kept\n");
    fs::create_directories(temp.path() / "gone");
    std::map<std::string, std::string> const by_id = { { "gone", "Gone.md" }, { "kept", "Kept.md" },
        { "..", "Dots.md" } };
    struct Case {
        std::string label;
        std::string name;
        std::string note_id;
        std::string paper_id;
        bool accepted;
    };
    std::vector<Case> const cases = {
        { "paper gone", "Gone.md", "gone", "new", true },
        { "same paper", "Gone.md", "gone", "gone", false },
        { "id maps to another note", "Other.md", "gone", "new", false },
        { "id not mapped", "Gone.md", "absent", "new", false },
        { "paper still there", "Kept.md", "kept", "new", false },
        { "id is not a folder name", "Dots.md", "..", "new", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(relink_candidate(c.name, c.note_id, c.paper_id, by_id, temp.path()), c.accepted);
    }
    std::filesystem::remove(temp.path() / "kept" / "metadata.yaml");
    EXPECT_TRUE(relink_candidate("Kept.md", "kept", "new", by_id, temp.path())) << "once its metadata is gone";
}

TEST(ObsidianExportNames, BlockOwnership)
{
    std::string const link = paper_deep_link("p 1/x");
    EXPECT_EQ(link, "orvantis://widget?route=paper&id=p+1%2Fx");
    struct Case {
        std::string label;
        std::string text;
        bool owned;
    };
    std::vector<Case> const cases = {
        { "link inside", "%% quorval:start %%\n[Open](" + link + ")\n%% quorval:end %%\n", true },
        { "link outside the block", "[Open](" + link + ")\n%% quorval:start %%\n%% quorval:end %%\n", false },
        { "no end marker", "%% quorval:start %%\n[Open](" + link + ")\n", false },
        { "another paper", "%% quorval:start %%\n[Open](orvantis://widget?route=paper&id=p+2)\n%% quorval:end %%", false },
        { "end before start", "%% quorval:end %%\n(" + link + ")\n%% quorval:start %%", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(note_is_managed_for(c.text, "p 1/x"), c.owned);
    }
}

TEST(ObsidianExportNames, NotesLinksAndFileUrls)
{
    EXPECT_EQ(notes_link_for("/v/Lib/p1/notes.md", "/v", "/v/Papers"), "../Lib/p1/notes.md");
    EXPECT_EQ(notes_link_for("/v/Lib/p1/notes.md", "/v", "/v"), "Lib/p1/notes.md");
    EXPECT_EQ(notes_link_for("/v/Lib/p1/notes.md", "/v/", "/v/A/B"), "../../Lib/p1/notes.md");
    EXPECT_EQ(notes_link_for("/lib/p 1/notes.md", "/v", "/v/Papers"), "file:///lib/p%201/notes.md");
    EXPECT_EQ(notes_link_for("/vault2/p/notes.md", "/vault", "/vault/Papers"), "file:///vault2/p/notes.md")
        << "a sibling sharing the prefix is not inside";
    EXPECT_EQ(file_url_from_path("relative/notes.md"), std::nullopt);
    EXPECT_EQ(file_url_from_path("/a/#%?/\xC3\xA9"), "file:///a/%23%25%3F/%C3%A9");
    EXPECT_EQ(path_component_strings("/a/../b\xFF"), (std::vector<std::string> { "/", "a", "..", "b\xEF\xBF\xBD" }));
}

TEST(ObsidianExportNames, TagsOfTagsYaml)
{
    struct Case {
        std::string yaml;
        std::vector<std::string> tags;
    };
    std::vector<Case> const cases = {
        { "tags:\n  - ml\n  - 2020\n  - !!str 2021\n  - [x]\n  - 'quoted'\n", { "ml", "2021", "quoted" } },
        { "- a\n- b\n", { "a", "b" } },
        { "tags: ml\n", {} },
        { "other: [a]\n", {} },
        { "tags: [a\n", {} },
        { "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(read_export_tags(c.yaml), c.tags);
    }
}

TEST(ObsidianExportHighlights, ReadAndOrdered)
{
    using Kind = NoteHighlight::Kind;
    std::string const json = R"({
      "highlights": [
        {"quote": "  late  ", "areas": [{"pageIndex": 4, "top": 1, "left": 1}], "createdAt": 5},
        {"quote": "no page", "color": "#FFcc00", "comment": "  why  "},
        {"quote": "   "},
        "not an object",
        {"quote": "top second", "areas": [{"pageIndex": 0, "top": 20.5, "left": 0}], "color": "red"},
        {"quote": "top first", "areas": [{"pageIndex": 0, "top": 10, "left": 0.5}], "color": "#abcd", "comment": " "},
        {"quote": "bad page", "areas": [{"pageIndex": -1}], "createdAt": 1.5},
        {"quote": "huge page", "areas": [{"pageIndex": 4294967295}], "createdAt": 18446744073709551615}
      ],
      "freeText": [
        {"text": "note on page 1", "pageIndex": 0, "x": 1, "y": 10, "createdAt": 2},
        {"text": 7}
      ]
    })";
    auto const got = read_highlights(json);
    struct Expected {
        std::string text;
        Kind kind;
        std::optional<std::uint32_t> page;
        std::optional<std::string> color;
        std::optional<std::string> comment;
        std::int64_t created_at;
    };
    std::vector<Expected> const expected = {
        { "top first", Kind::Highlight, 1, "#abcd", std::nullopt, 0 },
        { "note on page 1", Kind::Note, 1, std::nullopt, std::nullopt, 2 },
        { "top second", Kind::Highlight, 1, std::nullopt, std::nullopt, 0 },
        { "late", Kind::Highlight, 5, std::nullopt, std::nullopt, 5 },
        { "no page", Kind::Highlight, std::nullopt, "#FFcc00", "why", 0 },
        { "bad page", Kind::Highlight, std::nullopt, std::nullopt, std::nullopt, 0 },
        { "huge page", Kind::Highlight, std::nullopt, std::nullopt, std::nullopt, 0 },
    };
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(got[i].text, expected[i].text);
        EXPECT_EQ(got[i].kind, expected[i].kind);
        EXPECT_EQ(got[i].page, expected[i].page);
        EXPECT_EQ(got[i].color, expected[i].color);
        EXPECT_EQ(got[i].comment, expected[i].comment);
        EXPECT_EQ(got[i].created_at, expected[i].created_at);
    }
    for (auto const* text : { "", "not json", "[1,2]", "{\"highlights\": {}}", "{\"highlights\": [\"\xFF\"]}" }) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read_highlights(text).empty());
    }
}

} // namespace
