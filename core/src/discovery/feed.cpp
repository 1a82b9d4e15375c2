/*
 * Stamps feed answers with their fetch time, reads counts out of JSON, and keeps recent answers in
 * a bounded map behind one mutex. Readers pass their own lifetime and `now`, so put records only
 * when an answer was stored and get alone judges whether it is still fresh.
 */
#include "discovery/feed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace quorval::discovery {

FeedResult make_feed_result(std::vector<FeedItem> items, std::optional<std::string> period, bool fell_back,
    rt::Clock const& clock)
{
    auto const since_epoch = clock.system_now().time_since_epoch();
    return FeedResult {
        .items = std::move(items),
        .period = std::move(period),
        .fell_back = fell_back,
        .fetched_at = std::chrono::floor<std::chrono::seconds>(since_epoch).count(),
    };
}

std::optional<std::uint32_t> json_count(Json const& value)
{
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // The JSON library's is_number_integer also holds for unsigned values, so these are taken
    // first: one above the int64 range would not survive the signed read below. 5000000000 comes
    // out as 4294967295.
    if (value.is_number_unsigned())
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMax));
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        if (number >= 0)
            return static_cast<std::uint32_t>(std::min<std::int64_t>(number, kMax));
    }
    return std::nullopt;
}

std::optional<FeedResult> FeedCache::get(std::string_view key, std::chrono::seconds lifetime,
    rt::SteadyTime now) const
{
    std::lock_guard const lock(m_mutex);
    auto const it = m_entries.find(std::string(key));
    if (it == m_entries.end() || now - it->second.stored_at >= lifetime)
        return std::nullopt;
    return it->second.result;
}

void FeedCache::put(std::string key, FeedResult result, rt::SteadyTime now)
{
    std::lock_guard const lock(m_mutex);
    auto const it = m_entries.find(key);
    // Replacing comes before the capacity check, so refreshing a known key in a full cache evicts
    // nothing.
    if (it != m_entries.end()) {
        it->second = Entry { std::move(result), now };
        return;
    }
    if (m_entries.size() >= kCapacity) {
        auto const oldest = std::min_element(m_entries.begin(), m_entries.end(),
            [](auto const& a, auto const& b) { return a.second.stored_at < b.second.stored_at; });
        // kCapacity is above zero, so a full map has an oldest entry to erase.
        m_entries.erase(oldest);
    }
    m_entries.emplace(std::move(key), Entry { std::move(result), now });
}

void FeedCache::remove_prefix(std::string_view prefix)
{
    std::lock_guard const lock(m_mutex);
    std::erase_if(m_entries, [prefix](auto const& entry) { return entry.first.starts_with(prefix); });
}

std::size_t FeedCache::size() const
{
    std::lock_guard const lock(m_mutex);
    return m_entries.size();
}

} // namespace quorval::discovery
