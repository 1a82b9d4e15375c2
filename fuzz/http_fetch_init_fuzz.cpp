// The generic fetch's `init` reader and its request checks on hostile JSON:
// reading ends with a value or a message on any bytes; a header that passes
// the check can hold no byte that ends its line; the method sent is always
// a token, GET when the text gives none.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "commands/web/http_fetch.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    // The raw bytes as one header line's name and value, split at the first
    // ':', as well as read as JSON.
    auto const colon = text.find(':');
    if (colon != std::string_view::npos) {
        auto const name = text.substr(0, colon);
        auto const value = text.substr(colon + 1);
        if (check_fetch_header(name, value)) {
            fuzz::check(is_http_token(name), "a passed name is a token");
            fuzz::check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
                "a passed value ends no line");
        }
    }
    auto const value = json::parse(text);
    if (!value)
        return 0;
    auto const init = read_http_fetch_init(*value);
    if (!init)
        return 0;
    auto const method = fetch_method(init->method);
    fuzz::check(is_http_token(method), "the method sent is a token");
    if (init->headers) {
        for (auto const& [name, header_value] : *init->headers) {
            if (!check_fetch_header(name, header_value))
                continue;
            fuzz::check(name.find_first_of(": \r\n") == std::string::npos, "a passed name holds no separator");
        }
    }
    return 0;
}
