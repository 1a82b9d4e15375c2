/*
 * Tests how papers already in a universe's index are recognised: the lookup of one incoming paper
 * by identifier or title, and the finder that groups duplicates over the whole library. The
 * lookups run against rows inserted with SQL and turn a failure into no match, while the finder
 * reports it as an error. Grouping is tested on rows built in memory and on a real index, where
 * titles are bucketed by key and each bucket is split by the first author's family name. A
 * generated library is also answered by a plain query, and both answers must match.
 */
#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/index_db.h"
#include "pipeline/duplicates.h"
#include "base/utf8.h"
#include "records/identifiers.h"
#include "universe/readme_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;
using db::test::TempFolder;
using db::test::rows_of;
using db::test::run_sql;

namespace {

// A universe whose index holds `sql`'s rows, reached as the imports reach it:
// through the shared connection of the universe root.
class DuplicateCheckTest : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros need it. On a failure they leave this method only, so
    // the calling test goes on with its rows missing.
    void insert(std::string const& sql)
    {
        auto db = db::open_index_db(universe.path());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // Keeps only the id, so that a table row can state its expectation as an id or nothing. The
    // folder path is lost here, which is why the lookup tests compare one whole PaperMatch after
    // their loops.
    static std::optional<std::string> id_of(std::optional<PaperMatch> const& match)
    {
        if (!match.has_value())
            return std::nullopt;
        return match->id;
    }

    // GoogleTest builds a new fixture object for each test, so a test of this class never sees the
    // rows of another.
    TempFolder universe;
};

struct IdentifierCase {
    IdentifierColumn column;
    char const* value;
    std::optional<std::string> want; // Paper id.
};

// Identifiers are compared whole and in the given column alone: '2101.0001' is a prefix of p1's
// arXiv id and finds nothing, and '2101.00010' gives p1 although p2's DOI contains it too. Case
// counts for the OpenReview id but not for a DOI.
TEST_F(DuplicateCheckTest, IdentifiersMatchAsStoredAndDoisIgnoreCase)
{
    insert(R"sql(
        INSERT INTO papers (id, folder_path, arxiv_id, openreview_id, doi) VALUES
            ('p1', '/u/p1', '2101.00010', 'rJxAbC', '10.1000/ABC'),
            ('p2', '/u/p2', NULL, NULL, '10.48550/arXiv.2101.00010');
    )sql");
    IdentifierCase const cases[] = {
        { IdentifierColumn::ArxivId, "2101.00010", "p1" },
        { IdentifierColumn::ArxivId, "2101.0001", std::nullopt },
        { IdentifierColumn::ArxivId, " 2101.00010", std::nullopt }, // Never trimmed.
        { IdentifierColumn::OpenreviewId, "rJxAbC", "p1" },
        { IdentifierColumn::OpenreviewId, "rjxabc", std::nullopt },
        { IdentifierColumn::Doi, "10.1000/ABC", "p1" },
        { IdentifierColumn::Doi, "10.1000/abc", "p1" },
        { IdentifierColumn::Doi, "10.48550/ARXIV.2101.00010", "p2" },
        { IdentifierColumn::Doi, "10.1000/abcd", std::nullopt },
        { IdentifierColumn::Doi, "10.1000/%", std::nullopt }, // Bound, not a pattern.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(identifier_column_name(c.column)) + " = " + c.value);
        EXPECT_EQ(id_of(find_paper_by_identifier(universe.path(), c.column, c.value)), c.want);
    }
    EXPECT_EQ(find_paper_by_identifier(universe.path(), IdentifierColumn::ArxivId, "2101.00010"),
        (PaperMatch { "p1", "/u/p1" }));
}

struct TitleCase {
    char const* title;
    std::optional<std::string_view> first_author;
    std::optional<std::string> want; // Paper id.
};

// Titles are compared by a key that is lower-cased and has punctuation turned into separators, so
// 'ABCDEF-ghijk' equals 'abcdef ghijk'. Family names are read from both orders: 'Vaswani, A.'
// gives the part before the comma, 'Ashish Vaswani' the last word. A paper without stored authors
// matches whatever author is asked for.
TEST_F(DuplicateCheckTest, TitlesMatchByKeyAndFirstAuthorFamilyName)
{
    // 'smith' and 'jones' share a title key and differ only in author. The key of 'twelve' has 6 +
    // 1 + 5 = 12 characters, that of 'eleven' 5 + 1 + 5 = 11. For 'attention' position 1 is
    // inserted before position 0, so insertion order cannot pass for author order. ', Anonymous'
    // has nothing before its comma, yet its paper does not count as authorless.
    insert(R"sql(
        INSERT INTO papers (id, folder_path, title) VALUES
            ('attention', '/u/attention', 'Attention Is All You Need'),
            ('smith', '/u/smith', 'Graph Attention Networks Revisited'),
            ('jones', '/u/jones', 'graph attention networks: revisited'),
            ('no-authors', '/u/no-authors', 'A Paper Without Any Authors'),
            ('odd-author', '/u/odd-author', 'A Paper With An Odd First Author'),
            ('twelve', '/u/twelve', 'abcdef ghijk'),
            ('eleven', '/u/eleven', 'abcde ghijk'),
            ('placeholder', '/u/placeholder', 'Untitled (doi:10.1000/xyz)'),
            ('untitled', '/u/untitled', 'Untitled'),
            ('curly', '/u/curly', 'Don’t Stop Pretraining Ever'),
            ('no-title', '/u/no-title', NULL);
        INSERT INTO authors (paper_id, position, name) VALUES
            ('attention', 1, 'Noam Shazeer'),
            ('attention', 0, 'Ashish Vaswani'),
            ('smith', 0, 'Smith, J.'),
            ('jones', 0, 'A. Jones'),
            ('odd-author', 0, ', Anonymous');
    )sql");
    // The placeholder test looks at the incoming title, not the stored one: 'untitled
    // (doi:10.1000/xyz)' passes it by its lower case and then finds a row whose stored title is a
    // placeholder. Plain 'untitled' passes too, but its key has 8 characters, too few to be
    // searched.
    TitleCase const cases[] = {
        { "attention is all you need!", std::nullopt, "attention" },
        { "  “Attention” Is All You Need ", "Vaswani, A.", "attention" },
        { "Attention Is All You Need", "Noam Shazeer", std::nullopt }, // Only the lowest position counts.
        { "Attention Is All You Need", "   ", "attention" },           // A blank name is no name.
        { "Graph Attention Networks Revisited", std::nullopt, "smith" },
        { "Graph Attention Networks Revisited", "Jones, A.", "jones" },  // The scan goes on past smith.
        { "Graph Attention Networks Revisited", "Bo Smith", "smith" },
        { "Graph Attention Networks Revisited", "Carol Brown", std::nullopt },
        { "A Paper Without Any Authors", "Someone Else", "no-authors" },
        { "A Paper With An Odd First Author", "Someone Else", std::nullopt },
        { "A Paper With An Odd First Author", std::nullopt, "odd-author" },
        { "ABCDEF-ghijk", "Anyone", "twelve" },
        { "abcde ghijk", std::nullopt, std::nullopt }, // Eleven characters: not checked.
        { "Untitled (doi:10.1000/xyz)", std::nullopt, std::nullopt },
        { "  Untitled (doi:10.1000/xyz)", std::nullopt, std::nullopt },
        { "untitled (doi:10.1000/xyz)", std::nullopt, "placeholder" }, // The placeholder test is case-sensitive.
        { "   Untitled  ", std::nullopt, std::nullopt },
        { "untitled", std::nullopt, std::nullopt },
        { "Don’t Stop Pretraining Ever", std::nullopt, "curly" },
        { "‘Don’t’ stop pretraining ever", std::nullopt, "curly" },
        { "Don't Stop Pretraining Ever", std::nullopt, std::nullopt }, // "don t", not "dont".
        { "", std::nullopt, std::nullopt },
        { " \t ", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " / " + std::string(c.first_author.value_or("(no author)")));
        EXPECT_EQ(id_of(find_paper_by_title(universe.path(), c.title, c.first_author)), c.want);
    }
    EXPECT_EQ(find_paper_by_title(universe.path(), "Attention Is All You Need", std::nullopt),
        (PaperMatch { "attention", "/u/attention" }));
}

TEST_F(DuplicateCheckTest, AnIndexThatCannotBeOpenedFindsNothing)
{
    // The folder does not exist, so no index can be opened there; both lookups must answer with no
    // match.
    auto const missing = universe.path() / "not-a-universe";
    EXPECT_EQ(find_paper_by_identifier(missing, IdentifierColumn::Doi, "10.1000/abc"), std::nullopt);
    EXPECT_EQ(find_paper_by_title(missing, "Attention Is All You Need", std::nullopt), std::nullopt);
}

// A broken row ends the check with no match rather than an error: the import
// goes on.
TEST_F(DuplicateCheckTest, AFailingQueryFindsNothing)
{
    insert("INSERT INTO papers (id, folder_path, title, doi) VALUES (X'00', '/u/blob', 'A Title Long Enough', '10.1/x')");
    EXPECT_EQ(find_paper_by_identifier(universe.path(), IdentifierColumn::Doi, "10.1/x"), std::nullopt);
    EXPECT_EQ(find_paper_by_title(universe.path(), "A Title Long Enough", std::nullopt), std::nullopt);
}

// Trimming takes Unicode white space: the no-break space before the word goes as well as the line
// feed after it. What remains must be 'Untitled' alone or with a DOI in brackets, in exactly this
// case.
TEST(PlaceholderTitle, IsUntitledOrAnUntitledDoiAfterTrimming)
{
    EXPECT_TRUE(is_placeholder_title("Untitled"));
    EXPECT_TRUE(is_placeholder_title("\u00a0Untitled\n"));
    EXPECT_TRUE(is_placeholder_title("Untitled (doi:10.1/x)"));
    EXPECT_FALSE(is_placeholder_title("untitled"));
    EXPECT_FALSE(is_placeholder_title("Untitled Work"));
    EXPECT_FALSE(is_placeholder_title("Untitled (arXiv:2101.00010)"));
}

// ---------------------------------------------------------------------------
// The duplicate finder

// A row in query order: id, title, first author, import time. The folder is
// "/u/<id>" and the year 2020, so groups can be checked by their ids.
struct Row {
    char const* id;
    char const* title;
    std::optional<char const*> first_author;
    // Rows are ordered by this before they are clustered, so it can change which cluster an
    // authorless paper joins.
    std::int64_t imported_at;
};

using Groups = std::vector<std::vector<std::string>>;

// Runs group_duplicates on a table's rows and reduces each paper to its id. Both levels of order
// are kept, so a comparison checks the order of the groups and of their members, not just who is
// grouped with whom.
static Groups grouped_ids(std::vector<Row> const& input)
{
    std::vector<DuplicateRow> rows;
    for (auto const& r : input) {
        std::optional<std::string> author;
        if (r.first_author.has_value())
            author = *r.first_author;
        rows.push_back(DuplicateRow { r.id, r.title, std::string("/u/") + r.id, 2020, author, r.imported_at });
    }
    Groups groups;
    for (auto const& group : group_duplicates(std::move(rows))) {
        std::vector<std::string> ids;
        for (auto const& paper : group.papers)
            ids.push_back(paper.id);
        groups.push_back(std::move(ids));
    }
    return groups;
}

struct GroupingCase {
    char const* name;
    std::vector<Row> rows;
    Groups want;
};

// Each title bucket is clustered in import order. A paper with an author joins the cluster of its
// family name or opens one; an authorless paper joins the largest cluster so far, the latest among
// equals, or opens a keyless one. Clusters that end with one paper are dropped.
TEST(GroupDuplicates, BucketsByTitleKeyAndSplitsByFirstAuthorFamily)
{
    constexpr auto none = std::nullopt;
    char const* const title = "Attention Is All You Need";
    // Two cases traced. With p1 (X), p2 (Y), p3 (X) and then p4 without an author, X already holds
    // two papers, so p4 joins it and Y is dropped. When p4 comes first it opens a keyless cluster,
    // p1 opens X, and p5 finds two clusters of one paper and takes the later, X. In the ordering
    // case 'Zeta' precedes 'alpha', because upper-case letters are lower bytes than lower-case
    // ones.
    GroupingCase const cases[] = {
        { "same key, same family in both name orders",
            { { "a", "Attention Is All You Need", "Ravudoz, A.", 1 },
                { "b", "attention is all you need.", "Zerire Ravudoz", 2 } },
            { { "a", "b" } } },
        { "same key, different families",
            { { "a", title, "Ravudoz, A.", 1 }, { "b", title, "Smith, J.", 2 } }, {} },
        { "an authorless paper joins the cluster created last among equals",
            { { "s", title, "Smith, J.", 1 }, { "j", title, "Jones, K.", 2 }, { "n", title, none, 3 } },
            { { "j", "n" } } },
        { "an authorless paper joins the largest cluster",
            { { "p1", title, "X, A.", 1 }, { "p2", title, "Y, B.", 2 }, { "p3", title, "X, C.", 3 },
                { "p4", title, none, 4 } },
            { { "p1", "p3", "p4" } } },
        { "keyed papers never join a keyless cluster",
            { { "p4", title, none, 1 }, { "p1", title, "X, A.", 2 }, { "p2", title, "X, B.", 3 } },
            { { "p1", "p2" } } },
        { "a later authorless paper picks the latest of equal clusters",
            { { "p4", title, none, 1 }, { "p1", title, "X, A.", 2 }, { "p5", title, none, 3 } },
            { { "p1", "p5" } } },
        { "a blank first author counts as none",
            { { "a", title, "Smith, J.", 1 }, { "b", title, "   ", 2 } }, { { "a", "b" } } },
        { "members come in import order, rows of one time in query order",
            { { "late", title, "Smith, J.", 30 }, { "first", title, "J. Smith", 10 },
                { "second", title, "Smith, K.", 10 }, { "negative", title, "Smith", -5 } },
            { { "negative", "first", "second", "late" } } },
        { "placeholder titles are never grouped",
            { { "a", "Untitled", none, 1 }, { "b", "  Untitled  ", none, 2 },
                { "c", "Untitled (doi:10.1000/xyz)", none, 3 }, { "d", "Untitled (doi:10.1000/xyz)", none, 4 } },
            {} },
        { "the placeholder test is case-sensitive",
            { { "a", "Untitled (DOI:10.1000/xyz)", none, 1 }, { "b", "untitled (DOI:10.1000/XYZ)", none, 2 } },
            { { "a", "b" } } },
        { "a key of twelve characters is enough, eleven is not",
            { { "a", "ABCDEF ghijk", none, 1 }, { "b", "abcdef-ghijk!", none, 2 }, { "c", "a b c d e f", none, 3 },
                { "d", "A B C D E F", none, 4 }, { "e", "Deep Nets", none, 5 }, { "f", "deep nets", none, 6 } },
            { { "a", "b" } } },
        { "a blank title is never grouped", { { "a", " ", none, 1 }, { "b", " ", none, 2 } }, {} },
        { "curly quotes vanish and other non-ASCII characters separate words",
            { { "a", "Don’t Stop Pretraining Ever", none, 1 }, { "b", "‘Dont’ stop pretraining ever", none, 2 },
                { "c", "Don't Stop Pretraining Ever", none, 3 }, { "d", "Café Society Networks", none, 4 },
                { "e", "CAFÉ society networks", none, 5 }, { "f", "CAF society networks", none, 6 } },
            { { "d", "e", "f" }, { "a", "b" } } },
        { "bigger groups first, then the first title in byte order",
            { { "z1", "Zeta Functions Everywhere", none, 1 }, { "z2", "zeta functions everywhere", none, 2 },
                { "a1", "alpha particles in space", none, 3 }, { "a2", "Alpha Particles In Space", none, 4 },
                { "t1", "Three Copies Of One Paper", none, 5 }, { "t2", "three copies of one paper", none, 6 },
                { "t3", "THREE COPIES OF ONE PAPER", none, 7 }, { "b1", "Zeta Functions Everywhere Again", none, 8 },
                { "b2", "zeta functions everywhere again", none, 9 }, { "s", "A Single Paper Alone", none, 0 } },
            { { "t1", "t2", "t3" }, { "z1", "z2" }, { "b1", "b2" }, { "a1", "a2" } } },
        { "no rows, no groups", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grouped_ids(c.rows), c.want);
    }
}

// Keys and family names serve the comparison only; candidates carry title and author as stored,
// spaces and punctuation included. Import times 5, 9 and 0 put a before b and c, and c, which has
// no author, joins the Smith cluster of the other two.
TEST(GroupDuplicates, CandidatesKeepTheStoredValues)
{
    std::vector<DuplicateRow> rows {
        { "b", "  Graph Networks, Revisited ", "/u/b", std::nullopt, "Smith, J.", 5 },
        { "c", "GRAPH NETWORKS REVISITED", "/u/c", 2020, std::nullopt, 9 },
        { "a", "graph networks revisited", "/u/a", 2019, "Jane Smith", 0 },
    };
    auto const groups = group_duplicates(rows);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].papers,
        (std::vector<DuplicateCandidate> { { "a", "graph networks revisited", "/u/a", 2019, "Jane Smith" },
            { "b", "  Graph Networks, Revisited ", "/u/b", std::nullopt, "Smith, J." },
            { "c", "GRAPH NETWORKS REVISITED", "/u/c", 2020, std::nullopt } }));
    // Comparing text instead of parsed JSON also fixes the order of the keys, and shows that a
    // missing year or author is written as null, not left out.
    EXPECT_EQ(duplicate_groups_json(groups).dump(),
        R"([{"papers":[{"id":"a","title":"graph networks revisited","folderPath":"/u/a","year":2019,"firstAuthor":"Jane Smith"},)"
        R"({"id":"b","title":"  Graph Networks, Revisited ","folderPath":"/u/b","year":null,"firstAuthor":"Smith, J."},)"
        R"({"id":"c","title":"GRAPH NETWORKS REVISITED","folderPath":"/u/c","year":2020,"firstAuthor":null}]}])");
}

