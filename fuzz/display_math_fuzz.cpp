// The TeX of a document's display equations, which the export numbers:
// hostile text must not crash the numbering, and taking a command's calls
// out of a text must account for every byte (what stays plus each call).
#include "fuzz_target.h"

#include "export/equations.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::exporting;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto const found = extract_command_args(text, "label");
    std::size_t accounted = found.text.size();
    for (auto const& arg : found.args)
        accounted += arg.size() + std::string_view("\\label{}").size();
    quorval::fuzz::check(accounted == text.size(), "every byte stays in the text or in a taken-out call");

    EquationNumbering numbering;
    auto const numbered = number_display_math(numbering, text);
    quorval::fuzz::check(numbered.has_value() || numbering.counter == 0, "an unchanged equation takes no number");
    auto const rows = split_math_rows(text);
    quorval::fuzz::check(!rows.empty(), "a body has at least one row");
    return 0;
}
