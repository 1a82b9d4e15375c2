/*
 * Turns annotation JSON text into one ordered list of highlights and notes. The small field
 * readers take a JSON object and map a missing or wrongly typed value to an empty optional or
 * zero, so one bad field never drops the rest of its entry. read_highlights parses once, walks the
 * two arrays in turn, builds entries through those readers and sorts at the end. No state is kept
 * between calls.
 */
#include "obsidian_export/export_highlights.h"

#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorval::obsidian {

using AnnotationJson = nlohmann::json;

// Blank and absent are the same to callers: a value of only white space gives nullopt, as does a
// number or null. The result is its own string, so it outlives the parsed document.
static std::optional<std::string> vault_export_trimmed_text(AnnotationJson const& object, char const* key)
{
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(found->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Anything but a number counts as 0.0, so an entry without a usable position sorts with those at
// the top left of its page.
static double vault_export_number(AnnotationJson const& object, char const* key)
{
    auto const found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

// A 0-based page index becomes a 1-based page while it fits 32 bits.
static std::optional<std::uint32_t> vault_export_page(AnnotationJson const& object)
{
    auto const found = object.find("pageIndex");
    if (found == object.end())
        return std::nullopt;
    // Non-negative integers in parsed text arrive as unsigned; the signed branch keeps negative
    // ones out. A fraction such as 2.0 is a float to the library and gives no page.
    std::uint64_t index = 0;
    if (found->is_number_unsigned())
        index = found->get<std::uint64_t>();
    else if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        index = static_cast<std::uint64_t>(found->get<std::int64_t>());
    else
        return std::nullopt;
    // The largest index accepted is 4294967294, which becomes page 4294967295. One more would wrap
    // to page 0 in the cast below.
    if (index >= std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(index + 1);
}

static std::int64_t vault_export_created_at(AnnotationJson const& object)
{
    auto const found = object.find("createdAt");
    if (found == object.end())
        return 0;
    // Tested before the signed case, because is_number_integer is true for unsigned values too. A
    // value above the int64 maximum would turn negative when cast, so it becomes 0 instead.
    if (found->is_number_unsigned()) {
        auto const value = found->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? static_cast<std::int64_t>(value)
            : 0;
    }
    return found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Accepts "#" followed by 3, 4, 6 or 8 hex digits in either case: "#fa0" and "#FFAA0080" pass,
// "#12345" and "red" do not.
static bool vault_export_is_color(std::string_view color)
{
    if (color.empty() || color.front() != '#')
        return false;
    auto const digits = color.substr(1);
    if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8)
        return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::vector<NoteHighlight> read_highlights(std::string_view annotations_json)
{
    // The false argument turns off exceptions: malformed text comes back as a discarded value,
    // which the next test catches.
    auto const root = AnnotationJson::parse(annotations_json, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return {};
    std::vector<NoteHighlight> found;
    if (auto const list = root.find("highlights"); list != root.end() && list->is_array()) {
        for (auto const& item : *list) {
            if (!item.is_object())
                continue;
            auto quote = vault_export_trimmed_text(item, "quote");
            if (!quote)
                continue;
            NoteHighlight highlight;
            highlight.text = std::move(*quote);
            highlight.kind = NoteHighlight::Kind::Highlight;
            // Only the first area places a highlight, even when it spans several. Without a usable
            // one the highlight is kept, just with no position read.
            if (auto const areas = item.find("areas"); areas != item.end() && areas->is_array() && !areas->empty()
                && areas->front().is_object()) {
                auto const& area = areas->front();
                highlight.page = vault_export_page(area);
                highlight.top = vault_export_number(area, "top");
                highlight.left = vault_export_number(area, "left");
            }
            highlight.comment = vault_export_trimmed_text(item, "comment");
            if (auto color = vault_export_trimmed_text(item, "color"); color && vault_export_is_color(*color))
                highlight.color = std::move(color);
            highlight.created_at = vault_export_created_at(item);
            found.push_back(std::move(highlight));
        }
    }
    if (auto const list = root.find("freeText"); list != root.end() && list->is_array()) {
        for (auto const& item : *list) {
            if (!item.is_object())
                continue;
            auto text = vault_export_trimmed_text(item, "text");
            if (!text)
                continue;
            NoteHighlight note;
            note.text = std::move(*text);
            note.kind = NoteHighlight::Kind::Note;
            note.page = vault_export_page(item);
            note.top = vault_export_number(item, "y");
            note.left = vault_export_number(item, "x");
            note.created_at = vault_export_created_at(item);
            found.push_back(std::move(note));
        }
    }
    // Stable, so full ties keep the order they were pushed in, highlights ahead of free-text
    // notes.
    std::stable_sort(found.begin(), found.end(), [](NoteHighlight const& a, NoteHighlight const& b) {
        // This test comes first so that the dereferences below are reached only when both pages
        // are set. Two entries without a page compare equal here and fall through to their
        // position.
        if (a.page.has_value() != b.page.has_value())
            return a.page.has_value();
        if (a.page != b.page)
            return *a.page < *b.page;
        if (a.top != b.top)
            return a.top < b.top;
        if (a.left != b.left)
            return a.left < b.left;
        return a.created_at < b.created_at;
    });
    return found;
}

} // namespace quorval::obsidian
