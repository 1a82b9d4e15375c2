// One person's works as OpenAlex lists them: the author record shown above
// the list, each work as a hit with its citation count, and the parts of the
// three requests that find them (the works of the user's DOIs, the author by
// key or by name, the author's works). Everything here is pure: the command
// sends the requests and passes the answers in.
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"
#include "discovery/search_hit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::discovery {

/// The ORCID registry's address, removed from the front of an author's ORCID.
inline constexpr std::string_view kOrcidPrefix = "https://orcid.org/";
/// The members asked for with every author request.
inline constexpr std::string_view kAuthorSelect
    = "id,display_name,display_name_alternatives,orcid,works_count,cited_by_count,last_known_institutions";
/// The members asked for with the author's works: no abstract index.
inline constexpr std::string_view kAuthorWorkSelect
    = "id,doi,title,display_name,publication_year,ids,authorships,cited_by_count,primary_location";
/// The most DOIs looked up in the one request of the DOIs' works.
inline constexpr std::size_t kAuthorMaxDois = 50;
/// The page of candidates an author search reads.
inline constexpr std::uint32_t kAuthorSearchPage = 10;
inline constexpr std::uint32_t kAuthorWorksDefaultLimit = 8;
inline constexpr std::uint32_t kAuthorWorksMaxLimit = 25;

/// How the author of an answer was found.
enum class AuthorMatch : bool { Work, Name };

struct OpenAlexAuthorInfo {
    /// The OpenAlex id after its last "/".
    std::string id;
    std::string display_name;
    std::optional<std::string> institution;
    std::optional<std::uint32_t> works_count;
    std::optional<std::uint32_t> cited_by_count;
    /// Without the registry's address.
    std::optional<std::string> orcid;
    AuthorMatch matched_by = AuthorMatch::Name;

    friend bool operator==(OpenAlexAuthorInfo const&, OpenAlexAuthorInfo const&) = default;
};

struct AuthorWorkItem {
    SearchHit hit;
    std::optional<std::uint32_t> cited_by_count;

    friend bool operator==(AuthorWorkItem const&, AuthorWorkItem const&) = default;
};

struct AuthorWorksResult {
    std::optional<OpenAlexAuthorInfo> author;
    std::vector<AuthorWorkItem> works;

    friend bool operator==(AuthorWorksResult const&, AuthorWorksResult const&) = default;
};

/// The record of an OpenAlex author object; none when it is not an object or
/// its `id` is not a string. Counts are non-negative integers capped at
/// 4294967295 (anything else is null); the institution is the first of
/// `last_known_institutions` when it names one.
[[nodiscard]] std::optional<OpenAlexAuthorInfo> openalex_author_from_json(Json const& author, AuthorMatch matched_by);

/// One work of the author's list: its hit and citation count; none when the
/// work gives no hit (no usable title, not an object).
[[nodiscard]] std::optional<AuthorWorkItem> openalex_work_summary(Json const& work);

/// The works of an answer's `results`, in answer order, those without a hit
/// left out.
[[nodiscard]] std::vector<AuthorWorkItem> author_work_items(std::span<Json const> works);

/// "publication_date:desc" for exactly "recent", else "cited_by_count:desc".
[[nodiscard]] std::string_view author_works_sort(std::optional<std::string> const& sort);
/// The number of works asked for: 8 when none is named, clamped to 1..25.
[[nodiscard]] std::uint32_t author_works_limit(std::optional<std::uint32_t> limit);

/// The DOIs worth looking up, in order: each trimmed and stripped of every
/// leading resolver prefix; empty ones and those holding "|" or "," (which
/// would split the filter into other values) passed over; at most 50.
[[nodiscard]] std::vector<std::string> author_lookup_dois(std::span<std::string const> dois);

/// Whether a key taken from an answer may go into a request path: "A"
/// followed by one or more ASCII digits.
[[nodiscard]] bool is_openalex_author_key(std::string_view key);

/// The query strings of the requests, pairs in order and form-encoded,
/// without the authentication pairs.
[[nodiscard]] std::string author_dois_query(std::span<std::string const> dois);
[[nodiscard]] std::string author_by_key_query();
[[nodiscard]] std::string author_search_query(std::string_view name);
[[nodiscard]] std::string author_works_query(std::string_view author_id, std::string_view sort, std::uint32_t limit);

} // namespace quorval::discovery

namespace quorval::json {

/// "work" or "name".
template <>
struct Encoder<discovery::AuthorMatch> {
    [[nodiscard]] static Json encode(discovery::AuthorMatch match);
};

/// Absent values are written as null.
template <>
struct Record<discovery::OpenAlexAuthorInfo> {
    using S = discovery::OpenAlexAuthorInfo;
    static constexpr auto description = describe<S>("OpenAlexAuthorInfo", ArrayForm::Refused, field("id", &S::id),
        field("displayName", &S::display_name), field("institution", &S::institution),
        field("worksCount", &S::works_count), field("citedByCount", &S::cited_by_count), field("orcid", &S::orcid),
        field("matchedBy", &S::matched_by));
};

template <>
struct Record<discovery::AuthorWorkItem> {
    using S = discovery::AuthorWorkItem;
    static constexpr auto description = describe<S>("AuthorWorkItem", ArrayForm::Refused, field("hit", &S::hit),
        field("citedByCount", &S::cited_by_count));
};

/// No author found is written as null.
template <>
struct Record<discovery::AuthorWorksResult> {
    using S = discovery::AuthorWorksResult;
    static constexpr auto description = describe<S>("AuthorWorksResult", ArrayForm::Refused,
        field("author", &S::author), field("works", &S::works));
};

} // namespace quorval::json
