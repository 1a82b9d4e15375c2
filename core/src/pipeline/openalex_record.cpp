/*
 * Turns a matched OpenAlex work into a record and completes it: the matched work enters the cache,
 * the short ids of its cited works are collected and freed of duplicates, and each is looked up in
 * the cache or requested in chunks. The works found join the record, which is serialised and
 * written to the paper folder. Concurrent papers share the cache, whose entries are split over
 * shards with a lock apiece, while one atomic byte total spans them all. The record has to be
 * built first, since openalex_finish_match reads its matched id and work.
 */
#include "pipeline/openalex_record.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/service_urls.h"
#include "records/title_similarity.h"
#include "universe/readme_text.h"
#include "universe/universe_settings.h"

#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorval::pipeline {

namespace {

// The shard array does not carry its length, so the constructor, shard_for() and size() must all
// use this one constant.
constexpr std::size_t kOpenAlexCacheShards = 16;

using fetch::kOpenAlexLogTarget;

/// The URL of one request for the works of `ids`.
std::string openalex_works_by_ids_url(net::ServiceUrls const& urls, std::span<std::string const> ids,
    fetch::OpenAlexAuth const& auth)
{
    // Ids are alternatives joined by "|": W1 and W2 give "openalex:W1|W2", which matches either
    // work.
    std::string filter = "openalex:";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            filter += '|';
        filter += ids[i];
    }
    // The page size has to be at least kOpenAlexIdsPerRequest: only one page is requested, so
    // works beyond it would be lost.
    auto const query = form_query({ { "filter", filter }, { "per-page", "100" } });
    return fetch::openalex_auth_query(urls.url(net::Service::OpenAlex, "/works?" + query), auth);
}

/// The short id under which a work of an answer is kept: its `id` text's.
std::optional<std::string> openalex_work_short_id(Json const& work)
{
    if (!work.is_object())
        return std::nullopt;
    auto const id = work.find("id");
    if (id == work.end() || !id->is_string())
        return std::nullopt;
    return openalex_short_id(id->get_ref<std::string const&>());
}

struct OpenAlexResolved {
    std::vector<Json> works;
    std::size_t cache_hits = 0;
};

/// The works of `ids` (duplicates already dropped): those in the cache
/// first, in order, then the fetched ones in the answers' order.
Result<OpenAlexResolved> openalex_resolve_works(std::vector<std::string> const& ids, OpenAlexWorksCache& cache,
    fetch::OpenAlexAuth const& auth, net::HttpClient const& client, net::ServiceUrls const& urls)
{
    OpenAlexResolved resolved;
    std::vector<std::string> to_fetch;
    for (auto const& id : ids) {
        if (auto cached = cache.find(id)) {
            resolved.works.push_back(std::move(*cached));
            ++resolved.cache_hits;
        } else {
            to_fetch.push_back(id);
        }
    }
    // 250 misses give chunks of 100, 100 and 50. With no misses the loop does not run and no
    // request is made.
    for (std::size_t start = 0; start < to_fetch.size(); start += kOpenAlexIdsPerRequest) {
        auto const count = std::min(kOpenAlexIdsPerRequest, to_fetch.size() - start);
        auto const chunk = std::span<std::string const>(to_fetch).subspan(start, count);
        // An error leaves the function here and discards the works gathered so far, but those of
        // earlier chunks that were cached stay there for other papers.
        auto answer = QV_TRY(fetch::openalex_get_json(client, openalex_works_by_ids_url(urls, chunk, auth), auth));
        if (!answer) {
            log::warn(kOpenAlexLogTarget, "openalex batch fetch: no body", { { "chunk_size", count } });
            continue;
        }
        // Works missing from an answer (merged, deleted, unknown) are simply
        // absent: nothing compares the answer with the request.
        for (auto& work : fetch::openalex_results(std::move(answer))) {
            // The key comes from the work itself, not from the requested id. A work without a
            // usable id is still returned, just not cached. The insert must precede the move
            // below, which empties `work`; its result is ignored because a full cache only means
            // fetching again later.
            if (auto const id = openalex_work_short_id(work))
                cache.insert(*id, work);
            resolved.works.push_back(std::move(work));
        }
    }
    return resolved;
}

} // namespace

// --- Works cache ----------------------------------------------------------

struct OpenAlexWorksCache::Shard {
    // Guards `works`: find() and size() take it shared, insert() takes it exclusively.
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::string> works;
};

