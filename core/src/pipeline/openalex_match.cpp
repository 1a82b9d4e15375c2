/*
 * Turns a paper folder into at most one OpenAlex work, going from exact identifiers to a search by
 * title. openalex_match_and_enrich reads the metadata, settles on an arXiv id and lets one
 * strategy after another fill a shared `found`; once that is set, the rest are skipped. An error
 * from a request ends the run, while an empty answer lets the next strategy try. Only the title
 * search weighs similarity, authors and year, and only it records a confidence. A match is wrapped
 * in a record and passed to openalex_finish_match.
 */
#include "pipeline/openalex_match.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "fetch/openalex.h"
#include "net/service_urls.h"
#include "pipeline/metadata_views.h"
#include "pipeline/openalex_authors.h"
#include "pipeline/openalex_record.h"
#include "records/identifiers.h"
#include "records/title_similarity.h"
#include "universe/readme_text.h"
#include "universe/universe_settings.h"

#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quorval::pipeline {

namespace {

using fetch::kOpenAlexLogTarget;

/// How many candidates a search asks for.
constexpr std::string_view kOpenAlexSearchPerPage = "5";
/// How much of a candidate's title a rejection reason quotes, in characters.
constexpr std::size_t kOpenAlexShortTitleChars = 60;

/// An optional text as the log fields show it: Some("text") or None.
std::string openalex_optional_field(std::optional<std::string> const& value)
{
    return value ? "Some(" + json::quoted_for_message(*value) + ")" : "None";
}

std::string openalex_list_field(std::vector<std::string> const& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += json::quoted_for_message(items[i]);
    }
    return out + "]";
}

/// The folder's own name, also when the path ends with a separator.
std::string openalex_folder_name(std::filesystem::path const& folder)
{
    // For "papers/x/" filename() is empty and parent_path() is "papers/x", whose filename is the
    // wanted "x".
    auto name = folder.filename();
    if (name.empty())
        name = folder.parent_path().filename();
    return universe::utf8_lossy(name.native());
}

/// The trimmed `matched_doi` of the Crossref stage's record, when it is a DOI.
std::optional<std::string> openalex_crossref_doi(std::filesystem::path const& folder)
{
    // This source is optional: a file that is unreadable, absent, not UTF-8 or not a JSON object
    // counts as having no DOI and does not stop the run.
    auto const text = files::read_file(folder / "crossref.json");
    if (!text || !*text || !is_valid_utf8(**text))
        return std::nullopt;
    auto const record = json::parse_strict(**text, json::DuplicateKeys::LastWins);
    if (!record || !record->is_object())
        return std::nullopt;
    auto const doi = record->find("matched_doi");
    if (doi == record->end() || !doi->is_string())
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(doi->get_ref<std::string const&>());
    if (trimmed.empty() || !records::starts_with_doi(trimmed))
        return std::nullopt;
    return std::string(trimmed);
}

/// The URL of a works search with the authentication query.
std::string openalex_search_url(net::ServiceUrls const& urls, std::string_view search, fetch::OpenAlexAuth const& auth)
{
    auto const query = form_query({ { "search", search }, { "per-page", kOpenAlexSearchPerPage } });
    return fetch::openalex_auth_query(urls.url(net::Service::OpenAlex, "/works?" + query), auth);
}

/// Whether a search result is the arXiv paper `arxiv_id`: its primary
/// location is arXiv's record of it, or its DOI is arXiv's DOI of it.
bool openalex_is_arxiv_candidate(Json const& candidate, std::string const& arxiv_id)
{
    // The find below needs an object; the DOI test further down does its own type check through
    // openalex_text_member.
    if (candidate.is_object()) {
        auto const location = candidate.find("primary_location");
        if (location != candidate.end()) {
            auto const* id = openalex_text_member(*location, "id");
            if (id != nullptr && id->find("arXiv.org:" + arxiv_id) != std::string::npos)
                return true;
        }
    }
    auto const* doi = openalex_text_member(candidate, "doi");
    // Both sides are lowered, so for 2301.01234 a DOI ending in "arXiv.2301.01234" or
    // "arxiv.2301.01234" matches. The location test above is case-sensitive.
    return doi != nullptr && text::unicode_lower(*doi).find(text::unicode_lower("arxiv." + arxiv_id)) != std::string::npos;
}

