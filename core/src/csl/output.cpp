#include "csl/output.h"

namespace quorval::csl {

bool Node::empty() const
{
    if (children.empty())
        return text.empty();
    for (auto const& child : children)
        if (!child.empty())
            return false;
    return true;
}

std::string to_html(Node const&, QuoteMarks const&) { return {}; }
std::string to_plain_text(Node const&, QuoteMarks const&) { return {}; }
std::vector<RenderedElement> to_rendered_elements(Node const&, QuoteMarks const&) { return {}; }

} // namespace quorval::csl
