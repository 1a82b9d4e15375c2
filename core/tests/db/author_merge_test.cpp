/*
 * Checks how duplicate author profiles are merged, deleted and audited in the index database.
 * Tests write profile and appearance rows with SQL, call an operation, then read the rows back as
 * text. A merge folds one profile into another, points its appearances at the kept one and removes
 * its row, while a delete clears the link and keeps the appearance. The audit reads the same
 * tables and reports profiles and papers that look inconsistent.
 */
#include <gtest/gtest.h>

#include "db/author_merge.h"
#include "db/authors.h"
#include "support/index_fixture.h"
#include "db/schema.h"
#include "db/sqlite.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;

namespace {

class AuthorMergeTest : public ::testing::Test, public db::test::IndexFixture {
protected:
    // Returns the columns in the order selected, joined by bars, with NULL spelled out. The name
    // key has a bar of its own, so 'smith|j' looks like two fields in the result.
    std::string profile_row(std::string_view id)
    {
        return value_of(connection,
            "SELECT display_name, name_key, identity_tier, orcid, openalex_id, family_name, given_names, homepage,"
            " works_count, cited_by_count, last_known_year, aliases_json, affiliations_json, created_at, updated_at"
            " FROM author_profiles WHERE id = '"
                + std::string(id) + "'");
    }

};

// A value tuple must give all sixteen columns in this order, since it is pasted after this text as
// it stands.
constexpr std::string_view kProfileColumns
    = "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, orcid, openalex_id, family_name,"
      " given_names, homepage, works_count, cited_by_count, last_known_year, aliases_json, affiliations_json,"
      " created_at, updated_at) VALUES ";

struct MergeCase {
    std::string_view name;
    std::string_view keep;  ///< Values of the kept profile "k".
    std::string_view merge; ///< Values of the merged profile "m".
    std::string_view want;  ///< profile_row("k") afterwards, stamped 9.
};

// In the first case the aliases begin with both display names, then come the kept and the merged
// aliases; "jane smith" and "J. SMITH" drop out as repeats that differ in case. In the second,
// 'broken' is not JSON and counts as an empty list, and 2019 wins over 2015. In the third, 2012 to
// 2014 and 2010 to 2013 join into 2010 to 2014, and affiliations are listed latest year first with
// the undated one last.
MergeCase const kMergeCases[] = {
    { "a name-only profile absorbs an ORCID profile: its tier and identifiers, display names first in the aliases",
        "('k', 'J. Smith', 'smith|j', 'name', NULL, NULL, 'Smith', 'J.', NULL, NULL, NULL, NULL, '[\"J. Smith\",\"Smithy\"]', NULL, 1, 1)",
        "('m', 'Jane Smith', 'smith|j', 'orcid', 'O-M', 'A-M', 'Smith', 'Jane', 'https://m', 12, 40, 2020, '[\"jane smith\",\"J. SMITH\",\"Jane S.\"]', NULL, 2, 2)",
        "J. Smith|smith|j|orcid|O-M|A-M|Smith|J.|https://m|12|40|2020|[\"J. Smith\",\"Jane Smith\",\"Smithy\",\"Jane S.\"]|[]|1|9" },
    { "the kept profile's identifiers and facts win; the other ORCID is dropped; the later year stays",
        "('k', 'Ann Lee', 'lee|a', 'orcid', 'O-A', NULL, NULL, NULL, NULL, NULL, NULL, 2015, '[]', NULL, 1, 1)",
        "('m', 'A. Lee', 'lee|a', 'openalex', 'O-B', 'A-B', 'Lee', 'A.', NULL, NULL, NULL, 2019, 'broken', 'broken', 2, 2)",
        "Ann Lee|lee|a|orcid|O-A|A-B|Lee|A.|NULL|NULL|NULL|2019|[\"Ann Lee\",\"A. Lee\"]|[]|1|9" },
    { "equal tiers keep the kept text; affiliations merge case-insensitively with the widest years",
        "('k', 'Bo Ek', 'ek|b', 'name', NULL, NULL, NULL, NULL, NULL, 3, NULL, NULL, '[]',"
        " '[{\"name\":\"KTH ROYAL INSTITUTE\",\"yearFirst\":2012,\"yearLast\":2014},{\"name\":\"Undated Lab\"}]', 1, 1)",
        "('m', ' bo ek ', 'ek|b', 'name', NULL, NULL, NULL, NULL, NULL, 5, NULL, NULL, '[]',"
        " '[{\"name\":\"KTH Royal Institute\",\"country\":\"SE\",\"yearFirst\":2010,\"yearLast\":2013},{\"name\":\"Aalto\",\"yearLast\":1}]', 2, 2)",
        "Bo Ek|ek|b|name|NULL|NULL|NULL|NULL|NULL|3|NULL|NULL|[\"Bo Ek\"]|"
        "[{\"name\":\"KTH ROYAL INSTITUTE\",\"country\":\"SE\",\"yearFirst\":2010,\"yearLast\":2014},"
        "{\"name\":\"Aalto\",\"yearLast\":1},{\"name\":\"Undated Lab\"}]|1|9" },
};

TEST_F(AuthorMergeTest, MergedProfilesCombineIntoTheKeptOne)
{
    for (auto const& c : kMergeCases) {
        SCOPED_TRACE(c.name);
        // The cases share one connection and the ids k and m, so the tables are emptied before the
        // next pair goes in.
        run_sql(connection, "DELETE FROM author_profiles; DELETE FROM authors;");
        run_sql(connection, std::string(kProfileColumns) + std::string(c.keep) + ", " + std::string(c.merge));
        // Both profiles appear on p1, so the merge meets a paper that already lists the kept
        // author. The row for 'other' shows whether unrelated appearances stay as they are.
        run_sql(connection,
            "INSERT INTO authors(paper_id, position, name, author_id) VALUES"
            " ('p1', 0, 'x', 'k'), ('p2', 0, 'x', 'm'), ('p1', 1, 'y', 'm'), ('p3', 0, 'z', 'other')");
        // The 9 is the timestamp: updated_at takes it, while created_at keeps the kept profile's
        // 1.
        auto merged = merge_author_profiles(connection, "k", "m", 9);
        ASSERT_TRUE(merged.has_value()) << merged.error().text();
        // A works count is filled in when missing and is not added up: NULL and 12 give 12, but 3
        // and 5 give 3.
        EXPECT_EQ(profile_row("k"), c.want);
        EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM author_profiles WHERE id = 'm'"), "0");
        // p1 keeps both its rows, at positions 0 and 1, though they now name the same author.
        EXPECT_EQ(rows_of(connection, "SELECT paper_id, position, author_id FROM authors ORDER BY paper_id, position"),
            (std::vector<std::string> { "p1|0|k", "p1|1|k", "p2|0|k", "p3|0|other" }));
        auto profile = get_author_profile(connection, "k");
        // Two levels are checked before use: that the query succeeded, and that it found a
        // profile.
        ASSERT_TRUE(profile.has_value() && profile->has_value());
        // A paper counts once: k now has three rows, but they cover just p1 and p2.
        EXPECT_EQ((*profile)->paper_count, 2);
    }
}

TEST_F(AuthorMergeTest, AMissingProfileFailsTheMergeAndChangesNothing)
{
    run_sql(connection, std::string(kProfileColumns)
            + "('k', 'Ann Lee', 'lee|a', 'name', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 1, 1);"
              "INSERT INTO authors(paper_id, position, name, author_id) VALUES ('p', 0, 'x', 'k');");
    struct Case {
        std::string_view keep, merge, want;
    };
    // When both ids are missing, the error names the kept one.
    Case const cases[] = {
        { "nobody", "k", "Other(\"Author nobody not found\")" },
        { "k", "ghost", "Other(\"Author ghost not found\")" },
        { "nobody", "ghost", "Other(\"Author nobody not found\")" },
    };
    auto const before = profile_row("k");
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.keep) + " <- " + std::string(c.merge));
        auto merged = merge_author_profiles(connection, c.keep, c.merge, 9);
        ASSERT_FALSE(merged.has_value());
        EXPECT_EQ(merged.error().text(), c.want);
        // A failed merge must not leave a transaction open, or the next case would start inside
        // it.
        EXPECT_FALSE(connection.in_transaction());
        EXPECT_EQ(profile_row("k"), before);
        // The appearance still points at the real profile, even in the case where that profile was
        // the one to be merged away.
        EXPECT_EQ(value_of(connection, "SELECT author_id FROM authors"), "k");
    }
}

