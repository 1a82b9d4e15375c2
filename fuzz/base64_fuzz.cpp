// The strict base64 decoders on hostile text: each ends with bytes or a
// message, and only canonical text is taken, so what was read encodes back
// to exactly the text given. The two alphabets agree on the bytes a text
// means.
#include "fuzz_target.h"

#include "base/base64.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const as_bytes = [](std::string const& bytes) {
        return std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
    };
    auto const standard = decode_base64_strict(text);
    if (standard) {
        fuzz::check(encode_base64(as_bytes(*standard)) == text, "standard base64 is read only in its canonical form");
        fuzz::check(standard->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0),
            "three bytes a group of four");
    } else {
        fuzz::check(!standard.error().empty(), "a refusal says why");
    }
    auto const url = decode_base64url_unpadded(text);
    if (url) {
        fuzz::check(encode_base64url(*url) == text, "base64url is read only in its canonical form");
        fuzz::check(text.find_first_of("=+/") == std::string_view::npos, "no padding and no standard letters");
        auto padded = encode_base64(as_bytes(*url));
        fuzz::check(decode_base64_strict(padded).value_or("") == *url, "both alphabets mean the same bytes");
    } else {
        fuzz::check(!url.error().empty(), "a refusal says why");
    }
    return 0;
}
