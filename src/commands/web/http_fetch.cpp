#include "commands/web/http_fetch.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "net/url_checks.h"

namespace quorval {

namespace {

struct FetchReason {
    int status;
    std::string_view phrase;
};

// The registered statuses and their usual phrases.
constexpr FetchReason kFetchReasons[] = {
    { 100, "Continue" },
    { 101, "Switching Protocols" },
    { 102, "Processing" },
    { 103, "Early Hints" },
    { 200, "OK" },
    { 201, "Created" },
    { 202, "Accepted" },
    { 203, "Non-Authoritative Information" },
    { 204, "No Content" },
    { 205, "Reset Content" },
    { 206, "Partial Content" },
    { 207, "Multi-Status" },
    { 208, "Already Reported" },
    { 226, "IM Used" },
    { 300, "Multiple Choices" },
    { 301, "Moved Permanently" },
    { 302, "Found" },
    { 303, "See Other" },
    { 304, "Not Modified" },
    { 305, "Use Proxy" },
    { 307, "Temporary Redirect" },
    { 308, "Permanent Redirect" },
    { 400, "Bad Request" },
    { 401, "Unauthorized" },
    { 402, "Payment Required" },
    { 403, "Forbidden" },
    { 404, "Not Found" },
    { 405, "Method Not Allowed" },
    { 406, "Not Acceptable" },
    { 407, "Proxy Authentication Required" },
    { 408, "Request Timeout" },
    { 409, "Conflict" },
    { 410, "Gone" },
    { 411, "Length Required" },
    { 412, "Precondition Failed" },
    { 413, "Payload Too Large" },
    { 414, "URI Too Long" },
    { 415, "Unsupported Media Type" },
    { 416, "Range Not Satisfiable" },
    { 417, "Expectation Failed" },
    { 418, "I'm a teapot" },
    { 421, "Misdirected Request" },
    { 422, "Unprocessable Entity" },
    { 423, "Locked" },
    { 424, "Failed Dependency" },
    { 425, "Too Early" },
    { 426, "Upgrade Required" },
    { 428, "Precondition Required" },
    { 429, "Too Many Requests" },
    { 431, "Request Header Fields Too Large" },
    { 451, "Unavailable For Legal Reasons" },
    { 500, "Internal Server Error" },
    { 501, "Not Implemented" },
    { 502, "Bad Gateway" },
    { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" },
    { 505, "HTTP Version Not Supported" },
    { 506, "Variant Also Negotiates" },
    { 507, "Insufficient Storage" },
    { 508, "Loop Detected" },
    { 510, "Not Extended" },
    { 511, "Network Authentication Required" },
};

bool is_fetch_tchar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only redirects are judged: the first address is the one the front end
// chose, and it sets what the rest of the chain may reach.
std::optional<std::string> fetch_hop_refusal(net::ConnectedAddress const& address)
{
    if (address.hop == 0 || net::redirect_hop_allowed(address.first_ip, address.ip))
        return std::nullopt;
    return "redirect to " + address.ip
        + " refused: a request that began on a public address is not sent on to this computer or a private network";
}

HttpFetchResult fetch_answer(int status, std::string body)
{
    return { status >= 200 && status <= 299, status, std::string(http_reason_phrase(status)), std::move(body) };
}

} // namespace

Result<HttpFetchInit> read_http_fetch_init(Json const& value) { return json::decode<HttpFetchInit>(value); }

Json http_fetch_result_json(HttpFetchResult&& result)
{
    // The body moves into the reply instead of being copied: it may be large.
    auto body = std::move(result.body);
    result.body.clear();
    auto out = json::encode(result);
    out["body"] = std::move(body);
    return out;
}

bool is_http_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_fetch_tchar); }

std::string fetch_method(std::optional<std::string> const& method)
{
    if (!method)
        return "GET";
    // Full case mapping in no particular language: "ſ" (long s) becomes "S"
    // and gives a token, where an ASCII-only mapping would leave it out.
    auto upper = icu::UnicodeString::fromUTF8(*method);
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    return is_http_token(out) ? out : std::string("GET");
}

Result<void> check_fetch_header(std::string_view name, std::string_view value)
{
    if (!is_http_token(name))
        return std::unexpected("invalid header name " + json::quoted_for_message(name)
            + ": a header name is one or more letters, digits or !#$%&'*+-.^_`|~");
    // The headers that say where a request ends and what becomes of the
    // connection are the client's alone, as in a browser's fetch: the
    // connection is shared, and a caller who framed a request could make
    // the server read part of it as the next caller's request.
    static constexpr std::string_view kFraming[] = { "content-length", "transfer-encoding", "connection", "host",
        "te", "upgrade", "expect", "keep-alive", "trailer" };
    if (std::ranges::find(kFraming, text::ascii_lower(name)) != std::end(kFraming))
        return std::unexpected("header " + json::quoted_for_message(name)
            + " may not be set: the connection sets it itself");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::unexpected("invalid value of header " + json::quoted_for_message(name)
            + ": a header value may not hold a carriage return, a line feed or NUL");
    return {};
}

std::string_view http_reason_phrase(int status)
{
    auto const found = std::ranges::find(kFetchReasons, status, &FetchReason::status);
    return found == std::end(kFetchReasons) ? std::string_view() : found->phrase;
}

HttpFetchResult http_fetch(net::HttpClient const& client, std::string const& url, HttpFetchInit const& init)
{
    // curl would take a text without a scheme for a host name and guess
    // http, sending it out as an address the front end never wrote.
    if (auto const parsed = Url::parse(url); !parsed || !parsed->host)
        return { false, 0, "invalid URL: not an absolute address with a scheme and a host", "" };
    net::HttpRequest request;
    request.method = fetch_method(init.method);
    request.url = url;
    if (init.headers) {
        for (auto const& [name, value] : *init.headers) {
            if (auto usable = check_fetch_header(name, value); !usable)
                return { false, 0, std::move(usable).error(), "" };
            request.headers.push_back({ name, value });
        }
    }
    request.body = init.body;
    request.untyped_body = net::UntypedBody::Untyped;
    request.on_connected = fetch_hop_refusal;
    // The page gets the body as one text; past this it says the body was too large.
    request.max_body_bytes = kHttpFetchMaxBodyBytes;

    auto const answer = client.send(request);
    if (!answer) {
        // The head arrived but the body did not, whole: the status stands.
        if (auto const status = answer.error().status) {
            if (answer.error().kind == net::HttpErrorKind::TooLarge)
                return { false, *status, answer.error().message, "" };
            return fetch_answer(*status, "");
        }
        return { false, 0, answer.error().message, "" };
    }
    return fetch_answer(answer->status, net::response_body_text(*answer, std::move(answer->body)));
}

} // namespace quorval