TEST_F(AuthorMergeTest, AProfileIsNotMergedIntoItself)
{
    // The id check takes no connection, so a caller can refuse a bad pair before touching the
    // database.
    EXPECT_EQ(check_author_merge_ids("a", "a").error(), "Cannot merge an author into itself.");
    EXPECT_TRUE(check_author_merge_ids("a", "b").has_value());

    run_sql(connection, std::string(kProfileColumns)
            + "('k', 'Ann Lee', 'lee|a', 'name', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 1, 1)");
    // The merge refuses by itself too. It removes the second profile, so with equal ids it would
    // delete the one it was meant to keep.
    EXPECT_FALSE(merge_author_profiles(connection, "k", "k", 9).has_value());
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM author_profiles"), "1");
}

TEST_F(AuthorMergeTest, DeletingAProfileUnattributesItsAppearances)
{
    // The second appearance belongs to another profile and shows whether the delete is limited to
    // k.
    run_sql(connection, std::string(kProfileColumns)
            + "('k', 'Ann Lee', 'lee|a', 'orcid', 'O', NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 1, 1);"
              "INSERT INTO authors(paper_id, position, name, author_id, source) VALUES"
              " ('p', 0, 'A. Lee', 'k', 'openalex'), ('p', 1, 'B', 'other', 'arxiv');");
    auto deleted = delete_author_profile(connection, "k");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM author_profiles"), "0");
    // Of k's appearance just author_id is cleared; the name and source recorded for the paper
    // stay.
    EXPECT_EQ(rows_of(connection, "SELECT position, name, author_id, source FROM authors ORDER BY position"),
        (std::vector<std::string> { "0|A. Lee|NULL|openalex", "1|B|other|arxiv" }));

    // Deleting a second time is an error rather than a silent success, so the caller learns that
    // the id is no longer there.
    auto again = delete_author_profile(connection, "k");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "Other(\"Author k not found\")");
    EXPECT_FALSE(connection.in_transaction());
}

