/*
 * Follows Zotero annotations from their raw fields to the two files of a paper folder,
 * annotations.json and notes.md. The first tests take the steps apart: recognising a PDF
 * attachment, reading dates and positions, turning PDF rectangles into page percentages, and
 * merging entries into existing sidecar text. The folder tests then run the import and the sync on
 * a small generated PDF. What cannot be placed on a page is expected in the notes, and the sync
 * compares recorded hashes to decide whether there is work to do. Expected JSON is mostly compared
 * as text with sorted keys, so number formatting counts as well.
 */
#include "zotero/annotations.h"

#include "base/json_write.h"
#include "base/log_output.h"
#include "support/pdf_engine.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/annotations_internal.h"
#include "zotero/content_hash.h"
#include "zotero/notes_block.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorval::zotero {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-03-01 10:00:00 UTC.
constexpr std::int64_t kAnnotationTestMarchFirst = 1709287200000;
// Differs from the date the test annotations carry, so a result that fell back to the current time
// cannot pass for one that was read from the text.
system_clock::time_point const kAnnotationTestNow { std::chrono::milliseconds(1700000000000) };
// The values are the left edge, the bottom edge, the width, the height and the number of quarter
// turns, as the geometry cases below use them.
pdf::PageFrame const kAnnotationTestLetter { 0, 0, 612, 792, 0 };

// Builds an annotation with just the fields the conversion needs; color and comment stay unset
// until a test fills them. Items that do not pass a sort index share the same one, so sorting has
// no reason to reorder them among themselves.
ZoteroAnnotation annotation_test_item(ZoteroAnnotationKind kind, std::string key, std::optional<std::string> text,
    std::optional<std::string> position, std::string sort_index = "00000|000000|00000")
{
    ZoteroAnnotation annotation;
    annotation.kind = kind;
    annotation.key = std::move(key);
    annotation.text = std::move(text);
    annotation.position = std::move(position);
    annotation.sort_index = std::move(sort_index);
    // Read as UTC, this gives the createdAt of 1709287200000 that the expected JSON texts contain.
    annotation.date_added = "2024-03-01 10:00:00";
    return annotation;
}

// The rectangles are put in as raw JSON and must bring their outer brackets: page 0 with "[[1, 1,
// 2, 2]]" gives {"pageIndex":0,"rects":[[1, 1, 2, 2]]}.
std::string annotation_test_position(int page, std::string rects)
{
    return "{\"pageIndex\":" + std::to_string(page) + ",\"rects\":" + rects + "}";
}

// Sorting the keys makes the expected texts independent of the order in which the conversion or a
// merge adds members.
std::string annotation_test_compact(Json const& value)
{
    return json::to_compact(value, json::KeyOrder::Sorted);
}

TEST(ZoteroAttachmentIsPdf, ReadsTheContentTypeElseTheFileName)
{
    struct Case {
        std::optional<std::string> content_type;
        std::optional<std::string> filename;
        bool want;
    };
    // A content type, when there is one, decides alone: "text/html" loses against no file name,
    // not even "paper.pdf". It is compared as a whole without regard to case, so a parameter such
    // as "; charset=binary" already makes it differ. The file name's ending counts only when there
    // is no type.
    Case const cases[] = {
        { "application/pdf", "paper.txt", true },
        { "Application/PDF", std::nullopt, true },
        { "application/pdf; charset=binary", "paper.pdf", false },
        { "text/html", "paper.pdf", false },
        { std::nullopt, "Paper.PDF", true },
        { std::nullopt, "paper.pdf.txt", false },
        { std::nullopt, std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("-") + " " + c.filename.value_or("-"));
        ZoteroAttachment attachment;
        attachment.content_type = c.content_type;
        attachment.filename = c.filename;
        EXPECT_EQ(zotero_attachment_is_pdf(attachment), c.want);
    }
}

TEST(AnnotationCreatedAt, ReadsBothZoteroFormsInUtc)
{
    auto const now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kAnnotationTestNow.time_since_epoch()).count();
    struct Case {
        std::optional<std::string_view> text;
        std::int64_t want;
    };
    // An offset is taken off to reach UTC: 10:00 at +01:00 is 09:00, so 3600000 ms less, and 10:00
    // at -00:30 is 10:30, so 1800000 ms more. The fraction .12345 is cut to 123 ms. A date before
    // 1970 stays negative. An impossible day, missing seconds, or the T form without a zone gives
    // the current time instead of a guess.
    Case const cases[] = {
        { "2024-03-01 10:00:00", kAnnotationTestMarchFirst },
        { "  2024-03-01 10:00:00\n", kAnnotationTestMarchFirst },
        { "2024-03-01T10:00:00Z", kAnnotationTestMarchFirst },
        { "2024-03-01T10:00:00+01:00", kAnnotationTestMarchFirst - 3600000 },
        { "2024-03-01t10:00:00.12345-00:30", kAnnotationTestMarchFirst + 1800000 + 123 },
        { "1969-12-31 23:59:59", -1000 },
        { "2024-02-30 10:00:00", now_ms },
        { "2024-03-01 10:00", now_ms },
        { "2024-03-01T10:00:00", now_ms },
        { "yesterday", now_ms },
        { "   ", now_ms },
        { std::nullopt, now_ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text.value_or("(none)")));
        EXPECT_EQ(annotation_created_at_ms(c.text, kAnnotationTestNow), c.want);
    }
}

