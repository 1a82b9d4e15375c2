// What every feed of new papers answers: items (a hit with what a feed can
// tell about it beyond the hit), the window they belong to, and when they
// were fetched; and the process-wide cache in which the feeds keep their last
// answers, so that reopening a feed does not ask the service again. The
// alphaXiv lists answer the same records and share the cache.
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "discovery/search_hit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::discovery {

struct FeedItem {
    SearchHit hit;
    /// YYYY-MM-DD, always made by iso_date_prefix.
    std::optional<std::string> published;
    std::vector<std::string> categories;
    std::optional<std::string> venue;
    std::optional<std::string> tldr;
    std::optional<std::uint32_t> upvotes;
    std::optional<std::uint32_t> points;
    std::optional<std::uint32_t> comments;
    std::optional<std::uint32_t> citations;
    std::optional<std::uint32_t> github_stars;
    std::optional<std::string> discussion_url;
    std::optional<std::string> github_url;
    std::optional<std::string> project_url;
    std::optional<std::string> image_url;
    std::optional<std::string> via;

    friend bool operator==(FeedItem const&, FeedItem const&) = default;
};

struct FeedResult {
    std::vector<FeedItem> items;
    std::optional<std::string> period;
    bool fell_back = false;
    /// Whole seconds since the Unix epoch when the answer was fetched.
    std::int64_t fetched_at = 0;

    friend bool operator==(FeedResult const&, FeedResult const&) = default;
};

/// A fresh answer, fetched now by `clock`'s wall time.
[[nodiscard]] FeedResult make_feed_result(std::vector<FeedItem> items, std::optional<std::string> period,
    bool fell_back, rt::Clock const& clock);

/// A count from a JSON value: a non-negative integer, capped at 4294967295;
/// none for anything else (negative, fractional, text, null).
[[nodiscard]] std::optional<std::uint32_t> json_count(Json const& value);

/// The feeds' answers by key ("hf:Week:2024-01-17:30"), at most 64, in memory
/// only. Each reader names the lifetime it accepts; a stale entry stays until
/// it is replaced, evicted or removed. The lock is held for one lookup and
/// copy or one store, never across a request. Safe from several threads.
class FeedCache {
public:
    static constexpr std::size_t kCapacity = 64;

    /// A copy of the answer under `key` when it was stored less than
    /// `lifetime` before `now` (an entry exactly that old is stale).
    [[nodiscard]] std::optional<FeedResult> get(std::string_view key, std::chrono::seconds lifetime,
        rt::SteadyTime now) const;
    /// Stores a copy under `key`, replacing the entry of that key; a new key
    /// in a full cache first evicts the entry stored longest ago.
    void put(std::string key, FeedResult result, rt::SteadyTime now);
    /// Removes every entry whose key begins with `prefix`.
    void remove_prefix(std::string_view prefix);
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        FeedResult result;
        rt::SteadyTime stored_at;
    };

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

} // namespace quorval::discovery

namespace quorval::json {

/// Every key always written, in declared order, absent values as null; the
/// nested hit as search_hit_to_json writes it.
template <>
struct Record<discovery::FeedItem> {
    static constexpr auto description = describe<discovery::FeedItem>("FeedItem", ArrayForm::Refused,
        field("hit", &discovery::FeedItem::hit), field("published", &discovery::FeedItem::published),
        field("categories", &discovery::FeedItem::categories), field("venue", &discovery::FeedItem::venue),
        field("tldr", &discovery::FeedItem::tldr), field("upvotes", &discovery::FeedItem::upvotes),
        field("points", &discovery::FeedItem::points), field("comments", &discovery::FeedItem::comments),
        field("citations", &discovery::FeedItem::citations), field("githubStars", &discovery::FeedItem::github_stars),
        field("discussionUrl", &discovery::FeedItem::discussion_url),
        field("githubUrl", &discovery::FeedItem::github_url), field("projectUrl", &discovery::FeedItem::project_url),
        field("imageUrl", &discovery::FeedItem::image_url), field("via", &discovery::FeedItem::via));
};

/// The answer of every feed command.
template <>
struct Record<discovery::FeedResult> {
    static constexpr auto description = describe<discovery::FeedResult>("FeedResult", ArrayForm::Refused,
        field("items", &discovery::FeedResult::items), field("period", &discovery::FeedResult::period),
        field("fellBack", &discovery::FeedResult::fell_back), field("fetchedAt", &discovery::FeedResult::fetched_at));
};

} // namespace quorval::json
