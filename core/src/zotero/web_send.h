// The one request primitive through which every Zotero Web API call goes:
// the API version and key headers, up to three retries of a rate-limited or
// failing answer after the wait the server asks for, and the server's
// back-off on every other answer. The base address comes from the service
// table (the "zotero" service), never from a constant, so tests point it at
// a loopback fake.
//
// Requests block the calling thread: run them on the blocking pool.
#pragma once

#include "base/cancel.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/retry.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::zotero {

/// No wait the server asks for (Retry-After, Backoff) lasts longer than this:
/// a hostile or broken answer must not park an import for hours.
inline constexpr std::chrono::seconds kZoteroMaxServerWait { 300 };
/// The wait before a retry whose answer named none.
inline constexpr std::chrono::seconds kZoteroDefaultRetryWait { 2 };
inline constexpr int kZoteroMaxRetries = 3;
/// No answer of the Web API other than a file download is taken in beyond
/// this. A page holds at most 100 records, which stays far below it even
/// with long notes; more is a broken or hostile server.
inline constexpr std::uint64_t kZoteroMaxAnswerBytes = 64ull << 20;

/// What a Web API call needs from its surroundings, made by the caller from
/// the services context.
struct ZoteroWeb {
    net::HttpClient http;
    /// The Web API's base address, without a trailing "/".
    std::string base_url;
    /// Waits for retries and back-off. Without a sleeper (as make_zotero_web
    /// leaves it): real-time waits that end at once when `cancel` is
    /// cancelled, whatever token `cancel` holds at the time of the call.
    net::RetryWaiting waiting;
    /// Cancelling stops a request under way and any wait.
    std::optional<rt::CancellationToken> cancel;
    /// The cap of an answer's body; a download replaces it with its own.
    std::uint64_t max_answer_bytes = kZoteroMaxAnswerBytes;
};

/// A ZoteroWeb on the table's "zotero" base address, waiting in real time
/// (no sleeper).
[[nodiscard]] ZoteroWeb make_zotero_web(net::ServiceUrls const& urls, net::HttpClient http,
    std::optional<rt::CancellationToken> cancel = std::nullopt);

/// Lets a caller shape the request before it is sent (a body streamed to a
/// file, a size cap). Called again for every retry.
using ZoteroRequestAdjust = std::function<void(net::HttpRequest&)>;

/// Sends one request: "Zotero-API-Version: 3", "Authorization: Bearer <key>",
/// then `extra_headers` in order, then the JSON body (as application/json).
/// A 429, or a 5xx other than 501, is sent again after the Retry-After wait
/// (2 s when the answer names none, capped) at most three times; the answer
/// after the third retry is returned whatever its status. Every other answer
/// waits out a positive Backoff first (capped). The error is "network: " and
/// the client's account when no answer came, "cancelled" when the call was
/// cancelled, and a sentence naming the cap when the answer's body (announced
/// or as it arrives) is longer than `max_answer_bytes`; no more of it than
/// that is read. A URL that is neither https nor loopback http is refused before
/// anything is sent: the key goes in a header.
[[nodiscard]] Result<net::HttpResponse> zotero_web_send(ZoteroWeb const& web, std::string_view method,
    std::string const& url, std::string_view api_key, std::vector<net::HttpHeader> const& extra_headers = {},
    std::optional<std::string> json_body = std::nullopt, ZoteroRequestAdjust const& adjust = {});

/// What zotero_web_send sends and waits for, with the outcome as the client
/// gives it: HttpErrorKind::Cancelled for a cancel (in a wait too), TooLarge
/// for an answer over `max_answer_bytes` (announced or as it arrives), Other
/// for a URL the key may not go to.
[[nodiscard]] net::HttpResult zotero_web_exchange(ZoteroWeb const& web, std::string_view method,
    std::string const& url, std::string_view api_key, std::vector<net::HttpHeader> const& extra_headers = {},
    std::optional<std::string> json_body = std::nullopt, ZoteroRequestAdjust const& adjust = {});

/// Whether the API key may be sent to `url`: an https address, or plain http
/// to this computer (net::may_carry_secret without the local network).
[[nodiscard]] bool zotero_web_url_allowed(std::string_view url);

/// The whole number in a "Total-Results", "Retry-After" or "Backoff" header:
/// the header's first value, visible ASCII (tab allowed), an unsigned decimal
/// with an optional leading "+" that fits 64 bits. Anything else (a date in
/// Retry-After, a fraction, a sign alone, an empty value) gives nothing.
[[nodiscard]] std::optional<std::uint64_t> zotero_header_number(net::HttpResponseHead const&, std::string_view name);
[[nodiscard]] std::optional<std::uint64_t> zotero_total_results(net::HttpResponseHead const&);
[[nodiscard]] std::optional<std::uint64_t> zotero_backoff_secs(net::HttpResponseHead const&);
/// The wait a Retry-After header asks for, read as the header number above
/// and held at kZoteroMaxServerWait.
[[nodiscard]] std::optional<std::chrono::seconds> zotero_retry_after(net::HttpResponseHead const&);

} // namespace quorval::zotero
