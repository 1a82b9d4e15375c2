/*
 * Turns selector text into chains of compounds and finds the elements that satisfy them.
 * SelectorParser reads the text once from left to right and stops at the first error; the finished
 * chains are held by a shared constant object inside the Selector. A chain of one compound is
 * tested against the element alone, while a chain with combinators is decided by bit sets handed
 * from parent to child. A search therefore needs nodes stored with each parent before its
 * children, so that the parent's bits are ready. Selector::matches has no such pass behind it and
 * computes the bits from the document node down.
 */
#include "html/selector.h"

#include "html/dom.h"

#include "base/crash.h"
#include "base/text.h"

#include <fmt/core.h>

#include <cstdint>
#include <optional>

namespace quorval::html {

namespace {

struct SelectorAttributeTest {
    std::string name; // Lower case, as the parser gives attribute names.
    std::optional<std::string> value; // None: presence is enough.
};

// All the conditions of one element. With every member empty it matches any element, which is what
// "*" compiles to.
struct SelectorCompound {
    std::string tag; // Lower case; empty for `*` or no type at all.
    std::vector<std::string> classes;
    std::vector<std::string> ids;
    std::vector<SelectorAttributeTest> attributes;
};

enum class SelectorCombinator : std::uint8_t { Descendant, Child };

// One selector of a comma list, left to right: `combinators[i]` joins
// `compounds[i]` to `compounds[i + 1]`.
struct SelectorChain {
    std::vector<SelectorCompound> compounds;
    std::vector<SelectorCombinator> combinators;
};

// The matcher keeps one bit per compound, so a complex selector has at most
// this many; the page readers use two.
constexpr std::size_t kMaxSelectorCompounds = 64;

bool is_selector_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 character stays whole within
// a name without being decoded. The cast is needed where char is signed, since such bytes would be
// negative there.
bool is_selector_name_char(char c)
{
    unsigned char const u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || u >= 0x80;
}

// m_pos is the offset of the next unread byte. It moves forward only, except where parse_name puts
// it back to report a bad name. The parser holds a view, so the text must outlive it; the chains
// it returns own their strings.
class SelectorParser {
public:
    explicit SelectorParser(std::string_view text)
        : m_text(text)
    {
    }

    Result<std::vector<SelectorChain>> parse_list()
    {
        std::vector<SelectorChain> list;
        while (true) {
            skip_space();
            // A comma must be followed by another selector: for "p," this call starts at the end
            // of the text and fails with "unexpected end at offset 2".
            list.push_back(QV_TRY(parse_complex()));
            if (at_end()) {
                return list;
            }
            // parse_complex stops only at the end or at a comma.
            ++m_pos;
        }
    }

private:
    // A returned chain has at least one compound and exactly one combinator fewer than compounds;
    // the matching code indexes both vectors on that basis.
    Result<SelectorChain> parse_complex()
    {
        SelectorChain complex;
        while (true) {
            complex.compounds.push_back(QV_TRY(parse_compound()));
            // Checked after each push, so a returned chain has at most 64 compounds and a shift by
            // its highest index, 63, stays within a 64-bit set.
            if (complex.compounds.size() > kMaxSelectorCompounds) {
                return std::unexpected(fmt::format("more than {} parts in one selector", kMaxSelectorCompounds));
            }
            // What white space means depends on what follows: in "ul li" it is the combinator, in
            // "ul > li" it only surrounds one, and before a comma or the end it means nothing. So
            // it is skipped first and only remembered.
            bool const spaced = skip_space();
            if (at_end() || peek() == ',') {
                return complex;
            }
            if (peek() == '>') {
                ++m_pos;
                skip_space();
                complex.combinators.push_back(SelectorCombinator::Child);
            } else if (spaced) {
                complex.combinators.push_back(SelectorCombinator::Descendant);
            } else {
                // Reached when parse_compound stopped at a character it does not know: "p:hover"
                // fails here on the colon at offset 1.
                return unexpected_here();
            }
        }
    }

    Result<SelectorCompound> parse_compound()
    {
        SelectorCompound compound;
        bool any = false;
        if (!at_end() && peek() == '*') {
            ++m_pos;
            any = true;
        } else if (!at_end() && is_selector_name_char(peek())) {
            // Lower-cased because compound_matches compares it exactly with the node's lower-case
            // tag name. Classes and ids below keep their case.
            compound.tag = text::ascii_lower(QV_TRY(parse_name()));
            any = true;
        }
        while (!at_end()) {
            char const c = peek();
            if (c == '.') {
                ++m_pos;
                compound.classes.push_back(QV_TRY(parse_name()));
            } else if (c == '#') {
                ++m_pos;
                compound.ids.push_back(QV_TRY(parse_name()));
            } else if (c == '[') {
                ++m_pos;
                compound.attributes.push_back(QV_TRY(parse_attribute()));
            } else {
                break;
            }
            any = true;
        }
        // Without this check a missing compound, as in "> li" or "ul >", would be left empty and
        // match every element.
        if (!any) {
            return unexpected_here();
        }
        return compound;
    }

