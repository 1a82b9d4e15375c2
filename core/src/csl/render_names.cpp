#include "csl/render.h"
#include "csl/render_internal.h"

namespace quorval::csl {

Result<Node> Renderer::render_first_names(CiteState const&, RenderMode) const { return Node{}; }
Renderer::NameCounts Renderer::name_counts(CiteState const&, RenderMode) const { return {}; }

namespace detail {
Result<Node> render_names(RenderContext&, Names const&) { return Node{}; }
} // namespace detail
} // namespace quorval::csl
