/*
 * Runs full-text searches against a real index in a temporary folder and checks ranking, snippets,
 * limits, query building, tag filtering and failures. Tests fill papers_fts through exec on the
 * fixture's open handle, then search at one of two levels. search_fts takes that handle and a raw
 * FTS5 expression, while papers_search_fts takes a root path and user text, which it turns into an
 * expression itself. The last test needs no index: it checks how JSON arguments become the struct
 * that papers_search_fts takes.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "db/search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::db;
using db::test::TempFolder;

namespace {

// Keeps the order of the hits, so a ranking can be read from the ids.
std::vector<std::string> hit_ids(std::vector<FtsHit> const& hits)
{
    std::vector<std::string> ids;
    for (auto const& hit : hits)
        ids.push_back(hit.id);
    return ids;
}

// A universe root with its index opened the way commands open it.
class SearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = open_index_db(folder.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        db = std::move(*opened);
    }

    // A failed ASSERT leaves only this function; the calling test carries on, with the failure
    // recorded.
    void exec(std::string const& sql)
    {
        auto done = db->call([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
    }

    // Sorting takes the ranking out of the comparison. A failed search is recorded with EXPECT,
    // since ASSERT cannot be used in a function that returns a value, and then yields an empty
    // list.
    std::vector<std::string> sorted_search_ids(std::string const& query, bool any_word)
    {
        auto hits = papers_search_fts({ .root_path = folder.path().string(), .query = query, .any_words = any_word });
        EXPECT_TRUE(hits.has_value()) << hits.error();
        auto ids = hits ? hit_ids(*hits) : std::vector<std::string> {};
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Declared before db so that it is destroyed after it: the fixture lets go of the index before
    // the folder is removed.
    TempFolder folder;
    std::shared_ptr<IndexDb> db;
};

// Each paper holds "zebra" once, in a different column. Row lengths grow from
// the full-text hit to the title hit, so without the weights the order would
// be the reverse: bm25 favours shorter rows.
TEST_F(SearchTest, TitleAndAuthorHitsOutrankAbstractHitsWhichOutrankFullTextHits)
{
    // The six fillers keep "zebra" rare enough for bm25 to tell rows apart. With 4 matches in 10
    // rows its inverse document frequency is log(6.5 / 4.5), about 0.37; with 4 in 4 it would be
    // negative, and FTS5 then uses a tiny constant that leaves almost no score.
    exec(R"sql(
        INSERT INTO papers_fts (id, title, abstract, fulltext, authors) VALUES
            ('fulltext', '', '', 'zebra one two three four', ''),
            ('abstract', '', 'zebra', 'one two three four five', ''),
            ('authors', '', '', 'one two three four five', 'Zebra Smith'),
            ('title', 'zebra herds of the plain', '', 'one two three', '');
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6)
        INSERT INTO papers_fts (id, title, abstract, fulltext, authors)
            SELECT 'filler' || i, '', '', 'alpha beta gamma delta epsilon omega', '' FROM n;
    )sql");
    // The expression is passed as FTS5 syntax: a quoted word followed by a star matches words that
    // begin with it. nullopt means no tag filter.
    auto const hits = search_fts(*db, "\"zebra\"*", std::nullopt, 50);
    ASSERT_TRUE(hits.has_value()) << hits.error().text();
    auto const ids = hit_ids(*hits);
    // Must be fatal, because the lines below index up to ids[3].
    ASSERT_EQ(ids.size(), 4u);
    // Title and author hits weigh the same; which of the two comes first depends on row length.
    EXPECT_EQ((std::set<std::string> { ids[0], ids[1] }), (std::set<std::string> { "title", "authors" }));
    EXPECT_EQ(ids[2], "abstract");
    EXPECT_EQ(ids[3], "fulltext");
}

// Paper text comes from outside and pages show snippets as HTML: only the
// highlight tags may reach the page as markup.
TEST_F(SearchTest, SnippetsAreEscapedHtmlWithOnlyTheHighlightTags)
{
    struct Case {
        char const* fulltext;
        char const* want;
    };
    // The tag closes before the apostrophe in "zebra's", which ends the word, but takes in the
    // whole of "zebras", found by its prefix. U+E000 and U+F8FF are private-use characters too,
    // yet pass through unchanged because they are not the markers.
    Case const cases[] = {
        { R"(<b>Tom & "Jerry"</b> chase the zebra's tail)",
            R"(&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; chase the <mark>zebra</mark>&#39;s tail)" },
        { "fake <mark>zebra</mark> tags", "fake &lt;mark&gt;<mark>zebra</mark>&lt;/mark&gt; tags" },
        { "<script>alert(1)</script> zebra", "&lt;script&gt;alert(1)&lt;/script&gt; <mark>zebra</mark>" },
        { "private \uE000 use \uF8FF zebra", "private \uE000 use \uF8FF <mark>zebra</mark>" },
        { "zebra and zebras", "<mark>zebra</mark> and <mark>zebras</mark>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fulltext);
        // Empties the table, so that the single hit expected below belongs to this case.
        exec("DELETE FROM papers_fts");
        auto inserted = db->call([&](Connection& connection) -> IndexResult<void> {
            auto statement = QV_TRY(connection.prepare(
                "INSERT INTO papers_fts (id, title, abstract, fulltext, authors) VALUES ('p1', '', '', ?, '')"));
            // Bound rather than spliced into the SQL as elsewhere, because the first text contains
            // a single quote.
            QV_TRY(statement.bind(1, std::string_view(c.fulltext)));
            QV_TRY(statement.step());
            return {};
        });
        ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
        auto const hits = search_fts(*db, "\"zebra\"*", std::nullopt, 50);
        ASSERT_TRUE(hits.has_value()) << hits.error().text();
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ(hits->front().snippet, c.want);
    }
}

// The highlight markers are characters of the last private-use plane. Should
// a paper's text hold them too, they never reach the page and the tags still
// balance.
TEST_F(SearchTest, MarkerCharactersInThePaperTextKeepTheTagsBalanced)
{
    // 1114109 is U+10FFFD and 1114108 is U+10FFFC, the two characters looked for below.
    exec("INSERT INTO papers_fts (id, title, abstract, fulltext, authors)"
         " VALUES ('p1', '', '', 'one ' || char(1114109) || ' two ' || char(1114108) || ' zebra three', '')");
    auto const hits = search_fts(*db, "\"zebra\"*", std::nullopt, 50);
    ASSERT_TRUE(hits.has_value()) << hits.error().text();
    ASSERT_EQ(hits->size(), 1u);
    auto const& snippet = hits->front().snippet;
    EXPECT_EQ(snippet.find("\U0010FFFC"), std::string::npos) << snippet;
    EXPECT_EQ(snippet.find("\U0010FFFD"), std::string::npos) << snippet;
    auto const open = snippet.find("<mark>");
    auto const close = snippet.find("</mark>");
    ASSERT_NE(open, std::string::npos) << snippet;
    ASSERT_NE(close, std::string::npos) << snippet;
    EXPECT_LT(open, snippet.find("zebra")) << snippet;
    EXPECT_GT(close, snippet.find("zebra")) << snippet;
    // Searching from one past the first match finds a second tag if there is one; none means
    // exactly one pair, and the two checks above place it around the word.
    EXPECT_EQ(snippet.find("<mark>", open + 1), std::string::npos) << snippet;
    EXPECT_EQ(snippet.find("</mark>", close + 1), std::string::npos) << snippet;
}

TEST_F(SearchTest, LongTextsGiveAnExcerptWithEllipses)
{
    std::string text;
    // The hit is word 20 of 40, with enough text on both sides for the excerpt to be cut at each
    // end.
    for (int i = 0; i < 40; ++i)
        text += (i == 20 ? "zebra " : "word" + std::to_string(i) + " ");
    exec("INSERT INTO papers_fts (id, title, abstract, fulltext, authors) VALUES ('p1', 'T', '', '" + text + "', '')");
    auto const hits = search_fts(*db, "\"zebra\"*", std::nullopt, 50);
    ASSERT_TRUE(hits.has_value()) << hits.error().text();
    ASSERT_EQ(hits->size(), 1u);
    auto const& snippet = hits->front().snippet;
    EXPECT_TRUE(snippet.starts_with("\u2026")) << snippet;
    EXPECT_TRUE(snippet.ends_with("\u2026")) << snippet;
    EXPECT_NE(snippet.find("<mark>zebra</mark>"), std::string::npos) << snippet;
    EXPECT_EQ(snippet.find("word0 "), std::string::npos) << snippet;
}

TEST_F(SearchTest, LimitsAreClamped)
{
    // 1005 matching rows, five more than the cap, so a limit that is not lowered would show in the
    // count.
    exec(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005)
        INSERT INTO papers_fts (id, title, abstract, fulltext, authors)
            SELECT printf('p%04d', i), 'common title', '', '', '' FROM n;
    )sql");
    struct Case {
        std::uint32_t limit;
        std::size_t want;
    };
    // 0 is raised to 1, and anything above 1000 is lowered to 1000. The largest value matters
    // because its bits, read as a signed 32-bit number, are -1, which SQLite takes as no limit at
    // all.
    Case const cases[] = {
        { 0, 1 },
        { 7, 7 },
        { 1000, 1000 },
        { 1001, 1000 },
        { std::numeric_limits<std::uint32_t>::max(), 1000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.limit);
        auto const hits = search_fts(*db, "\"common\"*", std::nullopt, c.limit);
        ASSERT_TRUE(hits.has_value()) << hits.error().text();
        EXPECT_EQ(hits->size(), c.want);
    }
    auto const defaulted = papers_search_fts({ .root_path = folder.path().string(), .query = "common" });
    ASSERT_TRUE(defaulted.has_value()) << defaulted.error();
    EXPECT_EQ(defaulted->size(), kDefaultSearchLimit);
}

TEST_F(SearchTest, UserTextBecomesQuotedWordsWithThePrefixLast)
{
    exec(R"sql(
        INSERT INTO papers_fts (id, title, abstract, fulltext, authors) VALUES
            ('d1', 'alpha beta', '', '', ''), ('d2', 'alpha', '', '', ''), ('d3', 'beta gamma', '', '', ''),
            ('d4', 'alphabet', '', '', '');
    )sql");
    using Ids = std::vector<std::string>;
    struct Case {
        char const* query;
        bool any_word;
        Ids want;
    };
    // Only the last word is a prefix: "alph" finds "alphabet", but "alph beta" needs "alph" as a
    // whole word and finds nothing. Single letters are dropped, so "x beta" searches for beta
    // alone and "a + b" has no words left. OR becomes an ordinary word, which no title contains:
    // requiring all words finds nothing, while any word finds d1 and d2 by alpha and d3 by gamma.
    Case const cases[] = {
        { "alpha beta", false, { "d1" } },
        { "alpha beta", true, { "d1", "d2", "d3" } },
        { "alph", false, { "d1", "d2", "d4" } },
        { "alph beta", false, {} },
        { "x beta", false, { "d1", "d3" } },
        { "ALPHA", false, { "d1", "d2", "d4" } },
        // Operators and quotes are words or separators, never syntax.
        { R"("alpha" OR (gamma))", false, {} },
        { R"("alpha" OR (gamma))", true, { "d1", "d2", "d3" } },
        { "beta-gamma", false, { "d3" } },
        { "a + b", false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.query) + (c.any_word ? " (any word)" : ""));
        EXPECT_EQ(sorted_search_ids(c.query, c.any_word), c.want);
    }
}

TEST_F(SearchTest, ATagNarrowsToPapersCarryingExactlyThatTag)
{
    // p2 differs only in the case of its tag and must stay out. p9 carries the tag but has no text
    // row, so it cannot appear either. p3 matches "graph" as a prefix.
    exec(R"sql(
        INSERT INTO papers_fts (id, title, abstract, fulltext, authors) VALUES
            ('p1', 'graph methods', '', '', ''), ('p2', 'graph theory', '', '', ''), ('p3', 'graphs', '', '', '');
        INSERT INTO tags (paper_id, tag) VALUES ('p1', 'ml'), ('p2', 'ML'), ('p3', 'ml'), ('p9', 'ml');
    )sql");
    auto hits = papers_search_fts({ .root_path = folder.path().string(), .query = "graph", .tag = "ml" });
    ASSERT_TRUE(hits.has_value()) << hits.error();
    auto ids = hit_ids(*hits);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string> { "p1", "p3" }));
}

TEST_F(SearchTest, RowsWithoutIdAreSkippedAndAMissingTitleIsNull)
{
    // Both rows match the word; the first is left out only for its NULL id. In the second, the
    // NULL title must reach the JSON as null, with its key kept.
    exec(R"sql(
        INSERT INTO papers_fts (id, title, abstract, fulltext, authors) VALUES
            (NULL, 'zebra', '', '', ''), ('p1', NULL, 'a zebra', '', '');
    )sql");
    auto const hits = search_fts(*db, "\"zebra\"*", std::nullopt, 50);
    ASSERT_TRUE(hits.has_value()) << hits.error().text();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(json::to_compact(fts_hits_json(*hits)), R"([{"id":"p1","title":null,"snippet":"a <mark>zebra</mark>"}])");
}

TEST_F(SearchTest, DatabaseFailuresAreErrorsButTextWithoutWordsRunsNothing)
{
    // FTS5 reports a malformed expression only when the statement is stepped.
    auto const malformed = search_fts(*db, "\"unterminated", std::nullopt, 50);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().kind, IndexError::Kind::Sqlite);

    // With the table gone, a search that reaches it must fail, so the empty result below shows
    // that text without usable words runs no query.
    exec("DROP TABLE papers_fts");
    auto const no_words = papers_search_fts({ .root_path = folder.path().string(), .query = "a + b ' \"" });
    ASSERT_TRUE(no_words.has_value()) << no_words.error();
    EXPECT_TRUE(no_words->empty());

    auto const missing_table = papers_search_fts({ .root_path = folder.path().string(), .query = "zebra" });
    ASSERT_FALSE(missing_table.has_value());
    // The text is SQLite's own message, without a prefix. It also shows that searching by root
    // path does not put the dropped table back.
    EXPECT_EQ(missing_table.error(), "no such table: papers_fts");
}

TEST(SearchArgsJson, ReadsObjectsAndArraysWithDefaults)
{
    // The members after error describe the accepted result and are not looked at when an error is
    // expected.
    struct Case {
        char const* text;
        char const* error; // Empty: the text must be accepted.
        std::uint32_t limit = kDefaultSearchLimit;
        std::optional<std::string> tag {};
        bool any_word = false;
    };
    // An array gives root, query, limit, tag and any-word flag in that order, and the last three
    // may be left off. Unknown keys are ignored. A null tag means no tag, but a null limit is an
    // error. A limit of 0 is accepted here, since raising it to 1 is the search's work; 4294967296
    // is one too many for 32 bits.
    Case const cases[] = {
        { R"({"rootPath":"/r","query":"q"})", "" },
        { R"({"rootPath":"/r","query":"q","limit":0,"tag":null,"anyWords":true,"x":1})", "", 0, std::nullopt, true },
        { R"(["/r","q",5,"ml",true])", "", 5, "ml", true },
        { R"(["/r","q"])", "" },
        { R"(["/r"])", "invalid length 1, expected struct SearchArgs with 5 elements" },
        { R"({"rootPath":"/r"})", "missing field `query`" },
        { R"({"rootPath":"/r","query":"q","limit":-1})", "invalid value: integer `-1`, expected u32" },
        { R"({"rootPath":"/r","query":"q","limit":4294967296})", "invalid value: integer `4294967296`, expected u32" },
        { R"({"rootPath":"/r","query":"q","limit":null})", "invalid type: null, expected u32" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const value = json::parse(c.text);
        ASSERT_TRUE(value.has_value()) << value.error();
        auto const args = search_args_from_json(*value);
        if (*c.error != '\0') {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), c.error);
            // An error result holds no value, so the checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(args->root_path, "/r");
        EXPECT_EQ(args->query, "q");
        EXPECT_EQ(args->limit, c.limit);
        EXPECT_EQ(args->tag, c.tag);
        EXPECT_EQ(args->any_words, c.any_word);
    }
}

} // namespace
