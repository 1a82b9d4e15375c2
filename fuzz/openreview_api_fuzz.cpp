// The OpenReview readers of server bytes on hostile input: the error answer
// mapping, the Retry-After header, the sign-in and profile answers and the
// session token's expiry. Properties: every error answer gives a sentence and
// keeps its status; an expiry is never negative and always whole seconds; a
// sign-in outcome always carries a token; a profile always has a username.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "openreview/openreview_api.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    if (size < 3)
        return 0;
    auto const status = static_cast<std::uint16_t>(data[0] * 256 + data[1]);
    bool const token_sent = (data[2] & 1) != 0;
    std::string_view const body(reinterpret_cast<char const*>(data + 3), size - 3);

    auto const error = openreview::openreview_error_from_response(status, body, token_sent, std::nullopt);
    fuzz::check(!error.message.empty(), "an error answer gives a sentence");
    fuzz::check(error.status == status, "an error answer keeps its status");
    (void)openreview::openreview_error_json_text(error);

    (void)openreview::openreview_retry_after_secs({ { "Retry-After", std::string(body) } });

    if (auto const expiry = openreview::jwt_expiry_ms(body)) {
        fuzz::check(*expiry >= 0, "an expiry is not negative");
        fuzz::check(*expiry % 1000 == 0, "an expiry is whole seconds");
    }

    auto const parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return 0;
    if (auto const outcome = openreview::parse_openreview_login_response(*parsed)) {
        if (auto const* token = std::get_if<openreview::OpenReviewLoginToken>(&*outcome))
            fuzz::check(!token->token.empty(), "a sign-in gives a token");
        else
            fuzz::check(!std::get<openreview::OpenReviewLoginChallenge>(*outcome).pending_token.empty(),
                "a challenge gives its pending token");
    }
    if (auto const profile = openreview::parse_openreview_profile(*parsed)) {
        fuzz::check(!profile->usernames.empty(), "a profile has a username");
        (void)openreview::openreview_profile_display_name(profile->id);
    }
    return 0;
}