    Result<SelectorAttributeTest> parse_attribute()
    {
        SelectorAttributeTest test;
        skip_space();
        test.name = text::ascii_lower(QV_TRY(parse_name()));
        skip_space();
        if (!at_end() && peek() == '=') {
            ++m_pos;
            skip_space();
            if (!at_end() && (peek() == '"' || peek() == '\'')) {
                char const quote = peek();
                // The value runs to the next quote of the same kind, without escapes, so it may
                // hold spaces, "]" or the other quote. In "[a='x y']" m_pos is 3 and close is 7,
                // which gives the three bytes from offset 4.
                std::size_t const close = m_text.find(quote, m_pos + 1);
                if (close == std::string_view::npos) {
                    return std::unexpected(fmt::format("unclosed quote at offset {}", m_pos));
                }
                test.value = std::string(m_text.substr(m_pos + 1, close - m_pos - 1));
                m_pos = close + 1;
            } else {
                // A bare value follows the rules for names, so "[a=1]" is refused while "[a='1']"
                // compiles.
                test.value = QV_TRY(parse_name());
            }
            skip_space();
        }
        if (at_end() || peek() != ']') {
            return unexpected_here();
        }
        ++m_pos;
        return test;
    }

    // A CSS identifier without escapes; it may not start with a digit, nor
    // with "-" and a digit.
    Result<std::string> parse_name()
    {
        std::size_t const start = m_pos;
        while (!at_end() && is_selector_name_char(peek())) {
            ++m_pos;
        }
        std::string_view const name = m_text.substr(start, m_pos - start);
        std::string_view const after_dash = name.starts_with('-') ? name.substr(1) : name;
        if (name.empty() || (!after_dash.empty() && after_dash[0] >= '0' && after_dash[0] <= '9')) {
            // Back to the start of the name, so that the error for "p.1a" points at the "1" at
            // offset 2 and not past the name.
            m_pos = start;
            return unexpected_here();
        }
        return std::string(name);
    }

    std::unexpected<std::string> unexpected_here() const
    {
        if (at_end()) {
            return std::unexpected(m_text.empty() ? std::string("empty selector")
                                                  : fmt::format("unexpected end at offset {}", m_pos));
        }
        return std::unexpected(fmt::format("unexpected \"{}\" at offset {}", peek(), m_pos));
    }

    bool skip_space()
    {
        std::size_t const start = m_pos;
        while (!at_end() && is_selector_space(peek())) {
            ++m_pos;
        }
        return m_pos != start;
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

bool has_class_word(std::string_view words, std::string_view wanted)
{
    std::size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && is_selector_space(words[i])) {
            ++i;
        }
        std::size_t const start = i;
        while (i < words.size() && !is_selector_space(words[i])) {
            ++i;
        }
        // Trailing white space leaves an empty word at the end; the length test keeps it from
        // being compared.
        if (i > start && words.substr(start, i - start) == wanted) {
            return true;
        }
    }
    return false;
}

bool compound_matches(SelectorCompound const& compound, Node const& node)
{
    if (!node.is_element()) {
        return false;
    }
    if (!compound.tag.empty() && node.tag_name() != compound.tag) {
        return false;
    }
    if (!compound.classes.empty()) {
        std::optional<std::string_view> const words = node.attribute("class");
        if (!words) {
            return false;
        }
        for (std::string const& wanted : compound.classes) {
            if (!has_class_word(*words, wanted)) {
                return false;
            }
        }
    }
    for (std::string const& id : compound.ids) {
        // An element without an id gives none, which equals no wanted id. Two different ids in one
        // compound, as in "#a#b", can never both hold.
        if (node.attribute("id") != std::optional<std::string_view>(id)) {
            return false;
        }
    }
    for (SelectorAttributeTest const& test : compound.attributes) {
        std::optional<std::string_view> const value = node.attribute(test.name);
        // A value that is set but empty still counts: "[a='']" wants the attribute present and
        // empty, "[a]" takes it with any value.
        if (!value || (test.value && *value != *test.value)) {
            return false;
        }
    }
    return true;
}

// What is known of one node for one complex selector: bit j of `here` says
// that compounds 0..j match with compound j on this node; bit j of `here_or_above`
// says the same of this node or any of its ancestors. A node's bits follow
// from its parent's, so one pass in document order decides every node
// without walking up the tree for each candidate.
struct ChainBits {
    std::uint64_t here = 0;
    std::uint64_t here_or_above = 0;
};

// Needs the finished bits of the parent, or zero bits for the document node. For "ul > li a", a ul
// gives here 001, a li directly in it 010 with here_or_above 011. A span in that li has here 000
// but still 011 above, so an a inside the span finds bit 1 there and sets bit 2, which completes
// the chain.
ChainBits chain_bits_of(SelectorChain const& complex, Node const& node, ChainBits parent)
{
    ChainBits bits;
    for (std::size_t j = 0; j < complex.compounds.size(); ++j) {
        bool reachable = j == 0;
        if (!reachable) {
            std::uint64_t const previous = std::uint64_t { 1 } << (j - 1);
            reachable = complex.combinators[j - 1] == SelectorCombinator::Child ? (parent.here & previous) != 0
                                                                        : (parent.here_or_above & previous) != 0;
        }
        if (reachable && compound_matches(complex.compounds[j], node)) {
            bits.here |= std::uint64_t { 1 } << j;
        }
    }
    // Bits are only ever added on the way down, so a match far above stays visible to descendant
    // combinators, while a child combinator reads the parent's own bits.
    bits.here_or_above = parent.here_or_above | bits.here;
    return bits;
}

// The last compound must match on this very node, so only here is read. The chain must not be
// empty, or the shift count would wrap around.
bool chain_complete(SelectorChain const& complex, ChainBits bits)
{
    return (bits.here >> (complex.compounds.size() - 1)) & 1;
}

// The bits of `node` from its ancestors down; the one walk up the tree a
// search makes, once for its scope.
ChainBits chain_bits_from_top(SelectorChain const& complex, Node const& node)
{
    std::vector<Node const*> path;
    for (Node const* at = &node; at != nullptr; at = at->parent()) {
        path.push_back(at);
    }
    ChainBits bits;
    // Walked from the document node down, because each step needs the bits of the step before. The
    // document node is no element, so its own bits stay zero.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        bits = chain_bits_of(complex, **it, bits);
    }
    return bits;
}

enum class SelectorSearchLimit : bool { First, All };

} // namespace

