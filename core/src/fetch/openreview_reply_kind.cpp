/*
 * Translates reply kinds to their JSON names and back over one shared table, so a name that
 * reply_kind_json writes is one that decode_reply_kind finds.
 */
#include "fetch/openreview_reply_kind.h"

#include "base/json_record.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace quorval::fetch {

namespace {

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
    // A kind without a table entry ends in undefined behaviour here, so a new enumerator needs its
    // entry too.
    std::unreachable();
}

// The match is exact: "metaReview" is found, while "metareview" and empty text give nothing.
// Unlisted text does not become ReplyKind::Other.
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
    return json::decode_unit_variant(value, kReplyKinds);
}

std::string ascii_lowercase(std::string_view text)
{
    return text::ascii_lower(text);
}

} // namespace quorval::fetch
