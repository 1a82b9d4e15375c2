// The front end's generic HTTP fetch: one request through the back end, the
// status and the body coming back as text. It adds no authentication and no
// headers beyond the client's defaults and reads nothing into the answer;
// what it does guard is the request itself (header lines that could smuggle
// another header in never leave) and where redirects may lead (a request
// that began on a public address is never sent on to this computer or a
// private network, judged on the address the connection reached).
//
// Everything here but the command's registration needs only the core, so
// the readers can be fed any bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "net/http_client.h"

namespace quorval {

class AreaSetup;

/// The command's optional `init`: each key may be missing or null.
struct HttpFetchInit {
    std::optional<std::string> method;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> body;
};

/// The most of an answer's body, decoded, that a fetch hands to the page;
/// a longer one keeps its status, and `statusText` says it was too large.
inline constexpr std::uint64_t kHttpFetchMaxBodyBytes = 32ull << 20;

/// The reply. Status 0: no answer came, and `statusText` says why.
struct HttpFetchResult {
    bool ok = false;
    int status = 0;
    std::string statusText;
    std::string body;
    friend bool operator==(HttpFetchResult const&, HttpFetchResult const&) = default;
};

/// Binds `http_fetch` to the area's fetch client.
void register_http_fetch_commands(AreaSetup& setup);

/// `init` read by the record reader: an object by keys or an array of
/// method, headers, body, with the reader's messages.
[[nodiscard]] Result<HttpFetchInit> read_http_fetch_init(Json const& value);
/// The reply as sent; the body is moved, not copied.
[[nodiscard]] Json http_fetch_result_json(HttpFetchResult&& result);

/// Whether `text` is an HTTP token: one or more of the letters, digits and
/// !#$%&'*+-.^_`|~ that header names and methods are made of.
[[nodiscard]] bool is_http_token(std::string_view text);

/// The method to send: `method` upper-cased by Unicode's full rules when
/// that gives a token, GET when it does not or when there is none.
[[nodiscard]] std::string fetch_method(std::optional<std::string> const& method);

/// Refuses, with the sentence the reply carries, a header whose name is not
/// a token or whose value holds CR, LF or NUL: either could end the line
/// early and start a header of the text's choosing. The value never appears
/// in the sentence, as it may be a secret.
[[nodiscard]] Result<void> check_fetch_header(std::string_view name, std::string_view value);

/// The standard reason phrase of `status` ("OK", "Not Found"); empty for a
/// status without one.
[[nodiscard]] std::string_view http_reason_phrase(int status);

/// Sends the request and turns whatever happens into the reply: no answer
/// gives status 0 with the error text; an answer whose body cannot be read
/// to its end keeps its status with an empty body.
[[nodiscard]] HttpFetchResult http_fetch(net::HttpClient const& client, std::string const& url,
    HttpFetchInit const& init);

} // namespace quorval

template <>
struct quorval::json::Record<quorval::HttpFetchInit> {
    static constexpr auto description = json::describe<HttpFetchInit>("HttpFetchInit", json::ArrayForm::Allowed,
        json::field("method", &HttpFetchInit::method), json::field("headers", &HttpFetchInit::headers),
        json::field("body", &HttpFetchInit::body));
};

template <>
struct quorval::json::Record<quorval::HttpFetchResult> {
    static constexpr auto description = json::describe<HttpFetchResult>("HttpFetchResult", json::ArrayForm::Refused,
        json::field("ok", &HttpFetchResult::ok), json::field("status", &HttpFetchResult::status),
        json::field("statusText", &HttpFetchResult::statusText), json::field("body", &HttpFetchResult::body));
};
