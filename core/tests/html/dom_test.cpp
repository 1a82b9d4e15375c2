#include <gtest/gtest.h>

#include "html/dom.h"
#include "html/selector.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quorval::html;

namespace {

TEST(Document, GivesTagsAttributesAndTextOfTheTree)
{
    auto const page = Document::parse(
        "<HTML><Body><P CLASS='a' Id=x>One &amp; <B>two</B><!-- gone --> three</P><p>4</p></body></html>");
    Node const& html = page.root_element();
    EXPECT_EQ(html.tag_name(), "html");
    EXPECT_EQ(html.parent(), &page.root());
    EXPECT_EQ(page.root().kind(), NodeKind::Document);

    static Selector const kParagraph("test", "p");
    auto const paragraphs = select(kParagraph, page.root());
    ASSERT_EQ(paragraphs.size(), 2u);
    Node const& first = *paragraphs[0];
    EXPECT_EQ(first.attribute("class"), "a");
    EXPECT_EQ(first.attribute("id"), "x");
    EXPECT_FALSE(first.has_attribute("Id")); // Names are lower-cased by the parser.
    EXPECT_EQ(first.parent()->tag_name(), "body");

    // The comment is not kept.
    ASSERT_EQ(first.children().size(), 3u);
    EXPECT_TRUE(first.children()[0]->is_text());
    EXPECT_EQ(first.children()[0]->text(), "One & ");
    EXPECT_EQ(first.children()[1]->tag_name(), "b");
    EXPECT_EQ(first.children()[2]->text(), " three");
    EXPECT_EQ(first.children()[1]->parent(), &first);
    EXPECT_EQ(text_content(first), "One & two three");
    EXPECT_EQ(first.descendants().size(), 4u);
    EXPECT_EQ(text_content(page.root()), "One & two three4");
}

TEST(Document, RepairsMalformedMarkup)
{
    // Unclosed paragraphs end where the next one starts.
    auto const unclosed = Document::parse("<p>one<p>two");
    static Selector const kP("test", "p");
    auto const paragraphs = select(kP, unclosed.root());
    ASSERT_EQ(paragraphs.size(), 2u);
    EXPECT_EQ(text_content(*paragraphs[1]), "two");
    EXPECT_EQ(paragraphs[1]->parent()->tag_name(), "body");

    // Misnested formatting elements are closed and reopened as a browser does.
    auto const misnested = Document::parse("<b>1<i>2</b>3</i>");
    static Selector const kItalic("test", "i");
    auto const italics = select(kItalic, misnested.root());
    ASSERT_EQ(italics.size(), 2u);
    EXPECT_EQ(text_content(*italics[0]), "2");
    EXPECT_EQ(text_content(*italics[1]), "3");

    // Stray end tags, a broken attribute and an unclosed tag still give a page.
    auto const broken = Document::parse("</div></span><a href=\"x>t</a><div");
    EXPECT_EQ(broken.root_element().tag_name(), "html");

    // Bytes that are not UTF-8 become U+FFFD; an empty text is still a page.
    auto const bad_bytes = Document::parse("<p>a\xff" "b</p>");
    EXPECT_EQ(text_content(bad_bytes.root()), "a\uFFFDb");
    auto const bad_tag = Document::parse("<My-Tag\xff>x");
    static Selector const kAny("test", "body *");
    Node const* tag = select_first(kAny, bad_tag.root());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->tag_name(), "my-tag\uFFFD");
    auto const empty = Document::parse("");
    EXPECT_EQ(empty.root_element().tag_name(), "html");
    EXPECT_EQ(select_first(kP, empty.root()), nullptr);
}

TEST(Document, NodesStayPutWhenTheDocumentMoves)
{
    auto page = Document::parse("<p>kept</p>");
    static Selector const kP("test", "p");
    Node const* paragraph = select_first(kP, page.root());
    Document moved = std::move(page);
    EXPECT_EQ(select_first(kP, moved.root()), paragraph);
    EXPECT_EQ(text_content(*paragraph), "kept");
}

