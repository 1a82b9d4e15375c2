// A seed paper's stored OpenAlex record, and the works in it, on hostile
// bytes: the readers the recommendation commands take it up with, the rows
// built from its works, their citation keys, and the ranking of candidates
// made from its related works. Properties: every work key is a short "W" id,
// a row's canonical id is its kind and its value as the rules make it, a row
// always serializes, citation keys are distinct "doi:" or "arxiv:" keys, and
// the linear ranking picks what the direct loop picks.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/text.h"
#include "discovery/recommend.h"
#include "discovery/recommend_cocitation.h"
#include "discovery/recommend_seeds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorval::Json;
using quorval::fuzz::check;
namespace discovery = quorval::discovery;

void check_work_key(std::string const& key)
{
    check(key.size() >= 2 && key.front() == 'W', "a work key is a W id");
    check(key.find('/') == std::string::npos, "a work key has no slash");
}

void check_row(discovery::Recommendation const& row, std::size_t seeds)
{
    check(row.canonical_id.starts_with(row.kind + ":"), "the canonical id starts with the kind");
    if (row.kind == "arxiv" || row.kind == "doi")
        check(row.canonical_id == row.kind + ":" + quorval::text::unicode_lower(row.value), "the key is lower-cased");
    else
        check(row.kind == "openalex" && row.canonical_id == "openalex:" + row.value, "otherwise the OpenAlex identity");
    check(row.strength == row.citing_paper_ids.size() && row.strength == seeds, "strength counts the seeds");
    (void)quorval::json::encode(row).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void check_work(Json const& work)
{
    discovery::RecommendationCandidate candidate;
    candidate.canonical_id = "openalex:W1";
    candidate.kind = "openalex";
    candidate.year = 2000;
    candidate.add_citing_paper("a");
    candidate.add_citing_paper("b");
    candidate.add_citing_paper("a");
    check_row(discovery::build_recommendation("W1", candidate, &work, 2), 2);

    auto const keys = discovery::work_citation_keys(work);
    std::set<std::string> const distinct(keys.begin(), keys.end());
    check(distinct.size() == keys.size(), "citation keys are distinct");
    for (auto const& key : keys) {
        check(key.starts_with("doi:") || key.starts_with("arxiv:"), "a citation key has a kind");
        discovery::RecommendationCandidate cited;
        cited.canonical_id = key;
        cited.kind = key.substr(0, key.find(':'));
        cited.add_citing_paper("s");
        auto const row = discovery::cocitation_recommendation(cited, &work, 1);
        check(row.canonical_id == key && row.value == discovery::candidate_lookup_key(key), "the identity is the key's");
        (void)quorval::json::encode(row).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const record = discovery::parse_seed_record(text);
    if (!record)
        return 0;
    if (auto const key = discovery::seed_matched_work_key(*record))
        check_work_key(*key);
    auto const related = discovery::seed_related_work_keys(*record);
    for (auto const& key : related)
        check_work_key(key);
    for (auto const& [key, work] : discovery::seed_resolved_works_by_key(*record)) {
        check_work_key(key);
        check(work->is_object(), "a resolved work is an object");
    }
    check_work(*record);
    if (auto const references = discovery::seed_resolved_references(*record)) {
        for (auto const& work : *references)
            check_work(work);
    }

    // Candidates from the related works, each reached by the seeds the
    // input's bytes pick, some with years.
    std::vector<discovery::RecommendationCandidate> candidates;
    for (std::size_t i = 0; i < related.size() && i < 200; ++i) {
        discovery::RecommendationCandidate candidate;
        candidate.canonical_id = "openalex:" + related[i];
        candidate.kind = "openalex";
        auto const byte = static_cast<unsigned char>(text[i % size]);
        for (int bit = 0; bit < 4; ++bit) {
            if (byte & (1u << bit))
                candidate.add_citing_paper("seed-" + std::to_string(bit));
        }
        if (byte & 0x10)
            candidate.year = 2000 + (byte >> 5);
        candidates.push_back(std::move(candidate));
    }
    auto const limit = static_cast<std::uint32_t>(size % 40);
    auto const fast = discovery::rank_recommendations(candidates, limit);
    check(fast == discovery::rank_recommendations_against_every_pick(candidates, limit),
        "both rankings pick alike");
    check(fast.size() == std::min<std::size_t>(candidates.size(), limit), "the limit is kept");
    return 0;
}