OpenAlexWorksCache::OpenAlexWorksCache(std::size_t max_bytes)
    : m_shards(std::make_unique<Shard[]>(kOpenAlexCacheShards))
    , m_max_bytes(max_bytes)
{
}

// Defined here because destroying the array needs the complete Shard type, which the header only
// declares.
OpenAlexWorksCache::~OpenAlexWorksCache() = default;

OpenAlexWorksCache::Shard& OpenAlexWorksCache::shard_for(std::string_view short_id) const
{
    return m_shards[std::hash<std::string_view> {}(short_id) % kOpenAlexCacheShards];
}

std::optional<Json> OpenAlexWorksCache::find(std::string_view short_id) const
{
    // Only the text copy happens under the lock. Parsing comes after its release, so a large work
    // does not hold up writers to the same shard.
    std::string text;
    {
        auto& shard = shard_for(short_id);
        std::shared_lock const lock(shard.mutex);
        auto const found = shard.works.find(std::string(short_id));
        if (found == shard.works.end())
            return std::nullopt;
        text = found->second;
    }
    // The text was written by insert(), so it reads back, unless the work
    // was nested deeper than the reader allows: then it counts as not kept.
    auto work = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!work)
        return std::nullopt;
    return std::move(*work);
}

bool OpenAlexWorksCache::insert(std::string_view short_id, Json const& work)
{
    std::string text;
    try {
        text = json::to_compact(work, json::KeyOrder::Sorted);
    } catch (std::exception const&) {
        return false; // A binary value has no JSON text.
    }
    // The id counts towards the limit as well: a 3-byte id with 100 bytes of text takes 103.
    auto const size = short_id.size() + text.size();

    auto& shard = shard_for(short_id);
    std::unique_lock const lock(shard.mutex);
    auto const found = shard.works.find(std::string(short_id));
    // Replacing an entry is charged only for the difference: 500 bytes becoming 620 is a growth of
    // 120. The exclusive lock keeps the measured entry unchanged until it is replaced below.
    auto const old_size = found == shard.works.end() ? 0 : short_id.size() + found->second.size();
    if (size > old_size) {
        auto const growth = size - old_size;
        // Inserts into other shards change the total without holding this lock, so the space is
        // reserved by compare-and-exchange. A failed exchange reloads `stored`, and the limit is
        // tested again with the new value.
        auto stored = m_stored_bytes.load();
        do {
            // The first test keeps the subtraction from wrapping below zero. With a limit of 1000
            // and a growth of 120, a total of 880 passes and ends exactly at the limit, while 881
            // is refused.
            if (growth > m_max_bytes || stored > m_max_bytes - growth)
                return false;
        } while (!m_stored_bytes.compare_exchange_weak(stored, stored + growth));
    } else {
        // A text that is no longer than the old one is accepted without a limit test, and the
        // bytes it frees return to the total.
        m_stored_bytes -= old_size - size;
    }
    if (found == shard.works.end())
        shard.works.emplace(std::string(short_id), std::move(text));
    else
        found->second = std::move(text);
    return true;
}

std::size_t OpenAlexWorksCache::size() const
{
    std::size_t count = 0;
    // Shards are locked one after another, so while other threads insert, the sum need not match
    // any single moment.
    for (std::size_t i = 0; i < kOpenAlexCacheShards; ++i) {
        std::shared_lock const lock(m_shards[i].mutex);
        count += m_shards[i].works.size();
    }
    return count;
}

std::size_t OpenAlexWorksCache::stored_bytes() const
{
    return m_stored_bytes.load();
}

// --- Record ---------------------------------------------------------------

fetch::OpenAlexAuth openalex_auth_of(universe::OpenAlexCreds const& creds)
{
    return { creds.api_key, creds.polite_mailto };
}

std::optional<std::string> openalex_short_id(std::string_view text)
{
    // "works/W42" gives "W42", and a text without a slash is used whole. The size test refuses
    // both a bare "W" and the empty rest of "W42/"; a lower-case "w" is refused too.
    auto id = trim_unicode_white_space(text);
    if (auto const slash = id.rfind('/'); slash != std::string_view::npos)
        id = id.substr(slash + 1);
    if (id.size() <= 1 || !id.starts_with('W'))
        return std::nullopt;
    return std::string(id);
}