TEST(ZoteroPositionText, IsReadOnlyWhenWellFormed)
{
    using Rects = std::vector<std::array<double, 4>>;
    struct Case {
        std::string_view text;
        std::optional<ZoteroPosition> want;
    };
    // An absent or null member leaves its field unset, which is kept apart from an empty rects
    // list. Repeating pageIndex or rects spoils the whole text even when both values are equal,
    // while unknown members may repeat. The page must be written as a whole number up to
    // 4294967295, the largest 32-bit unsigned value, so 1.0 and 4294967296 are both refused.
    Case const cases[] = {
        { R"({"pageIndex": 2, "rects": [[1, 2.5, 3, 4]], "other": {"x": 1}})", ZoteroPosition { 2, Rects { { 1, 2.5, 3, 4 } } } },
        { R"({"pageIndex": null, "rects": null})", ZoteroPosition {} },
        { R"({"pageIndex": 4294967295})", ZoteroPosition { 4294967295u, std::nullopt } },
        { R"(  {"rects": []}  )", ZoteroPosition { std::nullopt, Rects {} } },
        { R"({"other": 1, "other": 2})", ZoteroPosition {} },
        { R"({"pageIndex": 1, "pageIndex": 1})", std::nullopt },
        { R"({"rects": [], "rects": []})", std::nullopt },
        { R"({"pageIndex": -1})", std::nullopt },
        { R"({"pageIndex": 1.5})", std::nullopt },
        { R"({"pageIndex": 1.0})", std::nullopt },
        { R"({"pageIndex": 4294967296})", std::nullopt },
        { R"({"pageIndex": "1"})", std::nullopt },
        { R"({"rects": [[1, 2, 3]]})", std::nullopt },
        { R"({"rects": [[1, 2, 3, "4"]]})", std::nullopt },
        { R"({"rects": {}})", std::nullopt },
        { R"([1])", std::nullopt },
        { R"({"pageIndex": 1} x)", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_zotero_position(c.text), c.want);
    }
}

