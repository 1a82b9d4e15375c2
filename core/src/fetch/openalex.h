// The one road to the OpenAlex API: a GET of one URL that yields a JSON
// value, nothing, or an error, with every request and failure logged and the
// API key and contact address masked wherever a URL or an answer is logged.
// Around it sit what every OpenAlex caller shares: the authentication query,
// the fetch of one work by key, the user text of a 429 answer, the results of
// a list answer, an abstract rebuilt from OpenAlex's inverted index, and the
// lenient reader of the topics a stored work names.
//
// Requests block the calling thread: run them on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::fetch {


/// The log target of the OpenAlex client and of the pipeline stage built on it.
inline constexpr std::string_view kOpenAlexLogTarget = "orvantis_core::pipeline::openalex";
/// The time limit of each whole request of the OpenAlex client.
inline constexpr std::chrono::seconds kOpenAlexTimeout { 30 };
/// Where an OpenAlex answer stops being read: a larger body is a failed read.
/// A page of 100 full works is a few MiB.
inline constexpr std::uint64_t kOpenAlexMaxAnswerBytes = 64ull * 1024 * 1024;
/// The longest abstract rebuilt from an inverted index, before its "…".
inline constexpr std::size_t kOpenAlexAbstractMaxBytes = 4000;
/// How much of a failed answer's body is logged.
inline constexpr std::size_t kOpenAlexLoggedBodyBytes = 500;

/// The universe's OpenAlex settings as the client reads them; either text may
/// be empty (not set). A view: the texts must outlive the calls.
struct OpenAlexAuth {
    std::string_view api_key;
    std::string_view polite_mailto;
};

/// The outcome of one GET: a JSON value (any JSON value, objects with their
/// keys in byte order), nothing (404, another failed status, a transport
/// failure or a body that is not JSON; each logged), or an error: the user
/// text of a 429 answer, or the failed read of a 2xx body.
using OpenAlexAnswer = Result<std::optional<Json>>;

/// `url` with "api_key=<key>" and then "mailto=<address>" appended for the
/// settings that are not empty, form-encoded and untrimmed, after "&" when
/// the URL already holds a "?" and "?" otherwise. Unchanged when both are empty.
[[nodiscard]] std::string openalex_auth_query(std::string_view url, OpenAlexAuth const& auth);

/// `url` for logs: in the query, the value of every "api_key" and "mailto"
/// parameter (names compared exactly) becomes "***"; everything else stays.
[[nodiscard]] std::string openalex_redact_url(std::string_view url);

/// `text` with every occurrence of the API key and of the contact address,
/// as written and form-encoded, replaced by "***": for error texts and answer
/// bodies that may echo the request.
[[nodiscard]] std::string openalex_mask_secrets(std::string_view text, OpenAlexAuth const& auth);

/// A new OpenAlex client: the trimmed contact address in its user agent and
/// a 30-second limit. Whoever holds the settings in effect (a batch) makes it
/// and passes it down, so a changed address is used from the next batch on.
[[nodiscard]] net::HttpClient openalex_http_client(OpenAlexAuth const& auth);

/// GETs `url` (which already carries the authentication query) through
/// `client` (see openalex_http_client). Status 429 is the only status that fails; 404,
/// other statuses, transport failures and non-JSON bodies give nothing.
[[nodiscard]] OpenAlexAnswer openalex_get_json(
    net::HttpClient const& client, std::string const& url, OpenAlexAuth const& auth);

/// GETs the work at "/works/" + the form-encoded `key` ("doi:10.1/x",
/// "arxiv:2301.01234", "W123") with the authentication query.
[[nodiscard]] OpenAlexAnswer openalex_fetch_work(
    net::HttpClient const& client, net::ServiceUrls const& urls, std::string_view key, OpenAlexAuth const& auth);

/// Whether the settings hold an API key, which changes the budget a 429 names.
enum class OpenAlexApiKey : bool { Unset, Set };

/// The user text of a 429 answer: the per-second limit while the
/// "x-ratelimit-remaining-usd" header says budget is left (0.001 or more) and
/// the body does not say "not_enough_credits"; otherwise the daily budget
/// text for a key or for the free pool, with the time until
/// "x-ratelimit-reset" when that header holds a non-negative number.
[[nodiscard]] std::string openalex_rate_limit_message(
    std::span<net::HttpHeader const> headers, std::string_view body, OpenAlexApiKey api_key);

/// The elements of the answer's `results` array, in order; empty for no
/// answer, a non-object or a `results` that is not an array.
[[nodiscard]] std::vector<Json> openalex_results(std::optional<Json> answer);

/// The abstract of a work rebuilt from its `abstract_inverted_index`: the
/// words ordered by their non-negative integer positions (words of equal
/// position in byte order of the words), joined by single spaces and cut at
/// a character boundary within 4000 bytes with "…" appended when longer.
/// Nothing when the index is missing, not an object, or gives no text.
[[nodiscard]] std::optional<std::string> openalex_abstract_text(Json const& work);

/// The subfield, field or domain of a topic: its name only.
struct RawNamed {
    std::optional<std::string> display_name;

    friend bool operator==(RawNamed const&, RawNamed const&) = default;
};

/// One topic as a stored OpenAlex work holds it. Every key may be missing or
/// null.
struct RawTopic {
    std::optional<std::string> id;
    std::optional<std::string> display_name;
    std::optional<RawNamed> subfield;
    std::optional<RawNamed> field;
    std::optional<RawNamed> domain;

    friend bool operator==(RawTopic const&, RawTopic const&) = default;
};

/// The topics of a stored OpenAlex work: its `topics` list and its
/// `primary_topic`, each absent when missing or null.
struct WorkTopics {
    std::optional<std::vector<RawTopic>> topics;
    std::optional<RawTopic> primary_topic;

    friend bool operator==(WorkTopics const&, WorkTopics const&) = default;
};

/// Reads the topics of a work with the shared record reader: other keys are
/// skipped at every level; a known key given twice is "duplicate field `k`";
/// a value of the wrong kind fails the whole read, naming what was expected
/// ("invalid type: integer `3`, expected struct RawTopic", "... expected
/// struct RawNamed", "... expected a string").
[[nodiscard]] Result<WorkTopics> read_openalex_work_topics(Json const& work);

/// The same from the text of a work, keeping keys given twice so that they
/// are reported; a text that is not JSON fails with the parser's sentence.
[[nodiscard]] Result<WorkTopics> parse_openalex_work_topics(std::string_view work_json);

} // namespace quorval::fetch
