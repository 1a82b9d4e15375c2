// The stored alphaXiv credential and the two answers of alphaXiv's OAuth
// endpoints, read from hostile bytes: a credential that reads must write a
// text that reads back as the same credential, and the answers' readers
// never throw.
#include "fuzz_target.h"

#include "alphaxiv/credentials.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::alphaxiv;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    if (auto const credentials = read_credentials(text)) {
        auto const written = write_credentials(*credentials);
        auto const again = read_credentials(written);
        check(again.has_value(), "a written credential reads back");
        if (again)
            check(*again == *credentials, "a written credential reads back unchanged");
        check(written.find('\n') == std::string_view::npos, "the written text is compact");
        (void)access_token_due(*credentials, 0);
        (void)credentials_bearer(*credentials);
    }
    (void)read_token_response(text);
    (void)read_oauth_error(text);
    return 0;
}
