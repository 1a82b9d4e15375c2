// The output tree turned into HTML, plain text and rendered elements, with
// expectations taken from what the CSL test suite's fixtures print.
#include "csl/output.h"

#include <gtest/gtest.h>

#include "csl/text_rules.h"

namespace quorval::csl {
namespace {

// The text is stored as literal characters. Markup in it is escaped on output rather than parsed,
// as the "escapes markup characters" case expects, so tests that need formatting from tags call
// parse_rich_text instead.
Node leaf(std::string text) { return Node::leaf(std::move(text)); }

// With the default empty delimiter, children print directly one after another. Tests that need a
// separator pass it here rather than adding it to a child, because a delimiter is dropped beside
// children that render to nothing.
Node group(std::vector<Node> children, std::string delimiter = {})
{
    Node n;
    n.children = std::move(children);
    n.delimiter = std::move(delimiter);
    return n;
}

// Both affixes are overwritten, so passing "" clears one that was set before. The node comes in by
// value, which lets a test wrap the same variable several times without changing it.
Node with_affixes(Node n, std::string prefix, std::string suffix)
{
    n.prefix = std::move(prefix);
    n.suffix = std::move(suffix);
    return n;
}

// Only this node's own style is set and its children keep theirs. An italic child inside therefore
// still counts as italic within italic, which is what the flip-flop cases rely on.
Node italic(Node n)
{
    n.formatting.font_style = FontStyle::italic;
    return n;
}

Node quoted(Node n)
{
    n.quotes = true;
    return n;
}

// Starts from the default marks and changes one flag, so cases using this and cases using {}
// differ only in where punctuation lands relative to a closing quote.
QuoteMarks punctuation_inside()
{
    QuoteMarks q;
    q.punctuation_in_quote = true;
    return q;
}

// One table row. The node is an owned copy, while name and want are views, so they must refer to
// text that outlives the row, as string literals do.
struct HtmlCase {
    std::string_view name;
    Node node;
    QuoteMarks quotes;
    std::string_view want;
};

TEST(OutputHtml, WritesFormattingQuotesAndPunctuationAsTheTestSuiteShows)
{
    // The group carries the italic and its only child asks for normal, so the child has something
    // to undo and gets a span.
    Node normal_in_italic = italic(group({ leaf("His Anonymous Life") }));
    normal_in_italic.children[0].formatting.font_style = FontStyle::normal;
    // The same text asking for normal with no italic around it. Nothing needs undoing, so it must
    // print without a tag.
    Node lone_normal = leaf("His Anonymous Life");
    lone_normal.formatting.font_style = FontStyle::normal;
    // The parsed middle child is bold inside a bold parent, so it is expected to come out as
    // normal weight while its neighbours print plainly within the outer tag.
    Node bold_layout = group({ leaf("Speak, "), parse_rich_text("<b>friend</b>"), leaf(", and enter.") });
    bold_layout.formatting.font_weight = FontWeight::bold;
    Node bold_italic = leaf("Title");
    bold_italic.formatting.font_style = FontStyle::italic;
    bold_italic.formatting.font_weight = FontWeight::bold;
    // The delimiter belongs to the group, so it prints inside the superscript but outside the
    // second child's baseline span.
    Node sup = group({ leaf("Little"), leaf("My Short Narrative") }, ", ");
    sup.formatting.vertical_align = VerticalAlign::sup;
    sup.children[1].formatting.vertical_align = VerticalAlign::baseline;
    Node small_caps = parse_rich_text("His <span style=\"font-variant:small-caps;\">Anonymous</span> Life");
    small_caps.formatting.font_variant = FontVariant::small_caps;
    Node nodecor = italic(parse_rich_text("Lessard <span class=\"nodecor\">v.</span> Schmidt"));
    Node left = leaf("[1]");
    left.display = Display::left_margin;
    // The leading space is this block's own prefix, so it must appear inside the div, before the
    // text.
    Node right = with_affixes(leaf("John Doe"), " ", "");
    right.display = Display::right_inline;
    Node indent = leaf("An interesting book.");
    indent.display = Display::indent;
    // The ampersand appears in both the text and the address, so the expected output checks
    // escaping in the link's content and in its href.
    Node link = leaf("https://example.com/?a=1&b=2");
    link.url = "https://example.com/?a=1&b=2";

    // Nodes are copied into the rows, so each must be fully set up before this point. In the
    // punctuation rows, a suffix meets the next node's prefix: "," then ". " after a quoted word
    // gives both marks inside the quote and the space outside, while ":" then ". " keeps only the
    // colon, outside. "!" after ":" replaces it and moves in.
    HtmlCase const cases[] = {
        { "nested italic flips back to normal", italic(parse_rich_text("My <i>Amazing</i> Title")), {},
          "<i>My <span style=\"font-style:normal;\">Amazing</span> Title</i>" },
        { "normal shows only inside italic", group({ lone_normal, normal_in_italic }, "\n"), {},
          "His Anonymous Life\n<i><span style=\"font-style:normal;\">His Anonymous Life</span></i>" },
        { "bold flips inside bold", bold_layout, {},
          "<b>Speak, <span style=\"font-weight:normal;\">friend</span>, and enter.</b>" },
        { "bold outside italic on one node", bold_italic, {}, "<b><i>Title</i></b>" },
        { "baseline inside superscript", sup, {}, "<sup>Little, <span style=\"baseline\">My Short Narrative</span></sup>" },
        { "small caps flips", small_caps, {},
          "<span style=\"font-variant:small-caps;\">His <span style=\"font-variant:normal;\">Anonymous</span> Life</span>" },
        { "nodecor undoes italics", with_affixes(nodecor, "", ". "), {},
          "<i>Lessard <span style=\"font-style:normal;\">v.</span> Schmidt</i>. " },
        { "quotes alternate outer and inner", quoted(parse_rich_text("My \u201c\u2018Amazing\u2019 <b>and</b> Bogus\u201d Title")), {},
          "\u201cMy \u2018\u201cAmazing\u201d <b>and</b> Bogus\u2019 Title\u201d" },
        { "straight quotes in a field are quotes", parse_rich_text("Speak, \"friend,\" and enter."), {},
          "Speak, \u201cfriend,\u201d and enter." },
        { "escapes markup characters", leaf("One TwoF</i> & <b>"), {}, "One TwoF&#60;/i&#62; &#38; &#60;b&#62;" },
        { "delimiters only between rendered children", group({ leaf("a"), leaf(""), group({ leaf("") }), leaf("b") }, ", "), {},
          "a, b" },
        { "empty node drops its affixes", group({ leaf("a"), with_affixes(leaf(""), "(", ")") }), {}, "a" },
        { "affixes sit outside formatting", with_affixes(italic(leaf("Book")), "(", ")"), {}, "(<i>Book</i>)" },
        { "period inside quotes moves through inner quotes", with_affixes(quoted(parse_rich_text("This is 'The One'")), "", "."),
          punctuation_inside(), "\u201cThis is \u2018The One.\u2019\u201d" },
        { "period stays outside without punctuation-in-quote", with_affixes(quoted(leaf("Title")), "", "."), {},
          "\u201cTitle\u201d." },
        { "comma and period both move in", group({ with_affixes(quoted(leaf("comma")), "", ","), with_affixes(leaf("period"), ". ", "") }),
          punctuation_inside(), "\u201ccomma,.\u201d period" },
        { "colon stays out and takes the period", group({ with_affixes(quoted(leaf("colon")), "", ":"), with_affixes(leaf("period"), ". ", "") }),
          punctuation_inside(), "\u201ccolon\u201d: period" },
        { "exclamation replaces a colon and moves in", group({ with_affixes(quoted(leaf("colon")), "", ":"), with_affixes(leaf("x"), "! ", "") }),
          punctuation_inside(), "\u201ccolon!\u201d x" },
        { "doubled period collapses", group({ with_affixes(leaf("Mich."), "", "."), leaf(" x") }), {}, "Mich. x" },
        { "period then colon stays", group({ leaf("Mich."), with_affixes(leaf("Random"), ": ", "") }), {}, "Mich.: Random" },
        { "period then semicolon stays", group({ leaf("Hello."), leaf("Goodbye") }, "; "), {}, "Hello.; Goodbye" },
        { "question mark swallows a period", group({ with_affixes(leaf("Why?"), "", ". "), leaf("x") }), {}, "Why? x" },
        { "semicolon swallows a period", group({ with_affixes(leaf("a"), "", ";"), with_affixes(leaf("b"), ". ", "") }), {}, "a; b" },
        { "display blocks", group({ left, right }), {},
          "\n    <div class=\"csl-left-margin\">[1]</div><div class=\"csl-right-inline\"> John Doe</div>\n  " },
        { "an entry's opening space before its first block", group({ with_affixes(left, " ", ""), right }), {},
          " \n    <div class=\"csl-left-margin\">[1]</div><div class=\"csl-right-inline\"> John Doe</div>\n  " },
        { "a suffix inside the last block", with_affixes(group({ left, right }), "", "."), {},
          "\n    <div class=\"csl-left-margin\">[1]</div><div class=\"csl-right-inline\"> John Doe.</div>\n  " },
        { "indent block", group({ leaf("Book A (2000)"), indent }), {},
          "Book A (2000)<div class=\"csl-indent\">An interesting book.</div>\n  " },
        { "a space where two affixes meet", group({ with_affixes(leaf("J."), "", ", "), with_affixes(leaf("vol. 18"), " ", "") }),
          {}, "J., vol. 18" },
        { "link", link, {}, "<a href=\"https://example.com/?a=1&#38;b=2\">https://example.com/?a=1&#38;b=2</a>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-fatal check, so one failing row does not hide the rest, and the trace above tells
        // which row failed.
        EXPECT_EQ(to_html(c.node, c.quotes), c.want);
    }
}

TEST(OutputPlainText, DropsMarkupButKeepsQuotesAndPunctuationRules)
{
    // The inner italic sits under an outer italic, which would need a flip in HTML; here both
    // vanish. The ampersand must stay raw, since plain text has no escaping. The group's space
    // follows the period whether that period lands inside or outside the quote.
    Node n = group({ with_affixes(quoted(italic(parse_rich_text("A & <i>B</i>"))), "", "."), leaf("C") }, " ");
    EXPECT_EQ(to_plain_text(n, punctuation_inside()), "\u201cA & B.\u201d C");
    EXPECT_EQ(to_plain_text(n, {}), "\u201cA & B\u201d. C");
}

TEST(OutputRenderedElements, ResolvesFormattingAndKeepsCitesNamesAndLinks)
{
    Node names = italic(leaf("Doe"));
    names.mark = NodeMark::names;
    // The second child is italic within an italic parent, so it resolves to upright. With no
    // delimiter, the two leaves still stay separate runs.
    Node title = group({ leaf("Outer "), italic(leaf("Inner")) });
    title.formatting.font_style = FontStyle::italic;
    // The address is set on the group, not on its leaves. Each leaf is expected to become a link
    // run of its own, while the ":" between them stays a plain text run.
    Node linked = group({ leaf("doi"), leaf("x") }, ":");
    linked.url = "https://doi.org/x";
    Node cite = group({ names, title, linked }, ", ");
    cite.mark = NodeMark::cite;
    // Comes back as cite_position on the element built for this node; the names element inside
    // must have none.
    cite.cite_index = 3;
    cite.prefix = "(";
    cite.suffix = ")";

    auto const elements = to_rendered_elements(cite, {});
    // Fatal checks guard the indexing and dereferencing below, which would be undefined behaviour
    // on a shorter list or a null pointer. The nested pointer and the references taken from it
    // stay valid only while elements lives.
    ASSERT_EQ(elements.size(), 1u);
    auto const* nested = std::get_if<NestedElement>(&elements[0].value);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->cite_position, std::optional<std::size_t>(3));
    EXPECT_FALSE(nested->names);
    // The cite's own "(" and ")" are expected as the first and last children, inside the cite
    // element rather than beside it.
    auto const& kids = nested->children;
    // "(", names, ", ", "Outer ", "Inner", ", ", link "doi", ":", link "x", ")"
    ASSERT_EQ(kids.size(), 10u);
    EXPECT_EQ(std::get<TextRun>(kids[0].value).text, "(");
    // std::get throws if the element holds another alternative, so each of these lines also checks
    // the kind of run.
    auto const& names_element = std::get<NestedElement>(kids[1].value);
    EXPECT_TRUE(names_element.names);
    EXPECT_FALSE(names_element.cite_position.has_value());
    ASSERT_EQ(names_element.children.size(), 1u);
    EXPECT_TRUE(std::get<TextRun>(names_element.children[0].value).italic);
    EXPECT_EQ(std::get<TextRun>(kids[2].value).text, ", ");
    EXPECT_TRUE(std::get<TextRun>(kids[3].value).italic);
    auto const& inner = std::get<TextRun>(kids[4].value);
    EXPECT_EQ(inner.text, "Inner");
    EXPECT_FALSE(inner.italic) << "italic inside italic flips back";
    auto const& doi = std::get<LinkRun>(kids[6].value);
    EXPECT_EQ(doi.text.text, "doi");
    EXPECT_EQ(doi.url, "https://doi.org/x");
    EXPECT_EQ(std::get<TextRun>(kids[7].value).text, ":") << "the delimiter is not a link";
    EXPECT_EQ(std::get<LinkRun>(kids[8].value).text.text, "x");
    EXPECT_EQ(std::get<TextRun>(kids[9].value).text, ")");
}

TEST(OutputRenderedElements, QuoteMarksAreRunsOfTheirOwn)
{
    // There is no cite mark here, so runs sit directly at the top level without a wrapper. The
    // suffix period moves before the closing mark but stays a separate run instead of joining "T".
    auto const elements = to_rendered_elements(with_affixes(quoted(leaf("T")), "", "."), punctuation_inside());
    std::vector<std::string> texts;
    for (auto const& e : elements)
        texts.push_back(std::get<TextRun>(e.value).text);
    EXPECT_EQ(texts, (std::vector<std::string> { "\u201c", "T", ".", "\u201d" }));
}

TEST(OutputSuperscripts, PrintAsLettersInSupWhereMarkupShows)
{
    // Each superscript character becomes its own tag, even when two are adjacent, and the
    // trademark sign expands to two letters. Plain text cannot raise letters, so it keeps the
    // original characters.
    Node n = group({ leaf("1\u00aa ed."), leaf("Name\u2122\u00b2") }, ", ");
    EXPECT_EQ(to_html(n, {}), "1<sup>a</sup> ed., Name<sup>TM</sup><sup>2</sup>");
    EXPECT_EQ(to_plain_text(n, {}), "1\u00aa ed., Name\u2122\u00b2");
    Node raised = leaf("x\u00b2");
    raised.formatting.vertical_align = VerticalAlign::sup;
    EXPECT_EQ(to_html(raised, {}), "<sup>x2</sup>") << "no second <sup> inside one";
    // The single leaf splits into two runs, "1" and a raised "a", because a run has one vertical
    // alignment for all its text.
    auto const elements = to_rendered_elements(leaf("1\u00aa"), {});
    ASSERT_EQ(elements.size(), 2u);
    auto const& sup = std::get<TextRun>(elements[1].value);
    EXPECT_EQ(sup.text, "a");
    EXPECT_EQ(sup.vertical_align, VerticalAlign::sup);
}

// The cite mark is what makes affixes parse as rich text. The "a style affix stays text" case uses
// with_affixes alone, and there the same kind of tag is escaped.
Node cite(Node n, std::string prefix, std::string suffix)
{
    n = with_affixes(std::move(n), std::move(prefix), std::move(suffix));
    n.mark = NodeMark::cite;
    return n;
}

TEST(OutputCiteAffixes, AreRichTextAndTheirPunctuationWins)
{
    // When a cite affix meets a delimiter, the affix's punctuation is kept: "; " followed by ",
    // cited in " leaves just the comma, and " is one," followed by "; " drops the semicolon but
    // keeps its space. A comma typed after the prefix's own closing quote stays outside even with
    // punctuation_inside(), whereas a suffix's period still moves into the quotes of the title
    // before it.
    HtmlCase const cases[] = {
        { "markup in a prefix", cite(leaf("Smith 2000"), "<sc>See</sc> ", ""), {},
          "<span style=\"font-variant:small-caps;\">See</span> Smith 2000" },
        { "a style affix stays text", with_affixes(leaf("T"), "<i>x</i>", ""), {}, "&#60;i&#62;x&#60;/i&#62;T" },
        { "punctuation after the prefix's own quote stays", cite(leaf("Hello"), "'quote', ", ""), punctuation_inside(),
          "\u201cquote\u201d, Hello" },
        { "a suffix's punctuation moves into the title's quotes", cite(quoted(leaf("T")), "", ". And \"so\""),
          punctuation_inside(), "\u201cT.\u201d And \u201cso\u201d" },
        { "a prefix opening with a comma replaces the delimiter",
          group({ cite(leaf("A"), "", ""), cite(leaf("B"), ", cited in ", "") }, "; "), {}, "A, cited in B" },
        { "a suffix closing with a comma keeps the delimiter's space",
          group({ cite(leaf("A"), "", " is one,"), cite(leaf("B"), "", "") }, "; "), {}, "A is one, B" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_html(c.node, c.quotes), c.want);
    }
}

} // namespace
} // namespace quorval::csl
