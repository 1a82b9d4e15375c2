// The one record of a paper or patent found outside the library, shared by
// the searches, the feeds, multi-source discovery and the alphaXiv lists. A
// hit names its work by a canonical identifier, "<kind>:<identifier>" with
// the kinds arxiv, doi, ss and patent, whose arxiv and doi forms are the keys
// the library index stores for cited works, so a hit can be matched against
// the library by that text alone.
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::discovery {

/// Links a hit points to. Constants, not service-table entries: they are
/// what a hit says about the work, whichever server answered the search.
inline constexpr std::string_view kArxivAbsPrefix = "https://arxiv.org/abs/";
inline constexpr std::string_view kDoiResolverPrefix = "https://doi.org/";

struct PatentInfo {
    std::string publication_number;
    std::optional<std::string> family_id;
    std::vector<std::string> applicants;
    std::vector<std::string> inventors;
    std::optional<std::string> publication_date;

    friend bool operator==(PatentInfo const&, PatentInfo const&) = default;
};

struct SearchHit {
    /// `kind` + ":" + the identifier, lower-cased for arxiv and doi; empty
    /// when the source gave no identifier.
    std::string canonical_id;
    /// "arxiv", "doi", "ss", "patent" or empty.
    std::string kind;
    /// The identifier as the source wrote it; empty when `kind` is.
    std::string value;
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> abstract;
    std::optional<std::int32_t> year;
    std::optional<std::string> doi;
    std::optional<std::string> arxiv_id;
    /// The service that produced the hit ("arxiv", "crossref", "openalex",
    /// "ss", "epo", or a feed's own name).
    std::string source;
    std::optional<std::string> url;
    std::optional<PatentInfo> patent;

    friend bool operator==(SearchHit const&, SearchHit const&) = default;
};

/// Sets kind "arxiv", canonicalId "arxiv:" + `id` lower-cased, value and
/// arxivId `id`.
void set_arxiv_identity(SearchHit& hit, std::string const& id);
/// Sets kind "doi", canonicalId "doi:" + `doi` lower-cased, value and doi `doi`.
void set_doi_identity(SearchHit& hit, std::string const& doi);

/// The arXiv abstract page of `id`.
[[nodiscard]] std::string arxiv_abs_url(std::string_view id);
/// The DOI resolver link of `doi`.
[[nodiscard]] std::string doi_resolver_url(std::string_view doi);

/// `id` without its version: cut before the last "v" when one or more
/// characters follow it and all are ASCII digits ("2401.01234v3" gives
/// "2401.01234", "v2" gives ""); otherwise `id` whole ("2401.01234v2x").
[[nodiscard]] std::string_view without_arxiv_version(std::string_view id);

/// The identifier at the start of `rest`, the part of an arXiv link after
/// "/abs/" or "/pdf/" (".pdf" already removed): up to the first "#", "/" or
/// "?", except that an old-style identifier keeps its archive and number
/// ("hep-th/9901001v1#x" gives "hep-th/9901001v1"), so that two papers of one
/// archive never share an identifier. The version is left on.
[[nodiscard]] std::string_view arxiv_id_in_link(std::string_view rest);

/// A hit for a paper known only by its arXiv identifier: arxiv identity,
/// no DOI, the abstract page as url, and the year 2000 + the first two
/// characters when the fifth byte is "." ("2401.01234" gives 2024).
[[nodiscard]] SearchHit arxiv_hit_from_id(std::string_view id, std::string title, std::vector<std::string> authors,
    std::optional<std::string> abstract, std::string_view source);

/// The first ten characters of the trimmed text when they read
/// "DDDD-DD-DD" (ASCII digits; no calendar check); nothing otherwise.
[[nodiscard]] std::optional<std::string> iso_date_prefix(std::string_view text);

/// A year from a JSON value: an integer that fits 32 signed bits; anything
/// else (a fraction, text, a larger integer) is none.
[[nodiscard]] std::optional<std::int32_t> json_year(Json const& value);

/// The year of a date text: the trimmed text up to its first "-" or "/",
/// read as a signed 32-bit decimal with an optional sign ("2024-01-15T..."
/// gives 2024); none when that does not read.
[[nodiscard]] std::optional<std::int32_t> year_of_date(std::string_view date);

/// A whole decimal that fits 32 signed bits, with an optional leading "+" or
/// "-" and nothing else around it (no spaces); none otherwise.
[[nodiscard]] std::optional<std::int32_t> parse_i32(std::string_view text);

} // namespace quorval::discovery

namespace quorval::json {

template <>
struct Record<discovery::PatentInfo> {
    static constexpr auto description = describe<discovery::PatentInfo>("PatentInfo", ArrayForm::Refused,
        field("publicationNumber", &discovery::PatentInfo::publication_number),
        field("familyId", &discovery::PatentInfo::family_id, Written::WhenSet),
        field("applicants", &discovery::PatentInfo::applicants), field("inventors", &discovery::PatentInfo::inventors),
        field("publicationDate", &discovery::PatentInfo::publication_date, Written::WhenSet));
};

/// A hit as every search command answers it, one object per hit: the lists
/// always written, an absent optional field left out.
template <>
struct Record<discovery::SearchHit> {
    static constexpr auto description = describe<discovery::SearchHit>("SearchHit", ArrayForm::Refused,
        field("canonicalId", &discovery::SearchHit::canonical_id), field("kind", &discovery::SearchHit::kind),
        field("value", &discovery::SearchHit::value), field("title", &discovery::SearchHit::title),
        field("authors", &discovery::SearchHit::authors),
        field("abstract_", &discovery::SearchHit::abstract, Written::WhenSet),
        field("year", &discovery::SearchHit::year, Written::WhenSet),
        field("doi", &discovery::SearchHit::doi, Written::WhenSet),
        field("arxivId", &discovery::SearchHit::arxiv_id, Written::WhenSet),
        field("source", &discovery::SearchHit::source), field("url", &discovery::SearchHit::url, Written::WhenSet),
        field("patent", &discovery::SearchHit::patent, Written::WhenSet));
};

} // namespace quorval::json
