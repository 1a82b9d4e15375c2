// The refresh of one forum and the seen mark: the two writers of a forum
// file, each holding the forum's lock across its read-change-write.
#include "openreview/openreview_cache.h"

#include "base/atomic_file.h"
#include "openreview/openreview_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace quorval::openreview {

namespace {

// Every failure (creating the directory, an exception while serializing, the write itself) comes
// back as text for the caller to wrap or drop. The function takes no lock, so the caller must
// already hold the forum's lock.
std::expected<void, std::string> refresh_save_snapshot(std::filesystem::path const& file, Snapshot const& snapshot)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return std::unexpected(error.message());
    std::string text;
    try {
        // The whole text is built before the write starts, so an exception here leaves the stored
        // file as it was.
        text = snapshot_json_text(snapshot);
    } catch (std::exception const& failure) {
        return std::unexpected(std::string(failure.what()));
    }
    auto const written = files::atomic_write_blocking(file, text);
    if (!written)
        return std::unexpected(written.error().text());
    return {};
}

} // namespace

std::expected<ForumRefreshResult, OpenReviewError> save_forum_refresh(rt::KeyedLocks& forum_locks,
    std::filesystem::path const& account_dir, ForumView view, std::int64_t now_ms)
{
    // The id is checked before it becomes part of a file path.
    if (!is_openreview_forum_id(view.forum_id))
        return std::unexpected(openreview_forum_id_refused());
    auto const file = openreview_forum_file(account_dir, view.forum_id);
    // Held until return. Reading before taking it would let a concurrent seen mark be overwritten
    // with an older snapshot.
    auto const lock = openreview_forum_lock(forum_locks, file);

    auto snapshot = read_forum_snapshot(file).value_or(Snapshot {});
    ForumRefreshResult result;
    // A snapshot without a view counts as first, whether or not a file was there.
    result.first = !snapshot.view;

    // A first refresh has nothing to compare with, so it reports no changes and notifies of
    // nothing. Ratings already present seed the history with the review's own creation time: two
    // reviews rated 6 and 8 give two entries, both without an earlier value.
    if (result.first) {
        snapshot.seen_at_ms = now_ms;
        for (auto const& reply : view.replies) {
            if (reply.kind == ReplyKind::Review && reply.rating)
                snapshot.history.push_back({ reply.id, reply.author.label, std::nullopt, reply.rating->value, reply.cdate_ms });
        }
    } else {
        result.changes = diff_forum_views(*snapshot.view, view);
    }

    // Later entries carry the refresh time instead. A rating going from 5 to 6 appends one entry
    // from 5 to 6; a new review without a rating has no value and appends none.
    for (auto const& change : result.changes) {
        if (!change.to)
            continue;
        if (change.kind == ForumChangeKind::NewReview)
            snapshot.history.push_back({ change.note_id.value_or(std::string()), change.who, std::nullopt, *change.to, now_ms });
        else if (change.kind == ForumChangeKind::RatingChanged)
            snapshot.history.push_back({ change.note_id.value_or(std::string()), change.who, change.from, *change.to, now_ms });
    }

    auto& notified = snapshot.notified; // Sorted, each key once.
    // This must run before the keys are inserted below, or each change would look already
    // notified. Changes by the authors and deletions are left out here, yet their keys are still
    // recorded.
    for (auto const& change : result.changes) {
        if (!change.by_authors && change.kind != ForumChangeKind::Deleted
            && !std::ranges::binary_search(notified, change.key))
            result.to_notify.push_back(change);
    }
    for (auto const& change : result.changes) {
        // Inserting at the lower bound keeps the list sorted and free of duplicates, which the
        // binary search above depends on.
        auto const at = std::ranges::lower_bound(notified, change.key);
        if (at == notified.end() || *at != change.key)
            notified.insert(at, change.key);
    }
    if (notified.size() > kNotifiedLimit)
        notified.erase(notified.begin(), notified.end() - static_cast<std::ptrdiff_t>(kNotifiedKept));

    snapshot.version = 1;
    // Moved only now, because the comparison above still needed both the old and the new view.
    snapshot.view = std::move(view);
    snapshot.fetched_at_ms = now_ms;
    ++snapshot.polls;

    // A failed save returns no changes at all. The stored view and keys stay as they were, so the
    // next refresh can find the same changes again.
    if (auto saved = refresh_save_snapshot(file, snapshot); !saved)
        return std::unexpected(openreview_network_error(std::string(kOpenReviewSaveFailed) + saved.error()));

    result.forum = *forum_view_from_snapshot(snapshot);
    return result;
}

// The forum's lock is taken only inside save_forum_refresh, after the fetching is done, so a slow
// answer does not hold up a seen mark on the same forum.
std::expected<ForumRefreshResult, OpenReviewError> refresh_openreview_forum(OpenReviewContext& context,
    std::filesystem::path const& account_dir, std::string_view forum_id)
{
    if (!is_openreview_forum_id(forum_id))
        return std::unexpected(openreview_forum_id_refused());
    auto notes = QV_TRY(fetch_forum_notes(context, forum_id));

    // Points into the fetched notes, so it must not be used once they are moved into the answer
    // below. The submission's own note is preferred for finding the venue; otherwise the first
    // note serves, and with no notes the venue id is empty.
    Json const* named = nullptr;
    for (auto const& note : notes.notes) {
        if (note_string_field(note, "id") == forum_id) {
            named = &note;
            break;
        }
    }
    if (named == nullptr && !notes.notes.empty())
        named = &notes.notes.front();
    auto const venue_id = named != nullptr ? note_venue_domain(*named).value_or(std::string()) : std::string();
    auto const venue = load_venue_info(context, account_dir, venue_id,
        notes.api == OpenReviewApiVersion::V2 ? VenueFetch::Yes : VenueFetch::No);

    Json answer = Json::object();
    answer["notes"] = Json(std::move(notes.notes));
    auto view = build_forum_view(answer, forum_id, notes.api, venue, context.site());
    if (!view)
        return std::unexpected(OpenReviewError { OpenReviewErrorCode::NotFound, std::string(kOpenReviewNoSubmission), 0, std::nullopt });
    return save_forum_refresh(context.forum_files(), account_dir, std::move(*view), context.now_ms());
}

// Shares the lock with the refresh, so neither loses the other's write. A forum with no stored
// snapshot gives none and creates no file; a failed save also gives none.
std::optional<ForumDigest> mark_openreview_forum_seen(rt::KeyedLocks& forum_locks,
    std::filesystem::path const& account_dir, std::string_view forum_id, std::int64_t seen_at_ms)
{
    if (!is_openreview_forum_id(forum_id))
        return std::nullopt;
    auto const file = openreview_forum_file(account_dir, forum_id);
    auto const lock = openreview_forum_lock(forum_locks, file);

    auto snapshot = read_forum_snapshot(file);
    if (!snapshot)
        return std::nullopt;
    snapshot->seen_at_ms = seen_at_ms;
    if (!refresh_save_snapshot(file, *snapshot))
        return std::nullopt;
    return forum_digest(*snapshot);
}

} // namespace quorval::openreview
