/*
 * Sends a feed's GET and hands back the body as text, or, through feed_get_json, as a JSON value
 * parsed from that same text.
 */
#include "commands/discovery/feed_requests.h"

#include "base/json_strict.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval {

namespace {

// The transport's text may quote the address, which can hold what a user
// would not want on screen; the service's name already says where it went.
std::string feed_error_without_address(net::HttpError const& error, std::string const& url)
{
    std::string message = error.message;
    // The address asked for and the one the error reports can differ, so both are erased.
    for (auto const& address : { url, error.url }) {
        // find matches an empty string at once and erasing nothing moves nothing, so the loop
        // below would not end.
        if (address.empty())
            continue;
        // After an erase the rest of the text has moved up to `at`, so the search goes on from
        // there.
        for (auto at = message.find(address); at != std::string::npos; at = message.find(address, at))
            message.erase(at, address.size());
    }
    return collapse_unicode_white_space(message);
}

} // namespace

Result<std::string> feed_get_text(net::HttpClient const& client, std::string const& url, std::string_view service)
{
    net::HttpRequest request;
    request.url = url;
    request.max_body_bytes = kFeedMaxAnswerBytes;
    auto response = client.send(request);
    if (!response)
        return std::unexpected(std::string(service) + ": " + feed_error_without_address(response.error(), url));
    if (!response->is_success())
        return std::unexpected(std::string(service) + " HTTP " + std::to_string(response->status));
    return net::response_body_text(*response, response->body);
}

Result<Json> feed_get_json(net::HttpClient const& client, std::string const& url, std::string_view service)
{
    auto const body = QV_TRY(feed_get_text(client, url, service));
    // A key given twice is accepted and the later value counts: {"a":1,"a":2} reads as a = 2.
    auto value = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!value)
        return std::unexpected(std::string(service) + ": unexpected response (" + value.error() + ")");
    return std::move(*value);
}

} // namespace quorval
