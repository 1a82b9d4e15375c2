#include "csl/render_internal.h"

namespace quorval::csl::detail {

Result<Node> render_date(RenderContext&, Date const&) { return Node{}; }
std::string date_sort_key(DateValue const&) { return {}; }

} // namespace quorval::csl::detail
