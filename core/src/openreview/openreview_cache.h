// This device's cache of the signed-in account's OpenReview discussions: the
// forum view built from a forum's notes, the forum file that keeps it with
// its rating history and the keys of the changes already found, the digests
// the lists show, and the refresh that finds what changed since the last one.
//
// Files live in the account folder's "forums" folder, one per forum, and are
// only ever replaced whole; every read-change-write of one holds that
// forum's lock. Readers take no lock and treat a file that does not read as
// absent. Everything here blocks: run it on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_forum_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::openreview {

// ---------------------------------------------------------------------------
// Records of the forum file and of a refresh

/// One rating given or changed.
struct RatingEvent {
    std::string note_id;       ///< Empty when the change carried none.
    std::string reviewer;      ///< The review signer's label.
    std::optional<double> from; ///< None for a first rating.
    double to = 0;
    std::int64_t at_ms = 0;

    friend bool operator==(RatingEvent const&, RatingEvent const&) = default;
};

/// The content of one forum file.
struct Snapshot {
    std::uint32_t version = 1;
    std::optional<ForumView> view;
    std::int64_t fetched_at_ms = 0;
    std::int64_t seen_at_ms = 0;
    std::vector<RatingEvent> history; ///< In the order refreshes appended them.
    std::vector<std::string> notified; ///< Ascending byte order, each key once.
    std::uint32_t polls = 0;

    friend bool operator==(Snapshot const&, Snapshot const&) = default;
};

/// A reviewer's current score and its last change.
struct ScoreRevision {
    std::string note_id;
    std::string reviewer;
    Score score;
    std::optional<double> previous;
    std::optional<std::int64_t> changed_at_ms;

    friend bool operator==(ScoreRevision const&, ScoreRevision const&) = default;
};

/// The summary of one cached forum, always computed from its snapshot.
struct ForumDigest {
    std::string forum_id;
    std::string title;
    std::string venue_short;
    std::optional<std::int64_t> number;
    SubmissionStatus status;
    std::vector<ScoreRevision> scores;
    std::uint32_t review_count = 0;
    std::uint32_t unseen = 0;
    std::int64_t last_activity_ms = 0;
    std::int64_t fetched_at_ms = 0;
    std::int64_t seen_at_ms = 0;

    friend bool operator==(ForumDigest const&, ForumDigest const&) = default;
};

enum class ForumChangeKind {
    NewReview,
    RatingChanged,
    ReviewEdited,
    NewComment,
    NewRebuttal,
    MetaReview,
    Decision,
    StatusChanged,
    Deleted,
};

/// "newReview", "ratingChanged", "reviewEdited", "newComment", "newRebuttal",
/// "metaReview", "decision", "statusChanged", "deleted".
[[nodiscard]] std::string_view forum_change_kind_text(ForumChangeKind kind);

/// One change a refresh found. The same event seen by two refreshes has
/// the same key.
struct ForumChange {
    ForumChangeKind kind = ForumChangeKind::NewComment;
    std::optional<std::string> note_id;
    std::string who;
    std::optional<double> from;
    std::optional<double> to;
    std::optional<std::string> label;
    bool by_authors = false;
    std::string key;

    friend bool operator==(ForumChange const&, ForumChange const&) = default;
};

/// A cached forum as the front end gets it.
struct CachedForum {
    ForumView view;
    ForumDigest digest;
    std::vector<RatingEvent> history;

    friend bool operator==(CachedForum const&, CachedForum const&) = default;
};

/// What a refresh gives.
struct ForumRefreshResult {
    CachedForum forum;
    std::vector<ForumChange> changes;
    std::vector<ForumChange> to_notify; ///< Not by the authors, not deletions, not announced before.
    bool first = false;                 ///< No stored view: the file was started afresh.

    friend bool operator==(ForumRefreshResult const&, ForumRefreshResult const&) = default;
};

// ---------------------------------------------------------------------------
// Building a view

/// A content value's score: a number (its wording from the form option of
/// that value), or a text "8: accept" / "8" whose number part is a decimal
/// number. `max` is the largest option value. None for anything else, and
/// for a number that is not finite ("1e999: huge"), which no file could keep.
[[nodiscard]] std::optional<Score> note_score(Json const& value, std::span<std::pair<double, std::string> const> options);

/// One reply of a forum answer's "notes"; none when the element is not an
/// object with a text "id".
[[nodiscard]] std::optional<ForumNote> build_forum_note(Json const& note, OpenReviewApiVersion api,
    VenueInfo const& venue);