std::string openalex_short_title(std::string_view title)
{
    // `end` is a byte offset that next_code_point moves past one character at a time, so the cut
    // does not fall inside a multi-byte character. Sixty two-byte characters give 120 bytes.
    std::size_t end = 0;
    for (std::size_t chars = 0; chars < kOpenAlexShortTitleChars && end < title.size(); ++chars)
        (void)next_code_point(title, end);
    return std::string(title.substr(0, end));
}

// Holds references to the title and authors, so the metadata they come from must outlive it.
struct OpenAlexPaperFacts {
    std::string const& title;
    std::vector<std::string> const& authors;
    std::optional<std::int32_t> year;
};

/// A candidate of the fuzzy search: its similarity when accepted, else the
/// reason it was turned down.
std::variant<double, std::string> openalex_judge_candidate(Json const& candidate, OpenAlexPaperFacts const& paper)
{
    // Checks run in the order title, authors, year, and the first that fails supplies the reason.
    // A candidate that is not an object ends here as "no-title", because openalex_text_member
    // finds no text in it.
    auto const* title = openalex_text_member(candidate, "title");
    if (title == nullptr)
        title = openalex_text_member(candidate, "display_name");
    if (title == nullptr)
        return std::string("no-title");
    auto const quoted = json::quoted_for_message(openalex_short_title(*title));

    auto const similarity = records::title_similarity(paper.title, *title);
    if (similarity < kOpenAlexFuzzyMinSimilarity)
        return fmt::format("title={:.2f} {}", similarity, quoted);
    if (!openalex_authors_overlap(paper.authors, candidate))
        return "authors-mismatch " + quoted;

    // Calling find is allowed here because a title was read from the candidate, which proves it is
    // an object.
    auto const year = candidate.find("publication_year");
    // The year can only turn a candidate down when both sides have one; a missing year on either
    // side skips the check.
    if (paper.year && year != candidate.end() && year->is_number_integer()) {
        // Years beyond the signed 64-bit range, like fractions, skip the check.
        bool const fits = !year->is_number_unsigned()
            || year->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (fits) {
            auto const candidate_year = year->get<std::int64_t>();
            std::int64_t const paper_year = *paper.year;
            // Unsigned subtraction: the distance of two 64-bit years fits 64 bits.
            auto const distance = candidate_year > paper_year
                ? static_cast<std::uint64_t>(candidate_year) - static_cast<std::uint64_t>(paper_year)
                : static_cast<std::uint64_t>(paper_year) - static_cast<std::uint64_t>(candidate_year);
            // One year of difference is accepted: 2021 against 2022 passes, 2020 against 2022 is
            // turned down.
            if (distance >= 2)
                return fmt::format("year={}\u2260{} {}", candidate_year, paper_year, quoted);
        }
    }
    return similarity;
}

// A match together with the name of the strategy that made it. `confidence` is the title
// similarity of a fuzzy match and stays empty for matches made through an identifier.
struct OpenAlexFound {
    Json work;
    std::string method;
    std::optional<double> confidence;
};

