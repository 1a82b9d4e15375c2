/*
 * Draws the verifier and the state from separate reads of the kernel's random source and derives
 * the challenge from the verifier.
 */
#include "base/pkce.h"

#include "base/base64.h"
#include "base/check.h"
#include "base/sha256.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quorval {

template <std::size_t N>
static std::array<std::uint8_t, N> pkce_random_bytes()
{
    std::array<std::uint8_t, N> bytes {};
    std::size_t filled = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so each round
    // continues after those already filled.
    while (filled < N) {
        auto const got = ::getrandom(bytes.data() + filled, N - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        QV_CHECK(got > 0, "the system's random source could not be read");
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::string pkce_challenge(std::string_view verifier)
{
    // Hashes the verifier's encoded characters, not the 48 bytes behind them.
    auto const digest = sha256(verifier);
    QV_CHECK(digest.has_value(), "SHA-256 could not be computed");
    return encode_base64url(*digest);
}

PkcePair new_pkce_pair()
{
    PkcePair pair;
    pair.verifier = encode_base64url(pkce_random_bytes<48>());
    pair.challenge = pkce_challenge(pair.verifier);
    pair.state = encode_base64url(pkce_random_bytes<16>());
    return pair;
}

} // namespace quorval