// Checks the rows and buckets read from the index first, then the finished groups. The paper with
// a NULL title must not appear, although it has an author.
TEST_F(DuplicateCheckTest, TheFinderReadsTitledPapersWithTheirFirstAuthor)
{
    insert(R"sql(
        INSERT INTO papers (id, folder_path, title, year, imported_at) VALUES
            ('dated', '/u/dated', 'Graph Attention Networks Revisited', 2021, 100),
            ('undated', '/u/undated', 'graph attention networks, revisited', NULL, NULL),
            ('later', '/u/later', 'Graph attention networks revisited', 2022, 200),
            ('untitled', '/u/untitled', NULL, 2020, 1);
        INSERT INTO authors (paper_id, position, name) VALUES
            ('dated', 1, 'Noam Other'),
            ('dated', 0, 'Smith, J.'),
            ('later', 0, 'Jane Smith'),
            ('untitled', 0, 'Smith, J.');
    )sql");
    auto db = db::open_index_db(universe.path());
    ASSERT_TRUE(db.has_value());
    auto read = (*db)->call([](db::Connection& c) { return read_duplicate_rows(c); });
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // The rows of the one bucket, in the table's row order.
    EXPECT_EQ(read->rows,
        (std::vector<DuplicateRow> {
            { "dated", "Graph Attention Networks Revisited", "/u/dated", 2021, "Smith, J.", 100 },
            { "undated", "graph attention networks, revisited", "/u/undated", std::nullopt, std::nullopt, 0 },
            { "later", "Graph attention networks revisited", "/u/later", 2022, "Jane Smith", 200 } }));
    // A bucket holds indexes into rows, not the rows themselves, so it is valid only while rows
    // keeps its order.
    EXPECT_EQ(read->buckets, (std::vector<std::vector<std::size_t>> { { 0, 1, 2 } }));

    // The undated import sorts as time 0, first; it has no author, so it
    // opens a keyless cluster the two Smith papers never join.
    auto const groups = find_duplicate_groups(universe.path());
    ASSERT_TRUE(groups.has_value()) << groups.error();
    // The keyless cluster of 'undated' has one member and is dropped, which leaves 'dated' (time
    // 100) and 'later' (time 200) as the one group.
    ASSERT_EQ(groups->size(), 1u);
    ASSERT_EQ((*groups)[0].papers.size(), 2u);
    EXPECT_EQ((*groups)[0].papers[0].id, "dated");
    EXPECT_EQ((*groups)[0].papers[1].id, "later");
}

