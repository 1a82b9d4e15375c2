// The records of one OpenReview review discussion ("forum") as this program
// keeps and shows it: the venue's own names for its invitations and fields,
// the submission's header and status, and each reply with its kind, signer,
// scores and remaining content turned into fields. They are plain data; the
// builders live in openreview_cache.h, the venue lookup and the reply
// classification in openreview_service.h.
//
// Every record writes as one compact JSON object holding all its members in
// the order declared here (null for a member without value) and reads back
// strictly: any member order, unknown members skipped, a member given twice,
// a missing required member or an enumeration spelled any other way fails
// the whole read.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "openreview/openreview_note.h"
#include "openreview/openreview_note_helpers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::openreview {

/// A venue's names for its invitations, review fields, anonymous groups and
/// the venue ids its submissions carry. Whatever the venue group leaves
/// unsaid keeps the default given here (see default_venue_info).
struct VenueInfo {
    std::string id;         ///< The venue group id asked for.
    std::string short_name; ///< Shown for the venue: "ABC 2024".
    std::string review_name = "Official_Review";
    std::string rating_field = "rating";
    std::string confidence_field = "confidence";
    std::string meta_review_name = "Meta_Review";
    std::string meta_recommendation_field = "recommendation";
    std::string decision_name = "Decision";
    std::string decision_field = "decision";
    std::string rebuttal_name = "Rebuttal";
    std::string reviewers_anon = "Reviewer_";
    std::string area_chairs_anon = "Area_Chair_";
    std::optional<std::string> submission_venue_id;
    std::optional<std::string> withdrawn_venue_id;
    std::optional<std::string> desk_rejected_venue_id;
    std::optional<std::string> rejected_venue_id;

    friend bool operator==(VenueInfo const&, VenueInfo const&) = default;
};

/// Who signed a reply, in the venue's terms.
enum class SignerRole {
    Reviewer,
    AreaChair,
    SeniorAreaChair,
    Authors,
    ProgramChairs,
    EthicsReviewer,
    Person, ///< A person's profile id ("~First_Last1").
    Other,
};

/// "reviewer", "areaChair", "seniorAreaChair", "authors", "programChairs",
/// "ethicsReviewer", "person", "other".
[[nodiscard]] std::string_view signer_role_text(SignerRole role);

enum class SubmissionStatusKind {
    UnderReview,
    Accepted,
    Rejected,
    Withdrawn,
    DeskRejected,
    Unknown,
};

/// "underReview", "accepted", "rejected", "withdrawn", "deskRejected", "unknown".
[[nodiscard]] std::string_view submission_status_kind_text(SubmissionStatusKind kind);

/// How a field's text is shown.
enum class NoteFieldKind {
    Markdown,
    Text,
    Score,
};

/// "markdown", "text", "score".
[[nodiscard]] std::string_view note_field_kind_text(NoteFieldKind kind);

/// Where a submission stands.
struct SubmissionStatus {
    SubmissionStatusKind kind = SubmissionStatusKind::Unknown;
    std::string label; ///< "Under review", "Withdrawn", or the venue's own text.

    friend bool operator==(SubmissionStatus const&, SubmissionStatus const&) = default;
};

/// A number with its wording: a rating, a confidence, a scored field. The
/// builders never make one whose numbers are not finite.
struct Score {
    double value = 0;
    std::string label;          ///< Empty when no wording is known.
    std::optional<double> max;  ///< The highest value the venue's form offers.

    friend bool operator==(Score const&, Score const&) = default;
};

/// The signer of a reply.
struct NoteAuthor {
    SignerRole role = SignerRole::Other;
    std::string label;                  ///< "Reviewer h7Kx", "Authors", "Ada Lovelace".
    std::optional<std::string> anon_id; ///< "h7Kx" for an anonymous reviewer or chair.
    std::string signature;              ///< The signature group id as the note has it.

    friend bool operator==(NoteAuthor const&, NoteAuthor const&) = default;
};