struct Selector::Compiled {
    std::string text;
    std::vector<SelectorChain> list;
};

Result<Selector> Selector::compile(std::string_view text)
{
    SelectorParser parser(text);
    // Filled in while still mutable, then handed on as a pointer to const; after that no Selector
    // can change it.
    auto compiled = std::make_shared<Compiled>();
    compiled->text = std::string(text);
    compiled->list = QV_TRY(parser.parse_list());
    return Selector(std::shared_ptr<Compiled const>(std::move(compiled)));
}

Selector::Selector(std::string_view name, std::string_view text)
{
    auto compiled = compile(text);
    if (!compiled) {
        QV_PANIC(fmt::format("BUG: invalid {} selector {}: {}", name, text, compiled.error()));
    }
    m_compiled = std::move(compiled->m_compiled);
}

std::string const& Selector::text() const
{
    return m_compiled->text;
}

bool Selector::matches(Node const& node) const
{
    if (!node.is_element()) {
        return false;
    }
    for (SelectorChain const& complex : m_compiled->list) {
        // A single compound does not depend on ancestors, so the walk up to the document is saved.
        if (complex.compounds.size() == 1 ? compound_matches(complex.compounds[0], node)
                                          : chain_complete(complex, chain_bits_from_top(complex, node))) {
            return true;
        }
    }
    return false;
}

static std::vector<Node const*> select_below_scope(
    std::vector<SelectorChain> const& list, Node const& scope, SelectorSearchLimit limit)
{
    std::vector<Node const*> found;
    std::span<Node const> const nodes = scope.descendants();
    // Per complex selector with combinators, the bits of every node of the
    // scope (index 0 is the scope itself, node i of the span is i + 1).
    std::vector<std::vector<ChainBits>> bits(list.size());
    for (std::size_t c = 0; c < list.size(); ++c) {
        if (list[c].compounds.size() > 1) {
            bits[c].resize(nodes.size() + 1);
            // Seeding with the scope's own ancestors lets a combinator reach above the scope:
            // "body p" finds a p below a div even when the search starts at that div.
            bits[c][0] = chain_bits_from_top(list[c], scope);
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node const& node = nodes[i];
        if (!node.is_element()) {
            // The skipped entry in bits stays zero. It is not read later, since a text node is no
            // element's parent.
            continue;
        }
        // Scope and descendants lie in one array, so the distance from the scope is the index into
        // bits: 0 for a child of the scope, 5 for an element whose parent is nodes[4].
        std::size_t const parent_index = static_cast<std::size_t>(node.parent() - &scope);
        bool matched = false;
        for (std::size_t c = 0; c < list.size(); ++c) {
            SelectorChain const& complex = list[c];
            if (complex.compounds.size() == 1) {
                matched = matched || compound_matches(complex.compounds[0], node);
                continue;
            }
            ChainBits const node_bits = chain_bits_of(complex, node, bits[c][parent_index]);
            // Stored even when an earlier part of the list has matched already, because the
            // children of this node read it.
            bits[c][i + 1] = node_bits;
            matched = matched || chain_complete(complex, node_bits);
        }
        if (matched) {
            found.push_back(&node);
            if (limit == SelectorSearchLimit::First) {
                break;
            }
        }
    }
    return found;
}

std::vector<Node const*> select(Selector const& selector, Node const& scope)
{
    return select_below_scope(selector.m_compiled->list, scope, SelectorSearchLimit::All);
}

Node const* select_first(Selector const& selector, Node const& scope)
{
    std::vector<Node const*> const found = select_below_scope(selector.m_compiled->list, scope, SelectorSearchLimit::First);
    return found.empty() ? nullptr : found.front();
}

} // namespace quorval::html
