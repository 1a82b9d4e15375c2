// The reply forms of a review discussion: the invitations OpenReview lets the
// signed-in user answer under, read into forms (body, title and further
// fields, readers, signatures, dates and limits), the local check of a
// filled form before it is sent, and the note edit that posts it.
//
// Invitations are outside input: whatever cannot be read is left out, never
// an error. A string holding "${" is a parameter reference of the
// invitation and is never offered to the user.
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"
#include "openreview/openreview_note_helpers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::openreview {

struct VenueInfo;

/// One fillable content field of a reply form.
struct ReplyFieldSpec {
    std::string key;
    std::string label; ///< field_label of the key.
    std::optional<std::string> description;
    bool optional = false;
    bool markdown = false;
    std::optional<std::uint32_t> max_length;
    std::optional<std::uint32_t> min_length;
    std::vector<std::string> choices; ///< Empty for a free field.
    std::string value_type = "string";

    friend bool operator==(ReplyFieldSpec const&, ReplyFieldSpec const&) = default;
};

/// A field and its place in the form (100 when the invitation gives none).
struct ReplyField {
    std::int64_t order = 100;
    ReplyFieldSpec spec;

    friend bool operator==(ReplyField const&, ReplyField const&) = default;
};

/// A reader the user may tick.
struct ReaderChoice {
    std::string value; ///< The group or profile id.
    std::string label; ///< group_label of the value.
    bool mandatory = false;

    friend bool operator==(ReaderChoice const&, ReaderChoice const&) = default;
};

/// A signature the invitation allows: a whole id, or a pattern ("...*")
/// whose matching groups are allowed.
struct SignatureCandidate {
    std::string value;
    bool is_prefix = false;
    bool optional = false;

    friend bool operator==(SignatureCandidate const&, SignatureCandidate const&) = default;
};

/// One writable invitation read as a reply form.
struct ReplyOption {
    std::string invitation;
    std::string label;
    ReplyKind kind = ReplyKind::Comment;
    std::vector<std::string> targets;
    std::string body_field;
    std::optional<std::uint32_t> body_max_length;
    bool body_markdown = false;
    std::optional<ReplyFieldSpec> title_field;
    std::vector<ReplyFieldSpec> extra_fields;
    std::vector<ReaderChoice> reader_choices;
    std::vector<std::string> fixed_readers;
    std::vector<SignatureCandidate> signature_candidates;
    std::optional<std::int64_t> duedate_ms;
    std::optional<std::int64_t> expdate_ms;
    std::optional<std::uint32_t> max_replies;
    std::vector<std::string> replied_note_ids;
    bool can_post_new = true;
    bool send_forum = false;
    /// The server marks the invitation writable for this user. Such an
    /// invitation is offered past its expiry date, and then also taken: the
    /// server, not this device's clock, has the last word. Not written to JSON.
    bool writable = false;

    friend bool operator==(ReplyOption const&, ReplyOption const&) = default;
};

/// {"key","label","description","optional","markdown","maxLength","minLength","choices","valueType"}.
[[nodiscard]] Json reply_field_spec_json(ReplyFieldSpec const& field);
/// {"value","label","mandatory"}.
[[nodiscard]] Json reader_choice_json(ReaderChoice const& choice);
/// {"value","isPrefix","optional"}.
[[nodiscard]] Json signature_candidate_json(SignatureCandidate const& candidate);
/// Every member of the form in declaration order, null for an absent value;
/// `writable` is not among them.
[[nodiscard]] Json reply_option_json(ReplyOption const& option);

/// A reply as the front end sends it to be posted.
struct PostReplyArgs {
    std::string forum_id;
    std::string invitation;
    std::string replyto;
    std::string signature;
    std::vector<std::string> readers;
    std::optional<std::string> title;
    std::string body;
    std::map<std::string, std::string> extra;
    std::optional<std::string> note_id; ///< Set when a reply posted before is edited.

    friend bool operator==(PostReplyArgs const&, PostReplyArgs const&) = default;
};

/// One member of an invitation note's "content": nothing unless `value` is
/// an object whose "value" is an object holding a "param" object without
/// "const".
[[nodiscard]] std::optional<ReplyField> read_reply_field(std::string_view key, Json const& value);

/// The reply forms of an "/invitations?replyForum=" answer: only rebuttal
/// and comment invitations that are open at `now_ms` (or that the server
/// still marks writable) and have a body field, rebuttals first, each group
/// in the answer's order. `notes` are the forum's notes that are not
/// deleted; they give the targets of an invitation that names them by
/// invitation or forum. Never fails.
[[nodiscard]] std::vector<ReplyOption> read_reply_invitations(Json const& answer, std::string_view forum_id,
    std::vector<Json> const& notes, VenueInfo const& venue, std::int64_t now_ms);

/// The first reason `reply` may not be posted under `option` at `now_ms`,
/// as a sentence for the user, or nothing. Lengths count UTF-16 code units.
[[nodiscard]] std::optional<std::string> check_openreview_reply(ReplyOption const& option, PostReplyArgs const& reply,
    std::int64_t now_ms);

/// The note edit that posts `reply` under `option`, every object's keys in
/// byte order. Does not check: call check_openreview_reply first.
[[nodiscard]] Json build_openreview_reply_edit(ReplyOption const& option, PostReplyArgs const& reply);

} // namespace quorval::openreview

namespace quorval::json {

template <>
struct Record<openreview::PostReplyArgs> {
    using S = openreview::PostReplyArgs;
    static constexpr auto description = describe<S>("PostReplyArgs", ArrayForm::Allowed,
        field("forumId", &S::forum_id), field("invitation", &S::invitation), field("replyto", &S::replyto),
        field("signature", &S::signature), field("readers", &S::readers), field("title", &S::title),
        field("body", &S::body), field("extra", &S::extra), field("noteId", &S::note_id));
};

} // namespace quorval::json
