/*
 * Turns a seed list into co-citation rows in three passes: load and rank candidates from the
 * index, look for a stored work record for each ranked candidate, then merge the two into rows.
 * The middle pass joins on citation keys: work_citation_keys lists the keys a stored work answers
 * to, and a work is kept when one of them equals a ranked candidate's canonical id. Only an index
 * failure ends the command; a candidate whose work was not found still becomes a row from its own
 * fields.
 */
#include "discovery/recommend_cocitation.h"

#include "base/text.h"
#include "db/index_db.h"
#include "discovery/recommend_internal.h"
#include "discovery/recommend_seeds.h"
#include "discovery/search_hit.h"
#include "fetch/openalex.h"
#include "records/identifiers.h"
#include "records/reference_keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quorval::discovery {

namespace {

// Gates the texts handed to extract_arxiv_id: one without the word, such as a plain DOI or
// publisher URL, never reaches it.
bool cocitation_mentions_arxiv(std::string_view text)
{
    return text::ascii_lower(text).find("arxiv") != std::string::npos;
}

// Drops an empty key and one already listed, so the first occurrence fixes a key's position.
void cocitation_add_key(std::vector<std::string>& keys, std::optional<std::string> key)
{
    if (key && std::find(keys.begin(), keys.end(), *key) == keys.end())
        keys.push_back(std::move(*key));
}

// The pointer borrows from `object` and holds only while that value lives unchanged; null stands
// for both a missing and a non-string member.
std::string const* cocitation_text_member(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<std::string const&>() : nullptr;
}

} // namespace

std::vector<std::string> work_citation_keys(Json const& work)
{
    std::vector<std::string> keys;
    if (!work.is_object())
        return keys;
    auto const* doi = cocitation_text_member(work, "doi");
    if (doi != nullptr)
        cocitation_add_key(keys, records::canonical_doi_key(*doi));
    // Borrowed pointers into `work`; null entries are allowed here and skipped in the loop that
    // reads them.
    std::vector<std::string const*> texts;
    auto const ids = work.find("ids");
    if (ids != work.end() && ids->is_object())
        texts.push_back(cocitation_text_member(*ids, "arxiv"));
    // The DOI text is used twice: above for its DOI key, here because it may also spell out an
    // arXiv id.
    texts.push_back(doi);
    auto const locations = work.find("locations");
    if (locations != work.end() && locations->is_array()) {
        for (auto const& location : *locations) {
            if (!location.is_object())
                continue;
            texts.push_back(cocitation_text_member(location, "landing_page_url"));
            texts.push_back(cocitation_text_member(location, "pdf_url"));
        }
    }
    for (auto const* text : texts) {
        if (text == nullptr || !cocitation_mentions_arxiv(*text))
            continue;
        if (auto const id = records::extract_arxiv_id(*text))
            cocitation_add_key(keys, records::canonical_arxiv_key(*id));
    }
    return keys;
}

Recommendation cocitation_recommendation(RecommendationCandidate candidate, Json const* work, std::uint32_t seed_count)
{
    if (work != nullptr && !work->is_object())
        work = nullptr;
    Recommendation row;
    // candidate_lookup_key returns a view into `canonical_id`, so the copy must be made before the
    // next line moves that string away.
    row.value = std::string(candidate_lookup_key(candidate.canonical_id));
    row.canonical_id = std::move(candidate.canonical_id);
    row.kind = std::move(candidate.kind);
    row.title = std::move(candidate.label);
    row.year = candidate.year;
    if (work != nullptr) {
        if (!row.title)
            row.title = openalex_work_title(*work);
        // The candidate's own year wins. A stored year counts only as a JSON integer; json_year
        // gives nothing for "2020" or 2020.0.
        if (!row.year) {
            auto const year = work->find("publication_year");
            if (year != work->end())
                row.year = json_year(*year);
        }
        row.authors = openalex_work_authors(*work);
        row.abstract = fetch::openalex_abstract_text(*work);
    }
    // Read while the candidate still holds its citing ids, which are moved out two lines below.
    row.strength = candidate.strength();
    row.seed_count = seed_count;
    row.citing_paper_ids = std::move(candidate.citing_paper_ids);
    return row;
}

