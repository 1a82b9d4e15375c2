// A paper's metadata from arXiv: the query API's Atom answer, or, when that
// fails, the paper's abstract page with its "citation_" meta tags, turned into
// one ArxivRecord, and that record as the paper's `metadata.yaml`.
//
// The parsers are pure and may run on any thread; the fetch blocks on the
// network and belongs on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/xml_reader.h"
#include "fetch/fetch_error.h"
#include "records/metadata_yaml.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::fetch {

struct ArxivPacing;

/// The arXiv site's base address that records point at (abstract pages,
/// PDFs, source archives); requests go to the ServiceUrls table instead.
inline constexpr std::string_view kArxivSiteUrl = "https://arxiv.org";

/// Where an arXiv response stops being read: larger answers fail.
inline constexpr std::uint64_t kArxivMaxAnswerBytes = 16ull * 1024 * 1024;

struct ArxivRecord {
    std::string arxiv_id;
    std::string title;   // Never empty in a returned record.
    std::string summary; // Empty when the answer had none.
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::string pdf_url;
    std::string source_url;
    std::string entry_id;
    std::optional<std::string> primary_category;
    std::optional<std::string> published;
    std::optional<std::string> updated;
    std::optional<std::string> doi;
    std::optional<std::string> journal_ref;

    friend bool operator==(ArxivRecord const&, ArxivRecord const&) = default;
};

/// Reads the query API's answer for `requested_id`. Fails "rate-limited" on
/// status 429 or arXiv's "Rate exceeded." body, "network" on another non-2xx
/// status or a body that does not start like XML, "parse-error" on malformed
/// XML or a feed without a titled entry, and "not-found" on arXiv's error
/// entry. Only the first entry is read.
[[nodiscard]] std::expected<ArxivRecord, FetchError> parse_arxiv_import_atom(
    std::string_view requested_id, std::uint16_t status, std::string_view body);

/// Reads an abstract page's "citation_" meta tags and subject cells. Fails
/// when the page has no non-empty "citation_title".
[[nodiscard]] Result<ArxivRecord> scrape_arxiv_abs_page(std::string_view html, std::string_view requested_id);

/// The value of a tag's attribute named exactly "term" (no prefix).
[[nodiscard]] std::optional<std::string> atom_term_attribute(xml::XmlAttributes const& attributes);

/// The codes written in parentheses that consist only of ASCII letters,
/// digits, "." and "-": "Machine Learning (cs.LG); Foo (a b)" gives "cs.LG".
[[nodiscard]] std::vector<std::string> subject_codes(std::string_view text);

/// "2017/06/12" → "2017-06-12".
[[nodiscard]] std::string slashes_to_dashes(std::string_view text);

/// An http(s) href unchanged; anything else is put below the arXiv site.
[[nodiscard]] std::string arxiv_absolute_url(std::string_view href);

/// The record as a paper's metadata, with `paper_id` as its id when given.
[[nodiscard]] records::PaperMetadata arxiv_record_to_metadata(
    ArxivRecord const& record, std::optional<std::string> paper_id = std::nullopt);

/// The `metadata.yaml` text of a paper imported from the record.
[[nodiscard]] std::string render_arxiv_metadata_yaml(ArxivRecord const& record);

/// Fetches the record of `arxiv_id`: the query API first, then the abstract
/// page. Each request first waits its turn on `pacing` (see
/// fetch/arxiv_limiter.h). When both fail, the error has the API failure's
/// kind and both messages. Blocks until done, waits included.
[[nodiscard]] std::expected<ArxivRecord, FetchError> arxiv_fetch_metadata(
    net::HttpClient const& client, net::ServiceUrls const& urls, ArxivPacing const& pacing, std::string_view arxiv_id);

} // namespace quorval::fetch
