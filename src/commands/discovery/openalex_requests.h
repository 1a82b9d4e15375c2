// The OpenAlex requests of the topic commands and the rising-works feed:
// the address of a request (the caller's pairs, then the universe's
// credentials) and one GET that answers the JSON document or one sentence
// for the user ("OpenAlex: ...", "OpenAlex HTTP 503", the rate-limit text).
// Neither the address nor the key or contact address ever appears in a
// sentence or a log record. No retry, no pacing, no cache: the callers keep
// what they want kept.
//
// The GET blocks the calling thread (at most 30 s): run it on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quorval::universe {
struct OpenAlexCreds;
} // namespace quorval::universe

namespace quorval {

using OpenAlexPair = std::pair<std::string_view, std::string_view>;

/// `base` + "?" + the pairs, form-encoded, in order, then "api_key" and
/// "mailto" for the credentials that are not empty (as stored, untrimmed).
/// The key is added only when `base` may carry a secret. With nothing to
/// add, `base` followed by a bare "?".
[[nodiscard]] std::string openalex_auth_params(std::string_view base, std::initializer_list<OpenAlexPair> pairs,
    universe::OpenAlexCreds const& creds);

/// One GET of `url` (made by openalex_auth_params with the same `creds`)
/// through a new client with the trimmed contact address in its user agent
/// and a 30-second limit. A 2xx answer gives its body as one JSON value of
/// any kind; every other outcome is the sentence shown to the user.
[[nodiscard]] Result<Json> openalex_get(std::string const& url, universe::OpenAlexCreds const& creds);

} // namespace quorval
