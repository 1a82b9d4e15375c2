// The OPS answers on hostile bytes: the biblio reader, the fault and sign-in
// wording, the token reader and the query rule. Properties: every hit is a
// patent hit with a title and its own publication number, a fault message
// is never empty, and a token is never blank.
#include "fuzz_target.h"

#include "base/text.h"
#include "discovery/epo.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    if (size < 1)
        return 0;
    static constexpr int kStatuses[] = { 400, 401, 403, 404, 408, 413, 500 };
    auto const status = kStatuses[data[0] % std::size(kStatuses)];
    std::string_view const body(reinterpret_cast<char const*>(data + 1), size - 1);

    for (auto const& hit : discovery::parse_epo_biblio(body)) {
        fuzz::check(!hit.title.empty(), "a patent hit has a title");
        fuzz::check(hit.kind == "patent" && hit.canonical_id == "patent:" + hit.value, "a patent hit names itself");
        fuzz::check(hit.patent && hit.patent->publication_number == hit.value, "a patent hit has its number");
    }
    std::optional<std::string_view> rejection;
    if (data[0] & 0x80)
        rejection = body.substr(0, body.size() / 2);
    if (auto const message = discovery::epo_fault_message(status, rejection, body))
        fuzz::check(!message->empty(), "a fault message is not empty");
    fuzz::check(!discovery::epo_sign_in_error(status, body).empty(), "a sign-in message is not empty");
    if (auto const token = discovery::parse_epo_token_response(body))
        fuzz::check(!token->token.empty() && text::trim_ascii_space(token->token) == token->token,
            "a token is trimmed and not blank");
    if (auto const query = discovery::epo_build_query(body))
        fuzz::check(!query->empty(), "a query is not empty");
    return 0;
}
