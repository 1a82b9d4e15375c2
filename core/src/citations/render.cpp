#include "citations/render.h"

#include <nlohmann/json.hpp>

#include "csl/output.h"

namespace quorval::citations {

Result<RenderOutput> render_citations(StyleSource const&, std::optional<std::string> const&,
                                      std::vector<Cluster> const&, std::vector<nlohmann::json> const&)
{
    return std::unexpected(std::string("Citations cannot be rendered yet."));
}
nlohmann::json render_output_json(RenderOutput const&) { return nlohmann::json::object(); }
std::string render_citation_html(std::vector<csl::RenderedElement> const&) { return {}; }
std::string citation_html(std::vector<csl::RenderedElement> const&) { return {}; }
std::string citation_plain_text(std::vector<csl::RenderedElement> const&) { return {}; }
std::string normalize_rendered_text(std::string_view text) { return std::string(text); }

} // namespace quorval::citations
