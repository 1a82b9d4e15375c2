// The HTML page reader on hostile bytes: the parsed tree, the CSS selector
// matcher and the plain-text helpers. The input's first line is also compiled
// as a selector, so the selector parser sees hostile text too; the whole input
// is the page. Properties: the tree is consistent (parents, children and the
// document-order ranges agree), everything the tree hands out is valid UTF-8,
// a search gives matching elements in document order, and the text helpers
// keep their promises about white space.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "html/dom.h"
#include "html/selector.h"
#include "html/text_helpers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

void check_html_tree(html::Document const& page)
{
    html::Node const& root = page.root();
    fuzz::check(root.kind() == html::NodeKind::Document && root.parent() == nullptr, "the root is the document");
    fuzz::check(page.root_element().tag_name() == "html", "the root element is html");
    for (html::Node const& node : root.descendants()) {
        html::Node const* parent = node.parent();
        fuzz::check(parent != nullptr && !parent->is_text(), "every node below the root has an element parent");
        fuzz::check(&node > parent && &node + node.descendants().size() <= parent + parent->descendants().size(),
            "a node's range lies inside its parent's");
        std::size_t below = 0;
        for (html::Node const* child : node.children()) {
            fuzz::check(child->parent() == &node, "a child's parent is the node listing it");
            below += 1 + child->descendants().size();
        }
        fuzz::check(below == node.descendants().size(), "children and their descendants make up the range");
        if (node.is_element()) {
            fuzz::check(!node.tag_name().empty() && is_valid_utf8(node.tag_name()), "tag names are valid UTF-8");
            for (char const c : node.tag_name())
                fuzz::check(c < 'A' || c > 'Z', "tag names are lower case");
            for (auto const& attribute : node.attributes())
                fuzz::check(is_valid_utf8(attribute.name) && is_valid_utf8(attribute.value),
                    "attributes are valid UTF-8");
        } else {
            fuzz::check(node.is_text() && is_valid_utf8(node.text()), "text nodes are valid UTF-8");
        }
    }
}

void check_html_search(html::Selector const& selector, html::Node const& scope)
{
    std::vector<html::Node const*> const found = html::select(selector, scope);
    html::Node const* previous = &scope;
    for (html::Node const* node : found) {
        fuzz::check(node > previous, "matches come in document order, each once");
        fuzz::check(node <= &scope + scope.descendants().size(), "matches lie below the scope");
        fuzz::check(selector.matches(*node), "every match matches on its own");
        previous = node;
    }
    fuzz::check(html::select_first(selector, scope) == (found.empty() ? nullptr : found.front()),
        "the first match is the first of all matches");
}

void check_collapsed(std::string_view text, std::string_view property)
{
    fuzz::check(!text.starts_with(' ') && !text.ends_with(' ') && text.find("  ") == std::string_view::npos, property);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const page = html::Document::parse(input);
    check_html_tree(page);

    static html::Selector const kFuzzMeta("fuzz", "meta[name]");
    static html::Selector const kFuzzNested("fuzz", "p.paper-meta a, #info i, ul > li em");
    static html::Selector const kFuzzAny("fuzz", "*");
    check_html_search(kFuzzMeta, page.root());
    check_html_search(kFuzzNested, page.root());
    std::vector<html::Node const*> const all = html::select(kFuzzAny, page.root());
    if (!all.empty()) {
        // A scope inside the page: combinators then reach above it.
        html::Node const& middle = *all[all.size() / 2];
        check_html_search(kFuzzNested, middle);
        check_collapsed(html::normalized_text(middle), "normalized text has single spaces inside only");
    }

    std::string_view const first_line = input.substr(0, input.find('\n'));
    if (auto const selector = html::Selector::compile(first_line.substr(0, 200)))
        check_html_search(*selector, page.root());

    fuzz::check(html::decode_html_entities(input).size() <= input.size(), "decoding never lengthens the text");
    if (auto const title = html::html_page_title(input))
        fuzz::check(!title->empty(), "a title is never empty");
    std::string const text = html::html_to_text(input);
    fuzz::check(text.find("\n\n\n") == std::string::npos, "at most one blank line between paragraphs");
    check_collapsed(collapse_unicode_white_space(input), "collapsed text has single spaces inside only");
    return 0;
}