TEST_F(AuthorMergeTest, TheAuditFindsEachKindOfAnomaly)
{
    // Profiles share a name when their name keys match: smith|j has two, lee|a three. On pa the
    // appearance without a profile is not counted, which leaves one pinned and one name-only
    // author. On pc, l2 appears twice and counts twice. pb has just a name-only author, so it is
    // not mixed.
    run_sql(connection,
        std::string(kProfileColumns)
            // smith|j: one name-only and one pinned profile.
            + "('s1', 'J. Smith', 'smith|j', 'name', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 1, 1),"
              "('s2', 'Jane Smith', 'smith|j', 'orcid', 'O1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 2, 2),"
              // lee|a: three profiles, two with ORCIDs; l3 has no papers.
              "('l1', 'A. Lee', 'lee|a', 'name', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 3, 3),"
              "('l2', 'Ann Lee', 'lee|a', 'orcid', 'O2', NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 4, 4),"
              "('l3', 'Amy Lee', 'lee|a', 'openalex', 'O3', 'A3', NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 5, 5),"
              // Only name-only profiles: not ambiguous.
              "('n1', 'B. Ek', 'ek|b', 'name', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 6, 6);"
              "INSERT INTO papers(id, folder_path, title) VALUES ('pa', 'f', 'Mixed Paper'), ('pb', 'f', 'Pure');"
              "INSERT INTO authors(paper_id, position, name, author_id) VALUES"
              " ('pa', 0, 'x', 's1'), ('pa', 1, 'x', 's2'), ('pa', 2, 'x', NULL), ('pb', 0, 'x', 'n1'),"
              " ('pc', 0, 'x', 'l1'), ('pc', 1, 'x', 'l2'), ('pc', 2, 'x', 'l2');");
    auto found = find_author_anomalies(connection);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    std::vector<std::string> got;
    // Comparing JSON text pins the field names and their order as well as the values.
    for (auto const& anomaly : *found)
        got.push_back(to_json(anomaly).dump());
    // Findings are grouped by kind, with lee|a ahead of smith|j in the first group. For
    // mixed-sources, authorIds holds the paper's id, and pc shows its id as the name because it
    // has no papers row. l3 turns up under three kinds, so one finding does not suppress another.
    std::vector<std::string> const want = {
        R"({"kind":"ambiguous-name","authorIds":["l1","l2","l3"],"displayName":"A. Lee","detail":"3 records share this name; 2 have ORCID/OpenAlex, the rest are name-only."})",
        R"({"kind":"ambiguous-name","authorIds":["s1","s2"],"displayName":"J. Smith","detail":"2 records share this name; 1 have ORCID/OpenAlex, the rest are name-only."})",
        R"({"kind":"multiple-orcids-same-name","authorIds":["l2","l3"],"displayName":"Ann Lee","detail":"2 distinct ORCIDs share this name. Likely separate people; verify if uncertain."})",
        R"({"kind":"orphan-orcid","authorIds":["l3"],"displayName":"Amy Lee","detail":"ORCID/OpenAlex record with no attached papers."})",
        R"({"kind":"mixed-sources","authorIds":["pa"],"displayName":"Mixed Paper","detail":"1 authors have ORCID/OpenAlex, 1 are name-only. Reprocess OpenAlex to resolve."})",
        R"({"kind":"mixed-sources","authorIds":["pc"],"displayName":"pc","detail":"2 authors have ORCID/OpenAlex, 1 are name-only. Reprocess OpenAlex to resolve."})",
    };
    EXPECT_EQ(got, want);
}

