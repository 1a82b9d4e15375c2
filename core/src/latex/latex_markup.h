// LaTeX fragments as plain text: what the bibliography readers need to find
// authors, titles, venues, years and addresses in a `\bibitem` entry. This is
// a fixed series of textual rewrites, not a LaTeX interpreter; each step sees
// the output of the one before, and the order is part of the behaviour.
//
//     latex::strip_latex_markup("\\textbf{Deep} \\emph{Learning}")  // "Deep Learning"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::latex {

/// The index of the bracket that closes the group opened at `open_index`
/// (which holds `open`), skipping nested groups and backslash escapes; none
/// when the text ends first.
[[nodiscard]] std::optional<std::size_t> balanced_group_end(
    std::string_view text, std::size_t open_index, char open, char close);

/// `text` with every `\<name>` command removed and the text of its braced
/// argument kept ("\\url{x}" with "url" gives "x").
[[nodiscard]] std::string unwrap_command(std::string_view text, std::string_view name);

/// One line of plain text: commands unwrapped or dropped, escapes resolved,
/// dashes and quotes made plain, no braces, single spaces, trimmed. A
/// `\penalty` goes together with its number ("29\penalty0 (5)" gives
/// "29 (5)"). Never fails; bytes that are not UTF-8 are kept as they are.
[[nodiscard]] std::string strip_latex_markup(std::string_view text);

} // namespace quorval::latex
