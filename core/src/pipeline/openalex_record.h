// A paper's OpenAlex record: the matched work, how it was matched, and the
// works it cites, resolved from the batch's works cache or from OpenAlex in
// requests of up to 100 ids, written to `openalex.json` in the paper folder.
// Also the works cache that the papers of one batch run share.
//
// This header carries <nlohmann/json.hpp> (the record holds JSON values): it
// is included only by the OpenAlex stage, the per-paper job and their tests.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "fetch/openalex.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::rt {
class Clock;
}

namespace quorval::universe {
struct OpenAlexCreds;
}

namespace quorval::pipeline {

/// The name of the record's file in a paper folder.
inline constexpr std::string_view kOpenAlexRecordFile = "openalex.json";
/// How much serialised work JSON one batch's works cache keeps, about.
inline constexpr std::size_t kOpenAlexWorksCacheMaxBytes = 256ull * 1024 * 1024;
/// How many ids one request for cited works asks for.
inline constexpr std::size_t kOpenAlexIdsPerRequest = 100;

/// The works of one batch run by OpenAlex short work id ("W2121398592"),
/// shared by the papers of that run from any threads. Works are kept as
/// compact JSON text, so the limit is on what is held: past it, new works are
/// not kept and are fetched again when needed. Lookups give an independent copy.
class OpenAlexWorksCache {
public:
    explicit OpenAlexWorksCache(std::size_t max_bytes = kOpenAlexWorksCacheMaxBytes);
    ~OpenAlexWorksCache();
    OpenAlexWorksCache(OpenAlexWorksCache const&) = delete;
    OpenAlexWorksCache& operator=(OpenAlexWorksCache const&) = delete;

    /// A copy of the work kept under `short_id`, or nothing.
    [[nodiscard]] std::optional<Json> find(std::string_view short_id) const;
    /// Keeps a copy of `work` under `short_id`, replacing an earlier one.
    /// False, and the cache unchanged, when that would pass the limit.
    bool insert(std::string_view short_id, Json const& work);

    /// The number of works kept.
    [[nodiscard]] std::size_t size() const;
    /// The bytes of JSON text kept.
    [[nodiscard]] std::size_t stored_bytes() const;

private:
    struct Shard;
    Shard& shard_for(std::string_view short_id) const;

    std::unique_ptr<Shard[]> m_shards;
    std::size_t m_max_bytes;
    std::atomic<std::size_t> m_stored_bytes { 0 };
};

/// The content of `openalex.json`.
struct OpenAlexRecord {
    std::uint32_t version = 1;
    std::string fetched_at;   ///< "2024-03-07T09:05:00Z"
    std::string match_method; ///< "doi", "arxiv-doi", ..., "fuzzy-title-author-year"
    std::optional<double> match_confidence; ///< Rounded to four decimals; only the fuzzy match has one.
    std::string matched_id;   ///< The work's `id` when it is a text, else empty.
    Json work;
    std::vector<Json> referenced_works_resolved;
};

/// The settings as the OpenAlex client reads them (a view of `creds`).
[[nodiscard]] fetch::OpenAlexAuth openalex_auth_of(universe::OpenAlexCreds const& creds);

/// The short work id of a text: trimmed, the part after its last "/" (nothing
/// when "/" ends it), kept only when it starts with "W" and has more after it.
[[nodiscard]] std::optional<std::string> openalex_short_id(std::string_view text);

/// The short ids of the text elements of a JSON array, in order; elements
/// that are not texts or have no short id are left out. Empty for a non-array.
[[nodiscard]] std::vector<std::string> openalex_referenced_short_ids(Json const& elements);

/// A record of a match made now: version 1, `matched_id` from the work, the
/// confidence rounded half away from zero to four decimals, nothing resolved yet.
[[nodiscard]] OpenAlexRecord openalex_record_new(
    Json work, std::string match_method, std::optional<double> confidence, rt::Clock const& clock);
[[nodiscard]] OpenAlexRecord openalex_record_new(Json work, std::string match_method, std::optional<double> confidence);

/// The text of `openalex.json`: the record's keys in declared order
/// (`match_confidence` only when present), the keys inside the works in byte
/// order, two-space indent, no line break at the end.
[[nodiscard]] std::string openalex_record_text(OpenAlexRecord const& record);

/// Finishes a match: keeps the work in the cache, resolves the works it cites
/// (from the cache, else fetched 100 per request), and writes the record to
/// `openalex.json` in `folder`. A rate-limit error or failed read of an answer
/// stops the resolving: the file is still written, with no resolved works,
/// and the error is returned. A failed write is "openalex.json write: ...".
/// Blocks until done.
[[nodiscard]] Result<void> openalex_finish_match(std::filesystem::path const& folder, OpenAlexRecord record,
    OpenAlexWorksCache& cache, universe::OpenAlexCreds const& creds, net::HttpClient const& client, net::ServiceUrls const& urls);

} // namespace quorval::pipeline
