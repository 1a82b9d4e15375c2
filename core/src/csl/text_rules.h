// Text rules of CSL that do not depend on a style: rich text inside item
// fields, text case, periods, numbers, page ranges, initials and the
// collation used for sorting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "csl/output.h"
#include "csl/style.h"

namespace quorval::csl {

/// Reads the markup CSL-JSON allows inside a field (<i>, <b>, <sc>, <sup>,
/// <sub>, <span style="font-variant:small-caps;">, <span class="nocase">,
/// and straight or typographic quotation marks around a phrase) into nodes.
/// Anything else is text; unbalanced tags are text.
Node parse_rich_text(std::string_view text);

/// Applies a text case to every leaf below `node` that is not nocase.
/// "title" changes only English text (`english`); "sentence" lower-cases
/// all but the first word.
void apply_text_case(Node& node, TextCase text_case, bool english);
/// The same for text in the language `lang` (a tag such as "tr-TR"):
/// upper and lower case follow that language's rules, and title case
/// applies when it is English.
void apply_text_case(Node& node, TextCase text_case, std::string_view lang);

/// Removes every "." from the leaves below `node`.
void strip_periods(Node& node);

/// CSL's numeric test: "12", "2-4", "2, 3", "2 & 3", "L2" are numeric;
/// "2nd ed." and "abc" are not.
bool is_numeric(std::string_view value);

/// Lower-case roman numerals ("xiv"); the number itself above 3999.
std::string to_roman(long long number);

/// A page range in one of CSL's formats ("expanded", "minimal",
/// "minimal-two", "chicago", "chicago-15", "chicago-16"); an empty format
/// keeps the numbers and only puts `delimiter` between them.
std::string format_page_range(std::string_view pages, std::string_view format, std::string_view delimiter);

/// Initials of a given name: "John Ronald" with "." gives "J.R.", with
/// ". " gives "J. R."; "Jean-Paul" keeps its hyphen when `hyphen`.
/// `initialize` false only normalises names that are already initials.
std::string initialize_given(std::string_view given, std::string_view with, bool hyphen, bool initialize);

/// Sort order of texts under a locale's collation (ICU), built once per
/// render.
class Collator {
public:
    explicit Collator(std::string_view lang);
    ~Collator();
    Collator(Collator const&) = delete;
    Collator& operator=(Collator const&) = delete;
    /// Negative, zero or positive as `a` sorts before, with or after `b`.
    int compare(std::string_view a, std::string_view b) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorval::csl
