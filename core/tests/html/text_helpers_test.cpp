/*
 * Checks three string helpers: decoding a small set of HTML entities, reading a page's title and
 * flattening HTML to plain text. Tables of input and expected output cover the ordinary forms,
 * while two further title tests build pages to the byte around the 16384-byte window that the
 * title search reads.
 */
#include <gtest/gtest.h>

#include "html/text_helpers.h"

#include <optional>
#include <string>
#include <string_view>

using namespace quorval::html;

namespace {

struct TextHelperCase {
    std::string_view input;
    std::string_view want;
};

TEST(DecodeHtmlEntities, DecodesTheSevenEntitiesInOrderAndNothingElse)
{
    // Replacements run one after another over the whole text, so an earlier result can feed a
    // later one: "&amp;lt;" becomes "&lt;" and then "<". Other entities, upper-case names and a
    // missing semicolon pass through unchanged.
    constexpr TextHelperCase kCases[] = {
        { "A &amp; B", "A & B" },
        { "&lt;b&gt; &quot;x&quot; &#39;y&#39; &apos;z&apos;", "<b> \"x\" 'y' 'z'" },
        { "a&nbsp;b", "a b" },
        { "&amp;amp;", "&amp;" }, // One pass per entity.
        { "&amp;lt;", "<" }, // "&amp;" goes first.
        { "&#x27; &mdash; &#8212; &AMP;", "&#x27; &mdash; &#8212; &AMP;" },
        { "&amp", "&amp" },
        { "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_html_entities(c.input), c.want);
    }
}

struct PageTitleCase {
    std::string_view html;
    std::optional<std::string_view> want;
};

TEST(HtmlPageTitle, TakesTheTrimmedDecodedTitleElement)
{
    const PageTitleCase kCases[] = {
        { "<html><head><title>Paper</title></head></html>", "Paper" },
        { "<TITLE lang=\"en\">  A &amp; B \n</TITLE>", "A & B" },
        { "<title>   </title>", std::nullopt },
        { "<title>&nbsp;</title>", " " }, // Decoding comes after trimming.
        { "<title>Line\n  two</title>", "Line\n  two" },
        { "<title>Open only", std::nullopt },
        { "<title no end", std::nullopt },
        { "no title here", std::nullopt },
        { "<title>First</title><title>Second</title>", "First" },
        { "<title>\u00a0Wide\u2003</title>", "Wide" }, // Unicode white space is trimmed too.
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.html);
        auto const title = html_page_title(c.html);
        ASSERT_EQ(title.has_value(), c.want.has_value());
        if (title) {
            EXPECT_EQ(*title, *c.want);
        }
    }
}

TEST(HtmlPageTitle, LooksOnlyAtTheFirst16384Bytes)
{
    // Fills the window exactly, so the title starts at offset 16384, the first byte outside it.
    std::string const padding(16384, ' ');
    EXPECT_EQ(html_page_title(padding + "<title>Late</title>"), std::nullopt);

    // The opening tag is inside the window and the closing one outside, which counts as no title
    // rather than a shortened one.
    std::string closed_late = "<title>Long" + std::string(16384, 'x') + "</title>";
    EXPECT_EQ(html_page_title(closed_late), std::nullopt);

    // The closing tag ends exactly at the limit.
    std::string const tail = "<title>Fits</title>";
    // The tail is 19 bytes, so 16365 spaces put its last byte at offset 16383. "more" makes the
    // page longer than the window.
    std::string const at_limit = std::string(16384 - tail.size(), ' ') + tail + "more";
    EXPECT_EQ(html_page_title(at_limit), "Fits");
}

TEST(HtmlPageTitle, CutsBeforeACharacterThatStraddlesTheLimit)
{
    // "é" takes bytes 16383 and 16384: the window ends before it, so the
    // "</title>" that would follow is out of reach either way, but the title
    // text must never hold half a character.
    std::string page = "<title>";
    page += std::string(16383 - page.size(), 'a');
    page += "\u00e9</title>";
    EXPECT_EQ(html_page_title(page), std::nullopt);

    // The closed title takes 16 bytes, so the two-byte character again starts at offset 16383;
    // cutting it off leaves the title intact.
    std::string const closed = "<title>t</title>" + std::string(16383 - 16, 'a') + "\u00e9";
    EXPECT_EQ(html_page_title(closed), "t");
}

TEST(HtmlToText, KeepsParagraphsAndListItems)
{
    // Tags go before entities are decoded, so "&lt;tag&gt;" survives as text. A "<" that never
    // closes drops the rest of the input, while a lone ">" vanishes and leaves the spaces on both
    // sides. Line ends are trimmed, but an inner line keeps its indent.
    constexpr TextHelperCase kCases[] = {
        { "<p>One</p><p>Two</p>", "One\n\nTwo" },
        { "<ul><li>a</li><li>b</li></ul>", "- a\n- b" },
        { "a<br>b<br/>c<br />d", "a\nb\nc\nd" },
        { "a<BR>b", "ab" }, // Only the lower-case spellings break lines.
        { "<h1>Title</h1>Body", "Title\n\nBody" },
        { "<div>x</div><div>y</div>", "x\n\ny" },
        { "<p>a</p><p></p><p></p><p></p><p>b</p>", "a\n\nb" }, // One blank line, not three.
        { "a > b", "a  b" },
        { "a < b", "a" },
        { "<b>bold</b> &lt;tag&gt; &amp;amp;", "bold <tag> &amp;" },
        { "  indented  \r\n  next\t", "indented\n  next" },
        { "\u3000x\u3000", "x" },
        { "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(html_to_text(c.input), c.want);
    }
}

} // namespace
