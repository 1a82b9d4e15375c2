/*
 * Lists the signed-in user's submissions by joining three sources: the server's notes for each of
 * the user's author ids, the venue information, and the cached forum digests. Notes are first
 * reduced to SubmissionNote records and gathered once per id. Each record then gets a status from
 * its own venue fields, which a cached digest may replace. The result is sorted by creation date,
 * newest first.
 */
#include "openreview/openreview_submissions.h"

#include "base/json_record.h"
#include "base/url.h"
#include "openreview/openreview.h"
#include "openreview/openreview_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace quorval::openreview {

namespace {

// A field that submission_notes_of reads has to be named here, because one the answer leaves out
// is taken as absent. Without "forum" or "ddate", replies and deleted notes would pass as
// submissions.
constexpr std::string_view kSubmissionSelect
    = "id,forum,number,cdate,tcdate,tmdate,ddate,domain,invitations,content.title,content.venue,content.venueid";

// A submission as one note of the answer gives it.
struct SubmissionNote {
    std::string id;
    std::string domain;
    std::string title;
    std::optional<std::string> venueid;
    std::optional<std::string> venue;
    std::optional<std::int64_t> number;
    // 0 when the note gives no usable creation date, which puts it behind the dated ones in the
    // list.
    std::int64_t cdate_ms = 0;
    std::int64_t tmdate_ms = 0;
};

// The submissions among one answer's notes: replies, deleted notes and notes
// of no venue are passed over; a field of the wrong type is absent.
std::vector<SubmissionNote> submission_notes_of(Json const& answer)
{
    std::vector<SubmissionNote> out;
    if (!answer.is_object())
        return out;
    auto const notes = answer.find("notes");
    if (notes == answer.end() || !notes->is_array())
        return out;
    for (auto const& note : *notes) {
        auto id = note_string_field(note, "id");
        if (!id)
            continue;
        // A reply names another note as its forum. A note without a forum field is still taken as
        // a submission.
        if (auto const forum = note_string_field(note, "forum"); forum && *forum != *id)
            continue;
        // A "ddate" that is present but null does not count as deleted.
        if (auto const deleted = note.find("ddate"); deleted != note.end() && !deleted->is_null())
            continue;
        auto domain = note_venue_domain(note);
        if (!domain)
            continue;
        SubmissionNote submission;
        submission.id = std::move(*id);
        submission.domain = std::move(*domain);
        submission.title = content_text(note, "title", OpenReviewApiVersion::V2).value_or(std::string());
        submission.venueid = content_text(note, "venueid", OpenReviewApiVersion::V2);
        submission.venue = content_text(note, "venue", OpenReviewApiVersion::V2);
        submission.number = openreview_integer_member(note, "number");
        submission.cdate_ms = openreview_integer_member(note, "tcdate").value_or(openreview_integer_member(note, "cdate").value_or(0));
        // Must follow the line above, whose result is the fallback. A note with only "cdate" 500
        // gets 500 for both times; one with no dates gets 0 for both.
        submission.tmdate_ms = openreview_integer_member(note, "tmdate").value_or(submission.cdate_ms);
        out.push_back(std::move(submission));
    }
    return out;
}

// The listing is current and a cached discussion may be old: its status
// replaces one the listing states only when the listing knows no more than
// "under review" or nothing, or the cache was fetched after the note changed.
bool submission_digest_overrides(SubmissionStatus const& computed, ForumDigest const& digest,
    SubmissionNote const& note)
{
    // When both agree on the kind, the listing's own status stays, with whatever else it holds.
    if (digest.status.kind == SubmissionStatusKind::Unknown || digest.status.kind == computed.kind)
        return false;
    // The comparison is strict: for a note changed at 1500, a digest fetched at 2000 wins over a
    // differing listed decision, but one fetched at 1500 does not.
    return computed.kind == SubmissionStatusKind::UnderReview || computed.kind == SubmissionStatusKind::Unknown
        || digest.fetched_at_ms > note.tmdate_ms;
}

} // namespace

std::vector<std::string> openreview_author_ids(OpenReviewSession const& session)
{
    std::vector<std::string> ids = session.usernames;
    // The profile id goes first unless the usernames already have it, in which case their order
    // stays. Usernames B and C with profile id A give A, B, C.
    if (std::ranges::find(ids, session.profile_id) == ids.end())
        ids.insert(ids.begin(), session.profile_id);
    return ids;
}

std::expected<std::vector<SubmissionListItem>, OpenReviewError> list_openreview_submissions(OpenReviewContext& context,
    OpenReviewCommandContext const& command)
{
    std::vector<SubmissionNote> gathered;
    for (auto const& author : openreview_author_ids(command.session)) {
        // An error for one author id ends the whole listing, so a partial list is never returned
        // as if it were complete.
        auto const answer = QV_TRY(openreview_get_json(context,
            "/notes?content.authorids=" + form_urlencode(author) + "&sort=cdate:desc&limit=1000&select="
                + std::string(kSubmissionSelect),
            OpenReviewApiVersion::V2, OpenReviewAuth::Required));
        for (auto& note : submission_notes_of(answer)) {
            // A submission can come back under several of the user's ids; the first copy is kept
            // and later ones are dropped.
            bool const seen = std::ranges::any_of(gathered, [&](SubmissionNote const& kept) { return kept.id == note.id; });
            if (!seen)
                gathered.push_back(std::move(note));
        }
    }

    auto const digests = list_cached_forum_digests(command.account_dir);
    std::vector<SubmissionListItem> items;
    items.reserve(gathered.size());
    for (auto const& note : gathered) {
        auto const venue = load_venue_info(context, command.account_dir, note.domain, VenueFetch::Yes);
        SubmissionListItem item;
        auto& summary = item.summary;
        summary.forum_id = note.id;
        summary.api = OpenReviewApiVersion::V2;
        summary.venue_id = note.domain;
        summary.venue_short = venue.short_name;
        summary.venue_label = note.venue;
        summary.number = note.number;
        summary.title = note.title;
        // Judged from the listing alone at first, so that the digest below has something to be
        // weighed against.
        summary.status = submission_status(note.venueid, note.venue, std::nullopt, venue);
        summary.cdate_ms = note.cdate_ms;
        summary.tmdate_ms = note.tmdate_ms;
        summary.forum_url = context.site() + "/forum?id=" + note.id;
        auto const digest = std::ranges::find(digests, note.id, &ForumDigest::forum_id);
        if (digest != digests.end()) {
            if (submission_digest_overrides(summary.status, *digest, note))
                summary.status = digest->status;
            // Attached even when its status was not used, so the item's summary and its digest may
            // state different statuses.
            item.digest = *digest;
        }
        items.push_back(std::move(item));
    }
    // Needed although the server sorts each answer, because the answers of several author ids were
    // joined one after another. Dates 300, 0 and 500 come out as 500, 300, 0, and equal dates keep
    // the order they were gathered in.
    std::ranges::stable_sort(items, std::ranges::greater {},
        [](SubmissionListItem const& item) { return item.summary.cdate_ms; });
    return items;
}

Json submission_list_json(std::vector<SubmissionListItem> const& items)
{
    return json::encode(items);
}

} // namespace quorval::openreview
