// The forum file: its name, its lock, its strict reader and writer, and the
// digests computed from it.
#include "openreview/openreview_cache.h"

#include "base/json_record.h"
#include "base/json_write.h"
#include "base/read_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_map>

namespace quorval::openreview {

namespace {

// Serves both directions: forum_change_kind_text and the encoder take names from it, the decoder
// takes kinds. A new enumerator needs a row here and a larger array size, since a kind without a
// row runs into std::unreachable().
constexpr std::array<json::Variant<ForumChangeKind>, 9> kForumChangeKinds { {
    { "newReview", ForumChangeKind::NewReview },
    { "ratingChanged", ForumChangeKind::RatingChanged },
    { "reviewEdited", ForumChangeKind::ReviewEdited },
    { "newComment", ForumChangeKind::NewComment },
    { "newRebuttal", ForumChangeKind::NewRebuttal },
    { "metaReview", ForumChangeKind::MetaReview },
    { "decision", ForumChangeKind::Decision },
    { "statusChanged", ForumChangeKind::StatusChanged },
    { "deleted", ForumChangeKind::Deleted },
} };

// Plain ASCII ranges rather than isalnum, so the answer depends on no locale and the bytes of a
// non-ASCII UTF-8 character are refused.
bool cache_file_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

std::string_view forum_change_kind_text(ForumChangeKind kind)
{
    for (auto const& variant : kForumChangeKinds) {
        if (variant.value == kind)
            return variant.name;
    }
    std::unreachable();
}

bool is_openreview_forum_id(std::string_view forum_id)
{
    return !forum_id.empty() && std::ranges::all_of(forum_id, cache_file_id_char);
}

OpenReviewError openreview_forum_id_refused()
{
    return { OpenReviewErrorCode::Invalid, "That isn't an OpenReview forum id.", 0, std::nullopt };
}

// Drops characters instead of failing: "../a.b" gives "ab.json", so no separator or dot of the id
// reaches the path. An id with no permitted character gives ".json", which the listing passes
// over.
std::filesystem::path openreview_forum_file(std::filesystem::path const& account_dir, std::string_view forum_id)
{
    std::string name;
    for (char const c : forum_id) {
        if (cache_file_id_char(c))
            name += c;
    }
    return account_dir / "forums" / (name + ".json");
}

rt::KeyedLock openreview_forum_lock(rt::KeyedLocks& forum_locks, std::filesystem::path const& file)
{
    // The key is the path's text, not the file it leads to. Users of one forum must build the path
    // from the same spelling of the account folder, or they would hold different locks.
    return rt::KeyedLock(forum_locks, file.string());
}

Result<std::vector<std::string>> decode_notified_keys(Json const& value)
{
    auto keys = QV_TRY(json::decode<std::vector<std::string>>(value));
    // std::ranges::unique drops only neighbouring repeats, so the sort has to come first: "b",
    // "a", "b" becomes "a", "b", "b" and then "a", "b".
    std::ranges::sort(keys);
    auto const repeated = std::ranges::unique(keys);
    keys.erase(repeated.begin(), repeated.end());
    return keys;
}

std::string snapshot_json_text(Snapshot const& snapshot)
{
    return json::to_compact(json::encode(snapshot));
}

Result<Snapshot> parse_forum_snapshot(std::string_view text)
{
    auto parsed = QV_TRY(json::parse(text));
    return json::decode<Snapshot>(parsed);
}

std::optional<Snapshot> read_forum_snapshot(std::filesystem::path const& file)
{
    auto bytes = files::read_file(file);
    if (!bytes || !*bytes)
        return std::nullopt;
    auto snapshot = parse_forum_snapshot(**bytes);
    // The parser accepts any version number, so the version is checked here, after the decoding.
    if (!snapshot || snapshot->version != 1)
        return std::nullopt;
    return std::move(*snapshot);
}

std::optional<ForumDigest> forum_digest(Snapshot const& snapshot)
{
    if (!snapshot.view)
        return std::nullopt;
    auto const& view = *snapshot.view;
    ForumDigest digest;
    digest.forum_id = view.forum_id;
    digest.title = view.title;
    digest.venue_short = view.venue.short_name;
    digest.number = view.number;
    digest.status = view.status;
    digest.fetched_at_ms = snapshot.fetched_at_ms;
    digest.seen_at_ms = snapshot.seen_at_ms;

    // The last change (an event with a previous rating) of each review.
    std::unordered_map<std::string_view, RatingEvent const*> last_change;
    // History is in the order it was appended, so a later event replaces an earlier one: 5 to 6,
    // then 6 to 8 on one note leaves 6 as the previous rating. First ratings have no `from` and
    // are passed over, since a new review is already counted through its reply below. The map's
    // keys are views into the snapshot's history, which outlives it.
    for (auto const& event : snapshot.history) {
        if (event.from) {
            last_change[event.note_id] = &event;
            if (event.at_ms > snapshot.seen_at_ms)
                ++digest.unseen;
        }
    }

    // The submission's own date counts only when there are no replies; otherwise the maximum runs
    // over the replies' creation and modification times alone, even if the submission is later.
    digest.last_activity_ms = view.replies.empty() ? view.cdate_ms : view.replies.front().cdate_ms;
    for (auto const& reply : view.replies) {
        digest.last_activity_ms = std::max({ digest.last_activity_ms, reply.cdate_ms, reply.tmdate_ms });
        // Strictly later than the seen time, so a reply made at that very millisecond counts as
        // seen. With a seen time of 100, a reviewer's review created at 150 and re-rated at 180
        // adds two: one here and one from the history. A later modification time alone raises the
        // last activity but not this count.
        if (reply.cdate_ms > snapshot.seen_at_ms && !reply.by_authors)
            ++digest.unseen;
        if (reply.kind != ReplyKind::Review)
            continue;
        // Counted before the rating is looked at, so review_count can exceed the number of scores.
        ++digest.review_count;
        if (!reply.rating)
            continue;
        // The score comes from the current view; the previous rating and the change time stay
        // empty unless the history holds a change for this note.
        ScoreRevision revision { reply.id, reply.author.label, *reply.rating, std::nullopt, std::nullopt };
        if (auto const found = last_change.find(reply.id); found != last_change.end()) {
            revision.previous = found->second->from;
            revision.changed_at_ms = found->second->at_ms;
        }
        digest.scores.push_back(std::move(revision));
    }
    return digest;
}

std::optional<CachedForum> forum_view_from_snapshot(Snapshot const& snapshot)
{
    auto digest = forum_digest(snapshot);
    if (!digest)
        return std::nullopt;
    // A digest exists only when the snapshot has a view, so the view can be dereferenced here
    // without another check.
    return CachedForum { *snapshot.view, std::move(*digest), snapshot.history };
}

std::vector<ForumDigest> list_cached_forum_digests(std::filesystem::path const& account_dir)
{
    std::vector<ForumDigest> digests;
    std::error_code error;
    // The error_code forms keep a listing failure from throwing: an account without a forums
    // folder gives an empty list, and a failure partway keeps the digests gathered so far.
    std::filesystem::directory_iterator entries(account_dir / "forums", error);
    if (error)
        return digests;
    for (auto const end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            break;
        // Exactly ".json": "x.JSON" is passed over, and so is a file named
        // ".json", which has no extension.
        if (entries->path().extension() != ".json")
            continue;
        auto const snapshot = read_forum_snapshot(entries->path());
        // A file that can't be read as a snapshot is skipped on its own, so the other forums still
        // appear.
        if (!snapshot)
            continue;
        if (auto digest = forum_digest(*snapshot))
            digests.push_back(std::move(*digest));
    }
    std::ranges::stable_sort(digests, std::ranges::greater {}, &ForumDigest::last_activity_ms);
    return digests;
}

Json forum_digest_json(ForumDigest const& digest)
{
    return json::encode(digest);
}

Json cached_forum_json(CachedForum const& forum)
{
    return json::encode(forum);
}

Json forum_refresh_result_json(ForumRefreshResult const& result)
{
    return json::encode(result);
}

} // namespace quorval::openreview

namespace quorval::json {

Result<openreview::ForumChangeKind> Decoder<openreview::ForumChangeKind>::decode(Json const& value)
{
    // Any JSON value other than a string is reported as a wrong type; only strings go on to be
    // matched against the table.
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return decode_unit_variant(value, openreview::kForumChangeKinds);
}

Json Encoder<openreview::ForumChangeKind, void>::encode(openreview::ForumChangeKind value)
{
    // The name comes from the same table the decoder matches against, so a written kind reads back
    // as itself.
    return Json(std::string(openreview::forum_change_kind_text(value)));
}

} // namespace quorval::json
