// The proof key of an OAuth authorization-code request (PKCE, method S256)
// and the state that ties the browser's reply to the request that asked.
#pragma once

#include <string>
#include <string_view>

namespace quorval {

struct PkcePair {
    /// 48 random bytes in base64url without padding: 64 characters.
    std::string verifier;
    /// The SHA-256 digest of the verifier's text in base64url without
    /// padding: 43 characters.
    std::string challenge;
    /// 16 further random bytes in base64url without padding: 22 characters.
    std::string state;
};

/// A fresh pair from the system's random source. A random source that
/// cannot be read ends the process: no sign-in may go on with guessable values.
[[nodiscard]] PkcePair new_pkce_pair();

/// The S256 challenge of `verifier`.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

} // namespace quorval
