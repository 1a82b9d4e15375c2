/*
 * Turns the forum records and their enumerations into JSON and back. Four tables pair enumerators
 * with spellings, and the same table serves both directions, so a value written here reads back as
 * itself. Record text is first parsed as JSON and then decoded, with the Decoder specializations
 * at the end handling enumeration values; writing goes the other way through the Encoder
 * specializations. Reply kinds have no table here and are passed on to their own pair of
 * functions.
 */
#include "openreview/openreview_forum_records.h"

#include "base/json_record.h"
#include "base/json_write.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace quorval::openreview {

namespace {

// The spellings are part of the stored JSON: text written under an old spelling no longer reads
// once a row is renamed. A new enumerator needs a row here and a higher count in the array type.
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

constexpr std::array<json::Variant<OpenReviewApiVersion>, 2> kApiVersions { {
    { "v1", OpenReviewApiVersion::V1 },
    { "v2", OpenReviewApiVersion::V2 },
} };

// Looks a value up by scanning its table, so SignerRole::Person gives "person" from the seventh
// row. The returned view refers to the table's string literal and stays valid for the whole run.
template <class E, std::size_t N>
std::string_view forum_enum_text(std::array<json::Variant<E>, N> const& variants, E value)
{
    for (auto const& variant : variants) {
        if (variant.value == value)
            return variant.name;
    }
    // Reaching this is undefined behaviour, not an error result: callers must pass a value that
    // has a row in the table.
    std::unreachable();
}

// Only the string form: the one-member map the generic reader also takes is
// not how these values are ever written.
template <class E, std::size_t N>
Result<E> forum_enum_decode(Json const& value, std::array<json::Variant<E>, N> const& variants)
{
    // An object such as {"reviewer": null} stops here with a type error, before the generic reader
    // could accept it.
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a string"));
    return json::decode_unit_variant(value, variants);
}

template <class T>
Result<T> forum_record_from_text(std::string_view text)
{
    // Text that is not JSON fails at this step; well-formed JSON that does not fit the record
    // fails at the next. Either way the caller gets an error and no partly filled record.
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
    // Encoding builds a JSON value first, and only that value is turned into text.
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

} // namespace quorval::openreview

namespace quorval::json {

Result<openreview::SignerRole> Decoder<openreview::SignerRole>::decode(Json const& value)
{
    return openreview::forum_enum_decode(value, openreview::kSignerRoles);
}

Result<openreview::SubmissionStatusKind> Decoder<openreview::SubmissionStatusKind>::decode(Json const& value)
{
    return openreview::forum_enum_decode(value, openreview::kStatusKinds);
}

Result<openreview::NoteFieldKind> Decoder<openreview::NoteFieldKind>::decode(Json const& value)
{
    return openreview::forum_enum_decode(value, openreview::kFieldKinds);
}

Result<openreview::ReplyKind> Decoder<openreview::ReplyKind>::decode(Json const& value)
{
    // The accepted forms of a reply kind are decided by this function, not by the string check the
    // other enumerations share.
    return openreview::decode_reply_kind(value);
}

Result<openreview::OpenReviewApiVersion> Decoder<openreview::OpenReviewApiVersion>::decode(Json const& value)
{
    return openreview::forum_enum_decode(value, openreview::kApiVersions);
}

Json Encoder<openreview::SignerRole, void>::encode(openreview::SignerRole value)
{
    // The view is copied into a string, so the JSON value owns its text.
    return Json(std::string(openreview::signer_role_text(value)));
}

Json Encoder<openreview::SubmissionStatusKind, void>::encode(openreview::SubmissionStatusKind value)
{
    return Json(std::string(openreview::submission_status_kind_text(value)));
}

Json Encoder<openreview::NoteFieldKind, void>::encode(openreview::NoteFieldKind value)
{
    return Json(std::string(openreview::note_field_kind_text(value)));
}

Json Encoder<openreview::ReplyKind, void>::encode(openreview::ReplyKind value)
{
    return openreview::reply_kind_json(value);
}

Json Encoder<openreview::OpenReviewApiVersion, void>::encode(openreview::OpenReviewApiVersion value)
{
    return Json(std::string(openreview::forum_enum_text(openreview::kApiVersions, value)));
}

} // namespace quorval::json
