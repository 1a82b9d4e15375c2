// The kinds a reply of a review discussion can be, with the texts they are
// stored and sent under; the label of a reader or signature group; and the
// small text helpers the readers of notes share, under the names those
// readers use.
#pragma once

#include "base/json.h"
#include "openreview/openreview.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::openreview {

/// A JSON integer that fits 64 signed bits; nothing for floating-point
/// numbers, larger unsigned values and anything else.
[[nodiscard]] std::optional<std::int64_t> openreview_json_integer(Json const& value);
/// The same of `object`'s member `name`; nothing when either is missing.
[[nodiscard]] std::optional<std::int64_t> openreview_integer_member(Json const& object, std::string_view name);

/// What a reply is, or what the invitation it answers asks for.
enum class ReplyKind {
    Review,
    MetaReview,
    Decision,
    Rebuttal,
    Comment,
    Withdrawal,
    Other,
};

/// "review", "metaReview", "decision", "rebuttal", "comment", "withdrawal", "other".
[[nodiscard]] std::string_view reply_kind_text(ReplyKind kind);

/// The kind spelled `text` exactly (letter case included); nothing for any
/// other spelling, so a stored record carrying one can be refused whole.
[[nodiscard]] std::optional<ReplyKind> parse_reply_kind(std::string_view text);

/// The kind as a JSON string, and back: a value that is not a string, or a
/// name outside the seven, fails with the record reader's message.
[[nodiscard]] Json reply_kind_json(ReplyKind kind);
[[nodiscard]] Result<ReplyKind> decode_reply_kind(Json const& value);

/// content_text under the name the note readers use.
[[nodiscard]] inline std::optional<std::string> note_content_text(Json const& note, std::string_view key,
    OpenReviewApiVersion api)
{
    return content_text(note, key, api);
}

/// field_label under the name the note readers use.
[[nodiscard]] inline std::string humanize_field_key(std::string_view key)
{
    return field_label(key);
}

/// A copy with "A"-"Z" turned into "a"-"z"; every other byte, those of
/// non-ASCII letters included, stays.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

/// The label shown for a signature or a group: a profile id ("~...") reads as
/// the person's name; "<venue>/Submission<n>/Authors" (or "Paper<n>") as
/// "Submission <n> Authors" when <n> is all digits; anything else as its last
/// "/" piece with "_" read as spaces.
[[nodiscard]] std::string openreview_group_label(std::string_view id);

} // namespace quorval::openreview
