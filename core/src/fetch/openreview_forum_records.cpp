/*
 * Turns venue and forum records into compact JSON text and back, and fixes the words that stand
 * for their enum values in that text. One table per enum serves both directions, encoders
 * searching it by value and decoders by name, so a written word reads back as the same value.
 * Reply kinds have no table here and go through reply_kind_json and decode_reply_kind instead.
 * Reading takes two steps, JSON syntax and then the record's shape, and a failure of either comes
 * back in the Result.
 */
#include "fetch/openreview_forum_records.h"

#include "base/json_record.h"
#include "base/json_write.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace quorval::fetch {

namespace {

// Each enumerator needs an entry, since forum_enum_text has no answer for a value that is absent.
// Changing a string changes what is written, and text that holds the old word no longer matches.
constexpr std::array<json::Variant<SignerRole>, 8> kSignerRoles { {
    { "reviewer", SignerRole::Reviewer },
    { "areaChair", SignerRole::AreaChair },
    { "seniorAreaChair", SignerRole::SeniorAreaChair },
    { "authors", SignerRole::Authors },
    { "programChairs", SignerRole::ProgramChairs },
    { "ethicsReviewer", SignerRole::EthicsReviewer },
    { "person", SignerRole::Person },
    { "other", SignerRole::Other },
} };

// "unknown" is an ordinary word, not a fallback: nothing here maps an unlisted string to it.
constexpr std::array<json::Variant<SubmissionStatusKind>, 6> kStatusKinds { {
    { "underReview", SubmissionStatusKind::UnderReview },
    { "accepted", SubmissionStatusKind::Accepted },
    { "rejected", SubmissionStatusKind::Rejected },
    { "withdrawn", SubmissionStatusKind::Withdrawn },
    { "deskRejected", SubmissionStatusKind::DeskRejected },
    { "unknown", SubmissionStatusKind::Unknown },
} };

constexpr std::array<json::Variant<NoteFieldKind>, 3> kFieldKinds { {
    { "markdown", NoteFieldKind::Markdown },
    { "text", NoteFieldKind::Text },
    { "score", NoteFieldKind::Score },
} };

// The version travels as a word, not as the enum's number: V2 is written "v2", and a bare 2 is
// refused as not a string.
constexpr std::array<json::Variant<OpenReviewApiVersion>, 2> kApiVersions { {
    { "v1", OpenReviewApiVersion::V1 },
    { "v2", OpenReviewApiVersion::V2 },
} };

// Searches in table order, so SignerRole::AreaChair stops at the second entry and gives
// "areaChair". The view refers to the table's literal and stays valid for the whole run.
template <class E, std::size_t N>
std::string_view forum_enum_text(std::array<json::Variant<E>, N> const& variants, E value)
{
    for (auto const& variant : variants) {
        if (variant.value == value)
            return variant.name;
    }
    // Reached only by a value with no entry, such as a stray integer cast to the enum; that is
    // undefined behaviour, not an error result.
    std::unreachable();
}

// Only the string form: the one-member map the generic reader also takes is
// not how these values are ever written.
template <class E, std::size_t N>
Result<E> forum_enum_decode(Json const& value, std::array<json::Variant<E>, N> const& variants)
{
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a string"));
    return json::decode_unit_variant(value, variants);
}

template <class T>
Result<T> forum_record_from_text(std::string_view text)
{
    // Text that does not parse returns here with the parser's error, so the decoder only sees
    // well-formed JSON.
    auto parsed = QV_TRY(json::parse(text));
    return json::decode<T>(parsed);
}

} // namespace

std::string_view signer_role_text(SignerRole role)
{
    return forum_enum_text(kSignerRoles, role);
}

std::string_view submission_status_kind_text(SubmissionStatusKind kind)
{
    return forum_enum_text(kStatusKinds, kind);
}

std::string_view note_field_kind_text(NoteFieldKind kind)
{
    return forum_enum_text(kFieldKinds, kind);
}

std::string venue_info_json_text(VenueInfo const& venue)
{
    return json::to_compact(json::encode(venue));
}

std::string forum_view_json_text(ForumView const& view)
{
    return json::to_compact(json::encode(view));
}

Result<VenueInfo> parse_venue_info(std::string_view text)
{
    return forum_record_from_text<VenueInfo>(text);
}

Result<ForumView> parse_forum_view(std::string_view text)
{
    return forum_record_from_text<ForumView>(text);
}

} // namespace quorval::fetch

namespace quorval::json {

Result<fetch::SignerRole> Decoder<fetch::SignerRole>::decode(Json const& value)
{
    return fetch::forum_enum_decode(value, fetch::kSignerRoles);
}

Result<fetch::SubmissionStatusKind> Decoder<fetch::SubmissionStatusKind>::decode(Json const& value)
{
    return fetch::forum_enum_decode(value, fetch::kStatusKinds);
}

Result<fetch::NoteFieldKind> Decoder<fetch::NoteFieldKind>::decode(Json const& value)
{
    return fetch::forum_enum_decode(value, fetch::kFieldKinds);
}

// Skips the string check of forum_enum_decode, so a reply kind may also arrive as the one-member
// map.
Result<fetch::ReplyKind> Decoder<fetch::ReplyKind>::decode(Json const& value)
{
    return fetch::decode_reply_kind(value);
}

Result<fetch::OpenReviewApiVersion> Decoder<fetch::OpenReviewApiVersion>::decode(Json const& value)
{
    return fetch::forum_enum_decode(value, fetch::kApiVersions);
}

Json Encoder<fetch::SignerRole, void>::encode(fetch::SignerRole value)
{
    return Json(std::string(fetch::signer_role_text(value)));
}

Json Encoder<fetch::SubmissionStatusKind, void>::encode(fetch::SubmissionStatusKind value)
{
    return Json(std::string(fetch::submission_status_kind_text(value)));
}

Json Encoder<fetch::NoteFieldKind, void>::encode(fetch::NoteFieldKind value)
{
    return Json(std::string(fetch::note_field_kind_text(value)));
}

Json Encoder<fetch::ReplyKind, void>::encode(fetch::ReplyKind value)
{
    return fetch::reply_kind_json(value);
}

Json Encoder<fetch::OpenReviewApiVersion, void>::encode(fetch::OpenReviewApiVersion value)
{
    return Json(std::string(fetch::forum_enum_text(fetch::kApiVersions, value)));
}

} // namespace quorval::json
