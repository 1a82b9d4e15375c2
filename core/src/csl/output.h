// What the processor renders: a tree of nodes that still carries CSL's
// formatting, affixes, delimiters, quotes and display, and the ways to turn
// it into HTML, plain text, or the flat element list the citation renderer
// reads and changes (text runs with their effective formatting, nested
// elements marked as one cite or as names, links, placeholders).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "csl/style.h"

namespace quorval::csl {

/// What a node stands for, where later steps need to find it again.
enum class NodeMark {
    none,
    cite,            // one cite of a citation (`cite_index`: its place as handed over)
    names,           // the output of one cs:names
    person,          // one name of a names list
    date,            // the output of one cs:date
    year_suffix,     // the rendered year-suffix
    citation_number, // the rendered citation-number
    locator,         // the rendered locator
    title,           // the rendered title variable
};

struct Node {
    /// A leaf when `children` is empty: `text` is plain text (no markup).
    std::string text;
    std::vector<Node> children;
    Formatting formatting;
    std::string prefix;   // outside the formatting, as CSL affixes are
    std::string suffix;
    std::string delimiter; // between the children that render something
    Display display = Display::none;
    bool quotes = false;
    /// Text-case changes leave this node alone (<span class="nocase">).
    bool nocase = false;
    /// A link to this address; the node's content is the link text.
    std::string url;
    NodeMark mark = NodeMark::none;
    std::size_t cite_index = 0;
    /// A locale term's text: a note's citation that opens with one writes
    /// it with a capital, as the start of a sentence.
    bool from_term = false;

    /// True when no leaf below has text (affixes do not count).
    bool empty() const;
    static Node leaf(std::string text) { Node n; n.text = std::move(text); return n; }
};

/// The first node at or below `node`, in document order, that carries `mark`.
Node* find_marked(Node& node, NodeMark mark);
Node const* find_marked(Node const& node, NodeMark mark);

/// The locale's quotation marks and punctuation rule that output needs.
struct QuoteMarks {
    std::string open = "\u201c";
    std::string close = "\u201d";
    std::string open_inner = "\u2018";
    std::string close_inner = "\u2019";
    bool punctuation_in_quote = false;
};

/// HTML as the CSL test suite and citeproc-js write it: <i>, <b>,
/// <span style="font-variant:small-caps;">, <sup>, <sub>, nested emphasis
/// flipped back to normal, quotes alternating outer and inner, "&#38;"
/// "&#60;" "&#62;" escapes, display as <div class="csl-...">.
std::string to_html(Node const& node, QuoteMarks const& quotes);
/// The same, as plain text (quotes as marks, no markup).
std::string to_plain_text(Node const& node, QuoteMarks const& quotes);

// The flat element list (what a citation renderer reads and changes).

struct TextRun {
    std::string text;
    bool italic = false;
    bool bold = false;
    bool small_caps = false;
    VerticalAlign vertical_align = VerticalAlign::baseline;
    bool underline = false;
    bool light = false;
};

struct RenderedElement;

struct NestedElement {
    std::vector<RenderedElement> children;
    std::optional<std::size_t> cite_position; // renders the cite at this position as handed over
    bool names = false;                       // renders names
};

struct MarkupRun {
    std::string text;
};

struct LinkRun {
    TextRun text;
    std::string url;
};

struct Placeholder { };

struct RenderedElement {
    std::variant<TextRun, NestedElement, MarkupRun, LinkRun, Placeholder> value;
};

/// Flattens `node`: formatting resolved into each text run (affixes,
/// delimiters and quotation marks become runs of their own), cite and names
/// marks kept as nested elements, links kept as links.
std::vector<RenderedElement> to_rendered_elements(Node const& node, QuoteMarks const& quotes);

} // namespace quorval::csl
