/*
 * Turns the text of a search service's answer into hits in three steps: the text is parsed, the
 * service's list is found in the tree, and each record goes through that service's mapper. Two
 * small helpers carry most of the logic: one reads a member as text or null, the other walks a
 * list and keeps what the mapper accepts. A record without the title or identifier its mapper
 * demands gives nothing and is dropped, while text that does not parse is an error. The functions
 * keep no state between calls, so they can be called in any order, on a whole answer or on a
 * single record.
 */
#include "discovery/search_mappings.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "fetch/openalex.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace quorval::discovery {

namespace {

// Members are looked up as a JSON map would keep them (the last of a key
// given twice), so a tree read either way maps alike.
Json const* search_member(Json const& object, std::string_view key)
{
    return json::find_member(object, key);
}

/// The member's text when it is a string.
std::string const* search_string(Json const& object, std::string_view key)
{
    // The pointer leads into `object`'s own storage, so it holds only while that tree lives
    // unchanged. An absent member, a JSON null and a value of another type all come back as null,
    // and callers need no type check of their own.
    auto const* member = search_member(object, key);
    return member != nullptr && member->is_string() ? &member->get_ref<std::string const&>() : nullptr;
}

/// The member's text when it is a non-empty string.
std::string const* search_nonempty_string(Json const& object, std::string_view key)
{
    // For members that must carry something, such as a title or a DOI: "" counts as absent, so it
    // can neither name nor identify a hit.
    auto const* text = search_string(object, key);
    return text != nullptr && !text->empty() ? text : nullptr;
}

// Tags dropped character by character: "<" opens one, ">" closes one (also
// when none was open), and whatever lies between goes with them. Entities stay
// as written: Crossref's abstracts are shown as plain text, not decoded HTML.
std::string crossref_without_markup(std::string_view text)
{
    // Working byte by byte does not break UTF-8, since "<" and ">" never occur inside a multi-byte
    // character. "<p>A &lt; B</p>" gives "A &lt; B".
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char const c : text) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    return out;
}

// The value is an array of arrays: [[2021, 3, 5]] gives 2021. Each level is checked before it is
// indexed, and a first part that is not an integer, as in [[null]], gives no year, which does not
// cost the record its hit.
std::optional<std::int32_t> crossref_issued_year(Json const& item)
{
    auto const* issued = search_member(item, "issued");
    if (issued == nullptr || !issued->is_object())
        return std::nullopt;
    auto const* parts = search_member(*issued, "date-parts");
    if (parts == nullptr || !parts->is_array() || parts->empty())
        return std::nullopt;
    auto const& first = (*parts)[0];
    if (!first.is_array() || first.empty())
        return std::nullopt;
    return json_year(first[0]);
}

