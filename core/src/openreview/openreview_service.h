// What the forum cache and the reply forms ask of OpenReview beyond a single
// note: a venue's own names (read from its group on the version 2 host and
// cached per account for a day), a forum's notes (version 2, else version
// 1), and the small exact rules by which a reply's invitation gives its kind
// and its signature gives its signer.
//
// The requests block the calling thread: run them on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_forum_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::openreview {

// ---------------------------------------------------------------------------
// Venue settings

/// The defaults, with `id` the venue id and `short_name` venue_short_name of it.
[[nodiscard]] VenueInfo default_venue_info(std::string_view venue_id);

/// "ABC.cc/2024/Conference" reads "ABC 2024": the "/" segments without the
/// empty ones and "-", each cut at its first ".", without the words Main,
/// Track, Workshop, Conference and Submission, "_" as spaces, stopping after
/// the first four-digit year. An id with no usable segment is its own short
/// name.
[[nodiscard]] std::string venue_short_name(std::string_view venue_id);

/// The venue settings of a "/groups?id=" answer: the first group (or the
/// answer itself when it lists none) and its content's texts, each taken
/// from its "value" or as a plain string, trimmed, blank ones ignored.
/// Whatever can't be read keeps its default; `id` is always `venue_id`.
[[nodiscard]] VenueInfo parse_venue_group(std::string_view venue_id, Json const& answer);

/// A venue cache file.
struct VenueEntry {
    VenueInfo info;
    std::int64_t fetched_at_ms = 0;

    friend bool operator==(VenueEntry const&, VenueEntry const&) = default;
};

/// {"info","fetchedAtMs"}, compact.
[[nodiscard]] std::string venue_entry_json_text(VenueEntry const& entry);
/// The strict reading of a venue cache file; the error is the record reader's.
[[nodiscard]] Result<VenueEntry> parse_venue_entry(std::string_view text);

/// `account_dir`/venues/<64 hex digits of SHA-256 of the id>.json. Builds the
/// path only.
[[nodiscard]] std::filesystem::path openreview_venue_file(std::filesystem::path const& account_dir,
    std::string_view venue_id);

/// An entry fetched this long ago or longer is fetched again.
inline constexpr std::int64_t kVenueCacheFreshMs = 86'400'000;

enum class VenueFetch : bool { No, Yes };

/// The venue's settings: the account's cache entry while it is under a day
/// old (one dated in the future counts as fresh) and names this venue; else,
/// when `fetch` allows, the venue group from the version 2 host (the token
/// goes along when a session is held), saved to the cache; else the
/// defaults. Never fails: a failed request gives the defaults and writes
/// nothing, a failed save is ignored. An empty venue id gives the defaults
/// without a request or a file. Blocking.
[[nodiscard]] VenueInfo load_venue_info(OpenReviewContext& context, std::filesystem::path const& account_dir,
    std::string_view venue_id, VenueFetch fetch);

// ---------------------------------------------------------------------------
// A forum's notes

/// The notes of one forum in the server's order, and the host they came from.
struct ForumNotes {
    OpenReviewApiVersion api = OpenReviewApiVersion::V2;
    std::vector<Json> notes;
};

/// "OpenReview has no discussion for this paper, or this account can't see it."
inline constexpr std::string_view kOpenReviewNoDiscussion
    = "OpenReview has no discussion for this paper, or this account can't see it.";

/// GET "/notes?forum=<id>&details=invitation&trash=true&limit=1000" on the
/// version 2 host, the session required; when that answers no notes or
/// "not-found", the same without the details on the version 1 host. Any
/// other failure of the first request ends it (version 1 is not asked).
/// Neither host having notes: "not-found", status 404, kOpenReviewNoDiscussion.
/// One page of at most 1000 notes. Blocking.
[[nodiscard]] std::expected<ForumNotes, OpenReviewError> fetch_forum_notes(OpenReviewContext& context,
    std::string_view forum_id);

// ---------------------------------------------------------------------------
// Classification

/// The string elements of the note's "invitations" when that is an array
/// (even an empty one), else its "invitation" when that is a string, else none.
[[nodiscard]] std::vector<std::string> note_invitations(Json const& note);

/// The part after the last "/-/"; the whole id without one.
[[nodiscard]] std::string_view invitation_short_name(std::string_view invitation);

/// Every "_" as a space, white space trimmed at both ends.
[[nodiscard]] std::string humanize_name(std::string_view text);

/// The kind a reply posted under `invitation` has at this venue: the venue's
/// names compared exactly, then fixed names in ASCII lower case.
[[nodiscard]] ReplyKind reply_kind(std::string_view invitation, VenueInfo const& venue);

/// Who a signature stands for: a person ("~..."), an anonymous reviewer or
/// chair (with its id), a venue group, or other with its last segment as label.
[[nodiscard]] NoteAuthor note_author_from_signature(std::string_view signature, VenueInfo const& venue);

/// A reader group's label for the user: "Everyone", a person's name,
/// "Reviewers who submitted", "Area chairs", "Reviewer h7Kx" ...
[[nodiscard]] std::string group_label(std::string_view group_id);

/// (value, description) of an element of an invitation's allowed values: an
/// object whose "value" is a number and "description" a string; else none.
[[nodiscard]] std::optional<std::pair<double, std::string>> enum_choice(Json const& element);

/// A string as it is; a whole number as an integer clamped to 64 bits; any
/// other number in its shortest decimal form without an exponent; anything
/// else none.
[[nodiscard]] std::optional<std::string> value_text(Json const& value);

} // namespace quorval::openreview

namespace quorval::json {

template <>
struct Record<openreview::VenueEntry> {
    using S = openreview::VenueEntry;
    static constexpr auto description = describe<S>("VenueEntry", ArrayForm::Refused, field("info", &S::info),
        field("fetchedAtMs", &S::fetched_at_ms));
};

} // namespace quorval::json
