/*
 * Turns a set of seed papers into ranked recommendations, in two ways that share their first and
 * last steps. Both normalise the seed ids, find the seeds' folders and read the stored records;
 * both gather candidates in a RecommendCandidateTable, rank them and build rows from them and a
 * map of work documents. Citation chasing fills the table from OpenAlex, page by page, with works
 * that cite the seeds. The related-works way fills it from the stored records, and goes to the
 * network just for rows that lack a document, when the caller asks for that.
 */
#include "commands/discovery/recommend_bodies.h"

#include "base/url.h"
#include "db/recommendation_queries.h"
#include "discovery/recommend_seeds.h"
#include "discovery/search_hit.h"
#include "fetch/openalex.h"
#include "net/service_urls.h"
#include "net/url_checks.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorval {

namespace {

using discovery::RecommendationCandidate;
using discovery::RecommendationResult;

// The members a citing work is read for: its key and year here, the rest by
// the rows.
constexpr std::string_view kCitingWorkSelect
    = "id,display_name,publication_year,authorships,doi,ids,cited_by_count,abstract_inverted_index";

// Candidates by work key, kept in the order they were first met.
class RecommendCandidateTable {
public:
    // Finds the candidate for a bare work key or adds it. The reference points into a vector, so
    // it holds only until the next call that adds a candidate.
    RecommendationCandidate& at(std::string const& key)
    {
        // The size before the insertion is the position the new candidate will get; for a known
        // key try_emplace leaves the stored position alone.
        auto const [found, added] = m_index.try_emplace(key, m_candidates.size());
        if (added) {
            auto& candidate = m_candidates.emplace_back();
            candidate.canonical_id = "openalex:" + key;
            candidate.kind = "openalex";
        }
        return m_candidates[found->second];
    }

    // The candidates whose keys are not in `left_out`.
    std::vector<RecommendationCandidate> take(std::unordered_set<std::string> const& left_out)
    {
        std::vector<RecommendationCandidate> kept;
        kept.reserve(m_candidates.size());
        for (auto& candidate : m_candidates) {
            // canonical_id has the "openalex:" prefix while `left_out` holds bare keys, so the
            // lookup key is compared.
            if (!left_out.contains(std::string(discovery::candidate_lookup_key(candidate.canonical_id))))
                kept.push_back(std::move(candidate));
        }
        // The kept candidates have been moved out, so both containers are emptied together;
        // positions left in the index would point past the vector's end.
        m_candidates.clear();
        m_index.clear();
        return kept;
    }

private:
    std::unordered_map<std::string, std::size_t> m_index;
    std::vector<RecommendationCandidate> m_candidates;
};

// The settings' OpenAlex credentials, the key only where `base` may carry it.
struct RecommendOpenAlexAccess {
    universe::UniverseSettings settings;
    std::string api_key;
    fetch::OpenAlexAuth auth() const { return { api_key, settings.openalex.polite_mailto }; }
};

RecommendOpenAlexAccess recommend_openalex_access(AppServices const& services, std::filesystem::path const& root,
    std::string const& base)
{
    // The key starts out empty and is copied in only after the check on `base`. Use auth() and not
    // settings.openalex.api_key for requests, or the check is bypassed.
    RecommendOpenAlexAccess access { universe::load_universe_settings_blocking(*services.credentials, root), {} };
    if (net::may_carry_secret(base, net::LocalNetwork::No))
        access.api_key = access.settings.openalex.api_key;
    return access;
}

// openalex_get_json fails in two ways only: the sentence of a 429 answer, or
// a 2xx body that could not be read, whose text starts like this.
bool recommend_refused_with_rate_limit(std::string_view error)
{
    // Any error without this prefix counts as a rate limit, so the text must stay in step with the
    // one openalex_get_json produces.
    return !error.starts_with("openalex response body could not be read");
}

// Makes the address of one page of works citing `work_key`. Values that may hold reserved
// characters are form-encoded, such as the colon in "cites:" and the commas in the select list.
std::string citing_page_url(std::string const& base, std::string_view work_key, std::uint32_t per_seed,
    std::string_view cursor, fetch::OpenAlexAuth const& auth)
{
    std::string url = base;
    url += "?filter=";
    url += form_urlencode(std::string("cites:").append(work_key));
    url += "&per-page=" + std::to_string(per_seed);
    url += "&cursor=" + form_urlencode(cursor);
    url += "&select=" + form_urlencode(kCitingWorkSelect);
    if (!auth.api_key.empty())
        url += "&api_key=" + form_urlencode(auth.api_key);
    if (!auth.polite_mailto.empty())
        url += "&mailto=" + form_urlencode(auth.polite_mailto);
    return url;
}

// The next cursor of a page: a non-empty `meta.next_cursor` string.
std::optional<std::string> citing_next_cursor(Json const& page)
{
    auto const meta = page.find("meta");
    // A missing, non-object or empty meta means the same as a missing cursor: this was the last
    // page.
    if (meta == page.end() || !meta->is_object() || meta->empty())
        return std::nullopt;
    auto const cursor = meta->find("next_cursor");
    if (cursor == meta->end() || !cursor->is_string() || cursor->get_ref<std::string const&>().empty())
        return std::nullopt;
    return cursor->get<std::string>();
}

// What one seed's paging brought. When `refusal` is set, `works` is empty.
struct CitingPages {
    std::vector<Json> works;
    std::optional<std::string> refusal; ///< The sentence of a 429 that dropped the seed's works.
};

// Pages through the works citing `work_key` until `per_seed` are collected or
// the pages end; each page that goes on brings at least one work, so this
// sends at most `per_seed` requests.
CitingPages fetch_citing_works(net::HttpClient const& client, std::string const& base, std::string_view work_key,
    std::uint32_t per_seed, fetch::OpenAlexAuth const& auth)
{
    CitingPages pages;
    // "*" is how OpenAlex's cursor paging asks for the first page; later cursors come from the
    // page before.
    std::string cursor = "*";
    while (pages.works.size() < per_seed) {
        auto answer = fetch::openalex_get_json(client, citing_page_url(base, work_key, per_seed, cursor, auth), auth);
        if (!answer) {
            // A failure on a later page also discards the pages already read, so a seed
            // contributes all that was collected or nothing. An unreadable body leaves no refusal
            // behind, and the seed simply brings no works.
            pages.works.clear();
            if (recommend_refused_with_rate_limit(answer.error()))
                pages.refusal = std::move(answer).error();
            break;
        }
        // An answer without a document, or one that is not an object, ends the paging but keeps
        // the works of earlier pages.
        if (!*answer || !(*answer)->is_object())
            break;
        auto& page = **answer;
        // An empty results list must stop the loop even if a cursor follows, since such pages
        // would not bring the count any closer to per_seed.
        auto const results = page.find("results");
        if (results == page.end() || !results->is_array() || results->empty())
            break;
        for (auto& work : *results)
            pages.works.push_back(std::move(work));
        auto next = citing_next_cursor(page);
        if (!next)
            break;
        cursor = std::move(*next);
    }
    // Whole pages are appended, so the last one can overshoot: with per_seed 50, pages of 30 and
    // 50 works make 80, cut back to 50.
    if (pages.works.size() > per_seed)
        pages.works.resize(per_seed);
    return pages;
}

} // namespace

