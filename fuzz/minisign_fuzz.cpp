// The minisign readers on hostile text: each ends with a value or a reason,
// what they read has the shape minisign gives it, and a check of a read
// signature against a read key ends with an answer, never a fault. The input
// is a key file, a NUL byte, then a signature file (either may be missing).
#include "fuzz_target.h"

#include "base/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const split = input.find('\0');
    auto const key_text = input.substr(0, split);
    auto const signature_text = split == std::string_view::npos ? input : input.substr(split + 1);

    auto const key = minisign::read_public_key(key_text);
    if (key)
        fuzz::check(minisign::key_id_text(key->key_id).size() == 16, "a key id is sixteen hexadecimal digits");
    else
        fuzz::check(!key.error().empty(), "a refused key says why");

    auto const signature = minisign::read_signature(signature_text);
    if (signature) {
        fuzz::check(signature->trusted_comment.find('\n') == std::string::npos, "a trusted comment is one line");
        fuzz::check(signature_text.find("trusted comment: ") != std::string_view::npos, "a signature has a trusted comment");
    } else {
        fuzz::check(!signature.error().empty(), "a refused signature says why");
    }
    if (key && signature) {
        auto const verified = minisign::verify(*key, *signature, input);
        fuzz::check(verified || !verified.error().empty(), "a failed check says why");
    }
    return 0;
}