TEST_F(AuthorMergeTest, TheAuditListsAtMostTwoHundredMixedPapers)
{
    // The recursive query counts from 1 to 250 and gives each of those papers one name-only and
    // one pinned author. The two profiles have different name keys and both have papers, so no
    // other kind of finding enters the count.
    run_sql(connection, std::string(kProfileColumns)
            + "('w', 'W W', 'w|w', 'name', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 1, 1),"
              "('s', 'S S', 's|s', 'orcid', 'O', NULL, NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, 1, 1);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)"
              " INSERT INTO authors(paper_id, position, name, author_id)"
              " SELECT 'p' || i, 0, 'w', 'w' FROM n UNION ALL SELECT 'p' || i, 1, 's', 's' FROM n;");
    auto found = find_author_anomalies(connection);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    // 250 papers qualify, so the limit leaves out 50 of them.
    EXPECT_EQ(found->size(), 200u);
}

TEST_F(AuthorMergeTest, AnEmptyLibraryHasNoAnomaliesAndABrokenOneFails)
{
    // Having no findings is a success with an empty list, which keeps it apart from a failure.
    auto found = find_author_anomalies(connection);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_TRUE(found->empty());

    // Without this table the audit's queries cannot run, and the error must reach the caller
    // instead of looking like a library with no anomalies.
    run_sql(connection, "DROP TABLE authors");
    EXPECT_FALSE(find_author_anomalies(connection).has_value());
}

} // namespace
