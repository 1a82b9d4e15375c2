// A small element tree of a CSL style or locale file, read through the
// document XML reader (no DTD, no entities beyond the predefined ones).
// Names lose their namespace prefix; an element outside the CSL namespace
// is kept but marked, so the style reader can pass over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorval::csl {

struct XmlElement {
    std::string name; // without its namespace prefix
    /// In the CSL namespace, or in no namespace at all.
    bool csl = true;
    /// Attributes without a prefix under their name; "xml:lang" as written;
    /// attributes of other namespaces are left out.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;
    /// The character data directly inside the element, pieces joined.
    std::string text;
    int line = 0; // where the start tag begins, from 1

    /// The attribute's value, or nothing when the element does not have it.
    std::optional<std::string_view> attribute(std::string_view attribute_name) const;
};

inline constexpr std::size_t max_csl_xml_size = 4 * 1024 * 1024;
inline constexpr int max_csl_xml_depth = 200;

/// The root element of `xml`. Fails with a sentence for malformed XML, a
/// text above 4 MiB or elements nested deeper than 200 levels.
[[nodiscard]] Result<XmlElement> parse_xml_tree(std::string_view xml);

} // namespace quorval::csl