TEST(ZoteroAnnotationGeometry, PlacesHighlightsOnThePageAsItIsShown)
{
    struct Case {
        std::string_view name;
        pdf::PageFrame frame;
        std::string rect;
        double left, top, width, height;
    };
    // PDF measures up from the bottom edge and the result down from the top, so upright the top is
    // (792 - 720) / 792. After a quarter turn the sides trade places: the left comes from the
    // lower y, 700 / 792, the top from the lower x, 100 / 612, and width and height swap. Upside
    // down, the left is (612 - 300) / 612. The frame's origin is subtracted first: in the last
    // case 720 - 20 gives 700 of 800.
    Case const cases[] = {
        { "upright", kAnnotationTestLetter, "[100, 700, 300, 720]", 100.0 / 612 * 100, 72.0 / 792 * 100, 200.0 / 612 * 100,
            20.0 / 792 * 100 },
        { "corners reversed", kAnnotationTestLetter, "[300, 720, 100, 700]", 100.0 / 612 * 100, 72.0 / 792 * 100,
            200.0 / 612 * 100, 20.0 / 792 * 100 },
        { "a box off the origin", { 100, 200, 300, 400, 0 }, "[150, 500, 250, 550]", 50.0 / 300 * 100, 12.5,
            100.0 / 300 * 100, 12.5 },
        { "a quarter turn", { 0, 0, 612, 792, 1 }, "[100, 700, 300, 720]", 700.0 / 792 * 100, 100.0 / 612 * 100,
            20.0 / 792 * 100, 200.0 / 612 * 100 },
        { "upside down", { 0, 0, 612, 792, 2 }, "[100, 700, 300, 720]", 312.0 / 612 * 100, 700.0 / 792 * 100,
            200.0 / 612 * 100, 20.0 / 792 * 100 },
        { "three quarter turns", { 0, 0, 612, 792, 3 }, "[100, 700, 300, 720]", 72.0 / 792 * 100,
            312.0 / 612 * 100, 20.0 / 792 * 100, 200.0 / 612 * 100 },
        { "turned and off the origin", { 10, 20, 600, 800, 1 }, "[110, 720, 310, 740]", 700.0 / 800 * 100,
            100.0 / 600 * 100, 20.0 / 800 * 100, 200.0 / 600 * 100 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's rect is one inner array, so it needs one more pair of brackets to become a
        // list of rectangles.
        ZoteroAnnotation const annotations[]
            = { annotation_test_item(ZoteroAnnotationKind::Highlight, "H", "quoted", annotation_test_position(0, "[" + c.rect + "]")) };
        auto const entries = convert_zotero_annotations(annotations, std::vector { c.frame }, kAnnotationTestNow);
        ASSERT_EQ(entries.highlights.size(), 1u);
        auto const& area = entries.highlights[0]["areas"][0];
        EXPECT_DOUBLE_EQ(area["left"].get<double>(), c.left);
        EXPECT_DOUBLE_EQ(area["top"].get<double>(), c.top);
        EXPECT_DOUBLE_EQ(area["width"].get<double>(), c.width);
        EXPECT_DOUBLE_EQ(area["height"].get<double>(), c.height);
    }
}

TEST(ZoteroAnnotationGeometry, GivesTheExactPercentagesOfAnUprightLetterPage)
{
    auto highlight = annotation_test_item(ZoteroAnnotationKind::Highlight, "ABCD1234", "  some words \n",
        annotation_test_position(0, "[[100, 700, 300, 720], [100, 680, 200, 690]]"));
    highlight.color = " #FFD400 ";
    highlight.comment = "  worth it ";
    ZoteroAnnotation const annotations[] = { highlight };
    auto const entries = convert_zotero_annotations(annotations, std::vector { kAnnotationTestLetter }, kAnnotationTestNow);
    ASSERT_EQ(entries.highlights.size(), 1u);
    // The text pins the last digit of the percentages and shows that no further member is written.
    // In the second area the top is (792 - 690) / 792 * 100 and the height 10 / 792 * 100. The
    // quote and the comment lose their outer blanks, and the color is also put in lower case.
    EXPECT_EQ(annotation_test_compact(entries.highlights[0]),
        R"({"areas":[{"height":2.525252525252525,"left":16.33986928104575,"pageIndex":0,"top":9.090909090909092,)"
        R"("width":32.6797385620915},{"height":1.2626262626262625,"left":16.33986928104575,"pageIndex":0,)"
        R"("top":12.878787878787879,"width":16.33986928104575}],"color":"#ffd400","comment":"worth it",)"
        R"("createdAt":1709287200000,"id":"zotero-ABCD1234","quote":"some words"})");
}

TEST(ZoteroAnnotationGeometry, PutsNotesAndTextBoxesInsideThePage)
{
    struct Case {
        std::string_view name;
        ZoteroAnnotationKind kind;
        pdf::PageFrame frame;
        std::string rect;
        double x, y, width;
    };
    // A text box keeps its own width in percent, held between 5 and 90: 10 of 612 points is about
    // 1.6 and becomes 5, 600 of 612 is about 98 and becomes 90, and 306 gives 50. A note is 25
    // wide whatever its rectangle. A corner left of or above the page is moved to 0. In the turned
    // case the width comes from the y range, 79.2 of 792.
    Case const cases[] = {
        { "a narrow text box", ZoteroAnnotationKind::Text, kAnnotationTestLetter, "[61.2, 396, 71.2, 420]", 10, 372.0 / 792 * 100,
            5 },
        { "a wide text box", ZoteroAnnotationKind::Text, kAnnotationTestLetter, "[6, 396, 606, 420]", 6.0 / 612 * 100,
            372.0 / 792 * 100, 90 },
        { "a text box in between", ZoteroAnnotationKind::Text, kAnnotationTestLetter, "[0, 0, 306, 20]", 0, 772.0 / 792 * 100,
            50 },
        { "a note is always 25 wide", ZoteroAnnotationKind::Note, kAnnotationTestLetter, "[10, 10, 600, 30]", 10.0 / 612 * 100,
            762.0 / 792 * 100, 25 },
        { "above the top and left of the page", ZoteroAnnotationKind::Note, kAnnotationTestLetter, "[-50, 800, 10, 900]", 0, 0,
            25 },
        { "a quarter turn", ZoteroAnnotationKind::Text, { 0, 0, 612, 792, 1 }, "[100, 396, 120, 475.2]",
            396.0 / 792 * 100, 100.0 / 612 * 100, 79.2 / 792 * 100 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto annotation = annotation_test_item(c.kind, "N", std::nullopt, annotation_test_position(0, "[" + c.rect + "]"));
        // With no text of its own, the annotation still becomes a box on the strength of its
        // comment.
        annotation.comment = " a remark ";
        ZoteroAnnotation const annotations[] = { annotation };
        auto const entries = convert_zotero_annotations(annotations, std::vector { c.frame }, kAnnotationTestNow);
        ASSERT_EQ(entries.free_text.size(), 1u);
        auto const& box = entries.free_text[0];
        EXPECT_DOUBLE_EQ(box["x"].get<double>(), c.x);
        EXPECT_DOUBLE_EQ(box["y"].get<double>(), c.y);
        EXPECT_DOUBLE_EQ(box["width"].get<double>(), c.width);
    }

    auto note = annotation_test_item(ZoteroAnnotationKind::Note, "NOTE1", "  the text  ", annotation_test_position(0, "[[0, 0, 10, 10]]"));
    ZoteroAnnotation const annotations[] = { note };
    auto const entries = convert_zotero_annotations(annotations, std::vector { kAnnotationTestLetter }, kAnnotationTestNow);
    ASSERT_EQ(entries.free_text.size(), 1u);
    // The y value is (792 - 10) / 792 * 100. Font size, width and x are written as floating point
    // numbers even when whole, while createdAt and pageIndex are integers.
    EXPECT_EQ(json::to_pretty(entries.free_text[0], json::KeyOrder::Sorted), R"({
  "align": "left",
  "borderColor": "#2563eb",
  "color": "#1f1f23",
  "createdAt": 1709287200000,
  "fontSize": 14.0,
  "hasBorder": true,
  "id": "zotero-NOTE1",
  "pageIndex": 0,
  "text": "the text",
  "width": 25.0,
  "x": 0.0,
  "y": 98.73737373737373
})");
}

TEST(ZoteroAnnotationConversion, SortsAndSendsWhatCannotBePlacedToTheNotes)
{
    auto const rect = annotation_test_position(0, "[[10, 10, 20, 20]]");
    using Kind = ZoteroAnnotationKind;
    // Ten items with three outcomes. Two highlights can be placed, and the underline comes first
    // because 000002 sorts before 000010 within the same page part. The text box with only blanks
    // yields nothing at all. The other seven go to the fallback list in the order given here, as
    // they share the default sort index.
    std::vector<ZoteroAnnotation> annotations = {
        annotation_test_item(Kind::Highlight, "late", "late words", rect, "00001|000010|00100"),
        annotation_test_item(Kind::Underline, "early", "early words", rect, "00001|000002|00200"),
        annotation_test_item(Kind::Highlight, "blank", "   ", rect),
        annotation_test_item(Kind::Highlight, "malformed", "words", "{\"pageIndex\": 0, \"rects\": [[1,2,3]]}"),
        annotation_test_item(Kind::Highlight, "past the end", "words", annotation_test_position(1, "[[10, 10, 20, 20]]")),
        annotation_test_item(Kind::Highlight, "no rects", "words", annotation_test_position(0, "[]")),
        annotation_test_item(Kind::Highlight, "no position", "words", std::nullopt),
        annotation_test_item(Kind::Image, "image", "figure words", rect),
        annotation_test_item(Kind::Ink, "ink", std::nullopt, rect),
        annotation_test_item(Kind::Text, "empty box", "  ", rect),
    };
    // These positions refer to the "blank" and "ink" items above. The blank highlight has a usable
    // rectangle, but without words to quote it becomes a note that holds the comment alone.
    annotations[2].comment = "kept as a note";
    annotations[8].comment = "a drawing";
    auto const entries = convert_zotero_annotations(annotations, std::vector { kAnnotationTestLetter }, kAnnotationTestNow);
    ASSERT_EQ(entries.highlights.size(), 2u);
    EXPECT_EQ(entries.highlights[0]["id"], "zotero-early");
    EXPECT_EQ(entries.highlights[1]["id"], "zotero-late");
    EXPECT_EQ(entries.highlights[0]["color"], "#ffe066");
    EXPECT_FALSE(entries.highlights[0].contains("comment"));
    EXPECT_TRUE(entries.free_text.empty());
    std::vector<AnnotationFallback> const want = {
        { std::nullopt, "kept as a note", std::nullopt, Kind::Highlight },
        { "words", std::nullopt, std::nullopt, Kind::Highlight },
        { "words", std::nullopt, std::nullopt, Kind::Highlight },
        { "words", std::nullopt, std::nullopt, Kind::Highlight },
        { "words", std::nullopt, std::nullopt, Kind::Highlight },
        { "figure words", std::nullopt, std::nullopt, Kind::Image },
        { std::nullopt, "a drawing", std::nullopt, Kind::Ink },
    };
    EXPECT_EQ(entries.fallback, want);

    // Without page sizes nothing is placed; a page of no width is no page.
    auto const unmeasured = convert_zotero_annotations(annotations, std::nullopt, kAnnotationTestNow);
    EXPECT_TRUE(unmeasured.highlights.empty());
    // The seven from before plus the two highlights that now have no page to go on; the empty text
    // box still counts for nothing.
    EXPECT_EQ(unmeasured.fallback.size(), 9u);
    // Positions are shares of the page's width, so a page of width 0 could only lead to a division
    // by zero.
    auto const flat = convert_zotero_annotations(annotations, std::vector { pdf::PageFrame { 0, 0, 0, 792, 0 } }, kAnnotationTestNow);
    EXPECT_TRUE(flat.highlights.empty());
}

// The marker tells which side of a merge an entry came from: "new" for the incoming ones, "old" in
// the existing texts.
Json annotation_test_entry(std::string id, std::string marker = "new")
{
    return Json { { "id", std::move(id) }, { "marker", std::move(marker) } };
}

TEST(AnnotationsSidecarMerge, TheImportAddsOnlyWhatIsMissing)
{
    AnnotationEntries entries;
    entries.highlights = { annotation_test_entry("zotero-A"), annotation_test_entry("zotero-B") };
    entries.free_text = { annotation_test_entry("zotero-C") };

    // No existing text stands for a sidecar that is not there yet, and the merge then builds the
    // whole document.
    auto const fresh = merge_imported_annotations(std::nullopt, entries);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->added, 3u);
    EXPECT_EQ(fresh->text, R"({
  "freeText": [
    {
      "id": "zotero-C",
      "marker": "new"
    }
  ],
  "highlights": [
    {
      "id": "zotero-A",
      "marker": "new"
    },
    {
      "id": "zotero-B",
      "marker": "new"
    }
  ]
})");

    std::string const existing
        = R"({"zeta": 1, "highlights": [{"id": "zotero-A", "marker": "old"}, {"id": 7}], "freeText": [{"id": "zotero-C"}]})";
    auto const again = merge_imported_annotations(existing, entries);
    ASSERT_TRUE(again.has_value()) << again.error();
    // Only zotero-B is missing. zotero-A keeps its old marker and zotero-C stays without one,
    // since an import never overwrites an entry whose id is present. The unknown "zeta" member and
    // the entry with the number 7 as its id pass through.
    EXPECT_EQ(again->added, 1u);
    ASSERT_TRUE(again->text.has_value());
    EXPECT_EQ(annotation_test_compact(Json::parse(*again->text)),
        R"({"freeText":[{"id":"zotero-C"}],"highlights":[{"id":"zotero-A","marker":"old"},{"id":7},)"
        R"({"id":"zotero-B","marker":"new"}],"zeta":1})");

    auto const nothing = merge_imported_annotations(*fresh->text, entries);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->added, 0u);
    // No text means there is nothing to write, which lets the caller leave the file alone.
    EXPECT_EQ(nothing->text, std::nullopt);

    // A member that is not a list gives way to one holding only the new entries.
    AnnotationEntries boxes_only;
    boxes_only.free_text = { annotation_test_entry("zotero-C") };
    auto const replaced = merge_imported_annotations(R"({"highlights": {"id": "x"}})", boxes_only);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(annotation_test_compact(Json::parse(replaced->text.value())),
        R"({"freeText":[{"id":"zotero-C","marker":"new"}],"highlights":[]})");

    // The merge refuses content it cannot read or whose top level is not an object, instead of
    // starting over, so a damaged sidecar is not replaced by one with only the Zotero entries.
    EXPECT_EQ(merge_imported_annotations("[1]", entries).error(), "existing annotations.json is not a JSON object");
    EXPECT_EQ(merge_imported_annotations("{", entries).error(),
        "existing annotations.json is not valid JSON: EOF while parsing an object at line 1 column 1");
}

