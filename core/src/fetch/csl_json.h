// A work's record in the Citation Style Language's JSON form (CSL-JSON):
// asking the DOI resolver for it by content negotiation when Crossref's works
// API does not know a DOI, reshaping it to read like a Crossref work, and
// reading a Crossref work (or such a reshaped record) into the few fields the
// metadata backfill fills a paper's gaps from.
//
// The request blocks the calling thread; the readers are pure.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::fetch {


/// The media type asked of the resolver.
inline constexpr std::string_view kCslJsonMediaType = "application/vnd.citationstyles.csl+json";

/// What a work record offers to fill a paper's metadata; every member is
/// absent when the record has nothing usable for it.
struct MetadataCandidate {
    std::optional<std::string> title;     ///< Trimmed, never empty.
    std::vector<std::string> authors;     ///< Display names, possibly none.
    std::optional<std::string> abstract;  ///< Plain text, single spaces, never empty.
    std::optional<std::string> published; ///< "2020", "2020-02" or "2020-02-17".
    std::optional<std::string> venue;     ///< Trimmed, never empty.

    friend bool operator==(MetadataCandidate const&, MetadataCandidate const&) = default;
};

/// "<resolver>/<doi form-encoded>": "10.5281/zenodo.123" is asked as
/// ".../10.5281%2Fzenodo.123".
[[nodiscard]] std::string doi_content_negotiation_url(net::ServiceUrls const& urls, std::string_view doi);

/// The resolver's host name, which starts its warnings ("doi.org").
[[nodiscard]] std::string doi_resolver_host(net::ServiceUrls const& urls);

/// Asks the resolver for the CSL-JSON record of `doi` (trimmed by the
/// caller) through `client` (see crossref_http_client), following its redirects,
/// and returns it reshaped by crossref_message_from_csl. A transport
/// failure, a status outside 200–299, a body that is not JSON, and JSON that
/// is not an object (null, an array, a text: no record to keep) are logged
/// and give nullopt. Fails only when the body of a 2xx answer cannot be read.
[[nodiscard]] Result<std::optional<Json>> doi_content_negotiation(
    net::HttpClient const& client, net::ServiceUrls const& urls, std::string_view doi);

/// The record with `title`, `container-title` and `short-container-title`
/// turned from a text into a one-element array, as in a Crossref work; other
/// members, and values that are not objects, stay as they are.
[[nodiscard]] Json crossref_message_from_csl(Json value);

/// The fields of a Crossref work or reshaped CSL record (the `message` of
/// `crossref.json`). Never fails: whatever lacks the expected shape is left out.
[[nodiscard]] MetadataCandidate csl_json_to_metadata(Json const& message);

/// One person's display name: "given family", else the family name, else a
/// literal `name`; nullopt for anything else (a given name alone, a text).
[[nodiscard]] std::optional<std::string> csl_json_name(Json const& value);

} // namespace quorval::fetch
