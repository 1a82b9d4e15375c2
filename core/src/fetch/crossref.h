// The Crossref works API as the per-paper job uses it to link a paper to its
// Crossref work: how its client for Crossref and the DOI resolver is made, a
// GET that yields a JSON document or nothing, the two addresses
// the job asks (a work by DOI, a bibliographic search) and the readers of a
// work that decide whether a search hit is the paper.
//
// Requests block the calling thread: run them on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::fetch {


/// The log target of every Crossref and content-negotiation warning.
inline constexpr std::string_view kCrossrefLogTarget = "orvantis_core::pipeline::crossref";
/// The limit of each whole Crossref or resolver request.
inline constexpr std::chrono::seconds kCrossrefHttpTimeout { 30 };
/// Where an answer stops being read: a larger body fails the request.
inline constexpr std::uint64_t kCrossrefMaxAnswerBytes = 16ull * 1024 * 1024;
/// How many hits the bibliographic search asks for.
inline constexpr std::string_view kCrossrefSearchRows = "5";

/// A new client for Crossref and the DOI resolver: the contact e-mail in its
/// user agent and a 30-second limit. Whoever holds the settings in effect
/// makes it (a batch, a command) and passes it down, so a changed e-mail is
/// used from the next batch on.
[[nodiscard]] net::HttpClient crossref_http_client(std::optional<std::string_view> contact);

/// The warning texts of one kind of JSON request; each is logged at WARN
/// under kCrossrefLogTarget with the fields `url` and `error` or `status`.
struct CrossrefWarnings {
    std::string network;  ///< The request could not be sent or answered.
    std::string non_2xx;  ///< An answer outside 200–299.
    std::string parse;    ///< A 2xx body that is not JSON.
    std::string service;  ///< Names the answer in the error of a body that could not be read.
};

/// One GET through `client` (see crossref_http_client) with `headers` added, read
/// as JSON. A transport failure, a status outside 200–299 and a body that is
/// not JSON are logged with `warnings` and give nullopt. Fails only when the
/// body of a 2xx answer cannot be read, also when it is longer than
/// kCrossrefMaxAnswerBytes. Object keys of the value are in byte order.
[[nodiscard]] Result<std::optional<Json>> crossref_fetch_json(net::HttpClient const& client,
    std::string const& url, std::vector<net::HttpHeader> const& headers, CrossrefWarnings const& warnings);

/// crossref_fetch_json with Crossref's own warnings ("crossref network
/// error", "crossref non-2xx", "crossref json parse failed") and no extra
/// header. The value is not checked further: an answer without `message` is
/// the caller's concern.
[[nodiscard]] Result<std::optional<Json>> crossref_get_json(net::HttpClient const& client, std::string const& url);

/// "<works endpoint>/<doi form-encoded>": "10.1000/a b" is asked as
/// ".../works/10.1000%2Fa+b".
[[nodiscard]] std::string crossref_work_url(net::ServiceUrls const& urls, std::string_view doi);

/// "<works endpoint>?query.bibliographic=<title>&query.author=<first author>&rows=5",
/// each value form-encoded; the author pair only when there is one.
[[nodiscard]] std::string crossref_search_url(
    net::ServiceUrls const& urls, std::string_view title, std::optional<std::string_view> first_author);

/// The year of a Crossref work: the first of `published-print`,
/// `published-online`, `issued` and `created` whose `date-parts` starts with
/// an integer year from 1800 to 2999. A year written as a floating-point
/// number does not count; nullopt when no date gives one.
[[nodiscard]] std::optional<std::int32_t> crossref_work_year(Json const& work);

/// Whether a `family` name of the work's `author` array, trimmed and
/// lower-cased, is the author_family_key of one of `authors`. False for a
/// paper without authors.
[[nodiscard]] bool crossref_authors_overlap(std::vector<std::string> const& authors, Json const& work);

/// An HTTP status with its standard reason phrase, as the warnings write it:
/// "404 Not Found"; a code without a known phrase is the number alone.
[[nodiscard]] std::string http_status_text(int status);

} // namespace quorval::fetch