/// The arXiv search: the first result that is the arXiv paper.
Result<std::optional<Json>> openalex_arxiv_search(
    std::string const& arxiv_id, net::HttpClient const& client, net::ServiceUrls const& urls,
    fetch::OpenAlexAuth const& auth)
{
    // QV_TRY passes a failed request on to the caller, whereas an answer without a value just
    // means this search found nothing.
    auto answer = QV_TRY(fetch::openalex_get_json(client, openalex_search_url(urls, "arXiv:" + arxiv_id, auth), auth));
    if (!answer)
        return std::nullopt;
    auto candidates = fetch::openalex_results(std::move(answer));
    if (candidates.empty()) {
        log::info(kOpenAlexLogTarget, "[openalex] arxiv-search: 0 candidates");
        return std::nullopt;
    }
    // The loop variable is a non-const reference so that the matching work can be moved out; the
    // list is not used afterwards.
    for (auto& candidate : candidates) {
        if (openalex_is_arxiv_candidate(candidate, arxiv_id))
            return std::move(candidate);
    }
    log::info(kOpenAlexLogTarget, "[openalex] arxiv-search: candidates returned but none matched arxiv id " + arxiv_id);
    return std::nullopt;
}

/// The fuzzy search: the accepted candidate of highest similarity, the
/// earliest of equals.
Result<std::optional<OpenAlexFound>> openalex_fuzzy_search(
    OpenAlexPaperFacts const& paper, net::HttpClient const& client, net::ServiceUrls const& urls, fetch::OpenAlexAuth const& auth)
{
    log::info(kOpenAlexLogTarget,
        fmt::format("[openalex] trying fuzzy: title={} year={} authors={}", json::quoted_for_message(paper.title),
            paper.year ? std::to_string(*paper.year) : std::string("none"), paper.authors.size()));
    auto answer = QV_TRY(fetch::openalex_get_json(client, openalex_search_url(urls, paper.title, auth), auth));
    auto candidates = fetch::openalex_results(std::move(answer));
    if (candidates.empty()) {
        log::info(kOpenAlexLogTarget, "[openalex] fuzzy: 0 candidates returned");
        return std::nullopt;
    }
    log::info(kOpenAlexLogTarget, fmt::format("[openalex] fuzzy: {} candidates returned", candidates.size()));

    // An index is kept, not a copy, so that the winning work can be moved out after the loop.
    std::optional<std::size_t> best;
    double best_similarity = 0;
    std::string reasons;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto verdict = openalex_judge_candidate(candidates[i], paper);
        if (auto const* reason = std::get_if<std::string>(&verdict)) {
            // Reasons are joined with "; " and logged only when no candidate was accepted.
            if (!reasons.empty())
                reasons += "; ";
            reasons += *reason;
            continue;
        }
        auto const similarity = std::get<double>(verdict);
        // The strict comparison keeps the earlier of equals: with 0.95, 0.97, 0.97 the second
        // candidate wins. `best` is tested first so that the first accepted candidate is taken
        // whatever its score.
        if (!best || similarity > best_similarity) {
            best = i;
            best_similarity = similarity;
        }
    }
    if (!best) {
        if (!reasons.empty())
            log::info(kOpenAlexLogTarget, "[openalex] fuzzy: all rejected - " + reasons);
        return std::nullopt;
    }
    return OpenAlexFound { std::move(candidates[*best]), "fuzzy-title-author-year", best_similarity };
}

} // namespace

bool looks_like_arxiv(std::string_view text)
{
    auto const id = trim_unicode_white_space(text);
    if (id.empty())
        return false;
    // Length of the run of ASCII digits starting at `at`. An `at` equal to the length gives 0, so
    // a text ending in "/" is turned down by the count.
    auto const digits_from = [id](std::size_t at) {
        std::size_t count = 0;
        while (at + count < id.size() && id[at + count] >= '0' && id[at + count] <= '9')
            ++count;
        return count;
    };
    if (auto const slash = id.find('/'); slash != std::string_view::npos)
        return digits_from(slash + 1) >= 5;
    auto const dot = id.find('.');
    // With the dot at index 4, the first test means that all four characters before it are digits.
    // For "2301.01234v3" the second run counts 5 and stops at the "v", so a version suffix does no
    // harm.
    return dot == 4 && digits_from(0) >= 4 && digits_from(5) >= 4;
}