Result<RecommendationResult> recommend_by_cocitation(std::filesystem::path const& root,
    std::span<std::string const> seed_ids, std::uint32_t limit)
{
    auto const seeds = normalize_seed_ids(seed_ids);
    RecommendationResult result;
    // Repeats survive normalize_seed_ids, so a seed given twice counts twice here and in each row.
    result.seed_count = static_cast<std::uint32_t>(seeds.size());
    result.seeds_with_data = result.seed_count;
    if (seeds.empty())
        return result;
    limit = clamp_recommend_limit(limit);

    auto index = db::open_index_db(root);
    if (!index)
        return std::unexpected(index.error().text());
    auto candidates = (*index)->call(
        [&seeds](db::Connection& connection) { return db::load_cocitation_candidates(connection, seeds); });
    if (!candidates)
        return std::unexpected(candidates.error().text());
    auto ranked = rank_recommendations(std::move(*candidates), limit);

    std::vector<std::string> citing;
    // Both sets hold views into strings owned by `ranked`, which must stay unchanged until the
    // lookups end; the rows move out of it only after that.
    std::unordered_set<std::string_view> listed;
    std::unordered_set<std::string_view> wanted;
    for (auto const& candidate : ranked) {
        wanted.insert(candidate.canonical_id);
        for (auto const& id : candidate.citing_paper_ids) {
            if (listed.insert(id).second)
                citing.push_back(id);
        }
    }

    // Canonical id to the first stored work that carries it.
    std::unordered_map<std::string, Json> resolved;
    if (auto const folders = db::load_seed_folders(root, citing)) {
        std::unordered_map<std::string_view, std::filesystem::path const*> folder_of;
        for (auto const& folder : *folders)
            folder_of.try_emplace(folder.id, &folder.folder);
        SeedRecordReader const reader(root);
        // A seed is marked before its folder is looked up, so a missing folder or unreadable
        // record is not tried again for a later candidate.
        std::unordered_set<std::string_view> read_seeds;
        for (auto const& candidate : ranked) {
            if (resolved.contains(candidate.canonical_id))
                continue;
            std::vector<std::string_view> unread;
            for (auto const& id : candidate.citing_paper_ids) {
                if (!read_seeds.contains(id))
                    unread.push_back(id);
            }
            // Sorting makes the choice independent of the order of the ids: unread p7, p2, p9, p4
            // gives p2, p4, p7. With at most 100 ranked rows, no more than 300 records are read.
            std::sort(unread.begin(), unread.end());
            unread.resize(std::min<std::size_t>(unread.size(), 3));
            for (auto const seed : unread) {
                read_seeds.emplace(seed);
                auto const folder = folder_of.find(seed);
                if (folder == folder_of.end())
                    continue;
                auto const text = reader.read(*folder->second);
                auto record = text ? parse_seed_record(*text) : std::nullopt;
                auto references = record ? seed_resolved_references(std::move(*record)) : std::nullopt;
                if (!references)
                    continue;
                for (auto& work : *references) {
                    // One record serves all ranked candidates, not just the current one, which is
                    // why a seed need not be read twice and later candidates may be skipped at the
                    // top of the loop. The work is copied, since several of its keys may be
                    // wanted.
                    for (auto const& key : work_citation_keys(work)) {
                        if (wanted.contains(key) && !resolved.contains(key))
                            resolved.emplace(key, work);
                    }
                }
                if (resolved.contains(candidate.canonical_id))
                    break;
            }
        }
    }

    result.rows.reserve(ranked.size());
    for (auto& candidate : ranked) {
        // The lookup needs the canonical id, so it comes before the candidate is moved into its
        // row.
        auto const found = resolved.find(candidate.canonical_id);
        result.rows.push_back(cocitation_recommendation(std::move(candidate),
            found == resolved.end() ? nullptr : &found->second, result.seed_count));
    }
    return result;
}

} // namespace quorval::discovery
