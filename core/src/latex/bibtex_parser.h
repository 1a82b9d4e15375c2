// BibTeX and BibLaTeX databases (`.bib` files) read into their entries, and
// the author lists of those entries split into persons by BibTeX's name rules.
//
// The reader follows BibTeX's grammar: `@string` macros (with the month
// abbreviations "jan".."dec" predefined), `@comment`, `@preamble`, entries
// delimited by braces or parentheses, values in braces or double quotes, bare
// numbers and macro names joined by `#`. Field names, entry types and macro
// names are case-blind. Text outside entries is a comment, as for BibTeX, and
// so is the rest of a line from `%` on, between entries ("%@book{...") and
// between the fields of an entry, as biber reads it.
// Structural faults (an entry left open, a field without `=`, unbalanced
// braces) fail the whole text with a sentence naming the line.
//
// Values are kept as written (macros expanded, delimiters removed, inner
// braces kept), because braces matter to name splitting; `field` renders them
// for display.
//
//     auto db = latex::parse_bibtex("@article{k, title = {Deep {L}earning}}");
//     db->entries[0].field("title")  // "Deep Learning"
#pragma once

#include "base/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::latex {

/// One field of an entry: its lower-cased name and its value as written, with
/// macros expanded, pieces joined and delimiters removed, inner braces kept.
struct BibtexField {
    std::string name;
    std::string raw;

    friend bool operator==(BibtexField const&, BibtexField const&) = default;
};

/// One entry of a database, with its fields in file order (a field given twice
/// keeps its first value, as BibTeX does).
struct BibtexEntry {
    std::string key;        ///< The cite key as written.
    std::string entry_type; ///< The type as written after `@` ("Article", "inproceedings").
    std::size_t line = 0;   ///< The line of its `@`, from 1.
    std::vector<BibtexField> fields;

    /// The field's value rendered for display (render_bibtex_verbatim); none
    /// when the entry has no field of that lower-case name.
    [[nodiscard]] std::optional<std::string> field(std::string_view lower_name) const;
    /// The field's value as written; none when absent.
    [[nodiscard]] std::optional<std::string_view> raw_field(std::string_view lower_name) const;

    friend bool operator==(BibtexEntry const&, BibtexEntry const&) = default;
};

/// A whole database: the entries in file order (`@string`, `@comment` and
/// `@preamble` are not entries) and the `@preamble` values, raw.
struct BibtexDatabase {
    std::vector<BibtexEntry> entries;
    std::vector<std::string> preambles;
};

/// Reads a whole `.bib` text. The error is a sentence that begins with the
/// line it concerns ("line 12: ..."). A macro that no `@string` defines keeps
/// its name as its value rather than failing the file or vanishing.
/// Expanded values (macros copied into macros) are bounded in total, so a
/// file cannot make its reader build gigabytes of text.
[[nodiscard]] Result<BibtexDatabase> parse_bibtex(std::string_view text);

/// A raw value as text for display: braces that group (not `\{` or `\}`)
/// removed, math between `$` kept exactly as written, every run of white space
/// that holds a line break folded into one space, and white space at both ends
/// removed. Commands such as `\'e` stay as written.
[[nodiscard]] std::string render_bibtex_verbatim(std::string_view raw);

/// One person of a name list, each part rendered for display (empty when the
/// name has no such part).
struct BibtexPerson {
    std::string given;  ///< BibTeX's "First".
    std::string prefix; ///< BibTeX's "von".
    std::string family; ///< BibTeX's "Last".
    std::string suffix; ///< BibTeX's "Jr".

    friend bool operator==(BibtexPerson const&, BibtexPerson const&) = default;
};

/// Splits a raw name list (as `raw_field("author")` gives it) into persons by
/// BibTeX's rules: names are separated by "and" between white space outside
/// braces; each is "First von Last", "von Last, First" or "von Last, Jr,
/// First"; words in braces are one word; the von part runs from the first to
/// the last word that starts with a lower-case letter (outside braces, or the
/// letter after an accent command such as `{\'e}`), never taking the last
/// word of the name. Commas after the second one stay in the given name.
/// "others" (as in "and others") is a person whose family name is "others".
/// Empty names between two "and" are passed over. Fails for a name whose
/// family part is empty (", First").
[[nodiscard]] Result<std::vector<BibtexPerson>> parse_bibtex_names(std::string_view raw);

} // namespace quorval::latex
