// The signed-in author's OpenReview submissions: the notes authored under
// each of the account's ids on the version 2 host, one entry per submission
// forum, newest first, each with its venue's short name, its status and the
// digest of its cached discussion when this device has one. Nothing of the
// list is stored; only the venue lookups may write their cache files.
#pragma once

#include "base/json.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_cache.h"
#include "openreview/openreview_cache_dir.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorval::openreview {

/// One submission of the list.
struct SubmissionSummary {
    std::string forum_id;
    OpenReviewApiVersion api = OpenReviewApiVersion::V2;
    std::string venue_id; ///< The venue group id (the note's domain).
    std::string venue_short;
    std::optional<std::string> venue_label;
    std::optional<std::int64_t> number;
    std::string title;
    SubmissionStatus status;
    std::int64_t cdate_ms = 0;
    std::int64_t tmdate_ms = 0;
    std::string forum_url;

    friend bool operator==(SubmissionSummary const&, SubmissionSummary const&) = default;
};

struct SubmissionListItem {
    SubmissionSummary summary;
    std::optional<ForumDigest> digest;

    friend bool operator==(SubmissionListItem const&, SubmissionListItem const&) = default;
};

/// The ids whose notes are asked for: the session's user names in order,
/// the profile id first unless it is one of them.
[[nodiscard]] std::vector<std::string> openreview_author_ids(OpenReviewSession const& session);

/// The list. The first failing notes request fails it whole; venue lookups
/// and cached digests never do. A cached digest's status replaces the
/// computed one when it is known and differs, and either the computed one
/// says only "under review" or "unknown" or the digest was fetched after the
/// note last changed. Blocking.
[[nodiscard]] std::expected<std::vector<SubmissionListItem>, OpenReviewError> list_openreview_submissions(
    OpenReviewContext& context, OpenReviewCommandContext const& command);

/// The array of {"summary", "digest"} objects, every member written.
[[nodiscard]] Json submission_list_json(std::vector<SubmissionListItem> const& items);

} // namespace quorval::openreview

namespace quorval::json {

template <>
struct Record<openreview::SubmissionSummary> {
    using S = openreview::SubmissionSummary;
    static constexpr auto description = describe<S>("SubmissionSummary", ArrayForm::Refused,
        field("forumId", &S::forum_id), field("api", &S::api), field("venueId", &S::venue_id),
        field("venueShort", &S::venue_short), field("venueLabel", &S::venue_label), field("number", &S::number),
        field("title", &S::title), field("status", &S::status), field("cdateMs", &S::cdate_ms),
        field("tmdateMs", &S::tmdate_ms), field("forumUrl", &S::forum_url));
};

template <>
struct Record<openreview::SubmissionListItem> {
    using S = openreview::SubmissionListItem;
    static constexpr auto description = describe<S>("SubmissionListItem", ArrayForm::Refused,
        field("summary", &S::summary), field("digest", &S::digest));
};

} // namespace quorval::json