TEST(AnnotationsSidecarMerge, TheSyncRemovesReplacesAndKeeps)
{
    std::string const existing = R"({"highlights": [
        {"id": "zotero-gone", "marker": "old"},
        {"id": "mine", "marker": "front end"},
        {"id": "zotero-changed", "marker": "old"},
        {"id": "zotero-same", "marker": "old"}],
      "freeText": [{"id": "zotero-gone"}]})";
    AnnotationEntries entries;
    entries.highlights = { annotation_test_entry("zotero-same"), annotation_test_entry("zotero-changed"), annotation_test_entry("zotero-added") };
    // The first set names the entries to add or replace, the second those to remove. An id in
    // neither set keeps its stored form, so zotero-same stays "old" although the incoming entry
    // says "new". Replacement happens in place: zotero-changed stays ahead of zotero-same,
    // although the incoming order is the other way round. Removal covers both lists, which empties
    // freeText.
    auto const merged
        = merge_synced_annotations(existing, entries, { "zotero-changed", "zotero-added" }, { "zotero-gone", "mine" });
    ASSERT_TRUE(merged.has_value()) << merged.error();
    ASSERT_TRUE(merged->text.has_value());
    // "mine" has no "zotero-" prefix, so no Zotero key can name it: the caller never puts it in the removed set.
    EXPECT_EQ(annotation_test_compact(Json::parse(*merged->text)),
        R"({"freeText":[],"highlights":[{"id":"zotero-changed","marker":"new"},{"id":"zotero-same","marker":"old"},)"
        R"({"id":"zotero-added","marker":"new"}]})");

    auto const unchanged = merge_synced_annotations(*merged->text, entries, {}, {});
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->text, std::nullopt);

    // Removing an id from a sidecar that does not exist gives no text either, so no empty file
    // comes into being.
    auto const no_file = merge_synced_annotations(std::nullopt, AnnotationEntries {}, {}, { "zotero-gone" });
    ASSERT_TRUE(no_file.has_value());
    EXPECT_EQ(no_file->text, std::nullopt);
}

