/*
 * Builds the query strings for finding an author and their works at OpenAlex, and reads the JSON
 * answers into plain records. User input is narrowed first (DOIs filtered, sort and limit mapped
 * to accepted values), and the query builders then use what they are given without checking it
 * again. On the way back, an author without a string id or a work without a hit gives no record,
 * while other missing members only leave their field empty. No state is kept between calls.
 */
#include "discovery/author_works.h"

#include "base/json_record.h"
#include "base/url.h"
#include "base/utf8.h"
#include "discovery/feed.h"
#include "discovery/search_mappings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quorval::discovery {

namespace {

/// The member as a JSON map keeps it (the last of a key given twice), so a
/// tree read either way gives the same record.
std::string const* author_string_member(Json const& object, std::string_view key)
{
    // The pointer returned refers into the JSON tree, so it is valid only while the caller's
    // object lives unchanged. A member of another type, such as null, is treated like a missing
    // one.
    auto const* member = json::find_member(object, key);
    return member != nullptr && member->is_string() ? &member->get_ref<std::string const&>() : nullptr;
}

std::optional<std::uint32_t> author_count_member(Json const& object, std::string_view key)
{
    auto const* member = json::find_member(object, key);
    return member != nullptr ? json_count(*member) : std::nullopt;
}

std::string_view author_after_last_slash(std::string_view id)
{
    auto const slash = id.rfind('/');
    return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

std::optional<std::string> author_first_institution(Json const& author)
{
    auto const* institutions = json::find_member(author, "last_known_institutions");
    if (institutions == nullptr || !institutions->is_array() || institutions->empty())
        return std::nullopt;
    // Only the first institution is looked at: if it has no name, the result is none even when a
    // second one has.
    auto const& first = (*institutions)[0];
    if (!first.is_object())
        return std::nullopt;
    auto const* name = author_string_member(first, "display_name");
    return name != nullptr ? std::optional<std::string>(*name) : std::nullopt;
}

std::optional<std::string> author_bare_orcid(Json const& author)
{
    auto const* orcid = author_string_member(author, "orcid");
    if (orcid == nullptr)
        return std::nullopt;
    std::string_view rest = *orcid;
    // A loop, so that a prefix written twice goes completely; an ORCID made of nothing but the
    // prefix ends up as none.
    while (rest.starts_with(kOrcidPrefix))
        rest.remove_prefix(kOrcidPrefix.size());
    if (rest.empty())
        return std::nullopt;
    return std::string(rest);
}

} // namespace

std::optional<OpenAlexAuthorInfo> openalex_author_from_json(Json const& author, AuthorMatch matched_by)
{
    if (!author.is_object())
        return std::nullopt;
    auto const* id = author_string_member(author, "id");
    if (id == nullptr)
        return std::nullopt;
    auto const* name = author_string_member(author, "display_name");
    // Only a missing id rejects the author: a missing name becomes an empty string. The id is not
    // tested for the "A" plus digits form here; is_openalex_author_key does that before a key goes
    // into a request path.
    return OpenAlexAuthorInfo {
        .id = std::string(author_after_last_slash(*id)),
        .display_name = name != nullptr ? *name : std::string(),
        .institution = author_first_institution(author),
        .works_count = author_count_member(author, "works_count"),
        .cited_by_count = author_count_member(author, "cited_by_count"),
        .orcid = author_bare_orcid(author),
        .matched_by = matched_by,
    };
}

std::optional<AuthorWorkItem> openalex_work_summary(Json const& work)
{
    auto hit = openalex_work_to_hit(work);
    if (!hit)
        return std::nullopt;
    return AuthorWorkItem { .hit = std::move(*hit), .cited_by_count = author_count_member(work, "cited_by_count") };
}

std::vector<AuthorWorkItem> author_work_items(std::span<Json const> works)
{
    std::vector<AuthorWorkItem> items;
    for (auto const& work : works) {
        if (auto item = openalex_work_summary(work))
            items.push_back(std::move(*item));
    }
    return items;
}

std::string_view author_works_sort(std::optional<std::string> const& sort)
{
    // The comparison is case-sensitive, so "Recent" sorts by citations, as an absent value does.
    // The view returned points at a literal and stays valid.
    return sort && *sort == "recent" ? "publication_date:desc" : "cited_by_count:desc";
}

std::uint32_t author_works_limit(std::optional<std::uint32_t> limit)
{
    // None gives 8, 0 becomes 1 and 100 becomes 25.
    return std::clamp<std::uint32_t>(limit.value_or(kAuthorWorksDefaultLimit), 1, kAuthorWorksMaxLimit);
}

std::vector<std::string> author_lookup_dois(std::span<std::string const> dois)
{
    std::vector<std::string> kept;
    for (auto const& entry : dois) {
        // The limit counts the DOIs kept, not those read: of 60 entries whose first 20 are
        // unusable, the other 40 are all kept.
        if (kept.size() == kAuthorMaxDois)
            break;
        auto doi = trim_unicode_white_space(entry);
        while (doi.starts_with(kDoiResolverPrefix))
            doi.remove_prefix(kDoiResolverPrefix.size());
        // "|" separates the filter's values and "," its filters: a DOI
        // holding either would ask for something else.
        if (doi.empty() || doi.find_first_of("|,") != std::string_view::npos)
            continue;
        // Copied into a string of its own, since the view points into the caller's entry.
        kept.emplace_back(doi);
    }
    return kept;
}

bool is_openalex_author_key(std::string_view key)
{
    // The size test rejects a lone "A", which would otherwise pass because all_of is true for an
    // empty range.
    return key.size() >= 2 && key.front() == 'A'
        && std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string author_dois_query(std::span<std::string const> dois)
{
    // Two DOIs "10.1/a" and "10.1/b" give the filter "doi:10.1/a|10.1/b" and a page size of 2. The
    // values are joined as they are, so they must already have passed author_lookup_dois; an empty
    // list would give a bare "doi:" and a page size of 0.
    std::string filter = "doi:";
    for (std::size_t i = 0; i < dois.size(); ++i) {
        if (i > 0)
            filter += '|';
        filter += dois[i];
    }
    auto const count = std::to_string(dois.size());
    return form_query({ { "filter", filter }, { "per-page", count }, { "select", "id,doi,authorships" } });
}

std::string author_by_key_query()
{
    // Selects the same members as the search by name, so openalex_author_from_json reads an author
    // from either answer.
    return form_query({ { "select", kAuthorSelect } });
}

std::string author_search_query(std::string_view name)
{
    auto const page = std::to_string(kAuthorSearchPage);
    return form_query({ { "search", name }, { "per-page", page }, { "select", kAuthorSelect } });
}

std::string author_works_query(std::string_view author_id, std::string_view sort, std::uint32_t limit)
{
    // Takes the bare key, as in "author.id:A123", which is the form OpenAlexAuthorInfo holds. The
    // sort and limit go in unchanged, so their defaults and bounds come from author_works_sort and
    // author_works_limit.
    auto const filter = "author.id:" + std::string(author_id);
    auto const count = std::to_string(limit);
    return form_query(
        { { "filter", filter }, { "sort", sort }, { "per-page", count }, { "select", kAuthorWorkSelect } });
}

} // namespace quorval::discovery

namespace quorval::json {

Json Encoder<discovery::AuthorMatch>::encode(discovery::AuthorMatch match)
{
    // There is no default case: a new enumerator needs its own case here, since reaching the end
    // of the function is undefined behaviour.
    switch (match) {
    case discovery::AuthorMatch::Work:
        return "work";
    case discovery::AuthorMatch::Name:
        return "name";
    }
    std::unreachable();
}

} // namespace quorval::json
