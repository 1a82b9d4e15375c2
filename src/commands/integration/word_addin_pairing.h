// How a Word add-in becomes trusted and how each of its requests is
// screened: the pairing route, the status probe, the three layers around
// the "/word/v1/" routes (origin, set-up, bearer token) and the tokens.
//
// Layers run outermost first: word_addin_cors, word_addin_setup_guard, then
// word_addin_auth on the data routes only. Bind the state in a lambda:
//
//     router.layer([state](auto const& in, auto const& next) { return word_addin_cors(*state, in, next); });
#pragma once

#include "server/http_router.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

struct WordApiState;

/// How long a pairing request waits for the user's answer.
inline constexpr auto kPairingWait = std::chrono::seconds(110);

/// A new id: a random UUID v4 as 32 lowercase hexadecimal digits; nothing
/// when the system's random source fails.
[[nodiscard]] std::optional<std::string> new_addin_id();
/// A new access token: two such ids one after the other (64 digits).
[[nodiscard]] std::optional<std::string> new_addin_token();
/// SHA-256 of the token's bytes as 64 lowercase hexadecimal digits; nothing
/// only when the digest cannot be made.
[[nodiscard]] std::optional<std::string> token_sha256_hex(std::string_view token);

/// The token of an "authorization" header: what follows "Bearer " or
/// "bearer ", trimmed; empty when the header is absent, not visible ASCII,
/// not longer than 6 characters or has another prefix.
[[nodiscard]] std::string bearer_token(http::Request const& request);

/// Lets through requests without an origin and requests from the add-in
/// site; answers CORS preflights; refuses other origins with 403 "origin".
[[nodiscard]] http::Response word_addin_cors(WordApiState const& state, http::Request const& request,
    http::Handler const& next);
/// While the add-in is switched off only GET "/word/v1/status" goes on;
/// everything else gets 404 "not-set-up".
[[nodiscard]] http::Response word_addin_setup_guard(WordApiState const& state, http::Request const& request,
    http::Handler const& next);
/// Only a token of a paired connection goes on; 401 "unauthorized" otherwise.
[[nodiscard]] http::Response word_addin_auth(WordApiState const& state, http::Request const& request,
    http::Handler const& next);

/// GET "/word/v1/status": always 200, whether set up, whether a library is
/// open and whether the given token counts.
[[nodiscard]] http::Response word_addin_api_status(WordApiState const& state, http::Request const& request);
/// POST "/word/v1/pair": asks the user, waits up to kPairingWait on the
/// state's clock, and on their yes answers a new connection's token.
[[nodiscard]] http::Response word_addin_pair(WordApiState const& state, http::Request const& request);

} // namespace quorval