std::vector<std::string> openalex_referenced_short_ids(Json const& elements)
{
    // Duplicates stay in the list; openalex_finish_match drops them before resolving.
    std::vector<std::string> ids;
    if (!elements.is_array())
        return ids;
    for (auto const& element : elements) {
        if (!element.is_string())
            continue;
        if (auto id = openalex_short_id(element.get_ref<std::string const&>()))
            ids.push_back(std::move(*id));
    }
    return ids;
}

OpenAlexRecord openalex_record_new(
    Json work, std::string match_method, std::optional<double> confidence, rt::Clock const& clock)
{
    OpenAlexRecord record;
    record.fetched_at = records::utc_now_timestamp(clock);
    record.match_method = std::move(match_method);
    // 0.876543 becomes 8765.43, rounds to 8765 and is stored as 0.8765.
    if (confidence)
        record.match_confidence = std::round(*confidence * 10000.0) / 10000.0;
    // The id is copied out before `work` is moved into the record below.
    if (work.is_object()) {
        auto const id = work.find("id");
        if (id != work.end() && id->is_string())
            record.matched_id = id->get<std::string>();
    }
    record.work = std::move(work);
    return record;
}

OpenAlexRecord openalex_record_new(Json work, std::string match_method, std::optional<double> confidence)
{
    return openalex_record_new(std::move(work), std::move(match_method), confidence, *rt::system_clock());
}

std::string openalex_record_text(OpenAlexRecord const& record)
{
    // Keys are written in the order they are assigned here, so moving an assignment changes the
    // layout of the file.
    Json root = Json::object();
    root["version"] = record.version;
    root["fetched_at"] = record.fetched_at;
    root["match_method"] = record.match_method;
    if (record.match_confidence)
        root["match_confidence"] = *record.match_confidence;
    root["matched_id"] = record.matched_id;
    root["work"] = json::with_sorted_keys(record.work);
    // Assigned even when nothing was resolved, so the key is present in the file with an empty
    // array.
    auto& resolved = root["referenced_works_resolved"] = Json::array();
    for (auto const& work : record.referenced_works_resolved) {
        resolved.push_back(json::with_sorted_keys(work));
    }
    return json::to_pretty(root);
}

Result<void> openalex_finish_match(std::filesystem::path const& folder, OpenAlexRecord record,
    OpenAlexWorksCache& cache, universe::OpenAlexCreds const& creds, net::HttpClient const& client, net::ServiceUrls const& urls)
{
    auto const folder_text = universe::utf8_lossy(folder.native());
    log::info(kOpenAlexLogTarget, "[openalex] matched work",
        { { "folder", folder_text }, { "method", record.match_method }, { "matched_id", record.matched_id } });
    // Cached before the citations are resolved, so that papers citing this work can be served
    // without a request.
    if (auto const id = openalex_short_id(record.matched_id))
        cache.insert(*id, record.work);

    std::vector<std::string> referenced;
    if (record.work.is_object()) {
        auto const works = record.work.find("referenced_works");
        if (works != record.work.end() && works->is_array())
            referenced = openalex_referenced_short_ids(*works);
    }

    // A resolving error is held back until the file is written, so the match itself is not lost
    // with it.
    std::optional<std::string> kept_error;
    if (!referenced.empty()) {
        // The set detects repeats while the vector keeps first-seen order: W1, W2, W1 gives W1,
        // W2.
        std::vector<std::string> unique;
        std::unordered_set<std::string> seen;
        for (auto const& id : referenced) {
            if (seen.insert(id).second)
                unique.push_back(id);
        }
        auto resolved = openalex_resolve_works(unique, cache, openalex_auth_of(creds), client, urls);
        if (resolved) {
            record.referenced_works_resolved = std::move(resolved->works);
            // `requested` counts the ids before duplicates were dropped, so it can exceed
            // `resolved` even when no work was missing.
            log::info(kOpenAlexLogTarget, "[openalex] referenced_works enriched",
                { { "folder", folder_text }, { "requested", referenced.size() },
                    { "resolved", record.referenced_works_resolved.size() },
                    { "cache_hits", resolved->cache_hits } });
        } else {
            kept_error = std::move(resolved).error();
        }
    }

    // A write error takes precedence: when both steps fail, the caller gets this one and the
    // resolving error is dropped.
    auto const written = files::atomic_write_blocking(folder / kOpenAlexRecordFile, openalex_record_text(record));
    if (!written)
        return std::unexpected("openalex.json write: " + written.error().text());
    if (kept_error)
        return std::unexpected(std::move(*kept_error));
    return {};
}

} // namespace quorval::pipeline
