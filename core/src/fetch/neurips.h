// A NeurIPS proceedings paper read from the proceedings site: the abstract
// page's citation_* meta tags, venue link and abstract section, completed by
// the paper's metadata file, and the addresses of the paper's files. The
// page reader is the twin of the PMLR one (pmlr.h), which shares the page
// link and page fetch helpers declared here.
#pragma once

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


struct NeuripsPage {
    std::string title; // Never empty.
    std::vector<std::string> authors; // Given name first.
    std::string pdf_url;
    std::string page_url; // As given to the reader.
    std::optional<std::string> abstract;
    std::optional<std::string> published; // As the page writes it.
    std::optional<std::string> venue;
    std::optional<std::string> pages; // "pp. 1-12" or "p. 7".

    friend bool operator==(NeuripsPage const&, NeuripsPage const&) = default;
};

/// One author of the metadata file.
struct MetaAuthor {
    std::optional<std::string> given_name;
    std::optional<std::string> family_name;
};

/// The paper's metadata file ("...-Metadata.json"). The page numbers, any
/// JSON value there, are kept as `json_value_text` makes them.
struct MetadataJson {
    std::optional<std::string> title;
    std::optional<std::vector<MetaAuthor>> authors;
    std::optional<std::string> abstract;
    std::optional<std::string> page_first;
    std::optional<std::string> page_last;
};

/// Reads the page's HTML. The one failure is a page without a non-empty
/// citation_title: "NeurIPS landing page had no citation_title meta tag
/// (<page_url>)". Without a usable citation_pdf_url the PDF address is built
/// from the identifier; a relative one is resolved against `page_url`.
[[nodiscard]] Result<NeuripsPage> scrape_neurips_page(
    std::string_view html, records::NeuripsIdentifier const& identifier, std::string_view page_url);

/// "https://<host>/<layout>/<year>/<segment>/<hash>-<kind>[-<suffix>].<extension>".
[[nodiscard]] std::string neurips_file_url(records::NeuripsIdentifier const& identifier, std::string_view segment,
    std::string_view kind, std::string_view extension);

/// Reads a metadata file. Members of the wrong type count as absent; the
/// error says the text is not a JSON object.
[[nodiscard]] Result<MetadataJson> parse_neurips_metadata_json(std::string_view json);

/// Fills from the metadata file what the page left out; its named authors
/// replace the page's.
void merge_neurips_metadata_json(NeuripsPage& page, MetadataJson const& json);

[[nodiscard]] records::PaperMetadata neurips_page_to_metadata(NeuripsPage const& page, std::string_view paper_id);

/// "pp. <first>-<last>", "p. <page>" when only one is given, else nullopt.
[[nodiscard]] std::optional<std::string> neurips_pages_text(
    std::optional<std::string_view> first, std::optional<std::string_view> last);

/// "Given Family", one of them alone, or nullopt when both are blank.
[[nodiscard]] std::optional<std::string> neurips_author_name(MetaAuthor const& author);

/// Without the "(cid:N)" artefacts of PDF text, white space collapsed.
[[nodiscard]] std::string clean_abstract_text(std::string_view text);

/// Fetches the abstract page, reads it, and completes it from the metadata
/// file when that can be fetched and read.
[[nodiscard]] std::expected<NeuripsPage, FetchError> fetch_neurips_paper(
    net::HttpClient const& client, records::NeuripsIdentifier const& identifier);

/// A link found on a page as an absolute http or https address: an absolute
/// link as written, a relative one resolved against `page_url`. Nullopt for
/// an empty link and for any other scheme.
[[nodiscard]] std::optional<std::string> resolve_page_link(std::string_view page_url, std::string_view link);

/// GETs a proceedings page (at most 16 MiB) and returns its body. HTTP 404
/// gives "not-found", 429 "rate-limited", other failures "network".
[[nodiscard]] std::expected<std::string, FetchError> get_proceedings_page(net::HttpClient const& client, std::string const& url);

} // namespace quorval::fetch
