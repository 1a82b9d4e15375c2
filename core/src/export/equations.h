// Display equations numbered by the export itself, for every output format:
// label, tag and no-number commands are taken out of the TeX, each numbered
// equation or row gets a visible "(n)", and the labels remember their
// numbers so references to them can become those numbers. Multi-row
// environments become their starred form or a gathered/aligned block.
//
//     EquationNumbering numbering;
//     auto text = number_display_math(numbering, "\\begin{equation}E=mc^2\\label{eq:e}\\end{equation}");
//     // *text == "E=mc^2 \\qquad (1)", numbering.labels["eq:e"] == "1"
#pragma once

#include "base/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::exporting {

/// The labels and the running number of one export. Numbers follow the
/// order in which equations are met; a tag does not take a number.
struct EquationNumbering {
    std::map<std::string, std::string, std::less<>> labels; ///< Trimmed label to its number's text.
    std::uint32_t counter = 0;                            ///< The last automatic number given.
};

/// Every braced argument of `\name{…}` in `text`, in order and untrimmed, and
/// the text with those calls taken out. Braces nest, escaped or not; a call
/// whose argument never closes is left in the text and ends the search.
struct CommandArgs {
    std::vector<std::string> args;
    std::string text;
};
[[nodiscard]] CommandArgs extract_command_args(std::string_view text, std::string_view name);

/// The rows of a multi-row body, split at "\\" outside braces. A trailing
/// row break leaves an empty last row; a body without breaks is one row.
[[nodiscard]] std::vector<std::string> split_math_rows(std::string_view body);

/// One equation or row without its label, tag and no-number commands,
/// followed by " \qquad (n)" when it has a number.
[[nodiscard]] std::string number_math_row(EquationNumbering& numbering, std::string_view row, bool numbered);

/// The new TeX of one display equation, or nullopt when it stays as it is
/// (an environment we do not number, math without labels or tags).
[[nodiscard]] std::optional<std::string> number_display_math(EquationNumbering& numbering, std::string_view tex);

/// For one element of a Pandoc JSON block list: a display-math element
/// ({"t": "Math", "c": [{"t": "DisplayMath"}, tex]}) gets its numbered TeX;
/// anything else is left alone.
void display_math_step(EquationNumbering& numbering, Json& element);

} // namespace quorval::exporting
