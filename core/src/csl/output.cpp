#include "csl/output.h"

#include <algorithm>
#include <array>
#include <utility>

#include <unicode/utf8.h>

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
    // Plain text's spelling where HTML writes it otherwise (a superscript
    // character as <sup> around ordinary letters).
    std::string original;
    bool block_close = false; // markup ending a display block
};

struct SuperscriptChar {
    char32_t code_point;
    std::string_view letters;
};

// Superscript characters print as their ordinary letters in <sup>, so
// every font shows them ("1ª", "Name™").
constexpr std::array<SuperscriptChar, 104> superscript_chars { {
    { 0x00AA, "a" },
    { 0x00B2, "2" },
    { 0x00B3, "3" },
    { 0x00B9, "1" },
    { 0x00BA, "o" },
    { 0x02B0, "h" },
    { 0x02B1, "\u0266" },
    { 0x02B2, "j" },
    { 0x02B3, "r" },
    { 0x02B4, "\u0279" },
    { 0x02B5, "\u027b" },
    { 0x02B6, "\u0281" },
    { 0x02B7, "w" },
    { 0x02B8, "y" },
    { 0x02C0, "\u0294" },
    { 0x02C1, "\u0295" },
    { 0x02E0, "\u0263" },
    { 0x02E1, "l" },
    { 0x02E2, "s" },
    { 0x02E3, "x" },
    { 0x02E4, "\u0295" },
    { 0x06E5, "\u0648" },
    { 0x06E6, "\u064a" },
    { 0x1D2C, "A" },
    { 0x1D2D, "\u00c6" },
    { 0x1D2E, "B" },
    { 0x1D30, "D" },
    { 0x1D31, "E" },
    { 0x1D32, "\u018e" },
    { 0x1D33, "G" },
    { 0x1D34, "H" },
    { 0x1D35, "I" },
    { 0x1D36, "J" },
    { 0x1D37, "K" },
    { 0x1D38, "L" },
    { 0x1D39, "M" },
    { 0x1D3A, "N" },
    { 0x1D3C, "O" },
    { 0x1D3D, "\u0222" },
    { 0x1D3E, "P" },
    { 0x1D3F, "R" },
    { 0x1D40, "T" },
    { 0x1D41, "U" },
    { 0x1D42, "W" },
    { 0x1D43, "a" },
    { 0x1D44, "\u0250" },
    { 0x1D45, "\u0251" },
    { 0x1D46, "\u1d02" },
    { 0x1D47, "b" },
    { 0x1D48, "d" },
    { 0x1D49, "e" },
    { 0x1D4A, "\u0259" },
    { 0x1D4B, "\u025b" },
    { 0x1D4C, "\u025c" },
    { 0x1D4D, "g" },
    { 0x1D4F, "k" },
    { 0x1D50, "m" },
    { 0x1D51, "\u014b" },
    { 0x1D52, "o" },
    { 0x1D53, "\u0254" },
    { 0x1D54, "\u1d16" },
    { 0x1D55, "\u1d17" },
    { 0x1D56, "p" },
    { 0x1D57, "t" },
    { 0x1D58, "u" },
    { 0x1D59, "\u1d1d" },
    { 0x1D5A, "\u026f" },
    { 0x1D5B, "v" },
    { 0x1D5C, "\u1d25" },
    { 0x1D5D, "\u03b2" },
    { 0x1D5E, "\u03b3" },
    { 0x1D5F, "\u03b4" },
    { 0x1D60, "\u03c6" },
    { 0x1D61, "\u03c7" },
    { 0x2070, "0" },
    { 0x2071, "i" },
    { 0x2074, "4" },
    { 0x2075, "5" },
    { 0x2076, "6" },
    { 0x2077, "7" },
    { 0x2078, "8" },
    { 0x2079, "9" },
    { 0x207A, "+" },
    { 0x207B, "\u2212" },
    { 0x207C, "=" },
    { 0x207D, "(" },
    { 0x207E, ")" },
    { 0x207F, "n" },
    { 0x2120, "SM" },
    { 0x2122, "TM" },
    { 0x3192, "\u4e00" },
    { 0x3193, "\u4e8c" },
    { 0x3194, "\u4e09" },
    { 0x3195, "\u56db" },
    { 0x3196, "\u4e0a" },
    { 0x3197, "\u4e2d" },
    { 0x3198, "\u4e0b" },
    { 0x3199, "\u7532" },
    { 0x319A, "\u4e59" },
    { 0x319B, "\u4e19" },
    { 0x319C, "\u4e01" },
    { 0x319D, "\u5929" },
    { 0x319E, "\u5730" },
    { 0x319F, "\u4eba" },
} };

