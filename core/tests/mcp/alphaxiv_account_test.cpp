// The account record as the commands answer it: the view of the held
// credential and its JSON form, every member present and in order.
#include "alphaxiv/account.h"

#include "alphaxiv/credentials.h"
#include "base/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace quorval::alphaxiv {
namespace {

// The caches are filled by hand, so neither a store nor a context takes part. Comparing the dumped
// text rather than parsed values pins the order of the members and shows that a missing name or
// email is written as null, not left out.
TEST(AlphaxivAccountView, EachKindOfCredentialGivesItsRecord)
{
    struct Case {
        char const* what;
        std::optional<Credentials> credentials;
        bool remembered;
        bool refused;
        char const* json;
    };
    // The first case sets both flags and still expects null: without a credential there is no
    // record for the flags to appear in. The others let the two flags vary on their own, as
    // neither follows from the other.
    Case const cases[] = {
        { "none", std::nullopt, true, true, "null" },
        { "api key", ApiKeyCredentials { "ak_1" }, true, false,
            R"({"method":"apiKey","name":null,"email":null,"remembered":true,"refused":false})" },
        { "api key, refused, this run only", ApiKeyCredentials { "ak_1" }, false, true,
            R"({"method":"apiKey","name":null,"email":null,"remembered":false,"refused":true})" },
        { "oauth with both", OauthCredentials { .client_id = "c", .access_token = "a", .name = "Ada", .email = "a@x.org" },
            true, false, R"({"method":"oauth","name":"Ada","email":"a@x.org","remembered":true,"refused":false})" },
        { "oauth without either", OauthCredentials { .client_id = "c", .access_token = "a" }, false, false,
            R"({"method":"oauth","name":null,"email":null,"remembered":false,"refused":false})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        AlphaxivCredentialCache cache;
        cache.credentials = c.credentials;
        cache.remembered = c.remembered;
        cache.refused = c.refused;
        EXPECT_EQ(json::encode(alphaxiv_account_view(cache)).dump(), c.json);
    }
}

} // namespace
} // namespace quorval::alphaxiv