/// One content member of a reply, ready to show.
struct NoteField {
    std::string key;
    std::string label;
    NoteFieldKind kind = NoteFieldKind::Markdown;
    std::string text;
    std::optional<Score> score; ///< Set exactly when `kind` is Score.
    bool secondary = false;     ///< Declarations, acknowledgements, yes/no answers.

    friend bool operator==(NoteField const&, NoteField const&) = default;
};

/// One reply of a forum.
struct ForumNote {
    std::string id;
    std::optional<std::string> replyto;
    ReplyKind kind = ReplyKind::Other;
    std::string invitation;       ///< Empty when the note names none.
    std::string invitation_label; ///< "Official Review".
    NoteAuthor author;
    std::optional<std::string> title;
    std::vector<NoteField> fields;
    std::optional<Score> rating;
    std::optional<Score> confidence;
    std::optional<std::string> recommendation; ///< Meta-reviews and decisions only.
    bool is_public = false;
    std::vector<std::string> readers; ///< Display labels, in the note's order.
    std::int64_t cdate_ms = 0;
    std::int64_t tmdate_ms = 0;
    bool edited = false; ///< Modified more than a minute after creation.
    bool by_authors = false;

    friend bool operator==(ForumNote const&, ForumNote const&) = default;
};

/// One forum: the submission and its live replies.
struct ForumView {
    std::string forum_id;
    OpenReviewApiVersion api = OpenReviewApiVersion::V2;
    VenueInfo venue;
    std::optional<std::int64_t> number;
    std::string title;
    std::vector<std::string> authors;
    std::string abstract_text;
    std::optional<std::string> tldr;
    std::vector<std::string> keywords;
    std::optional<std::string> venue_label;
    SubmissionStatus status;
    bool is_public = false;
    std::string forum_url;
    std::int64_t cdate_ms = 0;
    std::vector<ForumNote> replies; ///< By cdateMs, then id in byte order.

    friend bool operator==(ForumView const&, ForumView const&) = default;
};

/// The compact JSON text of a record, every member in declared order.
[[nodiscard]] std::string venue_info_json_text(VenueInfo const& venue);
[[nodiscard]] std::string forum_view_json_text(ForumView const& view);

/// Reads a record from JSON text by the strict rules above; the error is
/// the record reader's message.
[[nodiscard]] Result<VenueInfo> parse_venue_info(std::string_view text);
[[nodiscard]] Result<ForumView> parse_forum_view(std::string_view text);

} // namespace quorval::openreview