std::string strip_arxiv_version(std::string_view text)
{
    auto const id = trim_unicode_white_space(text);
    auto const v = id.rfind('v');
    if (v == std::string_view::npos)
        return std::string(id);
    // The digits test protects ids with a "v" in their archive name: in "solv-int/9901001" the
    // last "v" is followed by "-int/9901001", so the text stays whole. A bare trailing "v" is kept
    // too.
    auto const version = id.substr(v + 1);
    if (version.empty() || version.find_first_not_of("0123456789") != std::string_view::npos)
        return std::string(id);
    return std::string(id.substr(0, v));
}

bool openalex_authors_overlap(std::span<std::string const> paper_authors, Json const& work)
{
    // Names without a key are left out here and skipped again below, so that two such names never
    // count as an overlap. One shared key is enough.
    std::unordered_set<std::string> keys;
    for (auto const& author : paper_authors) {
        auto key = records::author_family_key(author);
        if (!key.empty())
            keys.insert(std::move(key));
    }
    if (keys.empty() || !work.is_object())
        return false;
    auto const authorships = work.find("authorships");
    if (authorships == work.end() || !authorships->is_array())
        return false;
    for (auto const& authorship : *authorships) {
        if (!authorship.is_object())
            continue;
        auto const author = authorship.find("author");
        if (author == authorship.end() || !author->is_object())
            continue;
        auto const* name = openalex_text_member(*author, "display_name");
        if (name == nullptr)
            continue;
        auto const key = records::author_family_key(*name);
        if (!key.empty() && keys.contains(key))
            return true;
    }
    return false;
}