// "https://arxiv.org/abs/2106.01234v3" gives "2106.01234": the text after the
// first marker found (tried in this order), without trailing ".pdf", up to a
// fragment, path or query (an old-style id keeps its archive), and without
// its version. Nothing when that leaves
// no text.
std::optional<std::string> openalex_arxiv_id(Json const& work)
{
    auto const* ids = search_member(work, "ids");
    if (ids == nullptr || !ids->is_object())
        return std::nullopt;
    auto const* raw = search_string(*ids, "arxiv");
    if (raw == nullptr)
        return std::nullopt;
    auto const text = trim_unicode_white_space(*raw);
    static constexpr std::array<std::string_view, 3> kMarkers = { "/abs/", "/pdf/", "/html/" };
    // The order of the markers decides, not their position in the text. Text with none of them,
    // such as a bare "2106.01234", gives no identifier.
    std::string_view rest;
    bool found = false;
    for (auto const marker : kMarkers) {
        if (auto const at = text.find(marker); at != std::string_view::npos) {
            rest = text.substr(at + marker.size());
            found = true;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    // This has to come before the version is cut: in "2106.01234v3.pdf" the "v" is not followed by
    // digits alone until the suffix is gone.
    while (rest.ends_with(".pdf"))
        rest.remove_suffix(4);
    // "hep-th/9901001v1" gives "hep-th/9901001". A rest of just "v2" is cut to nothing, hence the
    // check for empty below.
    auto const id = without_arxiv_version(arxiv_id_in_link(rest));
    if (id.empty())
        return std::nullopt;
    return std::string(id);
}

std::optional<std::string> openalex_doi(Json const& work)
{
    auto const* raw = search_string(work, "doi");
    if (raw == nullptr)
        return std::nullopt;
    std::string_view doi = *raw;
    while (doi.starts_with(kDoiResolverPrefix))
        doi.remove_prefix(kDoiResolverPrefix.size());
    if (doi.empty())
        return std::nullopt;
    return std::string(doi);
}

// Applies `map` to each element in order and keeps the hits it gives, so the result may be shorter
// than the list. A null `list` or one that is not an array gives no hits rather than an error,
// which lets callers pass on a failed lookup as it is.
template <class Map>
std::vector<SearchHit> search_hits_of(Json const* list, Map map)
{
    std::vector<SearchHit> hits;
    if (list == nullptr || !list->is_array())
        return hits;
    hits.reserve(list->size());
    for (auto const& element : *list) {
        if (auto hit = map(element))
            hits.push_back(std::move(*hit));
    }
    return hits;
}

// The last of a repeated key wins here, matching how members are looked up in a tree, so a
// duplicate does not fail the whole answer.
Result<Json> search_answer_json(std::string_view body)
{
    return json::parse_strict(body, json::DuplicateKeys::LastWins);
}

} // namespace

std::vector<std::string> crossref_author_names(Json const& authors)
{
    std::vector<std::string> names;
    if (!authors.is_array())
        return names;
    for (auto const& author : authors) {
        if (!author.is_object())
            continue;
        // A name part that is not a string comes back null and is treated like an empty one, so
        // the other part can still stand alone.
        auto const* family = search_string(author, "family");
        auto const* given = search_string(author, "given");
        bool const has_family = family != nullptr && !family->empty();
        bool const has_given = given != nullptr && !given->empty();
        if (has_given && has_family)
            names.push_back(*given + " " + *family);
        else if (has_family)
            names.push_back(*family);
        else if (has_given)
            names.push_back(*given);
    }
    return names;
}

std::optional<SearchHit> crossref_item_to_hit(Json const& item)
{
    if (!item.is_object())
        return std::nullopt;
    // Only the first title counts: a later one is a subtitle or a translation.
    auto const* titles = search_member(item, "title");
    if (titles == nullptr || !titles->is_array() || titles->empty())
        return std::nullopt;
    auto const& title = (*titles)[0];
    if (!title.is_string() || title.get_ref<std::string const&>().empty())
        return std::nullopt;
    auto const* doi = search_nonempty_string(item, "DOI");
    if (doi == nullptr)
        return std::nullopt;

    // Title and DOI are settled by now; what follows is optional, and a missing author list,
    // abstract or year leaves that field empty without losing the hit.
    SearchHit hit;
    set_doi_identity(hit, *doi);
    hit.title = title.get_ref<std::string const&>();
    if (auto const* authors = search_member(item, "author"))
        hit.authors = crossref_author_names(*authors);
    // An abstract made only of markup becomes a present but empty text, not an absent one. The
    // trim comes after the tags are dropped, so that white space just inside them goes too.
    if (auto const* abstract = search_string(item, "abstract"))
        hit.abstract = std::string(trim_unicode_white_space(crossref_without_markup(*abstract)));
    hit.year = crossref_issued_year(item);
    hit.source = "crossref";
    if (auto const* url = search_string(item, "URL"))
        hit.url = *url;
    else
        hit.url = doi_resolver_url(*doi);
    return hit;
}

std::optional<SearchHit> openalex_work_to_hit(Json const& work)
{
    if (!work.is_object())
        return std::nullopt;
    // A work that has a `title` key is named by it alone, null included.
    auto const* title = search_member(work, "title");
    if (title == nullptr)
        title = search_member(work, "display_name");
    if (title == nullptr || !title->is_string() || title->get_ref<std::string const&>().empty())
        return std::nullopt;

    auto doi = openalex_doi(work);
    auto arxiv_id = openalex_arxiv_id(work);

    SearchHit hit;
    // With both identifiers the arXiv one names the hit, and the DOI is stored separately because
    // the arXiv identity does not set it. With neither, `canonical_id` stays empty, so two equal
    // ids prove the same work only when they are not empty.
    if (arxiv_id) {
        set_arxiv_identity(hit, *arxiv_id);
        hit.doi = std::move(doi);
    } else if (doi) {
        set_doi_identity(hit, *doi);
    }
    hit.title = title->get_ref<std::string const&>();
    auto const* authorships = search_member(work, "authorships");
    if (authorships != nullptr && authorships->is_array()) {
        for (auto const& authorship : *authorships) {
            if (!authorship.is_object())
                continue;
            auto const* author = search_member(authorship, "author");
            if (author == nullptr || !author->is_object())
                continue;
            if (auto const* name = search_string(*author, "display_name"))
                hit.authors.push_back(*name);
        }
    }
    hit.abstract = fetch::openalex_abstract_text(work);
    if (auto const* year = search_member(work, "publication_year"))
        hit.year = json_year(*year);
    hit.source = "openalex";
    // The link as OpenAlex gives it, resolver prefix and all.
    if (auto const* raw_doi = search_string(work, "doi"))
        hit.url = *raw_doi;
    else if (hit.arxiv_id)
        hit.url = arxiv_abs_url(*hit.arxiv_id);
    return hit;
}

std::optional<SearchHit> semantic_scholar_paper_to_hit(Json const& paper)
{
    if (!paper.is_object())
        return std::nullopt;
    auto const* title = search_nonempty_string(paper, "title");
    if (title == nullptr)
        return std::nullopt;
    // Both point into `paper` and are null when the identifier is absent or empty. They are read
    // again below to choose the link, after the identity is set.
    std::string const* arxiv_id = nullptr;
    std::string const* doi = nullptr;
    if (auto const* external = search_member(paper, "externalIds"); external != nullptr && external->is_object()) {
        arxiv_id = search_nonempty_string(*external, "ArXiv");
        doi = search_nonempty_string(*external, "DOI");
    }
    auto const* paper_id = search_string(paper, "paperId");

    SearchHit hit;
    // The order sets which identity wins: a paper with an arXiv id and a DOI is keyed "arxiv:..."
    // and keeps the DOI as a field. The paper id serves only when both are missing.
    if (arxiv_id != nullptr) {
        set_arxiv_identity(hit, *arxiv_id);
        if (doi != nullptr)
            hit.doi = *doi;
    } else if (doi != nullptr) {
        set_doi_identity(hit, *doi);
    } else if (paper_id != nullptr) {
        // The service's own ids are case-sensitive: kept as they are.
        hit.kind = "ss";
        hit.canonical_id = "ss:" + *paper_id;
        hit.value = *paper_id;
    } else {
        // Unlike an OpenAlex work, a paper without an identifier gives no hit at all.
        return std::nullopt;
    }
    hit.title = *title;
    if (auto const* authors = search_member(paper, "authors"); authors != nullptr && authors->is_array()) {
        for (auto const& author : *authors) {
            if (!author.is_object())
                continue;
            if (auto const* name = search_string(author, "name"))
                hit.authors.push_back(*name);
        }
    }
    // An empty abstract is left out here, whereas the Crossref mapper keeps it as an empty text.
    if (auto const* abstract = search_nonempty_string(paper, "abstract"))
        hit.abstract = *abstract;
    if (auto const* year = search_member(paper, "year"))
        hit.year = json_year(*year);
    hit.source = "ss";
    std::string const* pdf_url = nullptr;
    if (auto const* pdf = search_member(paper, "openAccessPdf"); pdf != nullptr && pdf->is_object())
        pdf_url = search_string(*pdf, "url");
    // A paper known only by its paper id, without a PDF link, ends up with no url.
    if (pdf_url != nullptr)
        hit.url = *pdf_url;
    else if (arxiv_id != nullptr)
        hit.url = arxiv_abs_url(*arxiv_id);
    else if (doi != nullptr)
        hit.url = doi_resolver_url(*doi);
    return hit;
}

std::vector<SearchHit> crossref_answer_hits(Json const& answer)
{
    // The list sits one level down, in `message`; without that member a null list is passed on and
    // the result is empty.
    auto const* message = search_member(answer, "message");
    return search_hits_of(message == nullptr ? nullptr : search_member(*message, "items"), crossref_item_to_hit);
}

std::vector<SearchHit> openalex_answer_hits(Json const& answer)
{
    return search_hits_of(search_member(answer, "results"), openalex_work_to_hit);
}

std::vector<SearchHit> semantic_scholar_answer_hits(Json const& answer)
{
    return search_hits_of(search_member(answer, "data"), semantic_scholar_paper_to_hit);
}

Result<std::vector<SearchHit>> parse_crossref_answer(std::string_view body)
{
    // A parse failure ends the call with its error. Valid JSON without the expected list succeeds
    // with no hits, so an empty result does not tell whether the service found nothing or answered
    // in another shape.
    return crossref_answer_hits(QV_TRY(search_answer_json(body)));
}

Result<std::vector<SearchHit>> parse_openalex_answer(std::string_view body)
{
    return openalex_answer_hits(QV_TRY(search_answer_json(body)));
}

Result<std::vector<SearchHit>> parse_semantic_scholar_answer(std::string_view body)
{
    return semantic_scholar_answer_hits(QV_TRY(search_answer_json(body)));
}

} // namespace quorval::discovery
