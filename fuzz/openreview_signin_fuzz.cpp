// The sign-in's readers of server bytes on hostile input: the token of a
// refresh answer, and the result a login or code-check answer leads to.
// Properties: a refreshed token is never empty; a two-factor result offers
// only the methods this program can use, and prefers one of them or none.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "openreview/openreview_keeper.h"
#include "openreview/openreview_signin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const body(reinterpret_cast<char const*>(data), size);

    if (auto const token = openreview::openreview_refreshed_token(body))
        fuzz::check(!token->empty(), "a refreshed token is not empty");

    auto const parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return 0;
    auto const outcome = openreview::parse_openreview_login_response(*parsed);
    if (!outcome)
        return 0;
    auto const* challenge = std::get_if<openreview::OpenReviewLoginChallenge>(&*outcome);
    if (!challenge)
        return 0;
    auto const result = openreview::openreview_mfa_result(*challenge);
    if (auto const* mfa = std::get_if<openreview::OpenReviewMfaRequired>(&result)) {
        fuzz::check(!mfa->methods.empty(), "a two-factor result offers a method");
        for (auto const& method : mfa->methods)
            fuzz::check(method == "emailOtp" || method == "totp", "only usable methods are offered");
        if (mfa->preferred)
            fuzz::check(std::find(mfa->methods.begin(), mfa->methods.end(), *mfa->preferred) != mfa->methods.end(),
                "the preferred method is one offered");
    } else {
        fuzz::check(std::holds_alternative<openreview::OpenReviewPasskeyOnly>(result), "a challenge asks for a code or a passkey");
        fuzz::check(openreview::filter_supported_mfa_methods(challenge->methods).empty(), "passkeys only when no code fits");
    }
    (void)openreview::openreview_sign_in_result_json(result);
    return 0;
}
