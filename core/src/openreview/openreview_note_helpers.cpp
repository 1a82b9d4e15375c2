/*
 * Translates between what notes carry and what the program works with: reply kinds to and from
 * their texts, group ids to labels, JSON numbers to signed integers. Both directions of the kind
 * conversion read one table, so they can't drift apart. The functions keep no state, and unfit
 * input gives nothing or an error, not a substitute value.
 */
#include "openreview/openreview_note_helpers.h"

#include "base/json_record.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace quorval::openreview {

namespace {

// A new ReplyKind needs a row here, and the array size raised with it; reply_kind_text has no
// answer for a kind without one.
constexpr std::array<json::Variant<ReplyKind>, 7> kReplyKinds { {
    { "review", ReplyKind::Review },
    { "metaReview", ReplyKind::MetaReview },
    { "decision", ReplyKind::Decision },
    { "rebuttal", ReplyKind::Rebuttal },
    { "comment", ReplyKind::Comment },
    { "withdrawal", ReplyKind::Withdrawal },
    { "other", ReplyKind::Other },
} };

} // namespace

std::string_view reply_kind_text(ReplyKind kind)
{
    for (auto const& variant : kReplyKinds) {
        if (variant.value == kind)
            return variant.name;
    }
    // Reached only by a kind the table lacks, which is undefined behaviour, not an error a caller
    // could handle.
    std::unreachable();
}

std::optional<ReplyKind> parse_reply_kind(std::string_view text)
{
    for (auto const& variant : kReplyKinds) {
        if (variant.name == text)
            return variant.value;
    }
    return std::nullopt;
}

Json reply_kind_json(ReplyKind kind)
{
    return Json(std::string(reply_kind_text(kind)));
}

Result<ReplyKind> decode_reply_kind(Json const& value)
{
    // The kinds are only ever written as strings; the one-member map form
    // the record reader also takes is not one of them.
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a string"));
    return json::decode_unit_variant(value, kReplyKinds);
}

std::string ascii_lowercase(std::string_view text)
{
    return text::ascii_lower(text);
}

std::string openreview_group_label(std::string_view id)
{
    if (id.starts_with('~'))
        return openreview_profile_display_name(id);

    std::vector<std::string_view> pieces;
    // An id without "/" gives one piece, and an empty id one empty piece, so `pieces.back()` below
    // always has something to read.
    for (std::size_t start = 0;;) {
        auto const slash = id.find('/', start);
        pieces.push_back(id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }

    // Only the first piece with either prefix is looked at, numbered or not.
    std::optional<std::string_view> number;
    for (auto const piece : pieces) {
        std::string_view rest;
        if (piece.starts_with("Submission"))
            rest = piece.substr(std::string_view("Submission").size());
        else if (piece.starts_with("Paper"))
            rest = piece.substr(std::string_view("Paper").size());
        else
            continue;
        // "Submission12" sets the number to "12". "Submission12a" leaves it unset, and the search
        // still ends there.
        if (std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; }))
            number = rest;
        break;
    }

    // "V/Submission12/Authors" becomes "Submission 12 Authors", while "V/Submission12/Area_Chairs"
    // becomes "Area Chairs", without the number.
    auto const last = pieces.back();
    if (last == "Authors" && number)
        return "Submission " + std::string(*number) + " Authors";
    std::string label(last);
    std::ranges::replace(label, '_', ' ');
    return label;
}

std::optional<std::int64_t> openreview_json_integer(Json const& value)
{
    // The unsigned case must come first: nlohmann's is_number_integer is true for unsigned values
    // too, and reading one above the signed maximum as int64 would turn it negative.
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> openreview_integer_member(Json const& object, std::string_view name)
{
    if (!object.is_object())
        return std::nullopt;
    auto const it = object.find(name);
    return it == object.end() ? std::nullopt : openreview_json_integer(*it);
}

} // namespace quorval::openreview