// A paper folder with a one-page US Letter PDF and an item whose PDF
// attachment points at it.
class ZoteroAnnotationsFolder : public ::testing::Test {
protected:
    // The PDF has to be a real one because the conversion measures its pages. The item's only
    // attachment points to it as a local file, which ties the annotations to those pages.
    void SetUp() override
    {
        test::PdfMaker pdf;
        pdf.add_page().text(72, 700, 12, "Page one");
        test::write_text(pdf_path, pdf.bytes());
        ZoteroAttachment attachment;
        attachment.key = "PDF1";
        attachment.content_type = "application/pdf";
        attachment.source = LocalFile { pdf_path };
        item.key = "ITEM1";
        item.attachments.push_back(attachment);
    }

    // Gives a reference, so tests assign the whole list through it. It relies on SetUp having
    // added the one attachment.
    std::vector<ZoteroAnnotation>& pdf_annotations() { return item.attachments[0].annotations; }

    Json sidecar() const { return Json::parse(test::read_text(folder / "annotations.json")); }

    // Has to stay above pdf_path, whose initializer uses it: members are initialized in the order
    // they are declared.
    test::TempFolder folder { "zotero-annotations" };
    fs::path pdf_path = folder / "P1.pdf";
    ZoteroItem item;
};

TEST_F(ZoteroAnnotationsFolder, ImportingTwiceAddsNothingTheSecondTime)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    pdf_annotations() = {
        annotation_test_item(ZoteroAnnotationKind::Highlight, "H1", "words", annotation_test_position(0, "[[100, 700, 300, 720]]")),
        annotation_test_item(ZoteroAnnotationKind::Note, "N1", "a note", annotation_test_position(0, "[[10, 10, 20, 20]]")),
        annotation_test_item(ZoteroAnnotationKind::Image, "I1", "a figure", annotation_test_position(0, "[[10, 10, 20, 20]]")),
    };
    // This one hangs on the item itself and not on an attachment, so there is no PDF to place it
    // in and it goes to the notes.
    item.annotations = { annotation_test_item(ZoteroAnnotationKind::Highlight, "ORPHAN", "elsewhere", std::nullopt) };

    auto const first = import_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt);
    // The first count is what was added to the sidecar, here a highlight and a note, and the
    // second is what went to notes.md, here the image and the item's own annotation.
    EXPECT_EQ(first, (AnnotationImportCounts { 2, 2 }));
    auto const document = sidecar();
    ASSERT_EQ(document["highlights"].size(), 1u);
    EXPECT_EQ(document["highlights"][0]["id"], "zotero-H1");
    EXPECT_DOUBLE_EQ(document["highlights"][0]["areas"][0]["left"].get<double>(), 100.0 / 612 * 100);
    ASSERT_EQ(document["freeText"].size(), 1u);
    EXPECT_EQ(document["freeText"][0]["id"], "zotero-N1");
    AnnotationFallback const notes[] = { { "a figure", std::nullopt, std::nullopt, ZoteroAnnotationKind::Image },
        { "elsewhere", std::nullopt, std::nullopt, ZoteroAnnotationKind::Highlight } };
    EXPECT_EQ(test::read_text(folder / "notes.md"), render_zotero_annotations_block(notes));

    // A day back is far more than any file system rounds a time by, so a rewrite of the sidecar
    // would show up as a changed time.
    auto const old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(folder / "annotations.json", old_time);
    auto const second = import_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt);
    // Nothing new for the sidecar, but the notes are counted again: the second number tells what
    // the block holds, not what was added.
    EXPECT_EQ(second, (AnnotationImportCounts { 0, 2 }));
    EXPECT_EQ(fs::last_write_time(folder / "annotations.json"), old_time);
}