Result<bool> openalex_match_and_enrich(std::filesystem::path const& folder, OpenAlexWorksCache& cache,
    universe::OpenAlexCreds const& creds, net::HttpClient const& client, net::ServiceUrls const& urls)
{
    auto const metadata_text = QV_TRY(read_metadata_yaml_text(folder));
    // A file that does not read as the view leaves every field absent: the
    // strategies that need a field then do not run.
    auto parsed = parse_openalex_paper_meta(metadata_text);
    // `meta` owns the title and authors that the fuzzy search refers to, so it has to stay alive
    // to the end of the function.
    auto const meta = parsed ? std::move(*parsed) : OpenAlexPaperMeta {};
    auto const folder_text = universe::utf8_lossy(folder.native());

    std::optional<std::string> candidate;
    // `arxiv_id` takes precedence over `id` whenever it is present. If the chosen text is blank,
    // the other field is not consulted and the folder name is tried next.
    if (auto const& written = meta.arxiv_id ? meta.arxiv_id : meta.id) {
        auto const trimmed = trim_unicode_white_space(*written);
        if (!trimmed.empty())
            candidate = std::string(trimmed);
    }
    if (!candidate)
        candidate = records::extract_arxiv_id(openalex_folder_name(folder));

    log::info(kOpenAlexLogTarget, "[openalex] starting fetch",
        { { "folder", folder_text }, { "doi", openalex_optional_field(meta.doi) },
            { "arxiv_id", openalex_optional_field(candidate) }, { "title", openalex_optional_field(meta.title) },
            { "first_author",
                openalex_optional_field(meta.authors.empty() ? std::nullopt : std::optional(meta.authors.front())) } });

    // Set only for a candidate of the right shape, with its version removed: "2301.01234v3"
    // becomes "2301.01234". While it is empty, the three arXiv strategies do not run.
    std::optional<std::string> arxiv_id;
    if (candidate) {
        if (looks_like_arxiv(*candidate))
            arxiv_id = strip_arxiv_version(*candidate);
        else
            log::info(kOpenAlexLogTarget,
                "[openalex] arxiv candidate " + json::quoted_for_message(*candidate) + " failed looks_like_arxiv");
    }

    auto const auth = openalex_auth_of(creds);
    // Names the strategies that really ran, in order, for the final log line; those skipped for
    // lack of a field do not appear.
    std::vector<std::string> tried;
    std::optional<OpenAlexFound> found;
    // Looks up one work by key and stores a hit in `found`. False means OpenAlex had no such
    // record, so the next strategy may run; an error is returned and ends the whole run through
    // the QV_TRY around the call.
    auto fetch_work = [&](std::string const& key, std::string method) -> Result<bool> {
        auto answer = QV_TRY(fetch::openalex_fetch_work(client, urls, key, auth));
        if (!answer)
            return false;
        found = OpenAlexFound { std::move(*answer), std::move(method), std::nullopt };
        return true;
    };

    if (meta.doi) {
        auto const doi = std::string(trim_unicode_white_space(*meta.doi));
        // Only a DOI goes into a request path, however it is encoded.
        if (!doi.empty() && !records::starts_with_doi(doi)) {
            log::info(kOpenAlexLogTarget, "[openalex] stored DOI is not a DOI; skipped: " + doi);
        } else if (!doi.empty()) {
            tried.emplace_back("metadata-doi");
            log::info(kOpenAlexLogTarget, "[openalex] trying metadata DOI lookup: " + doi);
            // The returned bool is not needed, since the following steps test `found` itself.
            QV_TRY(fetch_work("doi:" + doi, "doi"));
        }
    }
    if (!found && arxiv_id) {
        tried.emplace_back("arxiv-doi");
        // For 2301.01234 this gives "10.48550/arXiv.2301.01234", the form of DOI that arXiv
        // registers for its papers.
        auto const doi = "10.48550/arXiv." + *arxiv_id;
        log::info(kOpenAlexLogTarget, "[openalex] trying constructed arxiv DOI: " + doi);
        QV_TRY(fetch_work("doi:" + doi, "arxiv-doi"));
    }
    if (!found && arxiv_id) {
        tried.emplace_back("arxiv-id");
        log::info(kOpenAlexLogTarget, "[openalex] trying arxiv lookup: " + *arxiv_id);
        // The search is a fallback inside this strategy: it runs only after the direct lookup
        // returned no record, and adds its own entry to `tried`.
        if (!QV_TRY(fetch_work("arxiv:" + *arxiv_id, "arxiv-id"))) {
            tried.emplace_back("arxiv-search");
            log::info(kOpenAlexLogTarget,
                "[openalex] arxiv path lookup returned no record, falling back to ?search=arXiv:" + *arxiv_id);
            if (auto work = QV_TRY(openalex_arxiv_search(*arxiv_id, client, urls, auth)))
                found = OpenAlexFound { std::move(*work), "arxiv-search", std::nullopt };
        }
    }
    // The Crossref file is read only once the metadata DOI and the arXiv strategies have failed.
    // Its DOI is already trimmed and checked, so it can go straight into the key.
    if (!found) {
        if (auto const doi = openalex_crossref_doi(folder)) {
            tried.emplace_back("crossref-doi");
            log::info(kOpenAlexLogTarget, "[openalex] trying crossref-sidecar DOI lookup: " + *doi);
            QV_TRY(fetch_work("doi:" + *doi, "crossref-doi"));
        }
    }
    // Last because it rests on likeness and not on an identifier. Without authors in the metadata
    // it still runs, but openalex_authors_overlap then turns down every candidate that gets past
    // the title check.
    if (!found && meta.title && !meta.title->empty()) {
        tried.emplace_back("fuzzy");
        OpenAlexPaperFacts const paper { *meta.title, meta.authors,
            records::year_from_date_text(meta.published, meta.updated) };
        found = QV_TRY(openalex_fuzzy_search(paper, client, urls, auth));
    }

    // Returning here, before openalex_finish_match, is what keeps an unmatched paper from having
    // anything written.
    if (!found) {
        log::info(kOpenAlexLogTarget, "[openalex] no match - every attempted strategy returned no candidate",
            { { "folder", folder_text }, { "tried", openalex_list_field(tried) } });
        return false;
    }
    // Moves the work and method out of `found`, which must not be read after this line.
    auto record = openalex_record_new(std::move(found->work), std::move(found->method), found->confidence);
    QV_TRY(openalex_finish_match(folder, std::move(record), cache, creds, client, urls));
    return true;
}

} // namespace quorval::pipeline
