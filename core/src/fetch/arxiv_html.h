// The HTML version of an arXiv paper (a LaTeXML conversion of its source,
// whose elements carry "ltx_" classes): its plain text and its bibliography
// as structured references. Parsing is pure and never fails; the fetch
// blocks on the network and belongs on the blocking pool.
#pragma once

#include "base/error.h"
#include "records/references.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::html {
class Node;
}

namespace quorval::fetch {


/// Host names the reference links are searched for (lower case).
inline constexpr std::string_view kArxivHostName = "arxiv.org";
inline constexpr std::string_view kDoiResolverHostName = "doi.org";

struct ArxivHtmlReference {
    std::string raw; // Never empty.
    std::vector<std::string> authors;
    std::optional<std::string> arxiv_id; // Without version.
    std::optional<std::string> doi;
    std::optional<std::string> title;
    std::optional<std::int32_t> year; // 1900-2099.

    friend bool operator==(ArxivHtmlReference const&, ArxivHtmlReference const&) = default;
};

struct ArxivHtmlDoc {
    /// The abstract's paragraphs, then the page's section titles (level 2,
    /// then 3, then 4), paragraphs and figure captions, grouped by kind and
    /// each followed by a blank line; trimmed.
    std::string text;
    std::vector<ArxivHtmlReference> references;
    /// Which rendering was read: set by fetch_arxiv_html (see there), empty
    /// from parse_arxiv_html.
    std::string version;
};

/// Reads a LaTeXML page. A page without LaTeXML classes gives an empty text
/// and no references.
[[nodiscard]] ArxivHtmlDoc parse_arxiv_html(std::string_view page);

/// The reference as a `references.json` entry with source "html".
[[nodiscard]] records::RichReference html_reference_to_rich(ArxivHtmlReference const& reference);

/// The first run of four ASCII digits (inside longer numbers too) whose value
/// lies in 1900-2099: "Vol. 19990" gives 1999, "[12345]" none.
[[nodiscard]] std::optional<std::int32_t> first_plausible_year(std::string_view text);

/// The white-space-normalised texts of a bibliography item's
/// "span.ltx_bibblock" descendants, empty ones left out.
[[nodiscard]] std::vector<std::string> bibblock_texts(html::Node const& item);

/// Author names guessed from a reference's first block: pieces between "," ";"
/// and " and ", trimmed of white space and dots, kept by keep_author_candidate.
[[nodiscard]] std::vector<std::string> author_candidates(std::string_view text, std::optional<std::string_view> title);

/// 1 to 79 bytes, starting with an ASCII capital, and, given a title, not the
/// start of that title (compared lower-cased).
[[nodiscard]] bool keep_author_candidate(std::string_view piece, std::optional<std::string_view> title);

/// The last path segment of the part of `url` before its first "?":
/// ".../html/2301.00001v2?x=1" gives "2301.00001v2". Nothing when that
/// segment is empty (an address ending in "/").
[[nodiscard]] std::optional<std::string> strip_url_query(std::string_view url);

/// GETs the paper's HTML version and parses it. The id is trimmed of white
/// space and loses one leading "arXiv:" or "arxiv:"; an id empty after that
/// is not asked for. The page's version is strip_url_query of the address the
/// answer finally came from, or else that id. A body in a declared character
/// set other than UTF-8 is decoded from it first.
///
/// Nothing when the paper has no HTML version (404, silently), or when the
/// request fails or another non-2xx status comes back (both logged as
/// warnings). An error, with the client's text, when a 2xx answer's body
/// could not be read whole (cut off, too slow, over the size cap).
[[nodiscard]] Result<std::optional<ArxivHtmlDoc>> fetch_arxiv_html(
    net::HttpClient const& client, net::ServiceUrls const& urls, std::string_view arxiv_id);

} // namespace quorval::fetch
