#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/index_db.h"
#include "pipeline/duplicates.h"

#include <optional>
#include <string>

using namespace quorval;
using namespace quorval::pipeline;
using db::test::TempFolder;

namespace {

// A universe whose index holds `sql`'s rows, reached as the imports reach it:
// through the shared connection of the universe root.
class DuplicateCheckTest : public ::testing::Test {
protected:
    void insert(std::string const& sql)
    {
        auto db = db::open_index_db(universe.path());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    static std::optional<std::string> id_of(std::optional<PaperMatch> const& match)
    {
        if (!match.has_value())
            return std::nullopt;
        return match->id;
    }

    TempFolder universe;
};

struct IdentifierCase {
    IdentifierColumn column;
    char const* value;
    std::optional<std::string> want; // Paper id.
};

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

TEST_F(DuplicateCheckTest, TitlesMatchByKeyAndFirstAuthorFamilyName)
{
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

TEST(PlaceholderTitle, IsUntitledOrAnUntitledDoiAfterTrimming)
{
    EXPECT_TRUE(is_placeholder_title("Untitled"));
    EXPECT_TRUE(is_placeholder_title("\u00a0Untitled\n"));
    EXPECT_TRUE(is_placeholder_title("Untitled (doi:10.1/x)"));
    EXPECT_FALSE(is_placeholder_title("untitled"));
    EXPECT_FALSE(is_placeholder_title("Untitled Work"));
    EXPECT_FALSE(is_placeholder_title("Untitled (arXiv:2101.00010)"));
}

} // namespace