/// The view of a forum answer ({"notes": [...]}): the note whose id is
/// `forum_id` as the root, every other live note as a reply; none without
/// the root. `site` is the web site's base, for `forumUrl`.
[[nodiscard]] std::optional<ForumView> build_forum_view(Json const& answer, std::string_view forum_id,
    OpenReviewApiVersion api, VenueInfo const& venue, std::string_view site);

/// Where a submission stands, from its "venueid" and "venue" texts, a
/// decision text and the venue's ids. Withdrawn and desk-rejected win over
/// any decision.
[[nodiscard]] SubmissionStatus submission_status(std::optional<std::string_view> venueid,
    std::optional<std::string_view> venue, std::optional<std::string_view> decision, VenueInfo const& venue_info);

/// The venue a note belongs to: its "domain" text, else the part of its first
/// invitation before "/-/" without a trailing submission segment
/// ("ABC/2024/Conference/Submission42/-/Official_Review" gives
/// "ABC/2024/Conference"); none without either.
[[nodiscard]] std::optional<std::string> note_venue_domain(Json const& note);

/// The member's text when `value` is an object whose `name` is a string.
[[nodiscard]] std::optional<std::string> note_string_field(Json const& value, std::string_view name);

/// The changes from `stored` to `fresh`: new, re-rated, edited and deleted
/// replies, then a changed status. Pure.
[[nodiscard]] std::vector<ForumChange> diff_forum_views(ForumView const& stored, ForumView const& fresh);

// ---------------------------------------------------------------------------
// The forum file

/// Whether `forum_id` may name a forum file and lock: one or more of ASCII
/// letters, digits, "-" and "_". Other ids would share a file with the id
/// they reduce to.
[[nodiscard]] bool is_openreview_forum_id(std::string_view forum_id);

/// Code "invalid", status 0: the refusal of an id is_openreview_forum_id refuses.
[[nodiscard]] OpenReviewError openreview_forum_id_refused();

/// `account_dir`/forums/<id without characters other than ASCII letters,
/// digits, "-" and "_">.json. Builds the path only.
[[nodiscard]] std::filesystem::path openreview_forum_file(std::filesystem::path const& account_dir,
    std::string_view forum_id);

/// The lock of a forum file in `forum_locks` (the context's forum_files()),
/// keyed by its path. Hold it across a read-change-write of the file.
[[nodiscard]] rt::KeyedLock openreview_forum_lock(rt::KeyedLocks& forum_locks, std::filesystem::path const& file);

/// The compact JSON of a snapshot, `notified` in ascending order.
[[nodiscard]] std::string snapshot_json_text(Snapshot const& snapshot);

/// The strict reading of a forum file's bytes (any version); the error is
/// the record reader's message.
[[nodiscard]] Result<Snapshot> parse_forum_snapshot(std::string_view text);

/// The snapshot in the file; none when it is missing, unreadable, not a
/// snapshot, or of a version other than 1.
[[nodiscard]] std::optional<Snapshot> read_forum_snapshot(std::filesystem::path const& file);

/// The digest of a snapshot; none without a view.
[[nodiscard]] std::optional<ForumDigest> forum_digest(Snapshot const& snapshot);

/// The view, digest and history of a snapshot; none without a view.
[[nodiscard]] std::optional<CachedForum> forum_view_from_snapshot(Snapshot const& snapshot);

/// The digests of every readable forum file of the account, latest activity
/// first (equal times in listing order). Never fails.
[[nodiscard]] std::vector<ForumDigest> list_cached_forum_digests(std::filesystem::path const& account_dir);

// ---------------------------------------------------------------------------
// Refresh and mark-seen

/// "Couldn't save the discussion on this device: " and the reason.
inline constexpr std::string_view kOpenReviewSaveFailed = "Couldn't save the discussion on this device: ";
inline constexpr std::string_view kOpenReviewNoSubmission = "OpenReview sent the discussion without its submission.";
/// More notified keys than this are cut back to the greatest kNotifiedKept.
inline constexpr std::size_t kNotifiedLimit = 2000;
inline constexpr std::size_t kNotifiedKept = 1000;

/// Under the forum's lock in `forum_locks`: compares `view` with the stored one, appends the
/// rating history, picks the changes to announce, records every change's key
/// and saves the file. `now_ms` is the refresh's time. Fails only with code
/// "network" and kOpenReviewSaveFailed when the file can't be saved (it then
/// keeps its old content).
[[nodiscard]] std::expected<ForumRefreshResult, OpenReviewError> save_forum_refresh(rt::KeyedLocks& forum_locks,
    std::filesystem::path const& account_dir, ForumView view, std::int64_t now_ms);

