#include <gtest/gtest.h>

#include <string>

#include "base/pkce.h"

namespace quorval {
namespace {

TEST(Pkce, ChallengeIsTheS256OfTheVerifier)
{
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshPairsHaveTheirLengthsAndAreUnrelated)
{
    auto const url_safe = [](std::string const& text) {
        return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
            == std::string::npos;
    };
    auto const first = new_pkce_pair();
    auto const second = new_pkce_pair();
    for (auto const* pair : { &first, &second }) {
        EXPECT_EQ(pair->verifier.size(), 64u);
        EXPECT_EQ(pair->challenge.size(), 43u);
        EXPECT_EQ(pair->state.size(), 22u);
        EXPECT_TRUE(url_safe(pair->verifier) && url_safe(pair->challenge) && url_safe(pair->state));
        EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
    }
    EXPECT_NE(first.verifier, second.verifier);
    EXPECT_NE(first.state, second.state);
    EXPECT_NE(first.verifier.substr(0, 22), first.state);
}

} // namespace
} // namespace quorval