std::optional<std::string_view> superscript_letters(char32_t c)
{
    auto const found = std::lower_bound(superscript_chars.begin(), superscript_chars.end(), c,
                                        [](SuperscriptChar const& s, char32_t v) { return s.code_point < v; });
    if (found == superscript_chars.end() || found->code_point != c)
        return std::nullopt;
    return found->letters;
}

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
            push_text(node.text, inner, url, m_source);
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
        // A suffix after a display block ends that block's line (the
        // entry's final period inside its right-inline part).
        std::optional<Token> block_close;
        if (!node.suffix.empty() && !m_tokens.empty() && m_tokens.back().block_close) {
            block_close = std::move(m_tokens.back());
            m_tokens.pop_back();
        }
        push_affix(node.suffix, style, affix_quote_depth, rich_affixes);
        if (block_close)
            m_tokens.push_back(std::move(*block_close));
        if (!display_close.empty()) {
            markup(std::string(display_close));
            m_tokens.back().block_close = true;
        }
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
    void push_text(std::string_view text, Style const& style, std::string_view url, int source = -1)
    {
        if (text.empty())
            return;
        if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xC2; })) {
            m_tokens.push_back({ Kind::text, std::string(text), style, std::string(url), {}, false, source });
            return;
        }
        // Split the text where superscript characters start and end.
        auto const n = static_cast<std::int32_t>(text.size());
        std::int32_t plain_start = 0;
        std::int32_t i = 0;
        while (i < n) {
            std::int32_t const start = i;
            UChar32 c = 0;
            U8_NEXT(text.data(), i, n, c);
            auto const letters = c < 0 ? std::nullopt : superscript_letters(static_cast<char32_t>(c));
            if (!letters)
                continue;
            if (start > plain_start)
                m_tokens.push_back({ Kind::text, std::string(text.substr(plain_start, start - plain_start)), style,
                                     std::string(url), {}, false, source });
            std::string sup(*letters);
            std::string original(text.substr(start, i - start));
            // Each one is raised on its own, as the reference output writes
            // them ("1<sup>r</sup><sup>e</sup>").
            Style raised = style;
            raised.vertical_align = VerticalAlign::sup;
            bool const tags = style.vertical_align != VerticalAlign::sup;
            if (tags)
                markup("<sup>");
            Token token { Kind::text, std::move(sup), raised, std::string(url), {}, false, source };
            token.original = std::move(original);
            m_tokens.push_back(std::move(token));
            if (tags)
                markup("</sup>");
            plain_start = i;
        }
        if (plain_start < n)
            m_tokens.push_back({ Kind::text, std::string(text.substr(plain_start)), style, std::string(url), {}, false, source });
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

// Spaces that open an entry's first display block stand before the block,
// where the entry starts, as the CSL test suite's entries show them.
void lead_spaces_out_of_first_block(std::vector<Token>& tokens)
{
    bool in_block = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto& t = tokens[i];
        if (t.kind == Kind::markup) {
            in_block = in_block || t.text.find("<div") != std::string::npos;
            continue;
        }
        if (!is_visible(t))
            continue;
        if (!in_block || t.kind != Kind::text || !t.text.starts_with(' '))
            return;
        std::size_t const spaces = t.text.find_first_not_of(' ');
        std::string lead = t.text.substr(0, spaces);
        t.text.erase(0, spaces == std::string::npos ? t.text.size() : spaces);
        Token moved = t;
        moved.text = std::move(lead);
        moved.original.clear();
        tokens.insert(tokens.begin(), std::move(moved));
        return;
    }
}

// Where an affix or delimiter ending in a space meets text starting with
// one (", " then " vol. 18"), one space is enough.
void merge_doubled_spaces(std::vector<Token>& tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto& right = tokens[i];
        if (right.kind != Kind::text || !right.text.starts_with(' '))
            continue;
        std::size_t const p = previous_visible(tokens, i);
        if (p == tokens.size() || tokens[p].kind != Kind::text || !tokens[p].text.ends_with(' '))
            continue;
        right.text.erase(0, 1);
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
    lead_spaces_out_of_first_block(tokens);
    merge_doubled_spaces(tokens);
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

Node* find_marked(Node& node, NodeMark mark)
{
    return const_cast<Node*>(find_marked(static_cast<Node const&>(node), mark));
}

Node const* find_marked(Node const& node, NodeMark mark)
{
    if (node.mark == mark)
        return &node;
    for (auto const& child : node.children)
        if (auto const* found = find_marked(child, mark))
            return found;
    return nullptr;
}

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
            out += t.original.empty() ? t.text : t.original;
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
