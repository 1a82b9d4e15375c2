// The feeds' plain GET requests: one request, no retry, every failure one
// sentence that begins with the service's name ("Hugging Face HTTP 503"), so
// the front end shows it unchanged. The sentences never carry the address.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorval {

/// A feed answer larger than this fails the request instead of filling memory.
inline constexpr std::uint64_t kFeedMaxAnswerBytes = 16ull * 1024 * 1024;

/// The body of a 2xx answer, or "<service>: <client error>" when no whole
/// answer came, or "<service> HTTP <status>" for any other status.
[[nodiscard]] Result<std::string> feed_get_text(net::HttpClient const& client, std::string const& url,
    std::string_view service);

/// As feed_get_text, then the body read as one JSON value of any kind;
/// "<service>: unexpected response (<reader's error>)" when it is none.
[[nodiscard]] Result<Json> feed_get_json(net::HttpClient const& client, std::string const& url,
    std::string_view service);

} // namespace quorval
