// The fifteen citation styles built into the program: their table, their
// XML texts, the parsed styles shared by every render, styles supplied as
// XML, and the descriptors the front end lists.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorval::csl {
struct Style;
}
namespace quorval::rt {
class Runtime;
}

namespace quorval::citations {

struct BundledStyle {
    std::string_view id;
    std::string_view title;
    std::string_view short_title;
    std::string_view xml;
};

/// The built-in table, in the order the front end lists it.
std::span<BundledStyle const> bundled_styles();

/// The XML text of the built-in style with exactly this id.
std::optional<std::string_view> bundled_style_xml(std::string_view id);

/// The parsed built-in style with exactly this id, or null (also for a
/// built-in style that failed to parse). Parses all of them on first use.
std::shared_ptr<csl::Style const> find_bundled_style(std::string_view id);

/// Whether the built-in styles have been parsed: after that, no lookup
/// parses again.
bool bundled_styles_parsed();

/// Parses the built-in styles on `runtime`'s blocking pool and returns at
/// once, so the first citation_styles_list, which runs on the event loop,
/// finds them ready. A lookup that comes first parses them itself (and the
/// job then finds the work done).
void warm_bundled_styles(rt::Runtime& runtime);

struct ResolvedStyle {
    std::shared_ptr<csl::Style const> style;
    std::optional<std::string> locale_override; // a dependent style's default locale
};

/// A style supplied as XML: independent, or dependent on a built-in one.
[[nodiscard]] Result<ResolvedStyle> style_from_xml(std::string_view xml);

struct StyleInfo {
    std::string id;
    std::string title;
    std::string short_title;
    bool note = false;
    bool numeric = false;
};

/// The descriptor of one table row, or nothing when its style did not parse.
std::optional<StyleInfo> style_info(BundledStyle const& row);
/// The built-in styles as a JSON array of descriptors (`id`, `title`,
/// `shortTitle`, `note`, `numeric`), in table order, rows that did not parse
/// left out.
[[nodiscard]] Json builtin_styles_json();
/// `citation_styles_list`'s answer: builtin_styles_json() as compact text.
std::string citation_styles_list_json();

/// The language codes ("de-DE") the processor has locale data for, in the
/// order its locale set lists them.
[[nodiscard]] std::vector<std::string> citation_locale_codes();

/// Gives every cs:names that has children but no cs:name one without
/// attributes, as its first child, in the style's layouts and macros.
void ensure_names_have_name(csl::Style& style);

} // namespace quorval::citations
