/*
 * Turns ranked recommendation candidates into finished rows by joining each to its OpenAlex work
 * record. For each candidate, the prefix of its canonical id is stripped to get the lookup key,
 * the record is looked up in a map, and the row is built from both. Records are read defensively:
 * a missing or wrongly typed member leaves a field empty or at the candidate's value and does not
 * fail the row. The remaining helpers tidy the request side: seed ids, the limit and work keys.
 * Nothing here keeps state between calls.
 */
#include "discovery/recommend.h"

#include "base/text.h"
#include "base/utf8.h"
#include "discovery/recommend_internal.h"
#include "discovery/search_hit.h"
#include "fetch/openalex.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorval::discovery {

namespace {

// The pointer refers into `object`, so it is good only while that value lives unchanged. A member
// holding JSON null is still found, which is why callers test the type as well as the pointer.
Json const* recommend_member(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The arXiv id of the work's `ids.arxiv` link: the text after "/abs/" (or
// "/pdf/"), trailing ".pdf"s removed, cut at "#", "/" or "?" (an old-style
// id keeps its archive), without its version. Nothing when the work has no such link or it names no id.
std::optional<std::string> recommend_arxiv_id(Json const& work)
{
    auto const* ids = recommend_member(work, "ids");
    if (ids == nullptr || !ids->is_object())
        return std::nullopt;
    auto const* arxiv = recommend_member(*ids, "arxiv");
    if (arxiv == nullptr || !arxiv->is_string())
        return std::nullopt;
    std::string_view link = arxiv->get_ref<std::string const&>();
    auto marker = link.find("/abs/");
    if (marker == std::string_view::npos)
        marker = link.find("/pdf/");
    if (marker == std::string_view::npos)
        return std::nullopt;
    // Both markers are five characters long, so one offset skips either.
    auto rest = link.substr(marker + 5);
    while (rest.ends_with(".pdf"))
        rest.remove_suffix(4);
    rest = arxiv_id_in_link(rest);
    if (rest.empty())
        return std::nullopt;
    return std::string(without_arxiv_version(rest));
}

std::optional<std::string> recommend_doi(Json const& work)
{
    auto const* doi = recommend_member(work, "doi");
    if (doi == nullptr || !doi->is_string())
        return std::nullopt;
    std::string_view text = doi->get_ref<std::string const&>();
    // A loop, so a prefix written twice is removed twice; a link that is nothing but prefix ends
    // up empty and gives none.
    while (text.starts_with(kDoiResolverPrefix))
        text.remove_prefix(kDoiResolverPrefix.size());
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

} // namespace

std::optional<std::string> openalex_work_title(Json const& work)
{
    auto const* title = recommend_member(work, "title");
    if (title == nullptr)
        title = recommend_member(work, "display_name");
    if (title == nullptr || !title->is_string())
        return std::nullopt;
    return title->get<std::string>();
}

// Entries without a text name are skipped, so an author's position here can differ from that in
// `authorships`.
std::vector<std::string> openalex_work_authors(Json const& work)
{
    std::vector<std::string> authors;
    auto const* authorships = recommend_member(work, "authorships");
    if (authorships == nullptr || !authorships->is_array())
        return authors;
    for (auto const& authorship : *authorships) {
        if (!authorship.is_object())
            continue;
        auto const* author = recommend_member(authorship, "author");
        if (author == nullptr || !author->is_object())
            continue;
        auto const* name = recommend_member(*author, "display_name");
        if (name != nullptr && name->is_string())
            authors.push_back(name->get<std::string>());
    }
    return authors;
}

// Order and repeats are kept; only blank ids go.
std::vector<std::string> normalize_seed_ids(std::span<std::string const> seed_ids)
{
    std::vector<std::string> kept;
    kept.reserve(seed_ids.size());
    for (auto const& id : seed_ids) {
        auto const trimmed = trim_unicode_white_space(id);
        if (!trimmed.empty())
            kept.emplace_back(trimmed);
    }
    return kept;
}

// Zero becomes 1, and anything above the maximum becomes the maximum.
std::uint32_t clamp_recommend_limit(std::uint32_t limit)
{
    return std::clamp<std::uint32_t>(limit, 1, kRecommendMaxLimit);
}

// Takes what follows the last slash, so "works/W42" and " W42 " both give "W42". The capital W is
// required and "W" alone is refused; the characters after it are not checked.
std::optional<std::string> openalex_work_key(std::string_view id)
{
    auto const trimmed = trim_unicode_white_space(id);
    auto const slash = trimmed.rfind('/');
    auto const key = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (key.size() < 2 || key.front() != 'W')
        return std::nullopt;
    return std::string(key);
}

// Removes one prefix at most: "doi:10.1000/x" gives "10.1000/x", and an id with no known prefix
// comes back whole. The result views the argument's text and must not outlive it.
std::string_view candidate_lookup_key(std::string_view canonical_id)
{
    for (std::string_view prefix : { "arxiv:", "doi:", "openalex:" }) {
        if (canonical_id.starts_with(prefix))
            return canonical_id.substr(prefix.size());
    }
    return canonical_id;
}

// `work` may be null, and a record that is not an object counts as null; the row then has the
// candidate's year, no title, and an "openalex:" id made from `key`.
Recommendation build_recommendation(std::string_view key, RecommendationCandidate candidate, Json const* work,
    std::uint32_t seed_count)
{
    if (work != nullptr && !work->is_object())
        work = nullptr;
    Recommendation row;
    row.year = candidate.year;
    if (work != nullptr) {
        row.title = openalex_work_title(*work);
        // The record's year replaces the candidate's only when it can be read as one.
        if (auto const* year = recommend_member(*work, "publication_year")) {
            if (auto const taken = json_year(*year))
                row.year = taken;
        }
        row.authors = openalex_work_authors(*work);
        row.abstract = fetch::openalex_abstract_text(*work);
    }
    std::optional<std::string> arxiv_id;
    bool arxiv_link = false;
    if (work != nullptr) {
        auto const* ids = recommend_member(*work, "ids");
        auto const* arxiv = ids != nullptr && ids->is_object() ? recommend_member(*ids, "arxiv") : nullptr;
        // A work with an arXiv link never falls back to its DOI, even when
        // the link names no id.
        arxiv_link = arxiv != nullptr && arxiv->is_string();
        arxiv_id = recommend_arxiv_id(*work);
    }
    std::optional<std::string> doi = work != nullptr && !arxiv_link ? recommend_doi(*work) : std::nullopt;
    if (arxiv_id) {
        // The canonical id is lower-cased while `value` keeps the source's letter case, so the
        // text must be read here before it is moved below.
        row.canonical_id = "arxiv:" + text::unicode_lower(*arxiv_id);
        row.kind = "arxiv";
        row.value = std::move(*arxiv_id);
    } else if (doi) {
        row.canonical_id = "doi:" + text::unicode_lower(*doi);
        row.kind = "doi";
        row.value = std::move(*doi);
    } else {
        row.canonical_id = "openalex:" + std::string(key);
        row.kind = "openalex";
        row.value = std::string(key);
    }
    // Taken before the citing ids are moved out, so that strength() sees the whole candidate.
    row.strength = candidate.strength();
    row.seed_count = seed_count;
    row.citing_paper_ids = std::move(candidate.citing_paper_ids);
    return row;
}

// Gives one row per candidate in ranked order, including those with no record in `works`.
std::vector<Recommendation> recommendations_from_candidates(std::vector<RecommendationCandidate> ranked,
    WorksByKey const& works, std::uint32_t seed_count)
{
    std::vector<Recommendation> rows;
    rows.reserve(ranked.size());
    for (auto& candidate : ranked) {
        // An owned copy: the lookup key is a view into the candidate's canonical id, and the
        // candidate is moved away in the call that also receives the key.
        std::string const key(candidate_lookup_key(candidate.canonical_id));
        auto const found = works.find(key);
        rows.push_back(build_recommendation(key, std::move(candidate), found == works.end() ? nullptr : &found->second,
            seed_count));
    }
    return rows;
}

} // namespace quorval::discovery