/// Fetches the forum's notes, the venue settings (fetched only for a version
/// 2 forum), builds the view and saves it with save_forum_refresh at the
/// context's time. A refused id ("invalid") and every request failure come
/// back unchanged with nothing written; notes without the submission fail
/// with "not-found" and kOpenReviewNoSubmission.
[[nodiscard]] std::expected<ForumRefreshResult, OpenReviewError> refresh_openreview_forum(OpenReviewContext& context,
    std::filesystem::path const& account_dir, std::string_view forum_id);

/// Under the forum's lock in `forum_locks`, sets the stored snapshot's `seenAtMs` to
/// `seen_at_ms` (the time the caller took before waiting) and saves it;
/// gives the new digest. None when the id is refused, the forum is not
/// cached (nothing is created), has no view, or the save fails.
[[nodiscard]] std::optional<ForumDigest> mark_openreview_forum_seen(rt::KeyedLocks& forum_locks,
    std::filesystem::path const& account_dir, std::string_view forum_id, std::int64_t seen_at_ms);

// ---------------------------------------------------------------------------
// JSON answers

[[nodiscard]] Json forum_digest_json(ForumDigest const& digest);
[[nodiscard]] Json cached_forum_json(CachedForum const& forum);
[[nodiscard]] Json forum_refresh_result_json(ForumRefreshResult const& result);

/// The notified keys of a file: any array of strings, each key kept once, sorted.
[[nodiscard]] Result<std::vector<std::string>> decode_notified_keys(Json const& value);

} // namespace quorval::openreview

namespace quorval::json {

template <>
struct Decoder<openreview::ForumChangeKind> {
    [[nodiscard]] static Result<openreview::ForumChangeKind> decode(Json const& value);
};

template <class T, class Enable>
struct Encoder;

template <>
struct Encoder<openreview::ForumChangeKind, void> {
    [[nodiscard]] static Json encode(openreview::ForumChangeKind value);
};

template <>
struct Record<openreview::RatingEvent> {
    using S = openreview::RatingEvent;
    static constexpr auto description = describe<S>("RatingEvent", ArrayForm::Refused, field("noteId", &S::note_id),
        field("reviewer", &S::reviewer), field("from", &S::from), field("to", &S::to), field("atMs", &S::at_ms));
};

template <>
struct Record<openreview::Snapshot> {
    using S = openreview::Snapshot;
    static constexpr auto description = describe<S>("Snapshot", ArrayForm::Refused, field("version", &S::version),
        field("view", &S::view), field("fetchedAtMs", &S::fetched_at_ms), field("seenAtMs", &S::seen_at_ms),
        field("history", &S::history), field("notified", &S::notified, WhenAbsent::Fail, &openreview::decode_notified_keys),
        field("polls", &S::polls));
};

template <>
struct Record<openreview::ScoreRevision> {
    using S = openreview::ScoreRevision;
    static constexpr auto description = describe<S>("ScoreRevision", ArrayForm::Refused, field("noteId", &S::note_id),
        field("reviewer", &S::reviewer), field("score", &S::score), field("previous", &S::previous),
        field("changedAtMs", &S::changed_at_ms));
};

template <>
struct Record<openreview::ForumDigest> {
    using S = openreview::ForumDigest;
    static constexpr auto description = describe<S>("ForumDigest", ArrayForm::Refused, field("forumId", &S::forum_id),
        field("title", &S::title), field("venueShort", &S::venue_short), field("number", &S::number),
        field("status", &S::status), field("scores", &S::scores), field("reviewCount", &S::review_count),
        field("unseen", &S::unseen), field("lastActivityMs", &S::last_activity_ms),
        field("fetchedAtMs", &S::fetched_at_ms), field("seenAtMs", &S::seen_at_ms));
};

template <>
struct Record<openreview::ForumChange> {
    using S = openreview::ForumChange;
    static constexpr auto description = describe<S>("ForumChange", ArrayForm::Refused, field("kind", &S::kind),
        field("noteId", &S::note_id), field("who", &S::who), field("from", &S::from), field("to", &S::to),
        field("label", &S::label), field("byAuthors", &S::by_authors), field("key", &S::key));
};

template <>
struct Record<openreview::CachedForum> {
    using S = openreview::CachedForum;
    static constexpr auto description = describe<S>("CachedForum", ArrayForm::Refused, field("view", &S::view),
        field("digest", &S::digest), field("history", &S::history));
};

template <>
struct Record<openreview::ForumRefreshResult> {
    using S = openreview::ForumRefreshResult;
    static constexpr auto description = describe<S>("ForumRefreshResult", ArrayForm::Refused,
        field("forum", &S::forum), field("changes", &S::changes), field("toNotify", &S::to_notify),
        field("first", &S::first));
};

} // namespace quorval::json
