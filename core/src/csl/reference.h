// A cited work as the processor holds it, read from a CSL-JSON item.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quorval::csl {

/// One personal or institutional name. Texts may hold the rich-text markup
/// CSL-JSON allows (<i>, <b>, <sc>, <sup>, <sub>, <span class="nocase">).
struct PersonName {
    std::string family;
    std::string given;
    std::string non_dropping_particle;
    std::string dropping_particle;
    std::string suffix;
    std::string literal; // an institution or a name written as one piece
    bool comma_suffix = false;
    /// The non-dropping particle was written apart from the family name even
    /// though it ends in an apostrophe ("de' Frinkle"), so the space stays.
    bool particle_spaced = false;
    /// Written family first without a comma (names in scripts such as CJK,
    /// or "static-ordering" in the item).
    bool static_ordering = false;
    bool is_literal() const { return !literal.empty() || (given.empty() && family.empty()); }
};

/// One date, or a range of two. Month 13-16 are the seasons as CSL-JSON
/// writes them (spring, summer, autumn, winter).
struct DateValue {
    struct Point {
        int year = 0; // 0: none; negative: BC
        int month = 0;
        int day = 0;
    };
    std::vector<Point> parts; // 0, 1 or 2 points
    int season = 0;           // 1-4 from the "season" member, 0 none
    bool circa = false;
    std::string literal;      // shown as it stands when set and `parts` is empty
    bool empty() const { return parts.empty() && literal.empty(); }
};

struct Reference {
    std::string id;
    std::string type; // a CSL item type, "article" when the item has none
    /// Ordinary and number variables as texts ("volume": 5 becomes "5"),
    /// keyed by their CSL-JSON names. Blank values are left out.
    std::map<std::string, std::string, std::less<>> variables;
    std::map<std::string, std::vector<PersonName>, std::less<>> names;
    std::map<std::string, DateValue, std::less<>> dates;

    std::string const* variable(std::string_view name) const;
    std::vector<PersonName> const* name_list(std::string_view name) const;
    DateValue const* date(std::string_view name) const;
};

/// Reads one CSL-JSON item. An item without a usable id (a text or a
/// number) is refused with a sentence saying so; every other oddity is
/// tolerated the way citation processors do (unknown members ignored,
/// "raw" and "literal" dates, names given as plain texts).
[[nodiscard]] Result<Reference> reference_from_json(nlohmann::json const& item);

} // namespace quorval::csl
