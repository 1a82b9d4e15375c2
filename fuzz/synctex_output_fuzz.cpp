// The readers of synctex's answers, and the decoding of a program's output,
// on hostile bytes. Properties: an edit answer gives a file only as a trimmed,
// non-empty single line, and a line or column only after a file; a view
// answer gives a record only when a "Page:" line is there, with finite
// numbers; decoded output is always valid UTF-8, and valid UTF-8 comes back
// unchanged.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "latex/latex_build.h"
#include "latex/synctex.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using namespace quorval;

void synctex_fuzz_check_number(std::optional<double> const& value)
{
    fuzz::check(!value || std::isfinite(*value), "view numbers are finite");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    bool const valid = is_valid_utf8(input);

    auto const decoded = utf8_lossy(input);
    fuzz::check(is_valid_utf8(decoded), "decoded output is valid UTF-8");
    fuzz::check(!valid || decoded == input, "valid UTF-8 is kept as it is");

    auto const hit = latex::parse_synctex_edit(input);
    if (hit.file) {
        fuzz::check(!hit.file->empty(), "a file is never empty");
        fuzz::check(hit.file->find('\n') == std::string::npos, "a file is one line");
        fuzz::check(trim_unicode_white_space(*hit.file) == *hit.file, "a file is trimmed");
        fuzz::check(input.find("Input:") != std::string_view::npos, "a file comes from an Input line");
        fuzz::check(!valid || is_valid_utf8(*hit.file), "valid UTF-8 in gives valid UTF-8 out");
    } else {
        fuzz::check(!hit.line && !hit.column, "a line or column only after a file");
    }

    if (auto const record = latex::parse_synctex_view(input)) {
        fuzz::check(input.find("Page:") != std::string_view::npos, "a record comes from a Page line");
        for (auto const& value : { record->x, record->y, record->h, record->v, record->width, record->height })
            synctex_fuzz_check_number(value);
    }
    return 0;
}