TEST_F(ZoteroAnnotationsFolder, AnUnreadablePdfOrSidecarSendsEverythingToTheNotes)
{
    pdf_annotations() = {
        annotation_test_item(ZoteroAnnotationKind::Highlight, "H1", "words", annotation_test_position(0, "[[100, 700, 300, 720]]")),
    };
    // Comes before the engine check, so this half also runs in a build without a PDF engine.
    test::write_text(pdf_path, "not a PDF at all");
    log::ScopedCapture capture;
    EXPECT_EQ(import_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt),
        (AnnotationImportCounts { 0, 1 }));
    EXPECT_EQ(capture.sink().find("zotero: could not measure PDF pages; annotations fall back to notes.md").size(), 1u);
    EXPECT_FALSE(fs::exists(folder / "annotations.json"));

    QV_SKIP_WITHOUT_PDF_ENGINE();
    test::PdfMaker pdf;
    pdf.add_page();
    test::write_text(pdf_path, pdf.bytes());
    // The PDF can be measured again, so from here on only the sidecar is at fault.
    test::write_text(folder / "annotations.json", "{broken");
    // Without this, the words found in the notes below could be left over from the first import.
    fs::remove(folder / "notes.md");
    EXPECT_EQ(import_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt),
        (AnnotationImportCounts { 0, 1 }));
    auto const warnings = capture.sink().find("zotero: sidecar merge failed; annotations fall back to notes.md");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("error"),
        "existing annotations.json is not valid JSON: key must be a string at line 1 column 2");
    // The failed merge leaves the broken text exactly as it was, and the highlight turns up in the
    // notes instead of being lost.
    EXPECT_EQ(test::read_text(folder / "annotations.json"), "{broken");
    EXPECT_NE(test::read_text(folder / "notes.md").find("> words"), std::string::npos);
}