TEST(Document, LargePagesParsedAtOnceOnSeveralThreadsKeepTheirOwnTrees)
{
    // Pages this large take their memory from the pool that parses share;
    // a page held while others are parsed, and freed on another thread than
    // the one that parsed it, must keep its own tree.
    auto const page_of = [](int writer) {
        std::string html;
        for (int i = 0; i < 20000; ++i) {
            html += "<p class=w" + std::to_string(writer) + ">" + std::to_string(writer) + ":" + std::to_string(i) + "</p>";
        }
        return html;
    };
    auto const expected_text_of = [](int writer) {
        std::string text;
        for (int i = 0; i < 20000; ++i) {
            text += std::to_string(writer) + ":" + std::to_string(i);
        }
        return text;
    };
    constexpr int kThreads = 4;
    std::vector<Document> held;
    std::mutex held_mutex;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kThreads; ++writer) {
        threads.emplace_back([&, writer] {
            std::string const html = page_of(writer);
            std::string const want = expected_text_of(writer);
            for (int round = 0; round < 3; ++round) {
                auto page = Document::parse(html);
                EXPECT_EQ(text_content(page.root()), want);
                std::lock_guard const lock(held_mutex);
                held.push_back(std::move(page));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(held.size(), std::size_t { 3 * kThreads });
    for (Document const& page : held) {
        static Selector const kParagraph("test", "p");
        Node const* first = select_first(kParagraph, page.root());
        ASSERT_NE(first, nullptr);
        int const writer = first->attribute("class").value_or("w?")[1] - '0';
        EXPECT_EQ(text_content(page.root()), expected_text_of(writer));
    }
    held.clear();
    // The pool serves the next page from what the last ones gave back.
    auto const again = Document::parse(page_of(1));
    EXPECT_EQ(text_content(again.root()), expected_text_of(1));
}

TEST(Document, NormalizedTextJoinsTheWordsOfAllTextBelow)
{
    auto const page = Document::parse("<div>\n  Deep\t<span>Learn</span>ing\u00a0 for\n<b> all </b></div>");
    static Selector const kDiv("test", "div");
    Node const* div = select_first(kDiv, page.root());
    ASSERT_NE(div, nullptr);
    EXPECT_EQ(normalized_text(*div), "Deep Learning for all");
}

TEST(Document, ParsesDeeplyNestedPagesWithoutRunningOutOfStack)
{
    // Inline elements within the nesting limit's reach are the deepest a
    // page gets; the tree below them is still walked without recursion.
    constexpr int kDepth = 500;
    std::string html;
    for (int i = 0; i < kDepth; ++i) {
        html += "<span class=c>";
    }
    html += "<a>deep</a>";
    auto const page = Document::parse(html);
    static Selector const kDeep("test", "span.c span a");
    auto const found = select(kDeep, page.root());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(text_content(page.root()), "deep");
    EXPECT_TRUE(kDeep.matches(*found[0]));
}

TEST(Document, ReadsAPageNestedTooDeeplyOnlyUpToTheLimit)
{
    // 100000 nested "<div>" would keep the parser busy for minutes.
    std::string html = "<p>start</p>";
    for (int i = 0; i < 100000; ++i) {
        html += "<div>";
    }
    html += "end";
    auto const page = Document::parse(html);
    EXPECT_EQ(text_content(page.root()), "start");
    static Selector const kDiv("test", "div");
    EXPECT_EQ(select(kDiv, page.root()).size(), 512u);
}

TEST(Document, SloppyButShallowPagesAreReadWhole)
{
    // Unclosed paragraphs and list items, void elements, balanced elements,
    // and tags inside scripts and comments do not count as nesting.
    std::string html;
    for (int i = 0; i < 2000; ++i) {
        html += "<p>x<li>y<br><img src=a><span>s</span><div></DIV><script>if (a<b && c</d) {}</script><!-- <div> -->";
    }
    html += "<b>end</b>";
    auto const page = Document::parse(html);
    static Selector const kEnd("test", "b");
    Node const* end = select_first(kEnd, page.root());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(text_content(*end), "end");
}

} // namespace
