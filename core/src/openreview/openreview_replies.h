// Replying in a review discussion: which replies the signed-in user may post
// in a forum and under which names (the reply forms with their signature
// patterns resolved through the group service), finding a reply in the
// forum after a post whose answer did not name it, and the post itself:
// check, send, and confirm a post whose request ended without an answer
// although the server may have stored it, so the user never posts twice.
//
// Every call asks the server afresh; nothing here is cached. Requests block
// the calling thread: run these on the blocking pool.
#pragma once

#include "base/json.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_cache_dir.h"
#include "openreview/openreview_invitations.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::openreview {

/// A concrete id the user may sign with.
struct SignatureChoice {
    std::string value;
    std::string label;
    bool anonymous = false; ///< A group the user signs as a member of; false for the user's own profile.

    friend bool operator==(SignatureChoice const&, SignatureChoice const&) = default;
};

/// One reply the user may post, with the names to sign it with (never none).
struct ReplyOptionEntry {
    ReplyOption option;
    std::vector<SignatureChoice> signatures;

    friend bool operator==(ReplyOptionEntry const&, ReplyOptionEntry const&) = default;
};

struct ReplyOptionsResult {
    std::string forum_id;
    std::vector<ReplyOptionEntry> options;
    /// The forum is served by API version 1 only: no replies from here.
    bool read_only = false;

    friend bool operator==(ReplyOptionsResult const&, ReplyOptionsResult const&) = default;
};

/// {"value","label","anonymous"}.
[[nodiscard]] Json signature_choice_json(SignatureChoice const& choice);
/// {"option","signatures"}.
[[nodiscard]] Json reply_option_entry_json(ReplyOptionEntry const& entry);
/// {"forumId","options","readOnly"}.
[[nodiscard]] Json reply_options_result_json(ReplyOptionsResult const& result);

/// The signature choices of `candidates` for the user of `session`: own
/// profile ids as they are, group ids the user may sign as (asked by id),
/// the groups a pattern matches (asked by prefix), and "~" patterns as the
/// user's own profile. Groups first, authors groups first among them, each
/// id once. A lookup by id refused with "forbidden" or "not-found" drops
/// that candidate; any other failure ends the resolution.
[[nodiscard]] std::expected<std::vector<SignatureChoice>, OpenReviewError> resolve_reply_signatures(
    OpenReviewContext& context, OpenReviewSession const& session, std::vector<SignatureCandidate> const& candidates);

/// The options and the forum's notes they were read against (every note
/// the server listed, deleted ones included).
struct LoadedReplyOptions {
    ReplyOptionsResult result;
    std::vector<Json> forum_notes;
};

/// The replies the user of `command` may post in `forum_id`: the forum's
/// notes, its venue settings, its writable invitations read as forms, and
/// each form's signatures resolved; a form without any signature is left
/// out. A version 1 forum gives a read-only result without options and
/// without asking for invitations.
[[nodiscard]] std::expected<LoadedReplyOptions, OpenReviewError> load_openreview_reply_options_with_notes(
    OpenReviewContext& context, OpenReviewCommandContext const& command, std::string_view forum_id);
[[nodiscard]] std::expected<ReplyOptionsResult, OpenReviewError> load_openreview_reply_options(
    OpenReviewContext& context, OpenReviewCommandContext const& command, std::string_view forum_id);

/// What a reply was posted with, to find it among the forum's notes.
struct PostedReplyQuery {
    std::string invitation;
    std::string replyto;
    std::string signature;
    std::optional<std::string> note_id; ///< The edited note; none for a new reply.
    std::int64_t start_ms = 0;          ///< The earliest creation (or, for an edit, change) time taken.
    /// The ids of the forum's notes seen before posting, when known. They
    /// then take the place of the date for a new reply: a matching note
    /// outside them is the new reply whatever its date (a device clock
    /// running ahead can't hide it), one among them never is.
    std::optional<std::set<std::string>> known_note_ids;
};

/// The id of the posted reply among `notes` in their order, or nothing.
/// An edit is found by its note id and a change time at or after the start;
/// a new reply by invitation, "replyto", first signature and either an id
/// not known before or, without known ids, a creation time ("tcdate", else
/// "cdate") at or after the start.
[[nodiscard]] std::optional<std::string> find_posted_reply_in(std::vector<Json> const& notes,
    PostedReplyQuery const& query);

/// find_posted_reply_in over the forum's notes fetched now; nothing when
/// they can't be fetched.
[[nodiscard]] std::optional<std::string> find_posted_reply(OpenReviewContext& context, std::string_view forum_id,
    PostedReplyQuery const& query);

/// What openreview_post_reply answers.
struct PostReplyResult {
    std::string note_id; ///< Empty when it couldn't be learned.
    /// The refreshed forum's JSON; none when the refresh failed.
    std::optional<Json> refreshed;
    bool confirmed_after_timeout = false;
};

/// {"noteId","refreshed","confirmedAfterTimeout"}; "refreshed" null when none.
[[nodiscard]] Json post_reply_result_json(PostReplyResult const& result);

/// Brings a forum's cache up to date after a post and gives the refresh's
/// JSON, or nothing when it failed.
using OpenReviewForumRefresher = std::function<std::optional<Json>(std::string_view forum_id)>;

/// refresh_openreview_forum into `account_dir`, answering the refresh
/// result's JSON; a failure is logged and gives nothing. Holds `context`.
[[nodiscard]] OpenReviewForumRefresher openreview_forum_refresher(OpenReviewContext& context,
    std::filesystem::path account_dir);

/// Posts `reply` after loading the forum's options afresh and checking the
/// reply against the one it names; every refusal has code "invalid" and
/// sends nothing. A post whose request ended without an answer counts as
/// done when the reply is then found in the forum.
[[nodiscard]] std::expected<PostReplyResult, OpenReviewError> post_openreview_reply(OpenReviewContext& context,
    OpenReviewCommandContext const& command, PostReplyArgs const& reply, OpenReviewForumRefresher const& refresh);

} // namespace quorval::openreview