TEST_F(ZoteroAnnotationsFolder, WithoutAPdfAttachmentEverythingGoesToTheNotes)
{
    // The highlight has a position that would fit the page, so the missing local file is the one
    // thing that keeps it out of the sidecar.
    item.attachments[0].source = WebLink { "https://example.org/paper.pdf" };
    pdf_annotations() = {
        annotation_test_item(ZoteroAnnotationKind::Highlight, "H1", "words", annotation_test_position(0, "[[100, 700, 300, 720]]")),
    };
    // The placed PDF is there, but the annotations belong to no file of the item.
    EXPECT_EQ(import_zotero_annotations(folder.path(), item, pdf_path, std::nullopt),
        (AnnotationImportCounts { 0, 1 }));
    EXPECT_FALSE(fs::exists(folder / "annotations.json"));
}

TEST_F(ZoteroAnnotationsFolder, TheSyncReplacesChangedEntriesAndRemovesGoneOnes)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto keep = annotation_test_item(ZoteroAnnotationKind::Highlight, "KEEP", "kept", annotation_test_position(0, "[[1, 1, 2, 2]]"));
    auto edit = annotation_test_item(ZoteroAnnotationKind::Highlight, "EDIT", "edited", annotation_test_position(0, "[[1, 1, 2, 2]]"));
    auto gone = annotation_test_item(ZoteroAnnotationKind::Note, "GONE", "removed", annotation_test_position(0, "[[1, 1, 2, 2]]"));
    auto ink = annotation_test_item(ZoteroAnnotationKind::Ink, "INK", std::nullopt, std::nullopt);
    ink.comment = "a drawing";
    pdf_annotations() = { keep, edit, gone, ink };
    // With no recorded hashes all four annotations count as new.
    auto const first = sync_zotero_annotations(folder.path(), item, std::nullopt, "PDF1", {}, FirstMerge::Yes);
    EXPECT_TRUE(first.changed);
    // The ink annotation has a hash too, although it lives only in the notes; a later edit to it
    // would otherwise go unnoticed.
    ASSERT_EQ(first.hashes.size(), 4u);
    EXPECT_EQ(first.hashes.at("EDIT"), zotero_annotation_hash(edit));
    EXPECT_NE(test::read_text(folder / "notes.md").find("**Ink:** a drawing"), std::string::npos);

    // The front end's own entry sits between the Zotero ones and stays.
    auto document = sidecar();
    // One past the start puts the entry after zotero-KEEP and before zotero-EDIT, so the order
    // checked after the second sync shows whether an edit moves entries.
    document["highlights"].insert(document["highlights"].begin() + 1, Json { { "id", "mine" } });
    test::write_text(folder / "annotations.json", json::to_pretty(document, json::KeyOrder::Sorted));

    edit.comment = "now with a comment";
    ink.comment.reset(); // Its record disappears, and with it the block.
    // Against the recorded hashes this is one entry unchanged, two changed and one gone, so a
    // single sync has to keep, replace and remove.
    pdf_annotations() = { keep, edit, ink };
    auto const second
        = sync_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt, first.hashes, FirstMerge::No);
    EXPECT_TRUE(second.changed);
    // A removed annotation must also leave the record, or it would look removed again at the next
    // sync.
    EXPECT_FALSE(second.hashes.contains("GONE"));
    auto const after = sidecar();
    ASSERT_EQ(after["highlights"].size(), 3u);
    EXPECT_EQ(after["highlights"][0]["id"], "zotero-KEEP");
    EXPECT_EQ(after["highlights"][1]["id"], "mine");
    // The edited highlight is still last, behind the front end's entry: it was replaced where it
    // stood.
    EXPECT_EQ(after["highlights"][2]["id"], "zotero-EDIT");
    EXPECT_EQ(after["highlights"][2]["comment"], "now with a comment");
    EXPECT_TRUE(after["freeText"].empty());
    // With the ink comment gone no record is left to show, so the block is taken out and the file
    // is left empty.
    EXPECT_EQ(test::read_text(folder / "notes.md"), "");
}