// Recommends works that cite the seeds. Each seed with a known work key is queried in turn, and a
// work that cites several seeds gathers their paper ids in one candidate.
Result<RecommendationResult> recommend_by_citation_chasing_body(AppServices const& services,
    std::filesystem::path const& root, std::span<std::string const> seed_ids, std::uint32_t limit,
    std::uint32_t per_seed)
{
    auto const seeds = discovery::normalize_seed_ids(seed_ids);
    RecommendationResult result;
    // Counted after normalising and before the folders are looked up, so seeds without stored data
    // are included.
    result.seed_count = static_cast<std::uint32_t>(seeds.size());
    if (seeds.empty())
        return result;
    limit = discovery::clamp_recommend_limit(limit);
    // A per_seed of 0 becomes 1; the paging loop would otherwise send nothing.
    per_seed = std::clamp<std::uint32_t>(per_seed, 1, kCitingWorksPerSeedMax);
    auto const folders = QV_TRY(db::load_seed_folders(root, seeds));

    discovery::SeedRecordReader const reader(root);
    std::unordered_set<std::string> seed_keys;
    // Each pair points at the id inside `folders`, which must therefore stay unchanged until the
    // seeds have been worked through.
    std::vector<std::pair<std::string, std::string const*>> seeds_with_data;
    for (auto const& folder : folders) {
        auto const text = reader.read(folder.folder);
        auto const record = text ? discovery::parse_seed_record(*text) : std::nullopt;
        // A seed with no readable record or no matched work cannot be asked about, so it is
        // skipped and not counted in seeds_with_data.
        auto key = record ? discovery::seed_matched_work_key(*record) : std::nullopt;
        if (!key)
            continue;
        seed_keys.insert(*key);
        seeds_with_data.emplace_back(std::move(*key), &folder.id);
    }
    result.seeds_with_data = static_cast<std::uint32_t>(seeds_with_data.size());

    auto const base = services.service_urls->url(net::Service::OpenAlex, "/works");
    auto const access = recommend_openalex_access(services, root, base);
    auto const auth = access.auth();
    auto const client = fetch::openalex_http_client(auth);
    RecommendCandidateTable candidates;
    discovery::WorksByKey works;
    std::optional<std::string> refusal;
    for (auto const& [seed_key, paper_id] : seeds_with_data) {
        auto pages = fetch_citing_works(client, base, seed_key, per_seed, auth);
        // The first refusal is remembered and the remaining seeds are still tried, as one of them
        // may yet bring rows.
        if (pages.refusal && !refusal)
            refusal = std::move(pages.refusal);
        for (auto& work : pages.works) {
            if (!work.is_object())
                continue;
            auto const id = work.find("id");
            if (id == work.end() || !id->is_string())
                continue;
            auto key = discovery::openalex_work_key(id->get_ref<std::string const&>());
            // Seeds that cite each other are not recommended. The full set of seed keys was built
            // before the first request, so the order of the seeds makes no difference.
            if (!key || seed_keys.contains(*key))
                continue;
            auto& candidate = candidates.at(*key);
            // The year is read before the work is moved into the map below, and a later sighting
            // of the same work can fill it in if it is still missing.
            if (!candidate.year) {
                if (auto const year = work.find("publication_year"); year != work.end())
                    candidate.year = discovery::json_year(*year);
            }
            // If a work cites seeds A and B, the second round finds the candidate made by the
            // first and adds B's paper to it.
            candidate.add_citing_paper(*paper_id);
            // The first document met for a key stays. The move of `key` comes last because the
            // lines above still need it.
            works.try_emplace(std::move(*key), std::move(work));
        }
    }

    // Nothing is left out here, as the seeds were already skipped while collecting.
    auto ranked = discovery::rank_recommendations(candidates.take({}), limit);
    result.rows = discovery::recommendations_from_candidates(std::move(ranked), works, result.seed_count);
    // An empty answer would read as "nothing cites these papers" when
    // OpenAlex in fact refused to say.
    if (result.rows.empty() && refusal)
        return std::unexpected(std::move(*refusal));
    return result;
}