namespace quorval::json {

// The enumerations read only from their exact strings and write as them.
template <>
struct Decoder<openreview::SignerRole> {
    [[nodiscard]] static Result<openreview::SignerRole> decode(Json const& value);
};
template <>
struct Decoder<openreview::SubmissionStatusKind> {
    [[nodiscard]] static Result<openreview::SubmissionStatusKind> decode(Json const& value);
};
template <>
struct Decoder<openreview::NoteFieldKind> {
    [[nodiscard]] static Result<openreview::NoteFieldKind> decode(Json const& value);
};
template <>
struct Decoder<openreview::ReplyKind> {
    [[nodiscard]] static Result<openreview::ReplyKind> decode(Json const& value);
};
/// "v1" or "v2".
template <>
struct Decoder<openreview::OpenReviewApiVersion> {
    [[nodiscard]] static Result<openreview::OpenReviewApiVersion> decode(Json const& value);
};

template <class T, class Enable>
struct Encoder;

template <>
struct Encoder<openreview::SignerRole, void> {
    [[nodiscard]] static Json encode(openreview::SignerRole value);
};
template <>
struct Encoder<openreview::SubmissionStatusKind, void> {
    [[nodiscard]] static Json encode(openreview::SubmissionStatusKind value);
};
template <>
struct Encoder<openreview::NoteFieldKind, void> {
    [[nodiscard]] static Json encode(openreview::NoteFieldKind value);
};
template <>
struct Encoder<openreview::ReplyKind, void> {
    [[nodiscard]] static Json encode(openreview::ReplyKind value);
};
template <>
struct Encoder<openreview::OpenReviewApiVersion, void> {
    [[nodiscard]] static Json encode(openreview::OpenReviewApiVersion value);
};

template <>
struct Record<openreview::VenueInfo> {
    using S = openreview::VenueInfo;
    static constexpr auto description = describe<S>("VenueInfo", ArrayForm::Refused, field("id", &S::id),
        field("shortName", &S::short_name), field("reviewName", &S::review_name),
        field("ratingField", &S::rating_field), field("confidenceField", &S::confidence_field),
        field("metaReviewName", &S::meta_review_name), field("metaRecommendationField", &S::meta_recommendation_field),
        field("decisionName", &S::decision_name), field("decisionField", &S::decision_field),
        field("rebuttalName", &S::rebuttal_name), field("reviewersAnon", &S::reviewers_anon),
        field("areaChairsAnon", &S::area_chairs_anon), field("submissionVenueId", &S::submission_venue_id),
        field("withdrawnVenueId", &S::withdrawn_venue_id), field("deskRejectedVenueId", &S::desk_rejected_venue_id),
        field("rejectedVenueId", &S::rejected_venue_id));
};

template <>
struct Record<openreview::SubmissionStatus> {
    using S = openreview::SubmissionStatus;
    static constexpr auto description
        = describe<S>("SubmissionStatus", ArrayForm::Refused, field("kind", &S::kind), field("label", &S::label));
};

template <>
struct Record<openreview::Score> {
    using S = openreview::Score;
    static constexpr auto description = describe<S>("Score", ArrayForm::Refused, field("value", &S::value),
        field("label", &S::label), field("max", &S::max));
};

template <>
struct Record<openreview::NoteAuthor> {
    using S = openreview::NoteAuthor;
    static constexpr auto description = describe<S>("NoteAuthor", ArrayForm::Refused, field("role", &S::role),
        field("label", &S::label), field("anonId", &S::anon_id), field("signature", &S::signature));
};

template <>
struct Record<openreview::NoteField> {
    using S = openreview::NoteField;
    static constexpr auto description = describe<S>("NoteField", ArrayForm::Refused, field("key", &S::key),
        field("label", &S::label), field("kind", &S::kind), field("text", &S::text), field("score", &S::score),
        field("secondary", &S::secondary));
};

template <>
struct Record<openreview::ForumNote> {
    using S = openreview::ForumNote;
    static constexpr auto description = describe<S>("ForumNote", ArrayForm::Refused, field("id", &S::id),
        field("replyto", &S::replyto), field("kind", &S::kind), field("invitation", &S::invitation),
        field("invitationLabel", &S::invitation_label), field("author", &S::author), field("title", &S::title),
        field("fields", &S::fields), field("rating", &S::rating), field("confidence", &S::confidence),
        field("recommendation", &S::recommendation), field("public", &S::is_public), field("readers", &S::readers),
        field("cdateMs", &S::cdate_ms), field("tmdateMs", &S::tmdate_ms), field("edited", &S::edited),
        field("byAuthors", &S::by_authors));
};

template <>
struct Record<openreview::ForumView> {
    using S = openreview::ForumView;
    static constexpr auto description = describe<S>("ForumView", ArrayForm::Refused, field("forumId", &S::forum_id),
        field("api", &S::api), field("venue", &S::venue), field("number", &S::number), field("title", &S::title),
        field("authors", &S::authors), field("abstractText", &S::abstract_text), field("tldr", &S::tldr),
        field("keywords", &S::keywords), field("venueLabel", &S::venue_label), field("status", &S::status),
        field("public", &S::is_public), field("forumUrl", &S::forum_url), field("cdateMs", &S::cdate_ms),
        field("replies", &S::replies));
};

} // namespace quorval::json
