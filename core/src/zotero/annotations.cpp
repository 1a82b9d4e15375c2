/*
 * Turns the annotations of a Zotero item into entries of annotations.json or, where that is not
 * possible, into records of the notes block. Import and sync share one path: split_annotations
 * separates the chosen attachment's annotations from the rest, measure_pdf_pages supplies page
 * frames, convert_zotero_annotations places what it can, and a merge function edits the sidecar
 * text that merge_sidecar_file reads and writes. The merges do no file access themselves; they
 * return new text when something is to be written. Sync also compares content hashes with the
 * recorded ones to decide which existing entries to replace or remove.
 */
#include "zotero/annotations.h"

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "zotero/annotations_internal.h"
#include "zotero/content_hash.h"
#include "zotero/notes_block.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace quorval::zotero {

namespace annotations {
namespace {

constexpr std::string_view kLogTarget = "orvantis_core::zotero::annotations";
// Entry ids are this prefix plus the annotation key, and the sync builds its changed and removed
// sets the same way. A different prefix would no longer match the entries already stored in
// annotation files.
constexpr std::string_view kIdPrefix = "zotero-";
constexpr std::string_view kDefaultHighlightColor = "#ffe066";
// In percent of the displayed page's width, like the width member it fills; text boxes take theirs
// from the rectangle instead.
constexpr double kNoteBoxWidth = 25;
constexpr double kFontSize = 14;

// -- Dates --------------------------------------------------------------------

/// The number written in `text[at, at + count)` with exactly those digits.
std::optional<int> fixed_digits(std::string_view text, std::size_t at, std::size_t count)
{
    // This check also serves callers that index afterwards: a result for a range proves that the
    // text reaches to the end of that range.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        char const c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

/// Seconds since 1970 of "YYYY-MM-DD" and "HH:MM:SS" read from `text`
/// starting at 0 and at 11, whatever separates them; nothing for an
/// impossible date or time.
std::optional<std::int64_t> civil_seconds(std::string_view text)
{
    auto const year = fixed_digits(text, 0, 4);
    auto const month = fixed_digits(text, 5, 2);
    auto const day = fixed_digits(text, 8, 2);
    auto const hour = fixed_digits(text, 11, 2);
    auto const minute = fixed_digits(text, 14, 2);
    auto const second = fixed_digits(text, 17, 2);
    // The digit checks come first because the || chain stops at the first failure: once the
    // seconds at 17 and 18 were read, the text has at least 19 characters and the indexing below
    // stays in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-'
        || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    std::chrono::year_month_day const date { std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
        std::chrono::day(static_cast<unsigned>(*day)) };
    // A second of 60 is a leap second: it counts as the first of the next minute.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    auto const days = std::chrono::sys_days(date).time_since_epoch().count();
    // Widened before multiplying, since seconds since 1970 outgrow 32 bits in 2038. For example,
    // 1970-01-02 00:01:05 is 1 day, so 86400 + 0 + 60 + 5 = 86465.
    return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

/// The local database's "YYYY-MM-DD HH:MM:SS", taken as UTC.
std::optional<std::int64_t> database_date_ms(std::string_view text)
{
    // Exactly 19 characters are accepted here, while the RFC 3339 reader needs at least 20 because
    // of its mandatory zone, so no text can match both forms.
    if (text.size() != 19 || text[10] != ' ')
        return std::nullopt;
    auto const seconds = civil_seconds(text);
    if (!seconds)
        return std::nullopt;
    return *seconds * 1000;
}

/// An RFC 3339 date-time: "T", "t" or a space between date and time, an
/// optional fraction (cut to milliseconds), and "Z", "z" or an offset.
std::optional<std::int64_t> rfc3339_date_ms(std::string_view text)
{
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't' && text[10] != ' '))
        return std::nullopt;
    auto const seconds = civil_seconds(text);
    if (!seconds)
        return std::nullopt;
    // Index 19 is the first character after the seconds; the length check above guarantees that it
    // exists.
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (text[at] == '.') {
        ++at;
        std::size_t const first = at;
        int scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the third add nothing, as the scale has reached 0 by then: ".1234"
            // gives 100 + 20 + 3 + 0 = 123, and ".5" gives 500.
            millis += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A dot with no digit after it makes the whole date unreadable.
        if (at == first)
            return std::nullopt;
    }
    // The fraction may have run to the end of the text; a date without a zone is refused rather
    // than taken as UTC.
    if (at >= text.size())
        return std::nullopt;
    std::int64_t offset = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        // Reading the minutes at at + 4 proves that the colon position at at + 3 exists, so the
        // condition tests both numbers before it looks at the colon.
        auto const hours = fixed_digits(text, at + 1, 2);
        auto const minutes = fixed_digits(text, at + 4, 2);
        if (!hours || !minutes || text[at + 3] != ':' || *hours > 23 || *minutes > 59)
            return std::nullopt;
        offset = (*hours * 3600 + *minutes * 60) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the zone, even a single character, makes the date unreadable.
    if (at != text.size())
        return std::nullopt;
    // The offset is how far local time is ahead of UTC, hence subtracted: 12:00:00+02:00 has an
    // offset of 7200 seconds and becomes 10:00:00 UTC.
    return (*seconds - offset) * 1000 + millis;
}

// -- Positions and pages ------------------------------------------------------

std::optional<double> json_number(Json const& value)
{
    // The unsigned test must come first, because is_number_integer also holds for unsigned values,
    // and one above the signed 64-bit range would come out wrong from the signed read.
    if (value.is_number_unsigned())
        return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_float())
        return value.get<double>();
    return std::nullopt;
}

/// One axis of the displayed page: which coordinate of the page's own space
/// runs along it (0 for x, 1 for y), whether it runs backwards, and the
/// visible box's start and length on that coordinate.
struct DisplayAxis {
    // Also the index into a rectangle {x1, y1, x2, y2}: source and source + 2 are the two ends of
    // the rectangle on this axis.
    int source = 0;
    bool flipped = false;
    double origin = 0;
    double extent = 0;

