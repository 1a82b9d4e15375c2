#include "csl/output.h"

#include <array>
#include <utility>

#include "csl/text_rules.h"

// All three outputs come from one flat token list. Walking the tree once
// decides formatting, flip-flop, quote marks and which delimiters and
// affixes show; the punctuation rules then work on that list, where the end
// of one node's text and the start of the next are neighbours even when
// markup or a nesting boundary sits between them.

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

namespace output_tokens {
namespace {

enum class Kind {
    text,        // visible text (leaf, affix or delimiter), escaped on output
    open_quote,  // visible: a quotation mark
    close_quote, // visible: a quotation mark
    markup,      // HTML only: tags and display blocks
    nest_open,   // rendered elements only: a cite or names element starts
    nest_close,
};

struct Style {
    bool italic = false;
    bool bold = false;
    bool small_caps = false;
    bool underline = false;
    bool light = false;
    VerticalAlign vertical_align = VerticalAlign::baseline;
};

struct Token {
    Kind kind = Kind::text;
    std::string text;
    Style style;
    std::string url; // text tokens of a linked leaf
    std::optional<std::size_t> cite_position;
    bool names = false;
    // Which text a leaf or closing quotation mark belongs to (a cite's
    // affix has one of its own; -1 for a style's affixes and delimiters):
    // punctuation that one text puts after its own closing quote stays where
    // it was written.
    int source = -1;
};

class Builder {
public:
    explicit Builder(QuoteMarks const& quotes) : m_quotes(quotes) { }

    void walk(Node const& node, Style style, int quote_depth, std::string_view url)
    {
        if (node.empty())
            return;
        bool const nested = node.mark == NodeMark::cite || node.mark == NodeMark::names;
        if (nested) {
            Token open { Kind::nest_open, {}, style, {}, {}, node.mark == NodeMark::names };
            if (node.mark == NodeMark::cite)
                open.cite_position = node.cite_index;
            m_tokens.push_back(std::move(open));
        }
        std::string_view const display_close = open_display(node.display);
        // A cite's own affixes are what the author typed around it: rich
        // text with markup and quotation marks, unlike a style's affixes.
        bool const rich_affixes = node.mark == NodeMark::cite;
        int const affix_quote_depth = quote_depth;
        push_affix(node.prefix, style, affix_quote_depth, rich_affixes);

        std::vector<std::string_view> closers;
        Style const inner = apply_formatting(node.formatting, style, closers);
        if (node.quotes) {
            bool const outer = quote_depth % 2 == 0;
            m_tokens.push_back({ Kind::open_quote, outer ? m_quotes.open : m_quotes.open_inner, inner, {}, {}, false });
            ++quote_depth;
        }
        if (!node.url.empty()) {
            url = node.url;
            markup("<a href=\"" + escape_html(node.url) + "\">");
        }

        if (node.children.empty()) {
            push_text(node.text, inner, url);
            if (!node.text.empty())
                m_tokens.back().source = m_source;
        } else {
            Node const* previous = nullptr;
            for (auto const& child : node.children) {
                if (child.empty())
                    continue;
                if (previous)
                    push_delimiter(node.delimiter, *previous, child, inner);
                previous = &child;
                walk(child, inner, quote_depth, url);
            }
        }

        if (!node.url.empty())
            markup("</a>");
        if (node.quotes) {
            bool const outer = (quote_depth - 1) % 2 == 0;
            m_tokens.push_back({ Kind::close_quote, outer ? m_quotes.close : m_quotes.close_inner, inner, {}, {}, false, m_source });
        }
        for (auto it = closers.rbegin(); it != closers.rend(); ++it)
            markup(std::string(*it));
        push_affix(node.suffix, style, affix_quote_depth, rich_affixes);
        if (!display_close.empty())
            markup(std::string(display_close));
        if (nested)
            m_tokens.push_back({ Kind::nest_close, {}, style, {}, {}, false });
    }

    std::vector<Token> take() { return std::move(m_tokens); }

    static std::string escape_html(std::string_view text)
    {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            switch (c) {
            case '&': out += "&#38;"; break;
            case '<': out += "&#60;"; break;
            case '>': out += "&#62;"; break;
            default: out += c;
            }
        }
        return out;
    }

private:
    void push_text(std::string_view text, Style const& style, std::string_view url)
    {
        if (!text.empty())
            m_tokens.push_back({ Kind::text, std::string(text), style, std::string(url), {}, false });
    }

    // Between cites the author's own punctuation wins over the style's
    // delimiter: a cite prefix that opens with punctuation (", cited in")
    // replaces the delimiter, and a cite suffix that closes with it ("is
    // one source,") keeps only the delimiter's spacing.
    void push_delimiter(std::string_view delimiter, Node const& before, Node const& after, Style const& style)
    {
        if (after.mark == NodeMark::cite && !after.prefix.empty() && is_affix_punct(after.prefix.front()))
            return;
        if (before.mark == NodeMark::cite && !before.suffix.empty() && is_affix_punct(before.suffix.back()))
            while (!delimiter.empty() && is_affix_punct(delimiter.front()))
                delimiter.remove_prefix(1);
        push_text(delimiter, style, {});
    }

