// Person names as authors are written on papers, and the keys under which the
// spellings of one person meet ("Smith, J.A." and "J. Smith" both give
// "smith|j"); also the two author identifiers the library trusts, the ORCID iD
// and the OpenAlex author id. Everything here is a pure function of its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::db {

struct PersonName {
    /// Folded family name, "|", folded first letter of the given names.
    /// Empty only for an author string that is blank.
    std::string name_key;
    /// In the author string's own spelling and case.
    std::optional<std::string> family_name;
    std::optional<std::string> given_names;

    bool operator==(PersonName const&) const = default;
};

/// Splits "Family, Given" at the first comma, and "Given ... Family" at its
/// last word. Particles go with the side they are written on (so "Ludwig van
/// Beethoven" has the family name "Beethoven"), and a trailing "Jr." of a
/// given-first string becomes the family name. A string with no family name
/// (",John") is keyed by the fold of the whole string.
[[nodiscard]] PersonName split_person_name(std::string_view author);

/// Lower-cases `c` (first character of its lower-case mapping) and strips the
/// accent from the Latin letters of the name fold table (é to e, ø to o, ß to
/// s). Letters outside the table, such as æ, ł or đ, stay as they are.
[[nodiscard]] char32_t fold_name_char(char32_t c);

/// The bare ORCID iD in upper case ("0000-0002-1825-009X") from the iD or its
/// URL; nothing unless it is 19 bytes with 3 hyphens. The check digit is not
/// verified, so a mistyped iD still matches its own spelling elsewhere.
[[nodiscard]] std::optional<std::string> normalize_orcid(std::string_view text);

/// The bare OpenAlex author id ("A5023888391") from the id or its URL; nothing
/// unless it is an upper-case "A" followed by digits, so work ids ("W...") and
/// lower-case spellings are refused.
[[nodiscard]] std::optional<std::string> normalize_openalex_author_id(std::string_view text);

} // namespace quorval::db
