// The values the renderer's elements read from a cite: ordinary variables
// with their short forms and the variables only the cite knows (locator,
// citation-number, year-suffix), and the split of number-like values into
// their numbers and separators. Shared by the renderer's source files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "csl/render_internal.h"

namespace quorval::csl::detail {

/// The text of `name` for the cite, or nothing when it is missing or a
/// cs:substitute already used it. The short form falls back to the long
/// one; page-first falls back to the first page of "page".
std::optional<std::string> variable_value(RenderContext const& context, std::string_view name,
                                          VariableForm form = VariableForm::long_form);

/// True when the cite has a value for `name` of any kind (text, names or date).
bool has_variable(RenderContext const& context, std::string_view name);

/// "a" for 1, "z" for 26, "aa" for 27.
std::string year_suffix_letters(int number);

/// A number-like value cut into numbers and what stands between them
/// ("2-4" → "2", "-", "4"; "2, 3 & 5" → "2", ", ", "3", " & ", "5").
struct NumberPart {
    std::string text;
    bool separator = false;
};
std::vector<NumberPart> split_number_parts(std::string_view value, std::string_view and_term);

/// Ranges and lists of numbers ("2-4", "2, 3", "2 and 3") are plural.
bool is_plural_value(std::string_view value, std::string_view and_term);

/// The locale's quotation marks, for plain-text output of sort keys.
QuoteMarks quote_marks_of(ResolvedLocale const& locale);

/// The item's language decides whether title case applies; without one,
/// the locale's.
bool is_english(RenderContext const& context);
/// The language of the cite's text: the item's "language", else the locale's.
std::string_view text_language(RenderContext const& context);

/// The cite with the label written at the head of its locator ("vol. 1,
/// fol. 186" is volume "1, fol. 186") taken as its label, when the cite
/// gave none of its own; nothing when there is no such label.
std::optional<CiteState> cite_with_written_locator_label(CiteState const& cite, ResolvedLocale const& locale);

/// A cs:text, cs:number or cs:label element's output (empty when it renders nothing).
[[nodiscard]] Result<Node> render_text(RenderContext& context, Text const& text);
[[nodiscard]] Result<Node> render_number(RenderContext& context, Number const& number);
[[nodiscard]] Result<Node> render_label_element(RenderContext& context, Label const& label);

/// Renders `elements` as a cs:group does (cs:text's macros too): nothing
/// when they asked for variables and none gave anything. The enclosing
/// group counts their variables, and counts output as a variable that gave
/// something.
[[nodiscard]] Result<Node> render_grouped(RenderContext& context, Elements const& elements);

/// Records in the innermost group that a variable was asked for, and
/// whether it gave something.
void note_variable(RenderContext& context, bool rendered);

} // namespace quorval::csl::detail
