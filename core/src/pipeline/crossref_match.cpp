/*
 * Finds the work behind a paper by trying sources in turn, stopping at the first that gives a
 * record. The DOI is asked for at Crossref and then at the resolver; the title search runs only
 * when neither gives one. Between these steps an empty optional means go on to the next source,
 * while an error ends the whole chain. Finding a record writes nothing: the caller hands it to
 * write_crossref_match, which serialises it and replaces the stored file.
 */
#include "pipeline/crossref_match.h"

#include "base/atomic_file.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "fetch/crossref.h"
#include "fetch/csl_json.h"
#include "records/title_similarity.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace quorval::pipeline {

namespace {

// Leaves `match_confidence` unset, so the stored record has no such key for either DOI method.
// `matched_doi` is the record's own `DOI` when that is a string, which may differ from the one
// asked for; otherwise it is the asked one.
CrossrefMatch crossref_doi_match(
    CrossrefLookup const& lookup, std::string_view method, std::string_view paper_doi, Json message)
{
    CrossrefMatch match;
    match.fetched_at = records::utc_now_timestamp(lookup.clock);
    match.match_method = std::string(method);
    auto const doi = message.is_object() ? message.find("DOI") : message.end();
    match.matched_doi = message.is_object() && doi != message.end() && doi->is_string()
        ? doi->get<std::string>()
        : std::string(paper_doi);
    // Moved last, because `doi` points into `message` and has to be read first.
    match.message = std::move(message);
    return match;
}

Result<std::optional<CrossrefMatch>> crossref_match_by_doi(CrossrefLookup const& lookup, std::string_view doi)
{
    auto const answer = QV_TRY(fetch::crossref_get_json(lookup.client, fetch::crossref_work_url(lookup.urls, doi)));
    if (answer && answer->is_object()) {
        // An object without `message` counts as no answer, so the resolver is asked next.
        if (auto const message = answer->find("message"); message != answer->end())
            return crossref_doi_match(lookup, kCrossrefMethodDoi, doi, *message);
    }
    auto record = QV_TRY(fetch::doi_content_negotiation(lookup.client, lookup.urls, doi));
    if (record)
        return crossref_doi_match(lookup, kCrossrefMethodContentNegotiation, doi, std::move(*record));
    return std::optional<CrossrefMatch>();
}

/// The first text of a search hit's `title` array.
std::optional<std::string_view> crossref_hit_title(Json const& hit)
{
    if (!hit.is_object())
        return std::nullopt;
    auto const title = hit.find("title");
    if (title == hit.end() || !title->is_array() || title->empty() || !title->front().is_string())
        return std::nullopt;
    return title->front().get_ref<std::string const&>();
}

// Needs a title: the optional is dereferenced unchecked, and find_crossref_match calls this only
// with a non-empty one.
Result<std::optional<CrossrefMatch>> crossref_match_by_search(CrossrefLookup const& lookup, PaperMeta const& paper)
{
    auto const& title = *paper.title;
    auto const paper_year = records::year_from_date_text(
        paper.published ? std::optional<std::string_view>(*paper.published) : std::nullopt,
        paper.updated ? std::optional<std::string_view>(*paper.updated) : std::nullopt);
    // Only the first author goes into the query; the overlap check on the hits is given the whole
    // list.
    auto const first_author
        = paper.authors.empty() ? std::nullopt : std::optional<std::string_view>(paper.authors.front());

    auto const answer = QV_TRY(fetch::crossref_get_json(
        lookup.client, fetch::crossref_search_url(lookup.urls, title, first_author)));
    if (!answer || !answer->is_object())
        return std::optional<CrossrefMatch>();
    auto const message = answer->find("message");
    if (message == answer->end() || !message->is_object())
        return std::optional<CrossrefMatch>();
    auto const items = message->find("items");
    if (items == message->end() || !items->is_array())
        return std::optional<CrossrefMatch>();

    // Points into `answer`, which therefore has to outlive it.
    Json const* best = nullptr;
    double best_score = 0.0;
    for (auto const& hit : *items) {
        auto const hit_title = crossref_hit_title(hit);
        if (!hit_title)
            continue;
        auto const score = records::title_similarity(title, *hit_title);
        // Compares the raw score, not the rounded one stored later: 0.91996 is dropped here
        // although it would round to 0.92.
        if (score < kCrossrefMinTitleSimilarity)
            continue;
        if (!fetch::crossref_authors_overlap(paper.authors, hit))
            continue;
        // With either year unknown the hit passes. For a 2019 paper a 2020 hit stays, while a 2021
        // hit is two years off and is skipped.
        if (auto const hit_year = fetch::crossref_work_year(hit); paper_year && hit_year) {
            if (std::llabs(static_cast<long long>(*paper_year) - static_cast<long long>(*hit_year)) >= 2)
                continue;
        }
        // Strictly greater, so scores of 0.95, 0.97 and 0.97 leave the second hit as the best.
        if (best == nullptr || score > best_score) {
            best = &hit;
            best_score = score;
        }
    }
    if (best == nullptr)
        return std::optional<CrossrefMatch>();
    auto const doi = best->find("DOI");
    if (doi == best->end() || !doi->is_string())
        return std::optional<CrossrefMatch>();

    CrossrefMatch match;
    match.fetched_at = records::utc_now_timestamp(lookup.clock);
    match.match_method = std::string(kCrossrefMethodFuzzy);
    match.match_confidence = crossref_match_confidence(best_score);
    match.matched_doi = doi->get<std::string>();
    match.message = *best;
    return std::optional<CrossrefMatch>(std::move(match));
}

} // namespace

Json crossref_match_to_json(CrossrefMatch const& match)
{
    Json object = Json::object();
    // The order of these assignments is the key order of the file.
    object["version"] = match.version;
    object["fetched_at"] = match.fetched_at;
    object["match_method"] = match.match_method;
    if (match.match_confidence)
        object["match_confidence"] = *match.match_confidence;
    object["matched_doi"] = match.matched_doi;
    object["message"] = match.message;
    return object;
}

std::string crossref_match_text(CrossrefMatch const& match)
{
    return json::to_pretty(crossref_match_to_json(match));
}

Result<void> write_crossref_match(std::filesystem::path const& paper_folder, CrossrefMatch const& match)
{
    auto const written = files::atomic_write_blocking(paper_folder / kCrossrefMatchFileName, crossref_match_text(match));
    if (!written)
        return std::unexpected("crossref.json write: " + written.error().text());
    return {};
}

double crossref_match_confidence(double similarity)
{
    return std::round(similarity * 10000.0) / 10000.0;
}

Result<std::optional<CrossrefMatch>> find_crossref_match(CrossrefLookup const& lookup, PaperMeta const& paper)
{
    if (paper.doi) {
        // A DOI of nothing but white space trims to empty and falls through to the title without a
        // request.
        auto const doi = trim_unicode_white_space(*paper.doi);
        if (!doi.empty()) {
            auto match = QV_TRY(crossref_match_by_doi(lookup, doi));
            if (match)
                return match;
        }
    }
    // Also reached when a usable DOI found nothing. The check guards the dereference in
    // crossref_match_by_search.
    if (!paper.title || paper.title->empty())
        return std::optional<CrossrefMatch>();
    return crossref_match_by_search(lookup, paper);
}

} // namespace quorval::pipeline