TEST_F(DuplicateCheckTest, TheFinderFailsWithTheIndexErrorAndAnEmptyIndexHasNoGroups)
{
    auto const empty = find_duplicate_groups(universe.path());
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());

    // A title that is not text fails the whole read rather than being skipped.
    insert("INSERT INTO papers (id, folder_path, title) VALUES ('p', '/u/p', X'41424344')");
    auto const failed = find_duplicate_groups(universe.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("title"), std::string::npos) << failed.error();

    auto const missing = find_duplicate_groups(universe.path() / "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

// The finder as it was: one statement reading every titled paper from the
// table with its first author, on an index as the release before the title
// scan index made it, and buckets keyed through the ICU title key, each in
// the order its key first appears.
static std::string answer_of_the_single_query(db::Connection& connection)
{
    // Without an ORDER BY on papers, rows come in the order SQLite reads the table, which also
    // settles ties in import time. The inner query takes the name at the lowest position and gives
    // NULL for a paper without authors.
    auto statement = connection.prepare("SELECT p.id, p.title, p.folder_path, p.year,\n"
                                        "(SELECT a.name FROM authors a\n"
                                        "WHERE a.paper_id = p.id\n"
                                        "ORDER BY a.position ASC LIMIT 1),\n"
                                        "COALESCE(p.imported_at, 0)\n"
                                        "FROM papers p\n"
                                        "WHERE p.title IS NOT NULL");
    EXPECT_TRUE(statement.has_value());
    std::vector<DuplicateRow> rows;
    while (statement->step().value()) {
        auto const year = statement->optional_int64_at(3).value();
        rows.push_back(DuplicateRow { statement->text_at(0).value(), statement->text_at(1).value(),
            statement->text_at(2).value(),
            year ? std::optional<std::int32_t>(static_cast<std::int32_t>(*year)) : std::nullopt,
            statement->optional_text_at(4).value(), statement->int64_at(5).value() });
    }
    // Maps a key to its bucket's place in buckets. The vector keeps the order in which keys first
    // appear, which the map, sorted by key, would lose.
    std::map<std::string, std::size_t> bucket_of_key;
    std::vector<std::vector<std::size_t>> buckets;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Tested on the title as stored, before the key is made, since the key drops the case and
        // punctuation that mark a placeholder.
        if (trim_unicode_white_space(rows[i].title).empty() || is_placeholder_title(rows[i].title))
            continue;
        auto key = records::title_dedup_key(rows[i].title);
        // The length is that of the key, not of the title: 'a b c d e f' gives 11 and is left out.
        if (key.size() < kMinTitleKeyLength)
            continue;
        // buckets.size() is the place a new bucket will take, so the emplace_back must follow at
        // once when the key was new. For keys A, B, A the map gets A at 0 and B at 1, and the
        // buckets become {0, 2} and {1}.
        auto [at, created] = bucket_of_key.try_emplace(std::move(key), buckets.size());
        if (created)
            buckets.emplace_back();
        buckets[at->second].push_back(i);
    }
    // Done after the loop, because erasing shifts the places that bucket_of_key holds.
    std::erase_if(buckets, [](auto const& bucket) { return bucket.size() < 2; });
    // Splitting and JSON come from the pipeline's own functions, so this is a separate answer for
    // reading and bucketing only.
    return duplicate_groups_json(split_duplicate_buckets(std::move(rows), buckets)).dump();
}

