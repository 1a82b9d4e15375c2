#include "citations/styles.h"

#include "csl/style.h"

namespace quorval::citations {

std::span<BundledStyle const> bundled_styles() { return {}; }
std::optional<std::string_view> bundled_style_xml(std::string_view) { return std::nullopt; }
std::shared_ptr<csl::Style const> find_bundled_style(std::string_view) { return nullptr; }
Result<ResolvedStyle> style_from_xml(std::string_view)
{
    return std::unexpected(std::string("Not a CSL style: styles cannot be read yet"));
}
std::optional<StyleInfo> style_info(BundledStyle const&) { return std::nullopt; }
std::string citation_styles_list_json() { return "[]"; }
void ensure_names_have_name(csl::Style&) { }

} // namespace quorval::citations