    static bool is_affix_punct(char c) { return c == '.' || c == ',' || c == ';' || c == ':'; }

    void push_affix(std::string_view text, Style const& style, int quote_depth, bool rich)
    {
        if (!rich || text.find_first_of("<'\"\xe2") == std::string_view::npos) {
            push_text(text, style, {});
            return;
        }
        int const outer_source = m_source;
        m_source = ++m_sources;
        walk(parse_rich_text(text), style, quote_depth, {});
        m_source = outer_source;
    }

    void markup(std::string text) { m_tokens.push_back({ Kind::markup, std::move(text), {}, {}, {}, false }); }

    // The whitespace around the blocks is what the CSL test suite's
    // bibliography entries show between and around them.
    std::string_view open_display(Display display)
    {
        switch (display) {
        case Display::none: return {};
        case Display::block:
            markup("\n\n    <div class=\"csl-block\">");
            return "</div>\n";
        case Display::left_margin:
            markup("\n    <div class=\"csl-left-margin\">");
            return "</div>";
        case Display::right_inline:
            markup("<div class=\"csl-right-inline\">");
            return "</div>\n  ";
        case Display::indent:
            markup("<div class=\"csl-indent\">");
            return "</div>\n  ";
        }
        std::unreachable();
    }

    // Emphasis asked for where it is already in force turns it off again
    // (flip-flop), and "normal" only shows where something is to be undone.
    Style apply_formatting(Formatting const& f, Style style, std::vector<std::string_view>& closers)
    {
        auto open = [&](std::string_view tag, std::string_view close) {
            markup(std::string(tag));
            closers.push_back(close);
        };
        constexpr std::string_view span_close = "</span>";
        // Tags nest from vertical alignment outside to font style inside
        // ("<b><i>" for a bold italic title).
        if (f.vertical_align && *f.vertical_align != style.vertical_align) {
            switch (*f.vertical_align) {
            case VerticalAlign::sup: open("<sup>", "</sup>"); break;
            case VerticalAlign::sub: open("<sub>", "</sub>"); break;
            case VerticalAlign::baseline: open("<span style=\"baseline\">", span_close); break;
            }
            style.vertical_align = *f.vertical_align;
        }
        if (f.text_decoration) {
            if (style.underline) {
                open("<span style=\"text-decoration:none;\">", span_close);
                style.underline = false;
            } else if (*f.text_decoration == TextDecoration::underline) {
                open("<span style=\"text-decoration:underline;\">", span_close);
                style.underline = true;
            }
        }
        if (f.font_weight) {
            if (style.bold) {
                open("<span style=\"font-weight:normal;\">", span_close);
                style.bold = false;
            } else if (*f.font_weight == FontWeight::bold) {
                open("<b>", "</b>");
                style.bold = true;
                style.light = false;
            }
            if (*f.font_weight == FontWeight::light)
                style.light = true;
            else if (*f.font_weight == FontWeight::normal)
                style.light = false;
        }
        if (f.font_variant) {
            if (style.small_caps) {
                open("<span style=\"font-variant:normal;\">", span_close);
                style.small_caps = false;
            } else if (*f.font_variant == FontVariant::small_caps) {
                open("<span style=\"font-variant:small-caps;\">", span_close);
                style.small_caps = true;
            }
        }
        if (f.font_style) {
            if (style.italic) {
                open("<span style=\"font-style:normal;\">", span_close);
                style.italic = false;
            } else if (*f.font_style == FontStyle::italic) {
                open("<i>", "</i>");
                style.italic = true;
            } else if (*f.font_style == FontStyle::oblique) {
                open("<span style=\"font-style:oblique;\">", span_close);
                style.italic = true;
            }
        }
        return style;
    }

    QuoteMarks const& m_quotes;
    std::vector<Token> m_tokens;
    int m_source = 0;
    int m_sources = 0;
};

bool is_visible(Token const& t)
{
    switch (t.kind) {
    case Kind::text: return !t.text.empty();
    case Kind::open_quote:
    case Kind::close_quote: return true;
    case Kind::markup:
    case Kind::nest_open:
    case Kind::nest_close: return false;
    }
    std::unreachable();
}

bool is_mergeable_punct(char c)
{
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
}

enum class Merge { both, keep_left, keep_right };

// What is left where punctuation ending one piece meets punctuation
// starting the next: the same mark once; a period, comma or colon before a
// stronger mark gives way to it (":!" is "!", ";." is ";"), a period after
// a colon or semicolon goes, and other pairs stay as written (".;" and
// "!," read as intended).
Merge merge_punct(char left, char right)
{
    if (left == right)
        return Merge::keep_left;
    switch (left) {
    case ':':
        if (right == '.')
            return Merge::keep_left;
        if (right == '!' || right == '?')
            return Merge::keep_right;
        return Merge::both;
    case ';':
        if (right == '.' || right == ':')
            return Merge::keep_left;
        if (right == '!' || right == '?')
            return Merge::keep_right;
        return Merge::both;
    case '!':
    case '?':
        if (right == '.' || right == ':')
            return Merge::keep_left;
        return Merge::both;
    default: return Merge::both;
    }
}

std::size_t previous_visible(std::vector<Token> const& tokens, std::size_t index)
{
    while (index > 0) {
        --index;
        if (is_visible(tokens[index]))
            return index;
    }
    return tokens.size();
}

void merge_doubled_punctuation(std::vector<Token>& tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto& right = tokens[i];
        while (right.kind == Kind::text && !right.text.empty() && is_mergeable_punct(right.text.front())) {
            std::size_t const p = previous_visible(tokens, i);
            if (p == tokens.size() || tokens[p].kind != Kind::text)
                break;
            auto& left = tokens[p].text;
            if (!is_mergeable_punct(left.back()))
                break;
            Merge const m = merge_punct(left.back(), right.text.front());
            if (m == Merge::both)
                break;
            if (m == Merge::keep_left)
                right.text.erase(0, 1);
            else
                left.pop_back();
        }
    }
}