// Writes a SQL string literal: the text in single quotes, with each quote inside it doubled, so
// Don't becomes 'Don''t'. Curly quotes and accented letters are multi-byte UTF-8 and pass through
// byte by byte.
static std::string sql_text(std::string_view text)
{
    std::string out = "'";
    for (char const c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A library built to trip the finder: few distinct titles written many ways
// (case, punctuation, white space, curly quotes, accents), placeholders, keys
// of eleven and twelve characters, import times that tie or are missing,
// authors whose lowest position is not 0 and who are inserted out of order,
// family names written in both orders, blank names, rowids out of the ids'
// and titles' order, and deleted papers.
static std::string tricky_library_sql()
{
    static constexpr char const* kTitles[] = { "Attention Is All You Need", "attention is all you need.",
        "  ATTENTION, is all you need ", "Attention\tIs All You Need", "Graph Networks Revisited",
        "graph networks: revisited", "Graph Networks Revisited", "Don’t Stop Pretraining Ever",
        "Dont stop pretraining ever", "Café Society Networks", "CAFÉ society networks", "CAF society networks",
        "ABCDEF ghijk", "abcdef-ghijk!", "a b c d e f", "A B C D E F", "Untitled", " Untitled ",
        "Untitled (doi:10.1000/xyz)", "untitled (DOI:10.1000/XYZ) and more words", "", "   ",
        "Zeta Functions Everywhere", "zeta functions everywhere", "Zeta Functions Everywhere Again" };
    static constexpr char const* kAuthors[] = { "Smith, J.", "J. Smith", "Jane Smith", "SMITH", "Ravudoz, A.",
        "Zerire Ravudoz", "Müller, K.", "K. Müller", "   ", "Lee Kim", "Kim, L.", "van der Berg, P." };
    // The fixed seed makes runs repeatable. Another standard library may turn the same numbers
    // into other picks, which changes the rows but not the comparison, since both answers are read
    // from the same file.
    std::mt19937 random(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::string sql = "BEGIN;";
    for (int i = 0; i < 600; ++i) {
        // Ids in a scrambled order and explicit rowids, so neither matches the table's order.
        auto const id = "p" + std::to_string((i * 7919) % 1000);
        // 389 and 600 share no factor, so i * 389 % 600 meets each number below 600 once and no
        // rowid repeats: i = 0, 1, 2 give 1, 1168 and 535. The ids stay distinct likewise, as 7919
        // and 1000 share no factor.
        auto const rowid = std::to_string(((i * 389) % 600) * 3 + 1);
        std::string const title = pick(12) == 0 ? "NULL" : sql_text(kTitles[pick(static_cast<int>(std::size(kTitles)))]);
        std::string const year = pick(4) == 0 ? "NULL" : std::to_string(2000 + pick(3));
        // '2' stands twice and is drawn twice as often, so ties are common; NULL and '0' tie as
        // well, because a missing time is read as 0.
        static constexpr char const* kTimes[] = { "NULL", "0", "-5", "1", "2", "2", "3", "1000" };
        sql += "INSERT INTO papers (rowid, id, folder_path, title, year, imported_at) VALUES (" + rowid + ", "
            + sql_text(id) + ", " + sql_text("/u/" + id) + ", " + title + ", " + year + ", " + kTimes[pick(8)] + ");";
        int const authors = pick(4);
        // Counts down, so the author with the lowest position is inserted last. Positions are a *
        // 3 plus 0 to 2, that is 9 to 11 for a = 3, 6 to 8 for 2 and 3 to 5 for 1, so they never
        // collide within a paper.
        for (int a = authors; a > 0; --a) {
            sql += "INSERT INTO authors (paper_id, position, name) VALUES (" + sql_text(id) + ", "
                + std::to_string(a * 3 + pick(3)) + ", " + sql_text(kAuthors[pick(static_cast<int>(std::size(kAuthors)))]) + ");";
        }
    }
    sql += "DELETE FROM papers WHERE rowid % 17 = 5; COMMIT;";
    return sql;
}

// Builds an index file from before the migration, fills it, takes the reference answer and then
// lets the finder open the file.
TEST(DuplicateFinderUpgrade, AnIndexOfTheReleaseBeforeAnswersByteForByteAsTheSingleQueryDid)
{
    TempFolder universe;
    std::string before;
    {
        std::filesystem::create_directories(universe.path() / ".orvantis");
        auto connection = db::test::open_file(db::index_db_path(universe.path()));
        ASSERT_TRUE(db::apply_index_schema(connection).has_value());
        // The migration's record has to go together with the index; were it still listed as
        // applied, the file would not look like one that needs the upgrade.
        run_sql(connection,
            "DROP INDEX idx_papers_title_scan;"
            "DELETE FROM schema_migrations WHERE id = '0010_papers_title_scan';");
        // Inserted after the index was dropped, so the migration has to build it over rows that
        // are already there.
        run_sql(connection, tricky_library_sql());
        // Taken inside the block, whose end destroys the connection before the finder opens the
        // same file.
        before = answer_of_the_single_query(connection);
    }
    // The finder's first open runs the migration on the old file.
    auto const groups = find_duplicate_groups(universe.path());
    ASSERT_TRUE(groups.has_value()) << groups.error();
    EXPECT_EQ(duplicate_groups_json(*groups).dump(), before);
    // The library must exercise what it was built for.
    EXPECT_GE(groups->size(), 20u);
    EXPECT_TRUE(std::any_of(groups->begin(), groups->end(), [](auto const& g) { return g.papers.size() >= 4; }));

    auto db = db::open_index_db(universe.path());
    ASSERT_TRUE(db.has_value());
    // Equal answers do not prove that the upgrade ran; the index being back in sqlite_master does.
    auto const index = (*db)->call([](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
        return rows_of(c, "SELECT name FROM sqlite_master WHERE name = 'idx_papers_title_scan'");
    });
    EXPECT_EQ(index, (db::IndexResult<std::vector<std::string>>(std::vector<std::string> { "idx_papers_title_scan" })));
}

TEST_F(DuplicateCheckTest, OnlyKeptPapersAreAskedForTheirFirstAuthor)
{
    // A first author's name that is not text fails the read when its paper
    // shares a title key, and goes unread when the paper is alone.
    insert(R"sql(
        INSERT INTO papers (id, folder_path, title) VALUES ('alone', '/u/alone', 'A Paper Nobody Copied');
        INSERT INTO authors (paper_id, position, name) VALUES ('alone', 0, X'00ff');
    )sql");
    auto const alone = find_duplicate_groups(universe.path());
    ASSERT_TRUE(alone.has_value()) << alone.error();
    EXPECT_TRUE(alone->empty());

    // Gives 'alone' a partner with the same key. The bucket now has two papers, so the name that
    // is not text gets read and fails the finder, though the new paper has no author itself.
    insert("INSERT INTO papers (id, folder_path, title) VALUES ('copy', '/u/copy', 'a paper nobody copied')");
    auto const copied = find_duplicate_groups(universe.path());
    ASSERT_FALSE(copied.has_value());
    EXPECT_NE(copied.error().find("name"), std::string::npos) << copied.error();
}

} // namespace
