#include "csl/render.h"

#include "csl/render_internal.h"

namespace quorval::csl {

Renderer::Renderer(Style const& style, ResolvedLocale const& locale, RenderLimits limits)
    : m_style(style), m_locale(locale), m_limits(limits)
{
}

Result<Node> Renderer::render_cite(CiteState const&, RenderMode) const
{
    return std::unexpected(std::string(kFormatterStopped));
}

Result<std::vector<SortValue>> Renderer::sort_values(std::vector<SortKey> const& keys, CiteState const&,
                                                      RenderMode) const
{
    return std::vector<SortValue>(keys.size());
}

namespace detail {

Result<void> RenderContext::enter()
{
    if (++depth > limits.max_depth)
        return std::unexpected(std::string(kFormatterStopped));
    return {};
}

Result<Node> render_elements(RenderContext&, Elements const&) { return Node{}; }
Result<Node> render_label(RenderContext&, Label const&, std::string_view, bool) { return Node{}; }
void apply_rendering(Node&, Rendering const&, RenderContext const&) { }

} // namespace detail
} // namespace quorval::csl
