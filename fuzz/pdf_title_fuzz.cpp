// The title check on hostile text, as a PDF's Title property or its first
// page may give it: the candidate, then after a NUL byte the file-name hint,
// then after another the name of the producing program. Properties: a title
// that passes has 4 to 300 characters, is UTF-8 when the candidate was, holds
// no white space but single inner spaces, and never has the hint's key or
// the program's key; keys are always UTF-8.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "pdf/title.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

std::string_view next_part(std::string_view& rest)
{
    auto const end = rest.find('\0');
    auto const part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
    return part;
}

std::size_t code_points(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        next_code_point(text, i);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<char const*>(data), size);
    auto const candidate = next_part(rest);
    std::optional<std::string_view> hint;
    std::optional<std::string> names[2]; // Producer (never given here), Creator.
    if (!rest.empty() || size > candidate.size())
        hint = next_part(rest);
    if (!rest.empty())
        names[1] = std::string(next_part(rest));

    for (auto const text : { candidate, hint.value_or(std::string_view {}) })
        fuzz::check(is_valid_utf8(pdf::alnum_lower_key(text)), "a key is UTF-8");

    auto const title = pdf::clean_pdf_title_candidate(candidate, hint, names);
    if (!title)
        return 0;
    auto const length = code_points(*title);
    fuzz::check(length >= 4 && length <= 300, "a title has 4 to 300 characters");
    if (is_valid_utf8(candidate))
        fuzz::check(is_valid_utf8(*title), "a title of UTF-8 text is UTF-8");
    bool spaced_well = !title->starts_with(' ') && !title->ends_with(' ') && title->find("  ") == std::string::npos;
    for (std::size_t i = 0; i < title->size();) {
        auto const c = next_code_point(*title, i);
        spaced_well = spaced_well && (c == U' ' || !is_unicode_white_space(c));
    }
    fuzz::check(spaced_well, "a title has single inner spaces and no other white space");
    auto const key = pdf::alnum_lower_key(*title);
    if (hint)
        fuzz::check(key != pdf::alnum_lower_key(*hint), "a title does not repeat the hint");
    if (names[1] && !names[1]->empty())
        fuzz::check(key != pdf::alnum_lower_key(*names[1]), "a title does not repeat the program");
    return 0;
}
