#include "zotero/web_send.h"

#include "net/retry.h"
#include "net/service_urls.h"
#include "net/url_checks.h"

#include <algorithm>
#include <utility>

namespace quorval::zotero {

ZoteroWeb make_zotero_web(net::ServiceUrls const& urls, net::HttpClient http, std::optional<rt::CancellationToken> cancel)
{
    // The waiting stays without a sleeper so that a run which gives the
    // context a token of its own later (ZoteroTaskWeb) has its waits woken by
    // that token.
    return ZoteroWeb { .http = std::move(http), .base_url = urls.url(net::Service::Zotero), .waiting = {},
        .cancel = std::move(cancel) };
}

// The Web API writes its numbers bare or with a "+", and never pads them.
static constexpr net::HeaderNumberForm kZoteroNumberForm { .space = net::HeaderNumberForm::Space::Refused,
    .plus = net::HeaderNumberForm::Plus::Allowed, .bytes = net::HeaderNumberForm::Bytes::Visible };

std::optional<std::uint64_t> zotero_header_number(net::HttpResponseHead const& head, std::string_view name)
{
    auto const value = head.header(name);
    if (!value)
        return std::nullopt;
    auto const number = net::read_header_number(*value, kZoteroNumberForm);
    if (!number)
        return std::nullopt;
    return *number;
}

std::optional<std::uint64_t> zotero_total_results(net::HttpResponseHead const& head)
{
    return zotero_header_number(head, "Total-Results");
}

std::optional<std::chrono::seconds> zotero_retry_after(net::HttpResponseHead const& head)
{
    // A number past 64 bits is no number to the Web API's rules, and a date
    // is not its form.
    static constexpr net::RetryAfterRules kRules { .cap = kZoteroMaxServerWait, .number = kZoteroNumberForm,
        .dates = net::RetryAfterRules::Dates::Refused, .refuse_above = UINT64_MAX };
    return net::retry_after(head, rt::SystemTime {}, kRules);
}

std::optional<std::uint64_t> zotero_backoff_secs(net::HttpResponseHead const& head)
{
    return zotero_header_number(head, "Backoff");
}

static std::chrono::seconds capped_wait(std::uint64_t seconds)
{
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, kZoteroMaxServerWait.count()));
}

static bool is_retried_status(int status)
{
    return status == 429 || (status >= 500 && status <= 599 && status != 501);
}

static std::string answer_too_large(std::uint64_t cap)
{
    bool const whole_mebibytes = cap >= (1u << 20) && cap % (1u << 20) == 0;
    auto const limit = whole_mebibytes ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap) + " bytes";
    return "the answer is larger than " + limit + ", more than a page of the library can hold; it was not read";
}

static bool is_cancelled(ZoteroWeb const& web)
{
    return web.cancel && web.cancel->is_cancelled();
}

bool zotero_web_url_allowed(std::string_view url)
{
    // The API key rides on every request.
    return net::may_carry_secret(url, net::LocalNetwork::No);
}

static net::HttpResult zotero_refusal(net::HttpErrorKind kind, std::string message, std::string const& url)
{
    return std::unexpected(net::HttpError { kind, std::move(message), url });
}

net::HttpResult zotero_web_exchange(ZoteroWeb const& web, std::string_view method, std::string const& url,
    std::string_view api_key, std::vector<net::HttpHeader> const& extra_headers, std::optional<std::string> json_body,
    ZoteroRequestAdjust const& adjust)
{
    if (!zotero_web_url_allowed(url))
        return zotero_refusal(net::HttpErrorKind::Other, "the Zotero Web API is reached over https only", url);
    if (is_cancelled(web))
        return zotero_refusal(net::HttpErrorKind::Cancelled, "cancelled", url);

    net::RetryPolicy policy;
    policy.attempts = kZoteroMaxRetries + 1;
    policy.base_backoff = kZoteroDefaultRetryWait;
    policy.multiplier = 1;
    policy.max_backoff = kZoteroDefaultRetryWait;
    policy.retry_status = is_retried_status;
    // The Web API's own reading: a whole number of seconds, held at the cap.
    policy.asked_wait = [](net::HttpResponseHead const& head) -> std::optional<std::chrono::milliseconds> {
        return zotero_retry_after(head);
    };

    // An announced length over the cap ends the request before its body;
    // one that was not announced is cut off by the client at the cap.
    bool announced_too_large = false;
    auto const make_request = [&](int) {
        net::HttpRequest request;
        request.method = std::string(method);
        request.url = url;
        request.headers.push_back({ "Zotero-API-Version", "3" });
        request.headers.push_back({ "Authorization", "Bearer " + std::string(api_key) });
        for (auto const& header : extra_headers)
            request.headers.push_back(header);
        if (json_body) {
            request.headers.push_back({ "Content-Type", "application/json" });
            request.body = *json_body;
        }
        request.cancel = web.cancel;
        announced_too_large = false;
        request.max_body_bytes = web.max_answer_bytes;
        request.on_head = [&announced_too_large, cap = web.max_answer_bytes](net::HttpResponseHead const& head) {
            announced_too_large = head.content_length && *head.content_length > cap;
            return !announced_too_large;
        };
        if (adjust)
            adjust(request);
        return request;
    };
    auto sent = net::send_with_retry(web.http, make_request, policy, web.waiting, web.cancel);
    auto& response = sent.result;
    if (!response) {
        if (response.error().kind == net::HttpErrorKind::Stopped && announced_too_large)
            response.error().kind = net::HttpErrorKind::TooLarge;
        return std::move(response);
    }
    // The answer after the last retry is handed back at once, whatever it asks.
    if (sent.attempts <= kZoteroMaxRetries) {
        if (auto const backoff = zotero_backoff_secs(*response); backoff && *backoff > 0) {
            if (!net::wait_before_retry(web.waiting, capped_wait(*backoff), web.cancel))
                return zotero_refusal(net::HttpErrorKind::Cancelled, "cancelled", url);
        }
    }
    return std::move(response);
}

Result<net::HttpResponse> zotero_web_send(ZoteroWeb const& web, std::string_view method, std::string const& url,
    std::string_view api_key, std::vector<net::HttpHeader> const& extra_headers, std::optional<std::string> json_body,
    ZoteroRequestAdjust const& adjust)
{
    auto response = zotero_web_exchange(web, method, url, api_key, extra_headers, std::move(json_body), adjust);
    if (!response) {
        auto const kind = response.error().kind;
        if (kind == net::HttpErrorKind::Cancelled)
            return std::unexpected(std::string("cancelled"));
        if (kind == net::HttpErrorKind::TooLarge)
            return std::unexpected(answer_too_large(web.max_answer_bytes));
        return std::unexpected("network: " + response.error().message);
    }
    return std::move(*response);
}

} // namespace quorval::zotero
