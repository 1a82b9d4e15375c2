// A paper of the Proceedings of Machine Learning Research read from its
// landing page: the citation_* meta tags, the embedded BibTeX block, the
// info line with the proceedings reference, the abstract and the PDF link,
// each with its fallbacks.
#pragma once

#include "base/error.h"
#include "fetch/fetch_error.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
} // namespace quorval::net

namespace quorval::fetch {


/// The PMLR proceedings site; its pages and PDFs are always fetched over https.
inline constexpr std::string_view kPmlrBaseUrl = "https://proceedings.mlr.press";

struct PmlrPage {
    std::string title; // Never empty.
    std::vector<std::string> authors; // First name first.
    std::string pdf_url;
    std::string page_url; // As given to the reader.
    std::optional<std::string> abstract;
    std::optional<std::string> published; // "2023-07-03", or the BibTeX year.
    std::optional<std::string> venue;
    std::optional<std::string> proceedings_ref; // "PMLR 202:1234-1245"

    friend bool operator==(PmlrPage const&, PmlrPage const&) = default;
};

/// "https://proceedings.mlr.press/<volume>/<key>.html".
[[nodiscard]] std::string pmlr_page_url(records::PmlrIdentifier const& identifier);

/// Reads the landing page's HTML. The one failure is a page whose meta tags
/// and BibTeX block give no title: "PMLR landing page had no citation_title
/// meta tag (<page_url>)". A relative PDF link is resolved against `page_url`;
/// an http link to the PMLR site becomes https.
[[nodiscard]] Result<PmlrPage> scrape_pmlr_page(
    std::string_view html, records::PmlrIdentifier const& identifier, std::string_view page_url);

/// The brace-delimited value of `field` in BibTeX text ("title = {Deep
/// {L}earning}" gives "Deep Learning"); quoted and bare values are not read.
/// Nullopt when the first braced occurrence is empty or there is none.
[[nodiscard]] std::optional<std::string> bibtex_brace_field(std::string_view bibtex, std::string_view field);

/// "Doe, Jane" becomes "Jane Doe"; other texts only have their white space
/// collapsed.
[[nodiscard]] std::string pmlr_author_name(std::string_view author);

/// The page's record as a new paper's `metadata.yaml`: title, authors,
/// abstract, date, venue, the proceedings reference as `journal_ref`, and
/// the page and PDF addresses.
[[nodiscard]] records::PaperMetadata pmlr_page_to_metadata(PmlrPage const& page, std::string_view paper_id);

/// Fetches the landing page and reads it.
[[nodiscard]] std::expected<PmlrPage, FetchError> fetch_pmlr_paper(
    net::HttpClient const& client, records::PmlrIdentifier const& identifier);

} // namespace quorval::fetch
