// The answers of alphaXiv's sign-in endpoints read from hostile bytes: the
// registration's client id, the OAuth error sentence and the userinfo
// reader never throw, and what they give holds to their rules.
#include "fuzz_target.h"

#include "alphaxiv/sign_in.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::alphaxiv;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    (void)read_registration_client_id(text);
    auto const sentence = oauth_error_message(text, "fallback");
    check(sentence == "fallback" || sentence.starts_with("alphaXiv: "), "the sentence is the fallback or alphaXiv's");
    auto const user = read_alphaxiv_userinfo(text);
    for (auto const* member : { &user.name, &user.email }) {
        if (*member) {
            check(!(*member)->empty(), "an empty member is absent");
            check(quorval::trim_unicode_white_space(**member) == **member, "a member is trimmed");
        }
    }
    return 0;
}