bool moves_into_quotes(char c) { return c == '.' || c == ',' || c == '!' || c == '?'; }

// Moves a period, comma, exclamation or question mark that follows closing
// quotation marks to before them, for locales whose punctuation goes inside.
void move_punctuation_into_quotes(std::vector<Token>& tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        while (tokens[i].kind == Kind::text && !tokens[i].text.empty() && moves_into_quotes(tokens[i].text.front())) {
            // Find the first of the closing marks right before this text.
            std::size_t insert_at = tokens.size();
            std::size_t j = i;
            while (j > 0) {
                --j;
                if (tokens[j].kind == Kind::close_quote)
                    insert_at = j;
                else if (is_visible(tokens[j]))
                    break;
            }
            if (insert_at == tokens.size() || (tokens[i].source >= 0 && tokens[i].source == tokens[insert_at].source))
                break;
            char const c = tokens[i].text.front();
            tokens[i].text.erase(0, 1);
            std::size_t const p = previous_visible(tokens, insert_at);
            if (p != tokens.size() && tokens[p].kind == Kind::text && is_mergeable_punct(tokens[p].text.back())) {
                Merge const m = merge_punct(tokens[p].text.back(), c);
                if (m == Merge::keep_left)
                    continue;
                if (m == Merge::keep_right)
                    tokens[p].text.pop_back();
            }
            Token moved { Kind::text, std::string(1, c), tokens[i].style, {}, {}, false };
            tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(moved));
            ++i;
        }
    }
}

std::vector<Token> tokens_of(Node const& node, QuoteMarks const& quotes)
{
    Builder builder(quotes);
    builder.walk(node, {}, 0, {});
    auto tokens = builder.take();
    merge_doubled_punctuation(tokens);
    if (quotes.punctuation_in_quote)
        move_punctuation_into_quotes(tokens);
    return tokens;
}

TextRun run_of(Token const& t)
{
    TextRun run;
    run.text = t.text;
    run.italic = t.style.italic;
    run.bold = t.style.bold;
    run.small_caps = t.style.small_caps;
    run.vertical_align = t.style.vertical_align;
    run.underline = t.style.underline;
    run.light = t.style.light;
    return run;
}

} // namespace
} // namespace output_tokens

std::string to_html(Node const& node, QuoteMarks const& quotes)
{
    using namespace output_tokens;
    std::string out;
    for (auto const& t : tokens_of(node, quotes)) {
        switch (t.kind) {
        case Kind::text: out += Builder::escape_html(t.text); break;
        case Kind::open_quote:
        case Kind::close_quote:
        case Kind::markup: out += t.text; break;
        case Kind::nest_open:
        case Kind::nest_close: break;
        }
    }
    return out;
}

std::string to_plain_text(Node const& node, QuoteMarks const& quotes)
{
    using namespace output_tokens;
    std::string out;
    for (auto const& t : tokens_of(node, quotes))
        if (is_visible(t))
            out += t.text;
    return out;
}

std::vector<RenderedElement> to_rendered_elements(Node const& node, QuoteMarks const& quotes)
{
    using namespace output_tokens;
    struct Level {
        std::vector<RenderedElement> elements;
        NestedElement nested;
    };
    std::vector<Level> stack(1);
    for (auto& t : tokens_of(node, quotes)) {
        switch (t.kind) {
        case Kind::text:
            if (t.text.empty())
                break;
            if (!t.url.empty())
                stack.back().elements.push_back({ LinkRun { run_of(t), std::move(t.url) } });
            else
                stack.back().elements.push_back({ run_of(t) });
            break;
        case Kind::open_quote:
        case Kind::close_quote: stack.back().elements.push_back({ run_of(t) }); break;
        case Kind::markup: break;
        case Kind::nest_open: {
            Level level;
            level.nested.cite_position = t.cite_position;
            level.nested.names = t.names;
            stack.push_back(std::move(level));
            break;
        }
        case Kind::nest_close: {
            Level level = std::move(stack.back());
            stack.pop_back();
            level.nested.children = std::move(level.elements);
            stack.back().elements.push_back({ std::move(level.nested) });
            break;
        }
        }
    }
    return std::move(stack.front().elements);
}

} // namespace quorval::csl
