// Shared by the style and locale readers: the pieces of a CSL file both of
// them read (dates, a cs:locale element).
#pragma once

#include "base/error.h"
#include "csl/locale.h"
#include "csl/style.h"
#include "csl/xml_tree.h"

namespace quorval::csl::detail {

/// A cs:date of a style layout or a locale's date format.
[[nodiscard]] Result<Date> model_read_date(XmlElement const& element);
/// A cs:locale element, the root of a locale file or one inside a style.
[[nodiscard]] Result<Locale> model_read_locale(XmlElement const& element);
/// A CSL element of that name (in the CSL namespace or none).
inline bool model_is(XmlElement const& element, std::string_view name)
{
    return element.csl && element.name == name;
}

} // namespace quorval::csl::detail