// Recommends the works listed as related in the seeds' stored records. With enrichment off it
// reads local data for the works and sends no request to OpenAlex.
Result<RecommendationResult> recommend_by_related_works_body(AppServices const& services,
    std::filesystem::path const& root, std::span<std::string const> seed_ids, std::uint32_t limit, EnrichRows enrich)
{
    auto const seeds = discovery::normalize_seed_ids(seed_ids);
    RecommendationResult result;
    result.seed_count = static_cast<std::uint32_t>(seeds.size());
    if (seeds.empty())
        return result;
    limit = discovery::clamp_recommend_limit(limit);
    auto const folders = QV_TRY(db::load_seed_folders(root, seeds));

    discovery::SeedRecordReader const reader(root);
    std::unordered_set<std::string> seed_keys;
    RecommendCandidateTable candidates;
    discovery::WorksByKey works;
    for (auto const& folder : folders) {
        auto const text = reader.read(folder.folder);
        auto const record = text ? discovery::parse_seed_record(*text) : std::nullopt;
        if (!record)
            continue;
        // Here a readable record is enough to count, even without a matched work key, because the
        // related works come from the record itself.
        ++result.seeds_with_data;
        if (auto key = discovery::seed_matched_work_key(*record))
            seed_keys.insert(std::move(*key));
        // Works the records already describe are kept by key, so that ranked rows can use them
        // without a fetch; the first seed to describe a work wins.
        for (auto& [key, work] : discovery::seed_resolved_works_by_key(*record))
            works.try_emplace(std::move(key), *work);
        for (auto const& key : discovery::seed_related_work_keys(*record))
            candidates.at(key).add_citing_paper(folder.id);
    }

    // Seeds are left out after the loop, not inside it: a record may list a seed whose own key is
    // read only later.
    auto ranked = discovery::rank_recommendations(candidates.take(seed_keys), limit);
    if (enrich == EnrichRows::Yes) {
        auto const base = services.service_urls->url(net::Service::OpenAlex, "/works");
        auto const access = recommend_openalex_access(services, root, base);
        auto const auth = access.auth();
        auto const client = fetch::openalex_http_client(auth);
        // Runs after the ranking, so requests are sent just for the rows that will be answered and
        // at most one for each.
        for (auto const& candidate : ranked) {
            std::string key(discovery::candidate_lookup_key(candidate.canonical_id));
            if (works.contains(key))
                continue;
            // A failed fetch leaves the row with what the files gave it.
            auto work = fetch::openalex_fetch_work(client, *services.service_urls, key, auth);
            // Two tests, since a fetch can succeed and still bring no work; both cases leave the
            // row as it is.
            if (work && *work)
                works.try_emplace(std::move(key), std::move(**work));
        }
    }
    result.rows = discovery::recommendations_from_candidates(std::move(ranked), works, result.seed_count);
    return result;
}

} // namespace quorval
