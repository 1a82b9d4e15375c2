// A small CSS selector matcher for reading known pages. It understands what
// page readers need and nothing more:
//   type (`p`, case-blind), universal `*`, `.a.b` (every class among the
//   white-space-separated words of `class`), `#id`, `[attr]`, `[attr=value]`
//   (value bare or quoted, compared exactly), their compounds (`p.ltx_p`,
//   `meta[name]`), the descendant (`p.paper-meta a`) and child (`ul > li`)
//   combinators, and comma lists (`article, body`).
// Anything else (pseudo-classes, `~`, `+`, `^=` ...) fails to compile.
//
// Compile each selector once, typically as a function-local static; a
// compiled Selector is immutable and may be used from any number of threads:
//
//     static html::Selector const kTitle("arxiv-html", "h2.ltx_title");
//     for (html::Node const* title : html::select(kTitle, container)) ...
#pragma once

#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::html {

class Node;

class Selector {
public:
    /// For selectors written into the program: one that does not compile is
    /// a bug, and ends the process with "BUG: invalid <name> selector
    /// <text>: <message>".
    Selector(std::string_view name, std::string_view text);

    /// For selectors from elsewhere; the error is the parser's message, such
    /// as "unexpected \":\" at offset 1".
    [[nodiscard]] static Result<Selector> compile(std::string_view text);

    /// Whether `node` is an element that matches. Combinators look at the
    /// element's ancestors up to the document, whatever scope a search had.
    [[nodiscard]] bool matches(Node const& node) const;

    std::string const& text() const;

private:
    friend std::vector<Node const*> select(Selector const& selector, Node const& scope);
    friend Node const* select_first(Selector const& selector, Node const& scope);

    struct Compiled;
    explicit Selector(std::shared_ptr<Compiled const> compiled)
        : m_compiled(std::move(compiled))
    {
    }
    std::shared_ptr<Compiled const> m_compiled;
};

/// Every element below `scope` (not `scope` itself) that matches, in document
/// order and each once, also when several parts of a comma list match it.
[[nodiscard]] std::vector<Node const*> select(Selector const& selector, Node const& scope);

/// The first element `select` would give; null when none matches.
[[nodiscard]] Node const* select_first(Selector const& selector, Node const& scope);

} // namespace quorval::html
