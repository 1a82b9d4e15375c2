/*
 * Checks the attachments.json record of a paper folder, from parsing text to writing, reading,
 * synthesizing and loading real files. Two parsers are held apart: parse_attachment_file fills
 * missing keys with defaults, while parse_attachments_json demands them. Writers normalize the
 * list and take the shared lock table; loading prefers the stored file and otherwise synthesizes
 * an entry from a PDF or the URL in metadata.yaml. The fixture gives each test its own folder and
 * a manual clock, so entries and times can be compared exactly. The remaining tests cover path
 * rules, file names, kinds, MIME types, ids and the asynchronous forms.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/keyed_lock.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "records/attachments.h"
#include "support/golden.h"
#include "support/named_pipe.h"
#include "support/text_files.h"
#include "support/temp_folder.h"

#include <chrono>
#include <cstdlib>

#include <stdlib.h>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks attachments_folder_locks;
} // namespace

using namespace quorval;
using namespace quorval::records;
namespace fs = std::filesystem;

namespace {

TEST(ParseAttachmentFile, ReadsTheItemsAsTheWriterStoresThem)
{
    auto const file = parse_attachment_file(R"({
  "version": 1,
  "items": [
    {
      "id": "6f1c1d8e-0000-4000-8000-000000000001",
      "kind": "web_url",
      "path": null,
      "url": "https://example.org",
      "title": null,
      "isMain": false,
      "order": 0,
      "mimeType": null,
      "addedAt": 1700000000
    },
    {
      "id": "6f1c1d8e-0000-4000-8000-000000000002",
      "kind": "pdf",
      "path": "paper.pdf",
      "url": null,
      "title": null,
      "isMain": true,
      "order": 1,
      "mimeType": "application/pdf",
      "addedAt": 1700000001
    }
  ]
})");
    ASSERT_TRUE(file.has_value()) << file.error();
    // This parser keeps just the kind, the path and the main flag. The null path of the link comes
    // back as an empty text, not as a missing value.
    AttachmentFile const want { {
        { "web_url", "", false },
        { "pdf", "paper.pdf", true },
    } };
    EXPECT_EQ(*file, want);
    EXPECT_EQ(main_pdf_path(*file), "paper.pdf");
}

struct FileCase {
    std::string_view name;
    std::string_view text;
    AttachmentFile want;
    // Empty: the text must read as want. "...": it must fail, but the wording of the message is
    // left open.
    std::string_view error = {};
};

// No key is required here, not even version: "{}" gives an empty list and an empty item gives
// blank texts and a false flag. Wrong types and repeated keys are still errors, so leniency covers
// absence alone.
FileCase const kFileCases[] = {
    { "empty object", "{}", {} },
    { "items missing keys", R"({"items": [{}, {"kind": "pdf"}, {"isMain": true}]})",
        { { {}, { "pdf", "", false }, { "", "", true } } } },
    { "unknown kind is only a text here", R"({"items": [{"kind": "hologram"}]})",
        { { { "hologram", "", false } } } },
    { "not JSON", "{\"items\": [", {}, "..." },
    { "items not a list", R"({"items": {}})", {}, "invalid type: map, expected a sequence" },
    { "isMain not a boolean", R"({"items": [{"isMain": "yes"}]})", {},
        "invalid type: string \"yes\", expected a boolean" },
    { "path not a text", R"({"items": [{"path": 3}]})", {}, "invalid type: integer `3`, expected a string" },
    { "a key given twice", R"({"items": [], "items": []})", {}, "duplicate field `items`" },
    { "root not an object", "true", {}, "invalid type: boolean `true`, expected struct AttachmentFile" },
};

TEST(ParseAttachmentFile, ReadsMissingKeysAsDefaultsAndRefusesWrongTypes)
{
    for (auto const& c : kFileCases) {
        SCOPED_TRACE(c.name);
        auto const file = parse_attachment_file(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(file.has_value());
            if (c.error != "...") {
                EXPECT_EQ(file.error(), c.error);
            }
            continue;
        }
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(*file, c.want);
    }
}

struct PathCase {
    std::string_view path;
    bool safe;
};

// Two dots count only as a whole step, so "notes..md" passes and "sub/.." does not, and a
// backslash separates steps just as a slash does. A colon is refused after a single leading
// letter, which is why "notes:v2.pdf" passes and "a:b.pdf" fails. The last entry gives its length,
// as the view would otherwise end at the zero byte and hold just "a".
constexpr PathCase kPathCases[] = {
    { "paper.pdf", true },
    { "supplement/data.csv", true },
    { "./paper.pdf", true },
    { "notes..md", true },
    { "..hidden", true },
    { "notes:v2.pdf", true },
    { "a:b.pdf", false }, // A drive-relative path on Windows.
    { "", false },
    { "/etc/passwd", false },
    { "\\\\server\\share\\x.pdf", false },
    { "../other/paper.pdf", false },
    { "sub/../../x.pdf", false },
    { "sub\\..\\x.pdf", false },
    { "..", false },
    { "sub/..", false },
    { "C:\\x.pdf", false },
    { "c:x.pdf", false },
    { std::string_view("a\0b", 3), false },
};

TEST(AttachmentPathIsSafe, RefusesAbsolutePathsAndParentSteps)
{
    for (auto const& c : kPathCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(attachment_path_is_safe(c.path), c.safe);
    }
}

TEST(MainPdfPath, TakesTheFirstMainItemOnly)
{
    // The first item marked main decides alone. It is a docx here, so the answer is none, and the
    // main PDF behind it is not tried instead.
    AttachmentFile const other_kind_first { {
        { "docx", "a.docx", true },
        { "pdf", "b.pdf", true },
    } };
    EXPECT_EQ(main_pdf_path(other_kind_first), std::nullopt);

    AttachmentFile const unsafe { { { "pdf", "../x.pdf", true } } };
    EXPECT_EQ(main_pdf_path(unsafe), std::nullopt);

    AttachmentFile const no_main { { { "pdf", "x.pdf", false } } };
    EXPECT_EQ(main_pdf_path(no_main), std::nullopt);
}

// ---------------------------------------------------------------------------
// The whole record

/// A paper folder of its own under the system's temporary folder.
class PaperFolder : public ::testing::Test {
protected:
    void write(std::string const& name, std::string_view text) const { test::write_text(folder / name, text); }
    std::string read(std::string const& name) const { return test::read_text(folder / name); }

    test::TempFolder temp { "qv-attachments" };
    // Initialised from temp, so the order of these two members matters.
    fs::path folder = temp.path();
    // 2024-01-01 00:00:00 UTC.
    rt::ManualClock clock;
};

// What an untouched ManualClock reads in whole seconds, and so the added_at of entries the tests
// have made with it.
constexpr std::int64_t kClockSeconds = 1704067200;

/// A random UUID in hyphenated lower case: version 4, RFC 4122 variant.
bool is_v4_uuid(std::string_view text)
{
    // Checked first, so that the fixed positions 14 and 19 read at the end are inside the text.
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        bool const hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison refuses both mistakes: a hyphen missing at one of the four places and a
        // hyphen anywhere else.
        if (hyphen_place != (c == '-')) {
            return false;
        }
        if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
    // where the variant's top bits 10 leave only 8, 9, a or b.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Builds a PDF entry whose path follows from its id: item("kept", 0) points at "kept.pdf". Tests
// that put such a file on disk, or leave it out, depend on that link.
Attachment item(std::string id, std::uint32_t order, bool is_main = false)
{
    Attachment a;
    a.id = std::move(id);
    a.kind = AttachmentKind::Pdf;
    a.path = a.id + ".pdf";
    a.order = order;
    a.is_main = is_main;
    a.added_at = 1700000000;
    return a;
}

// Folds id, order and main flag into one text per entry, in list order, so "b:0*" is item b at
// order 0 and main. One comparison then checks sorting, numbering and the main flag together.
std::vector<std::string> ids_of(std::vector<Attachment> const& items)
{
    std::vector<std::string> ids;
    for (auto const& a : items) {
        ids.push_back(a.id + ":" + std::to_string(a.order) + (a.is_main ? "*" : ""));
    }
    return ids;
}

void expect_matches_attachments_golden(std::string const& text, std::string_view name)
{
    test::expect_matches_golden(text, test::golden_path("records", name));
}

struct NormalizeCase {
    std::string_view name;
    std::vector<Attachment> items;
    std::vector<std::string> want; // id:order, "*" on the main item.
};

TEST(NormalizeAttachments, SortsRenumbersAndKeepsOneMainItem)
{
    // In the first case b and c tie at 2 and keep their given order, a with 5 goes last, and the
    // orders become 0, 1, 2; with no main item, the first after sorting is chosen. With two, the
    // one that sorts first stays main: b at 0 wins over a at 1.
    NormalizeCase const cases[] = {
        { "orders 5, 2, 2 and no main", { item("a", 5), item("b", 2), item("c", 2) }, { "b:0*", "c:1", "a:2" } },
        { "two main items", { item("a", 1, true), item("b", 0, true) }, { "b:0*", "a:1" } },
        { "main item not first", { item("a", 0), item("b", 1, true) }, { "a:0", "b:1*" } },
        { "empty", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(normalize_attachments(c.items)), c.want);
    }
}

TEST_F(PaperFolder, WritesTheNormalizedListByteForByte)
{
    auto web = item("b", 2);
    web.kind = AttachmentKind::WebUrl;
    web.path.reset();
    web.url = "https://example.org/p";
    web.title = "Project \"page\"";
    auto slides = item("c", 2);
    slides.kind = AttachmentKind::Pptx;
    slides.path = "slides/talk.pptx";
    slides.mime_type = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    slides.added_at = 1700000000123;
    // The list is handed over unsorted, with b and c tied at 2 and nothing marked main, so the
    // golden text also shows that the writer normalizes before it writes.
    auto const written = write_attachments_file_blocking(attachments_folder_locks, folder, { item("a", 5), web, slides });
    ASSERT_TRUE(written.has_value()) << written.error();
    expect_matches_attachments_golden(read("attachments.json"), "attachments_written.json");

    auto const back = read_attachments_file_blocking(folder);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->version, 1u);
    EXPECT_EQ(ids_of((*back)->items), (std::vector<std::string> { "b:0*", "c:1", "a:2" }));
    EXPECT_EQ((*back)->items[0].title, "Project \"page\"");
    // A millisecond time comes back unchanged. Neither writing nor reading turns it into seconds,
    // and its size needs the 64-bit field.
    EXPECT_EQ((*back)->items[1].added_at, 1700000000123);

    // An empty list replaces the stored items and leaves a file behind; it does not remove it. The
    // text ends at the closing brace, without a newline.
    ASSERT_TRUE(write_attachments_file_blocking(attachments_folder_locks, folder, {}).has_value());
    EXPECT_EQ(read("attachments.json"), "{\n  \"version\": 1,\n  \"items\": []\n}");
}

TEST_F(PaperFolder, WritesMissingOptionalValuesAsNull)
{
    // Version 3 and the unknown key "extra" are both accepted on reading.
    auto const parsed = parse_attachments_json(R"({"version": 3, "items": [
        {"id": "x", "kind": "markdown", "isMain": true, "order": 0, "addedAt": 5, "extra": [1]}]})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->version, 3u);
    // Only the items are passed on, so the version that was read cannot reach the file: the writer
    // puts 1, and the unknown key is gone.
    ASSERT_TRUE(write_attachments_file_blocking(attachments_folder_locks, folder, parsed->items).has_value());
    EXPECT_EQ(read("attachments.json"),
        "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"id\": \"x\",\n      \"kind\": \"markdown\",\n"
        "      \"path\": null,\n      \"url\": null,\n      \"title\": null,\n      \"isMain\": true,\n"
        "      \"order\": 0,\n      \"mimeType\": null,\n      \"addedAt\": 5\n    }\n  ]\n}");
}

// A document left open inside its one item, ending in a comma. It holds no kind, so each case
// supplies its own, and it already holds an order, so giving another makes a duplicate.
constexpr std::string_view kItemStart
    = R"({"version": 1, "items": [{"id": "x", "isMain": true, "order": 0, "addedAt": 1, )";

// The rest follows a comma, so it must hold at least one key, or the result is not JSON.
std::string item_with(std::string_view rest)
{
    return std::string(kItemStart) + std::string(rest) + "}]}";
}

// Starts with the backtick that closes the refused name, so a case joins "unknown variant
// `hologram" and this list into the full message.
constexpr std::string_view kUnknownKind = "`, expected one of `pdf`, `web_url`, `image`, `docx`, `spreadsheet`, "
                                          "`epub`, `pptx`, `text`, `markdown`, `latex`, `other`";

struct ParseCase {
    std::string name;
    std::string text;
    std::string error; // Empty: reads. "...": fails with any message.
};

TEST(ParseAttachmentsJson, RefusesWhatTheRecordDoesNotAllow)
{
    // Unlike parse_attachment_file, this parser fails on a missing version, items or addedAt, and
    // on a kind outside the fixed list. Kind names are matched with their case, so "PDF" is as
    // unknown as "hologram".
    ParseCase const cases[] = {
        { "complete item", item_with(R"("kind": "pdf")"), "" },
        { "unknown kind", item_with(R"("kind": "hologram")"), "unknown variant `hologram" + std::string(kUnknownKind) },
        { "kind in upper case", item_with(R"("kind": "PDF")"), "unknown variant `PDF" + std::string(kUnknownKind) },
        { "negative order",
            R"({"version": 1, "items": [{"id": "x", "kind": "pdf", "isMain": true, "order": -1, "addedAt": 1}]})",
            "invalid value: integer `-1`, expected u32" },
        { "key given twice", item_with(R"("kind": "pdf", "order": 1)"), "duplicate field `order`" },
        { "no addedAt", R"({"version": 1, "items": [{"id": "x", "kind": "pdf", "isMain": true, "order": 0}]})",
            "missing field `addedAt`" },
        { "no version", R"({"items": []})", "missing field `version`" },
        { "no items", R"({"version": 1})", "missing field `items`" },
        { "not JSON", R"({"version": 1, "items": [})", "..." },
        { "path not a text", item_with(R"("kind": "pdf", "path": 7)"), "invalid type: integer `7`, expected a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const parsed = parse_attachments_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        if (c.error != "...") {
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(ParseAttachmentsJson, ReadsAPathThatLeavesTheFolderAsAbsent)
{
    // The drive path passes two layers of escaping: the literal holds C:\\x.pdf with two
    // backslashes, which is the JSON spelling of C:\x.pdf with one.
    for (std::string_view path : { "../x.pdf", "/etc/passwd", "a/../../x.pdf", "C:\\\\x.pdf", "" }) {
        SCOPED_TRACE(path);
        auto const parsed = parse_attachments_json(item_with(R"("kind": "pdf", "path": ")" + std::string(path) + "\""));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // A bad path does not fail the whole read: the entry stays, its path is absent, and the
        // refused text is listed under the entry's id. The empty path is treated in the same way.
        EXPECT_EQ(parsed->items[0].path, std::nullopt);
        // Kept aside as written (JSON escapes undone), for edits to refuse the entry.
        auto const written = path == "C:\\\\x.pdf" ? std::string("C:\\x.pdf") : std::string(path);
        EXPECT_EQ(parsed->dropped_paths, (std::vector<DroppedAttachmentPath> { { "x", written } }));
    }
    auto const kept = parse_attachments_json(item_with(R"("kind": "pdf", "path": "sub/a.pdf")"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->items[0].path, "sub/a.pdf");
    EXPECT_TRUE(kept->dropped_paths.empty());
}

TEST(AttachmentPathMayBeDeleted, OnlyFilesOfTheAttachmentAreEverDeleted)
{
    struct Case {
        std::string_view path;
        bool deletable;
    };
    // Reserved files are matched by whole name at the top of the folder, in any case, after
    // leading "./" and extra slashes are dropped: "NOTES.MD" is kept, while "metadata.yaml.pdf"
    // may go. Reserved folders such as source and .git protect what is inside them too. The
    // entries ".", "./" and "" would mean the paper folder itself.
    constexpr Case kCases[] = {
        { "paper.pdf", true },
        { "files/slides.pdf", true },
        { "./paper.pdf", true },
        { "metadata.yaml.pdf", true },
        { "notes/metadata.yaml", true }, // Inside a folder of the attachment's own.
        { ".orvantis-old.pdf", true },
        { "metadata.yaml", false },
        { "notes.md", false },
        { "NOTES.MD", false },
        { "./attachments.json", false },
        { ".//links.yaml", false },
        { "source/main.tex", false },
        { "artifacts\\figure.png", false },
        { "artifacts", false },
        { ".orvantis/index.db", false },
        { ".Orvantis", false },
        { ".git/config", false },
        { ".", false },
        { "./", false },
        { "", false },
        { "../paper-1/metadata.yaml", false },
        { "../other.pdf", false },
        { "/home/user/paper.pdf", false },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(attachment_path_may_be_deleted(c.path), c.deletable);
    }
}

TEST_F(PaperFolder, ReadReportsMissingUnreadableAndMalformedFiles)
{
    // Two layers to check: the outer value says that reading did not fail, the inner one whether
    // there was a file. A missing file and a missing folder both count as no record, not as an
    // error.
    auto const missing = read_attachments_file_blocking(folder);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());
    auto const no_folder = read_attachments_file_blocking(folder / "no-such-folder");
    ASSERT_TRUE(no_folder.has_value()) << no_folder.error();
    EXPECT_FALSE(no_folder->has_value());

    write("attachments.json", R"({"version": 1, "items": [{"kind": "hologram"}]})");
    auto const malformed = read_attachments_file_blocking(folder);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_TRUE(malformed.error().starts_with("parse attachments.json: ")) << malformed.error();

    // A folder in the file's place is an error, unlike a missing file, because something is there
    // that cannot be read. Number 21 is Linux's EISDIR.
    fs::remove(folder / "attachments.json");
    fs::create_directory(folder / "attachments.json");
    auto const a_folder = read_attachments_file_blocking(folder);
    ASSERT_FALSE(a_folder.has_value());
    EXPECT_EQ(a_folder.error(), "read attachments.json: Is a directory (os error 21)");
}

TEST_F(PaperFolder, DoesNotReadSidecarsThroughSymbolicLinks)
{
    // Both targets are well formed, so the refusals below can only come from the links and not
    // from the contents.
    write("elsewhere/attachments.json", R"({"version": 1, "items": []})");
    write("elsewhere/metadata.yaml", "url: https://example.org/secret\n");
    fs::create_symlink(folder / "elsewhere/attachments.json", folder / "attachments.json");
    fs::create_symlink(folder / "elsewhere/metadata.yaml", folder / "metadata.yaml");

    auto const read = read_attachments_file_blocking(folder);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("read attachments.json: ")) << read.error();
    EXPECT_EQ(metadata_url_field(folder, "url"), std::nullopt);
    // Loading has no way to report an error. With the list refused it turns to synthesis, which
    // finds no PDF and no URL it may read, and so gives nothing.
    EXPECT_TRUE(load_attachments_blocking(folder, clock).empty());
}

TEST_F(PaperFolder, RefusesNamedPipesInPlaceOfSidecarsWithoutWaiting)
{
    // Without a writer, a plain open() of either pipe would never return.
    test::make_named_pipe(folder / "attachments.json");
    test::make_named_pipe(folder / "metadata.yaml");
    test::finishes_within(std::chrono::seconds(5), folder / "attachments.json", [&] {
        auto const read = read_attachments_file_blocking(folder);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), "read attachments.json: the named pipe \"" + (folder / "attachments.json").string()
                + "\" is not a regular file");
    });
    test::finishes_within(std::chrono::seconds(5), folder / "metadata.yaml", [&] {
        // This function answers with an optional and has no error text, so a refused pipe looks
        // the same as a missing key.
        EXPECT_EQ(metadata_url_field(folder, "url"), std::nullopt);
        EXPECT_TRUE(load_attachments_blocking(folder, clock).empty());
    });
}

TEST_F(PaperFolder, SynthesizesFromThePdfOrTheRecordUrl)
{
    // Neither a PDF nor a record URL is there yet, so no placeholder entry is made up.
    EXPECT_TRUE(synthesize_attachments_blocking(folder, clock).empty());

    write("metadata.yaml", "url: https://example.org/p\npdf_url: https://example.org/p.pdf\n");
    auto const link = synthesize_attachments_blocking(folder, clock);
    ASSERT_EQ(link.size(), 1u);
    Attachment want_link;
    // A fixed id can be expected here because synthesis does not draw it at random; its third
    // group starts with 5, the mark of a name-based UUID.
    want_link.id = "8b0077a2-3958-55e2-815b-51f09685d967";
    want_link.kind = AttachmentKind::WebUrl;
    // With no PDF in the folder the link takes url, even though pdf_url is set as well. The PDF
    // entry further down takes pdf_url instead.
    want_link.url = "https://example.org/p";
    want_link.is_main = true;
    want_link.added_at = kClockSeconds;
    EXPECT_EQ(link[0], want_link);

    // A bare ".pdf" is a hidden name without an extension for synthesis, so the answer stays the
    // link.
    write(".pdf", "not a PDF name");
    write("notes.md", "");
    EXPECT_EQ(synthesize_attachments_blocking(folder, clock)[0].kind, AttachmentKind::WebUrl);

    // The extension counts in capitals too. Two PDFs still give a single entry, for REPORT.PDF,
    // and it replaces the link rather than joining it.
    write("REPORT.PDF", "%PDF");
    write("z-second.pdf", "%PDF");
    auto const pdf = synthesize_attachments_blocking(folder, clock);
    ASSERT_EQ(pdf.size(), 1u);
    Attachment want_pdf;
    want_pdf.id = "28acc411-228c-581e-b042-bfc8d793b9fa";
    want_pdf.kind = AttachmentKind::Pdf;
    want_pdf.path = "REPORT.PDF";
    want_pdf.url = "https://example.org/p.pdf";
    want_pdf.is_main = true;
    want_pdf.mime_type = "application/pdf";
    want_pdf.added_at = kClockSeconds;
    EXPECT_EQ(pdf[0], want_pdf);
    // A second run gives an equal entry, id included. Nothing is stored by synthesis, so a random
    // id would change with every load.
    EXPECT_EQ(synthesize_attachments_blocking(folder, clock), pdf);

    // A record that does not parse counts as empty.
    write("metadata.yaml", "url: [unclosed\n");
    // The PDF is still found; just its URL is lost with the broken record.
    EXPECT_EQ(synthesize_attachments_blocking(folder, clock)[0].url, std::nullopt);
}

TEST_F(PaperFolder, LoadPrefersTheFileAndFallsBackToSynthesis)
{
    write("paper.pdf", "%PDF");
    // The list is JSON but does not parse as a record, so loading must fall back to the PDF beside
    // it.
    write("attachments.json", R"({"version": 1, "items": [{"kind": "hologram"}]})");
    auto const synthesized = load_attachments_blocking(folder, clock);
    ASSERT_EQ(synthesized.size(), 1u);
    EXPECT_EQ(synthesized[0].path, "paper.pdf");
    // The same id that attachment_id_for_url gives for "paper.pdf": a synthesized PDF entry is
    // named by its path in the folder.
    EXPECT_EQ(synthesized[0].id, "769eff55-0ed7-5734-9700-24f91108b856");
    // Loading only reads. The list it could not parse is left as it was, not overwritten by the
    // synthesized entry.
    EXPECT_EQ(read("attachments.json"), R"({"version": 1, "items": [{"kind": "hologram"}]})");

    ASSERT_TRUE(write_attachments_file_blocking(attachments_folder_locks, folder, { item("stored", 0) }).has_value());
    // The stored entry wins although "stored.pdf" is not in the folder and "paper.pdf" is: loading
    // does not check that listed files exist.
    EXPECT_EQ(ids_of(load_attachments_blocking(folder, clock)), (std::vector<std::string> { "stored:0*" }));
}

TEST_F(PaperFolder, ADownloadedPdfBecomesTheMainEntryUnlessAListedPdfIsThere)
{
    Attachment web;
    web.id = "web";
    web.kind = AttachmentKind::WebUrl;
    web.url = "https://example.org/";
    web.order = 0;
    web.is_main = true;
    struct Case {
        char const* name;
        std::vector<Attachment> listed;
        std::vector<std::string> files;
        std::vector<std::string> want; // id:order, "*" on the main item; "new" is the download.
    };
    // In the first case the download stays in the folder unlisted, so "new" is absent from the
    // result. In the second, the entry for the missing "gone.pdf" is dropped, the download takes
    // order 0 and the main mark, and web moves on to 1 without it.
    Case const cases[] = {
        { "a listed PDF whose file is there stays main", { item("kept", 0, true), web }, { "kept.pdf" },
            { "kept:0*", "web:1" } },
        { "a listed PDF whose file is gone gives way", { item("gone", 0, true), web }, {}, { "new:0*", "web:1" } },
        { "a list without a PDF gets it first", { web }, {}, { "new:0*", "web:1" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so that a "kept.pdf" from one case cannot count as present in
        // the next.
        test::TempFolder paper { "qv-main-pdf" };
        for (auto const& file : c.files)
            test::write_text(paper.path() / file, "%PDF");
        ASSERT_TRUE(write_attachments_file_blocking(attachments_folder_locks, paper.path(), c.listed).has_value());
        test::write_text(paper.path() / "download.pdf", "%PDF");
        ASSERT_TRUE(list_downloaded_pdf_as_main(attachments_folder_locks, paper.path(), paper.path() / "download.pdf",
            "https://arxiv.org/pdf/2401.00001", clock)
                        .has_value());
        auto listed = load_attachments_blocking(paper.path(), clock);
        for (auto& a : listed) {
            if (a.path == "download.pdf") {
                EXPECT_EQ(a.url, "https://arxiv.org/pdf/2401.00001");
                // The download's id is not known beforehand, so it is swapped for a fixed word
                // before the comparison. The path picks out the entry.
                a.id = "new";
            }
        }
        EXPECT_EQ(ids_of(listed), c.want);
    }
}

TEST_F(PaperFolder, MetadataUrlFieldTakesOnlyTheTwoUrlKeys)
{
    EXPECT_EQ(metadata_url_field(folder, "url"), std::nullopt);
    // Three rules in one record: spaces around a value are trimmed, an empty value counts as
    // absent, and doi is refused although it has a value.
    write("metadata.yaml", "url: ' https://example.org/p '\npdf_url: ''\ndoi: 10.1/x\n");
    EXPECT_EQ(metadata_url_field(folder, "url"), "https://example.org/p");
    EXPECT_EQ(metadata_url_field(folder, "pdf_url"), std::nullopt);
    EXPECT_EQ(metadata_url_field(folder, "doi"), std::nullopt);
}

TEST_F(PaperFolder, ChoosesFileNamesThatDoNotClash)
{
    for (auto const* name : { "notes.md", "notes (1).md", "a.tar.gz", ".hidden", "README", "report.pdf" }) {
        write(name, "");
    }
    struct Case {
        std::string_view wanted;
        std::string_view want;
    };
    // The number goes before the last extension, so "a.tar.gz" becomes "a.tar (1).gz". A leading
    // dot starts no extension, hence ".hidden (1)". For "notes.md" the number 1 is taken as well,
    // so 2 is the first free one.
    constexpr Case kCases[] = {
        { "fresh.pdf", "fresh.pdf" },
        { "notes.md", "notes (2).md" },
        { "a.tar.gz", "a.tar (1).gz" },
        { ".hidden", ".hidden (1)" },
        { "README", "README (1)" },
        { "report.pdf", "report (1).pdf" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(unique_attachment_file_name(folder, c.wanted), c.want);
    }

    write("full.txt", "");
    // Takes every numbered name from 1 to 1023 beside "full.txt" itself, so the search has to give
    // up counting and use a random name.
    for (int n = 1; n <= 1023; ++n) {
        write("full (" + std::to_string(n) + ").txt", "");
    }
    auto const last_resort = unique_attachment_file_name(folder, "full.txt");
    ASSERT_TRUE(last_resort.starts_with("full-") && last_resort.ends_with(".txt")) << last_resort;
    // "full-" is 5 characters long and a hyphenated UUID 36, so this cuts out exactly the part
    // between the dash and ".txt".
    EXPECT_TRUE(is_v4_uuid(std::string_view(last_resort).substr(5, 36))) << last_resort;
}

TEST(AttachmentKindFromExtension, MapsExtensionsInAnyCase)
{
    struct Case {
        std::string_view name;
        AttachmentKind want;
    };
    // Only the last extension of the file name counts, and a dot in a folder name does not:
    // "dir.v2/paper.pdf" is a PDF. A bare ".pdf" is a PDF here too, though synthesis passes over
    // it. Extensions without a kind of their own, such as ppt and csv, give Other.
    constexpr Case kCases[] = {
        { "photo.JPEG", AttachmentKind::Image },
        { "refs.bib", AttachmentKind::Latex },
        { "README", AttachmentKind::Other },
        { "old.ppt", AttachmentKind::Other },
        { "deck.pptx", AttachmentKind::Pptx },
        { "data.XLS", AttachmentKind::Spreadsheet },
        { "notes.mdx", AttachmentKind::Markdown },
        { "run.log", AttachmentKind::Text },
        { "book.epub", AttachmentKind::Epub },
        { "letter.docx", AttachmentKind::Docx },
        { "table.csv", AttachmentKind::Other },
        { "dir.v2/paper.pdf", AttachmentKind::Pdf },
        { ".pdf", AttachmentKind::Pdf },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attachment_kind_from_extension(c.name), c.want);
    }
    // Each name must lead to a kind that gives the same name back. The list is written by hand, so
    // a new kind is checked here only once it is added.
    for (std::string_view name : { "pdf", "web_url", "image", "docx", "spreadsheet", "epub", "pptx", "text",
             "markdown", "latex", "other" }) {
        SCOPED_TRACE(name);
        auto const kind = attachment_kind_from_name(name);
        ASSERT_TRUE(kind.has_value());
        EXPECT_EQ(attachment_kind_name(*kind), name);
    }
}

TEST(AttachmentMimeType, DiffersFromTheKindTable)
{
    EXPECT_EQ(attachment_mime_type("a.PDF"), "application/pdf");
    // The kind table answers Other for csv, yet there is a MIME type for it, so one cannot be
    // worked out from the other.
    EXPECT_EQ(attachment_mime_type("table.csv"), "text/csv");
    EXPECT_EQ(attachment_mime_type("notes.text"), "text/plain");
    EXPECT_EQ(attachment_mime_type("photo.jpeg"), "image/jpeg");
    EXPECT_EQ(attachment_mime_type("sub.dir/x.svg"), "image/svg+xml");
    EXPECT_EQ(attachment_mime_type("icon.ico"), std::nullopt);
    EXPECT_EQ(attachment_mime_type("main.tex"), std::nullopt);
    // No extension is seen in a bare ".pdf" here, while attachment_kind_from_extension takes the
    // same name as a PDF.
    EXPECT_EQ(attachment_mime_type(".pdf"), std::nullopt);
    EXPECT_EQ(attachment_mime_type("sub.pdf/README"), std::nullopt);
}

TEST(NewFileAttachment, MakesAMainEntryWithARandomId)
{
    rt::ManualClock clock;
    // Just a name: the test creates neither this folder nor the files in it.
    fs::path const folder = "/papers/p1";
    auto const inside = new_file_attachment(folder / "sub" / "x.pdf", folder, "https://example.org/x.pdf", clock);
    EXPECT_EQ(inside.kind, AttachmentKind::Pdf);
    EXPECT_EQ(inside.path, "sub/x.pdf");
    EXPECT_EQ(inside.url, "https://example.org/x.pdf");
    EXPECT_EQ(inside.title, std::nullopt);
    EXPECT_TRUE(inside.is_main);
    EXPECT_EQ(inside.order, 0u);
    EXPECT_EQ(inside.mime_type, "application/pdf");
    EXPECT_EQ(inside.added_at, kClockSeconds);
    EXPECT_TRUE(is_v4_uuid(inside.id)) << inside.id;
    EXPECT_NE(new_file_attachment(folder / "x.pdf", folder, std::nullopt, clock).id, inside.id);

    // A file outside the paper folder is listed by its bare name.
    EXPECT_EQ(new_file_attachment("/downloads/y.pdf", folder, std::nullopt, clock).path, "y.pdf");
    // The path starts with the folder's own text but steps out through "..". It is listed as
    // "z.pdf", since "../p2/z.pdf" would be refused by the path rule.
    EXPECT_EQ(new_file_attachment(folder / ".." / "p2" / "z.pdf", folder, std::nullopt, clock).path, "z.pdf");
    // The byte 0xff cannot occur in UTF-8, so the name has no valid text. The path is then present
    // but empty, which is not the same as absent.
    EXPECT_EQ(new_file_attachment("/bad/\xff.pdf", folder, std::nullopt, clock).path, "");

    // This form takes the kind from the caller. The MIME type still follows the file name, and
    // stays absent for "main.tex".
    auto const sheet = new_local_file_attachment(folder / "data.xlsx", folder, AttachmentKind::Spreadsheet,
        std::nullopt, clock);
    EXPECT_EQ(sheet.kind, AttachmentKind::Spreadsheet);
    EXPECT_EQ(sheet.path, "data.xlsx");
    EXPECT_EQ(sheet.mime_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(new_local_file_attachment(folder / "main.tex", folder, AttachmentKind::Latex, std::nullopt, clock)
                  .mime_type,
        std::nullopt);
}

TEST(NewUrlAttachment, MakesAMainLinkWithoutAFile)
{
    rt::ManualClock clock;
    auto const link = new_url_attachment("https://example.org/paper", clock);
    EXPECT_EQ(link.kind, AttachmentKind::WebUrl);
    EXPECT_EQ(link.url, "https://example.org/paper");
    EXPECT_EQ(link.path, std::nullopt);
    EXPECT_EQ(link.title, std::nullopt);
    EXPECT_EQ(link.mime_type, std::nullopt);
    EXPECT_TRUE(link.is_main);
    EXPECT_EQ(link.order, 0u);
    EXPECT_EQ(link.added_at, kClockSeconds);
    EXPECT_TRUE(is_v4_uuid(link.id)) << link.id;
    // New links get random ids, so adding one address twice gives two distinct entries, unlike
    // attachment_id_for_url, which repeats its answer.
    EXPECT_NE(new_url_attachment("https://example.org/paper", clock).id, link.id);
}

TEST(EarliestAttachmentAddedAt, ComparesSecondsAndMillisecondsInOneUnit)
{
    struct Case {
        std::string_view name;
        std::vector<std::int64_t> added;
        std::int64_t want;
    };
    // The answer is in milliseconds, so second values are scaled by 1000 before comparing:
    // 1700000500 becomes 1700000500000, which is later than 1700000000123, though the raw number
    // is smaller. Zero and negative values are passed over as unset, and 0 is the answer when
    // nothing else is left.
    Case const cases[] = {
        { "zero and two second values", { 0, 1700000500, 1700000000 }, 1700000000000 },
        { "one millisecond value", { 1700000000123 }, 1700000000123 },
        { "empty", {}, 0 },
        { "zeros and negatives", { 0, -5, 0 }, 0 },
        { "an earlier millisecond value beats a later second value", { 1700000500, 1700000000123 }, 1700000000123 },
        { "an earlier second value beats a later millisecond value", { 1600000000, 1700000000123 }, 1600000000000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Attachment> items;
        for (auto const value : c.added) {
            items.push_back(item("x", 0));
            items.back().added_at = value;
        }
        EXPECT_EQ(earliest_attachment_added_at(items), c.want);
    }
}

TEST(AttachmentIdForUrl, IsTheNameBasedUuidInTheUrlNamespace)
{
    // The text does not have to be a URL: a file name and even an empty text get an id. These
    // values are fixed because synthesized entries must keep their ids from one run to the next.
    EXPECT_EQ(attachment_id_for_url("paper.pdf"), "769eff55-0ed7-5734-9700-24f91108b856");
    EXPECT_EQ(attachment_id_for_url(""), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
    // Long enough to fill several of SHA-1's 64-byte blocks, so hashing past the first block is
    // covered as well.
    EXPECT_EQ(attachment_id_for_url(std::string(200, 'x')), "cd3580b9-d244-586a-8077-74317319b48d");
}

TEST_F(PaperFolder, AsynchronousFormsAnswerOnce)
{
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    auto [written_tx, written_rx] = rt::oneshot<Result<void>>();
    // The sender is moved into the callback, which has to be mutable because sending changes it.
    write_attachments_file(runtime, attachments_folder_locks, folder, { item("a", 0) },
        [tx = std::move(written_tx)](Result<void> result) mutable { tx.send(std::move(result)); });
    // Waiting here makes sure the file is written before the read below is started.
    auto const written = written_rx.wait();
    // The outer value says that an answer arrived at all, the inner one that the write succeeded.
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->has_value());

    auto [read_tx, read_rx] = rt::oneshot<Result<std::optional<AttachmentsJson>>>();
    read_attachments_file(runtime, folder,
        [tx = std::move(read_tx)](Result<std::optional<AttachmentsJson>> result) mutable {
            tx.send(std::move(result));
        });
    auto const read = read_rx.wait();
    // Three layers, tested from the outside in: an answer came, the read did not fail, and a file
    // was there. Each test guards the next access.
    ASSERT_TRUE(read.has_value() && read->has_value() && read->value().has_value());
    EXPECT_EQ(ids_of(read->value()->items), (std::vector<std::string> { "a:0*" }));

    // Asking after shutdown must still call back, or a waiting caller would hang. The answer is an
    // empty list although the file on disk holds item a.
    runtime.shutdown();
    auto [load_tx, load_rx] = rt::oneshot<std::vector<Attachment>>();
    load_attachments(runtime, folder,
        [tx = std::move(load_tx)](std::vector<Attachment> items) mutable { tx.send(std::move(items)); });
    auto const after_shutdown = load_rx.wait();
    ASSERT_TRUE(after_shutdown.has_value());
    EXPECT_TRUE(after_shutdown->empty());
}

} // namespace
