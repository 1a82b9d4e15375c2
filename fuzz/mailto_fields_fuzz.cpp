// The mailto field check on hostile addresses: it must end on any bytes,
// always refuse an address where "attach=" opens a field after the first
// "?", and give the same answer whatever the case of the letters (the field
// names are matched in any case, and percent escapes read the same in both).
#include "fuzz_target.h"

#include "commands/menu/mailto_fields.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Whether "attach=" follows a "?" or "&" somewhere after the first "?".
bool has_literal_attach_field(std::string_view text)
{
    auto const question = text.find('?');
    if (question == std::string_view::npos)
        return false;
    for (auto at = text.find("attach=", question + 1); at != std::string_view::npos;
        at = text.find("attach=", at + 1)) {
        char const before = text[at - 1];
        if (before == '?' || before == '&')
            return true;
    }
    return false;
}

std::string with_ascii_case(std::string_view text, bool upper)
{
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    bool const refused = mailto_asks_for_attachment(text);
    if (has_literal_attach_field(text))
        fuzz::check(refused, "a literal attach= field is refused");
    fuzz::check(mailto_asks_for_attachment(with_ascii_case(text, true)) == refused,
        "the answer is the same in upper case");
    fuzz::check(mailto_asks_for_attachment(with_ascii_case(text, false)) == refused,
        "the answer is the same in lower case");
    // Behind a clean field and "&", every field of the input is still a field.
    std::string const behind = "mailto:a@example.org?subject=x&" + std::string(text);
    if (refused)
        fuzz::check(mailto_asks_for_attachment(behind), "a refused field list is refused behind another field");
    return 0;
}