    /// Points from the displayed page's top or left edge.
    double place(double coordinate) const
    {
        // Page coordinates need not start at 0, so the origin is taken off first. With origin 0
        // and extent 800, coordinate 640 lies at 640 unflipped and at 160 flipped.
        double const offset = coordinate - origin;
        return flipped ? extent - offset : offset;
    }
};

struct DisplayFrame {
    DisplayAxis across; // Left to right on screen.
    DisplayAxis down;   // Top to bottom on screen.
};

/// How a clockwise rotation lays the page's unrotated axes on the screen.
DisplayFrame display_frame(pdf::PageFrame const& frame)
{
    // PDF page space has y growing upwards from the bottom edge, whereas the screen measures down
    // from the top. That is why an unrotated page needs y flipped.
    DisplayAxis const x { 0, false, frame.left, frame.width };
    DisplayAxis const y { 1, false, frame.bottom, frame.height };
    auto flip = [](DisplayAxis axis) {
        axis.flipped = true;
        return axis;
    };
    // After one clockwise quarter turn the page's bottom edge is on the left of the screen and its
    // left edge is on top, so y runs across and x runs down, neither of them backwards. Any value
    // other than 1, 2 or 3 is laid out as upright.
    switch (frame.quarter_turns) {
    case 1:
        return { y, x };
    case 2:
        return { flip(x), y };
    case 3:
        return { flip(y), flip(x) };
    default:
        return { x, flip(y) };
    }
}

/// JSON cannot hold NaN or the infinities: such a number is written as null.
Json finite_or_null(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// The extent must be above zero; place_on_page turns away pages for which it is not.
double percent(double points, double extent)
{
    return points / extent * 100;
}

/// The page that a position names and its rectangles, when the annotation
/// can be placed on it.
struct Placement {
    std::uint32_t page_index = 0;
    DisplayFrame frame;
    std::vector<std::array<double, 4>> rects;
};

// Gives nothing whenever a step is missing: no measured pages, no position, an unreadable one, a
// page index beyond the document, a page without area, or no rectangles. The caller then sends the
// annotation to the notes. A returned placement has at least one rectangle, which free_text_entry
// relies on.
std::optional<Placement> place_on_page(ZoteroAnnotation const& annotation,
    std::optional<std::vector<pdf::PageFrame>> const& frames)
{
    if (!frames || !annotation.position)
        return std::nullopt;
    auto position = parse_zotero_position(*annotation.position);
    if (!position || !position->page_index || *position->page_index >= frames->size())
        return std::nullopt;
    auto const& page = (*frames)[*position->page_index];
    // Written as a negated comparison so that a NaN size is refused too; width <= 0 would let it
    // through.
    if (!(page.width > 0) || !(page.height > 0))
        return std::nullopt;
    if (!position->rects || position->rects->empty())
        return std::nullopt;
    return Placement { *position->page_index, display_frame(page), std::move(*position->rects) };
}

// A missing value and one of nothing but white space both come out empty, so callers need a single
// emptiness test.
std::string trimmed(std::optional<std::string> const& value)
{
    return value ? std::string(trim_unicode_white_space(*value)) : std::string();
}

std::string entry_id(ZoteroAnnotation const& annotation)
{
    return std::string(kIdPrefix) + annotation.key;
}

// Gives one rectangle in percent of the displayed page, so the result does not depend on the
// display size. For {60, 600, 180, 640} on an upright 600 by 800 page starting at 0, left is 10,
// width 20, top (800 - 640) / 800 = 20 and height 5. Values are not clamped, so a rectangle
// reaching past the page keeps its true numbers.
Json highlight_area(Placement const& placement, std::array<double, 4> const& rect)
{
    Json area = Json::object();
    area["pageIndex"] = placement.page_index;
    auto const span = [&](DisplayAxis const& axis, std::string_view start_name, std::string_view size_name) {
        // The corners may be written in either order; sorting them keeps the size from going
        // negative.
        double const low = std::min(rect[axis.source], rect[axis.source + 2]);
        double const high = std::max(rect[axis.source], rect[axis.source + 2]);
        // On a flipped axis the larger coordinate is the one nearer the displayed top or left
        // edge.
        double const start = axis.flipped ? axis.place(high) : axis.place(low);
        area[std::string(start_name)] = finite_or_null(percent(start, axis.extent));
        area[std::string(size_name)] = finite_or_null(percent(high - low, axis.extent));
    };
    span(placement.frame.across, "left", "width");
    span(placement.frame.down, "top", "height");
    return area;
}

// Keeps all rectangles in their given order as areas of one entry. The caller has already made
// sure that the quote is not empty.
Json highlight_entry(ZoteroAnnotation const& annotation, Placement const& placement, std::string quote,
    std::chrono::system_clock::time_point now)
{
    Json entry = Json::object();
    entry["id"] = entry_id(annotation);
    Json areas = Json::array();
    for (auto const& rect : placement.rects)
        areas.push_back(highlight_area(placement, rect));
    entry["areas"] = std::move(areas);
    entry["quote"] = std::move(quote);
    auto color = text::ascii_lower(trimmed(annotation.color));
    entry["color"] = color.empty() ? std::string(kDefaultHighlightColor) : std::move(color);
    entry["createdAt"] = annotation_created_at_ms(annotation.date_added, now);
    // A blank comment leaves the member out altogether instead of storing an empty string.
    if (auto comment = trimmed(annotation.comment); !comment.empty())
        entry["comment"] = std::move(comment);
    return entry;
}

Json free_text_entry(ZoteroAnnotation const& annotation, Placement const& placement, std::string text,
    std::chrono::system_clock::time_point now)
{
    // A box has a single place, so further rectangles of the annotation are not used.
    auto const& rect = placement.rects.front();
    // The box's corner is the rectangle's top-left as displayed, read from the
    // coordinates as written: on an upright page x1 and y2.
    auto const corner = [&](DisplayAxis const& axis) {
        double const coordinate = rect[axis.source + (axis.flipped ? 2 : 0)];
        // Clamping keeps the corner on the page even when the rectangle starts outside it. A NaN
        // passes through the clamp and is then written as null.
        return std::clamp(percent(axis.place(coordinate), axis.extent), 0.0, 100.0);
    };
    auto const& across = placement.frame.across;
    double width = kNoteBoxWidth;
    // A text box keeps its own width within limits: 120 of 600 points gives 20, while 12 of 600
    // gives 2 and is raised to 5. Notes stay at the fixed width.
    if (annotation.kind == ZoteroAnnotationKind::Text)
        width = std::clamp(percent(rect[across.source + 2] - rect[across.source], across.extent), 5.0, 90.0);
    Json entry = Json::object();
    entry["id"] = entry_id(annotation);
    entry["pageIndex"] = placement.page_index;
    entry["x"] = finite_or_null(corner(across));
    entry["y"] = finite_or_null(corner(placement.frame.down));
    entry["width"] = finite_or_null(width);
    entry["text"] = std::move(text);
    entry["fontSize"] = kFontSize;
    entry["color"] = "#1f1f23";
    entry["align"] = "left";
    entry["hasBorder"] = true;
    entry["borderColor"] = "#2563eb";
    entry["createdAt"] = annotation_created_at_ms(annotation.date_added, now);
    return entry;
}

// -- annotations.json ---------------------------------------------------------

constexpr std::string_view kAnnotationsFile = "annotations.json";

// A missing file starts as a document with two empty lists, but an unreadable one is an error. The
// merge then stops before any write, so the content on disk is not replaced by a fresh document.
Result<Json> read_sidecar_document(std::optional<std::string_view> existing)
{
    if (!existing) {
        Json document = Json::object();
        document["freeText"] = Json::array();
        document["highlights"] = Json::array();
        return document;
    }
    auto parsed = json::parse_strict(*existing, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected("existing annotations.json is not valid JSON: " + parsed.error());
    if (!parsed->is_object())
        return std::unexpected(std::string("existing annotations.json is not a JSON object"));
    return std::move(*parsed);
}

/// The member as a list; any other value in its place is dropped.
Json& list_member(Json& document, char const* name)
{
    // Indexing adds an absent member as null, which the array test then turns into an empty list.
    // The returned reference points into the document, so edits to the list are edits to the
    // document.
    auto& member = document[name];
    if (!member.is_array())
        member = Json::array();
    return member;
}

// Entries without a string id give nothing. The merges never match such entries, so they neither
// replace nor remove them.
std::optional<std::string> id_of(Json const& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto const found = entry.find("id");
    if (found == entry.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

Result<std::string> serialize_sidecar(Json const& document)
{
    // A serialization exception becomes an error result here, which lets import and sync treat it
    // like any other sidecar failure and go on to the notes.
    try {
        return json::to_pretty(document, json::KeyOrder::Sorted);
    } catch (std::exception const& error) {
        return std::unexpected(std::string("serialize annotations.json: ") + error.what());
    }
}

// Lets one loop handle both lists of the document. It only borrows the entries, which must outlive
// it.
struct SidecarMembers {
    char const* name;
    std::vector<Json> const* entries;
};

/// Reads the folder's annotations.json, merges with `merge` and writes the
/// result when there is one. The count is what the merge added.
template <class Merge>
Result<SidecarMerge> merge_sidecar_file(std::filesystem::path const& folder, Merge const& merge)
{
    auto const path = folder / kAnnotationsFile;
    auto const read = read_paper_folder_file(path);
    if (!read)
        return std::unexpected("read annotations.json: " + read.error().text());
    // The view points into the text held by read, which therefore has to stay alive until the
    // merge has returned. It stays empty when there is no file, which the merges tell apart from
    // an empty text.
    std::optional<std::string_view> existing;
    if (*read)
        existing = **read;
    auto merged = QV_TRY(merge(existing));
    // No text means that nothing is to change, so the file is left alone and is not created if it
    // was missing.
    if (merged.text) {
        if (auto written = files::atomic_write_blocking(path, *merged.text); !written)
            return std::unexpected("write annotations.json: " + written.error().text());
    }
    return merged;
}

// -- The two lists of an item -------------------------------------------------

struct ItemAnnotations {
    // Points into the item's own attachments, so the item must outlive the split. Null when no
    // attachment was chosen; all annotations are then in other_list.
    ZoteroAttachment const* chosen = nullptr;
    std::vector<ZoteroAnnotation> chosen_list;
    std::vector<ZoteroAnnotation> other_list;
};

ItemAnnotations split_annotations(ZoteroItem const& item, std::optional<std::string> const& preferred_key)
{
    ItemAnnotations split;
    // A preferred key that matches no attachment does not lead to the first PDF: nothing is chosen
    // and all annotations go to the notes. A matching one is taken whatever its type or source.
    if (preferred_key) {
        for (auto const& attachment : item.attachments) {
            if (attachment.key == *preferred_key) {
                split.chosen = &attachment;
                break;
            }
        }
    } else {
        for (auto const& attachment : item.attachments) {
            if (has_file_source(attachment.source) && zotero_attachment_is_pdf(attachment)) {
                split.chosen = &attachment;
                break;
            }
        }
    }
    for (auto const& attachment : item.attachments) {
        // Compared by address, so exactly the picked attachment feeds the chosen list.
        auto& list = &attachment == split.chosen ? split.chosen_list : split.other_list;
        list.insert(list.end(), attachment.annotations.begin(), attachment.annotations.end());
    }
    // Annotations held by the item itself belong to no attachment and so have no PDF to be placed
    // on.
    split.other_list.insert(split.other_list.end(), item.annotations.begin(), item.annotations.end());
    return split;
}

bool is_existing_file(std::filesystem::path const& path)
{
    // The overload with an error code does not throw for a file system error; such a path simply
    // counts as not existing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The chosen attachment's own local file goes first, since the positions were made on it; the
// given path is used when that file is absent or not local.
std::optional<std::filesystem::path> pdf_to_measure(ItemAnnotations const& split,
    std::optional<std::filesystem::path> const& pdf_path)
{
    if (split.chosen) {
        if (auto const* local = std::get_if<LocalFile>(&split.chosen->source); local && is_existing_file(local->path))
            return local->path;
    }
    if (pdf_path && is_existing_file(*pdf_path))
        return pdf_path;
    return std::nullopt;
}

std::vector<AnnotationFallback> fallback_only(std::span<ZoteroAnnotation const> annotations,
    std::chrono::system_clock::time_point now)
{
    // Without page frames nothing can be placed, so the conversion puts all of the annotations
    // into fallback, in sorted order.
    return convert_zotero_annotations(annotations, std::nullopt, now).fallback;
}

void append(std::vector<AnnotationFallback>& records, std::vector<AnnotationFallback> more)
{
    records.insert(records.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::string folder_text(std::filesystem::path const& folder)
{
    return folder.string();
}

} // namespace
} // namespace annotations

bool zotero_attachment_is_pdf(ZoteroAttachment const& attachment)
{
    if (attachment.content_type)
        return text::equal_ignoring_ascii_case(*attachment.content_type, "application/pdf");
    if (!attachment.filename)
        return false;
    std::string_view const name = *attachment.filename;
    // The length test must come first: for a shorter name, size() - 4 would wrap around and substr
    // would throw.
    return name.size() >= 4 && text::equal_ignoring_ascii_case(name.substr(name.size() - 4), ".pdf");
}

std::int64_t annotation_created_at_ms(std::optional<std::string_view> date_added,
    std::chrono::system_clock::time_point now)
{
    // Taken from the caller's clock reading, so that entries converted in one run without a usable
    // date get the same time.
    auto const now_ms = [&] {
        return static_cast<std::int64_t>(
            std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count());
    };
    if (!date_added)
        return now_ms();
    auto const text = trim_unicode_white_space(*date_added);
    if (text.empty())
        return now_ms();
    if (auto const ms = annotations::database_date_ms(text))
        return *ms;
    if (auto const ms = annotations::rfc3339_date_ms(text))
        return *ms;
    return now_ms();
}

// One malformed part rejects the whole position, while members with other names are ignored. A
// missing or null pageIndex or rects is accepted here and left empty; place_on_page turns it down
// later.
std::optional<ZoteroPosition> parse_zotero_position(std::string_view text)
{
    // Duplicate keys are kept so that the loop can see them and refuse the position, rather than
    // silently using one of two pages or rectangle lists.
    auto parsed = json::parse_strict(text, json::DuplicateKeys::Keep);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    ZoteroPosition position;
    bool page_seen = false;
    bool rects_seen = false;
    for (auto const& [name, value] : parsed->items()) {
        if (name == "pageIndex") {
            if (std::exchange(page_seen, true))
                return std::nullopt;
            if (value.is_null())
                continue;
            // A whole number written with a fraction or an exponent is no index.
            if (!value.is_number_unsigned())
                return std::nullopt;
            auto const index = value.get<std::uint64_t>();
            // Checked before the cast, which would otherwise wrap a huge index round to a small
            // one that exists: 4294967296 would become page 0.
            if (index > UINT32_MAX)
                return std::nullopt;
            position.page_index = static_cast<std::uint32_t>(index);
        } else if (name == "rects") {
            if (std::exchange(rects_seen, true))
                return std::nullopt;
            if (value.is_null())
                continue;
            if (!value.is_array())
                return std::nullopt;
            std::vector<std::array<double, 4>> rects;
            rects.reserve(value.size());
            for (auto const& rect : value) {
                if (!rect.is_array() || rect.size() != 4)
                    return std::nullopt;
                std::array<double, 4> numbers {};
                for (std::size_t i = 0; i < 4; ++i) {
                    auto const number = annotations::json_number(rect[i]);
                    if (!number)
                        return std::nullopt;
                    numbers[i] = *number;
                }
                rects.push_back(numbers);
            }
            position.rects = std::move(rects);
        }
    }
    return position;
}

// Each annotation ends up in exactly one of the three lists. Inside the switch, continue moves on
// to the next annotation after a successful placement, while break leads to the fallback at the
// end of the loop. A new kind that cannot be placed therefore only needs a break.
AnnotationEntries convert_zotero_annotations(std::span<ZoteroAnnotation const> annotations,
    std::optional<std::vector<pdf::PageFrame>> const& frames, std::chrono::system_clock::time_point now)
{
    std::vector<ZoteroAnnotation const*> sorted;
    sorted.reserve(annotations.size());
    for (auto const& annotation : annotations)
        sorted.push_back(&annotation);
    // Stable, so annotations with equal sort indexes keep the order in which they came. Pointers
    // are sorted, leaving the caller's span untouched.
    std::stable_sort(sorted.begin(), sorted.end(),
        [](ZoteroAnnotation const* a, ZoteroAnnotation const* b) { return a->sort_index < b->sort_index; });

    AnnotationEntries entries;
    for (auto const* annotation : sorted) {
        switch (annotation->kind) {
        case ZoteroAnnotationKind::Highlight:
        case ZoteroAnnotationKind::Underline: {
            auto quote = annotations::trimmed(annotation->text);
            // A highlight without text goes to the notes even if its rectangles are good.
            if (!quote.empty()) {
                if (auto const placement = annotations::place_on_page(*annotation, frames)) {
                    entries.highlights.push_back(
                        annotations::highlight_entry(*annotation, *placement, std::move(quote), now));
                    continue;
                }
            }
            break;
        }
        case ZoteroAnnotationKind::Note:
        case ZoteroAnnotationKind::Text: {
            // The comment comes first and the text is used only when the comment is blank; with
            // neither, there is no box to show.
            auto box_text = annotations::trimmed(annotation->comment);
            if (box_text.empty())
                box_text = annotations::trimmed(annotation->text);
            if (!box_text.empty()) {
                if (auto const placement = annotations::place_on_page(*annotation, frames)) {
                    entries.free_text.push_back(
                        annotations::free_text_entry(*annotation, *placement, std::move(box_text), now));
                    continue;
                }
            }
            break;
        }
        case ZoteroAnnotationKind::Image:
        case ZoteroAnnotationKind::Ink:
        case ZoteroAnnotationKind::Annotation:
            break;
        }
        push_annotation_fallback(entries.fallback, *annotation);
    }
    return entries;
}

// Adds entries only under ids that the list does not hold yet. With zotero-A in the file and A, B
// and B coming in, one entry is appended and added is 1.
Result<SidecarMerge> merge_imported_annotations(std::optional<std::string_view> existing,
    AnnotationEntries const& entries)
{
    auto document = QV_TRY(annotations::read_sidecar_document(existing));
    SidecarMerge merge;
    for (auto const& [name, news] : { annotations::SidecarMembers { "highlights", &entries.highlights },
             annotations::SidecarMembers { "freeText", &entries.free_text } }) {
        auto& list = annotations::list_member(document, name);
        // Ids are compared within one list, so the set starts afresh for highlights and for
        // freeText.
        std::set<std::string> ids;
        for (auto const& entry : list) {
            if (auto id = annotations::id_of(entry))
                ids.insert(std::move(*id));
        }
        for (auto const& entry : *news) {
            auto id = annotations::id_of(entry);
            // The insert does two jobs: it detects ids already in the file and records the new
            // one, so a repeat among the incoming entries is skipped as well.
            if (!id || !ids.insert(std::move(*id)).second)
                continue;
            list.push_back(entry);
            ++merge.added;
        }
    }
    // Returns without text, so the file keeps its exact bytes even if list_member has put in an
    // empty list in memory.
    if (merge.added == 0)
        return merge;
    merge.text = QV_TRY(annotations::serialize_sidecar(document));
    return merge;
}

// Works list by list: first drops entries whose id is in removed, then goes through the incoming
// ones. An absent id is appended whether or not it is in changed; a present one is overwritten
// only if it is in changed, and otherwise keeps what the file holds.
Result<SidecarMerge> merge_synced_annotations(std::optional<std::string_view> existing,
    AnnotationEntries const& entries, std::set<std::string> const& changed, std::set<std::string> const& removed)
{
    SidecarMerge merge;
    // Otherwise a paper folder without annotations would get a file with two empty lists.
    if (!existing && entries.highlights.empty() && entries.free_text.empty())
        return merge;
    auto document = QV_TRY(annotations::read_sidecar_document(existing));
    // A full copy, taken before list_member can touch the document, so a member that it creates or
    // replaces counts as a difference too.
    auto const as_read = document;
    for (auto const& [name, news] : { annotations::SidecarMembers { "highlights", &entries.highlights },
             annotations::SidecarMembers { "freeText", &entries.free_text } }) {
        auto& list = annotations::list_member(document, name);
        // Survivors are moved into a new array in their old order. The list holds moved-from
        // values until it is reassigned below, so nothing may read it in between.
        Json kept = Json::array();
        for (auto& entry : list) {
            auto const id = annotations::id_of(entry);
            if (!id || !removed.contains(*id))
                kept.push_back(std::move(entry));
        }
        list = std::move(kept);
        for (auto const& entry : *news) {
            auto const id = annotations::id_of(entry);
            if (!id)
                continue;
            // Both sides are optional, but id is known to be set here, so entries without an id
            // never compare equal.
            auto const same = std::find_if(list.begin(), list.end(),
                [&](Json const& old) { return annotations::id_of(old) == id; });
            if (same == list.end()) {
                list.push_back(entry);
                ++merge.added;
            } else if (changed.contains(*id)) {
                *same = entry;
            }
        }
    }
    // Members are compared whatever their order, as they are written sorted.
    if (json::with_sorted_keys(document) == json::with_sorted_keys(as_read))
        return merge;
    merge.text = QV_TRY(annotations::serialize_sidecar(document));
    return merge;
}

std::optional<std::vector<pdf::PageFrame>> measure_pdf_pages(std::optional<std::filesystem::path> const& pdf)
{
    if (!pdf)
        return std::nullopt;
    auto frames = pdf::pdf_page_frames(*pdf);
    // A failed measurement is not passed on as an error: without frames, the conversion sends the
    // annotations to the notes.
    if (!frames) {
        log::warn(annotations::kLogTarget, "zotero: could not measure PDF pages; annotations fall back to notes.md",
            { { "pdf", pdf->string() }, { "error", frames.error() } });
        return std::nullopt;
    }
    return std::move(*frames);
}

AnnotationImportCounts import_zotero_annotations(std::filesystem::path const& folder, ZoteroItem const& item,
    std::optional<std::filesystem::path> const& pdf_path, std::optional<std::string> const& preferred_attachment_key)
{
    auto const now = std::chrono::system_clock::now();
    auto const split = annotations::split_annotations(item, preferred_attachment_key);
    AnnotationImportCounts counts;
    // Leaves before the PDF is opened or any file is touched.
    if (split.chosen_list.empty() && split.other_list.empty())
        return counts;
    auto const frames = measure_pdf_pages(annotations::pdf_to_measure(split, pdf_path));
    auto entries = convert_zotero_annotations(split.chosen_list, frames, now);
    auto fallback = std::move(entries.fallback);
    // With nothing placed there is nothing to merge, so annotations.json is not even read.
    if (!entries.highlights.empty() || !entries.free_text.empty()) {
        auto const merged = annotations::merge_sidecar_file(folder,
            [&](std::optional<std::string_view> existing) { return merge_imported_annotations(existing, entries); });
        if (merged) {
            counts.sidecar_entries = merged->added;
        } else {
            log::warn(annotations::kLogTarget, "zotero: sidecar merge failed; annotations fall back to notes.md",
                { { "folder", annotations::folder_text(folder) }, { "error", merged.error() } });
            // The placed entries did not reach the file, so the whole chosen list is converted
            // again for the notes. This replaces the earlier fallback instead of adding to it, as
            // its records would otherwise appear twice.
            fallback = annotations::fallback_only(split.chosen_list, now);
        }
    }
    annotations::append(fallback, annotations::fallback_only(split.other_list, now));
    if (fallback.empty())
        return counts;
    if (auto const spliced = splice_annotations_block(folder, fallback); spliced) {
        // Counted only after the notes were written, so a failed write reports 0 records.
        counts.note_records = fallback.size();
    } else {
        log::warn(annotations::kLogTarget, "zotero: failed to write annotation fallback notes",
            { { "folder", annotations::folder_text(folder) }, { "error", spliced.error() } });
    }
    return counts;
}

AnnotationSyncResult sync_zotero_annotations(std::filesystem::path const& folder, ZoteroItem const& item,
    std::optional<std::filesystem::path> const& pdf_path, std::optional<std::string> const& preferred_attachment_key,
    AnnotationHashes const& recorded, FirstMerge first_merge)
{
    auto const now = std::chrono::system_clock::now();
    auto const split = annotations::split_annotations(item, preferred_attachment_key);
    AnnotationSyncResult result;
    // Both lists are hashed, so a change to an annotation that lives only in the notes also
    // triggers a sync.
    for (auto const* list : { &split.chosen_list, &split.other_list }) {
        for (auto const& annotation : *list)
            result.hashes[annotation.key] = zotero_annotation_hash(annotation);
    }
    if (result.hashes == recorded && first_merge == FirstMerge::No)
        return result;

    // With A:h1 and B:h2 recorded and A:h3 and C:h4 now, changed becomes zotero-A and zotero-C,
    // and removed becomes zotero-B. On a first merge changed stays empty, which is what keeps
    // existing entries from being replaced.
    std::set<std::string> changed;
    if (first_merge == FirstMerge::No) {
        for (auto const& [key, hash] : result.hashes) {
            auto const old = recorded.find(key);
            if (old == recorded.end() || old->second != hash)
                changed.insert(std::string(annotations::kIdPrefix) + key);
        }
    }
    // Computed on a first merge as well, from whatever hashes were passed in.
    std::set<std::string> removed;
    for (auto const& [key, hash] : recorded) {
        if (!result.hashes.contains(key))
            removed.insert(std::string(annotations::kIdPrefix) + key);
    }

    std::optional<std::vector<pdf::PageFrame>> frames;
    // Opening the PDF is skipped when no annotation could be placed on it.
    if (!split.chosen_list.empty())
        frames = measure_pdf_pages(annotations::pdf_to_measure(split, pdf_path));
    auto entries = convert_zotero_annotations(split.chosen_list, frames, now);
    auto fallback = std::move(entries.fallback);
    bool failed = false;
    // Runs even without entries to add, unlike the import, because entries of removed annotations
    // may have to go.
    auto const merged = annotations::merge_sidecar_file(folder, [&](std::optional<std::string_view> existing) {
        return merge_synced_annotations(existing, entries, changed, removed);
    });
    if (merged) {
        // Judged by the text and not by the added count, which stays 0 when entries are only
        // replaced or removed.
        result.changed = merged->text.has_value();
    } else {
        failed = true;
        log::warn(annotations::kLogTarget, "zotero sync: sidecar update failed; annotations fall back to notes.md",
            { { "folder", annotations::folder_text(folder) }, { "error", merged.error() } });
        fallback = annotations::fallback_only(split.chosen_list, now);
    }
    annotations::append(fallback, annotations::fallback_only(split.other_list, now));

    // Left empty when nothing falls back, which asks replace_marked_block to take the old block
    // out. The view passed to it points into this string.
    std::optional<std::string> block;
    if (!fallback.empty())
        block = render_zotero_annotations_block(fallback);
    auto const replaced = replace_marked_block(folder / "notes.md", kZoteroAnnotationsStartMarker,
        kZoteroAnnotationsEndMarker, block ? std::optional<std::string_view>(*block) : std::nullopt);
    if (replaced) {
        // Combined with the earlier value so that an unchanged notes block does not hide a change
        // to annotations.json.
        result.changed = result.changed || *replaced;
    } else {
        failed = true;
        log::warn(annotations::kLogTarget, "zotero sync: failed to update annotation fallback notes",
            { { "folder", annotations::folder_text(folder) }, { "error", replaced.error() } });
    }
    // What did not land must be tried again: with the old hashes recorded, the
    // next sync sees the same annotations as changed.
    if (failed)
        result.hashes = recorded;
    // After a failure, changed still reports what was written: the sidecar may have been updated
    // although the notes step failed.
    return result;
}

} // namespace quorval::zotero