TEST_F(ZoteroAnnotationsFolder, TheSyncWithEqualHashesTouchesNoFile)
{
    pdf_annotations() = { annotation_test_item(ZoteroAnnotationKind::Highlight, "H1", "words", std::nullopt) };
    // The hash is taken from the very annotation the item holds, so the sync finds no difference
    // between the record and the item.
    AnnotationHashes const recorded = { { "H1", zotero_annotation_hash(pdf_annotations()[0]) } };
    // Either file read would fail and be logged.
    fs::create_directory(folder / "annotations.json");
    fs::create_directory(folder / "notes.md");
    log::ScopedCapture capture;
    auto const result = sync_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt, recorded, FirstMerge::No);
    // The recorded hashes come back as they were, with no change reported. Equal hashes must end
    // the sync before it opens either file, because both paths are folders here.
    EXPECT_EQ(result, (AnnotationSyncResult { recorded, false }));
    EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(ZoteroAnnotationsFolder, AFailedSyncKeepsTheOldHashesSoTheNextOneRetries)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    pdf_annotations() = { annotation_test_item(ZoteroAnnotationKind::Highlight, "H1", "words", annotation_test_position(0, "[[1, 1, 2, 2]]")) };
    // Valid JSON, but a list at the top level, so the parse succeeds and it is the merge that
    // refuses it.
    test::write_text(folder / "annotations.json", "[]");
    log::ScopedCapture capture;
    auto const failed = sync_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt, {}, FirstMerge::No);
    // The hashes that come back are the empty ones passed in. Recording H1 here would make the
    // next sync see no difference, and the highlight would never get from the notes into the
    // sidecar.
    EXPECT_TRUE(failed.hashes.empty());
    EXPECT_TRUE(failed.changed); // The notes block took the highlight.
    auto const warnings = capture.sink().find("zotero sync: sidecar update failed; annotations fall back to notes.md");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("error"), "existing annotations.json is not a JSON object");
    EXPECT_NE(test::read_text(folder / "notes.md").find("> words"), std::string::npos);

    fs::remove(folder / "annotations.json");
    // Gets the hashes of the failed run, just as a caller that stores each result would pass them.
    // H1 therefore still counts as new.
    auto const retried = sync_zotero_annotations(folder.path(), item, std::nullopt, std::nullopt, failed.hashes,
        FirstMerge::No);
    EXPECT_EQ(retried.hashes.size(), 1u);
    EXPECT_TRUE(retried.changed);
    EXPECT_EQ(sidecar()["highlights"].size(), 1u);
    // Once the highlight is in the sidecar its note is withdrawn, so it does not appear in both
    // places.
    EXPECT_EQ(test::read_text(folder / "notes.md"), "");
}

} // namespace
} // namespace quorval::zotero
