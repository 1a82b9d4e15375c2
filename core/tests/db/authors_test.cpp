/*
 * Checks how author names, ORCIDs and OpenAlex ids become rows of author_profiles, and how papers
 * link to those rows through the authors table. Most tests seed an SQLite index with run_sql, call
 * one function, then read the tables back with value_of or rows_of, which join columns with "|"
 * and write NULL as a word. Tests built on AuthorsTest get their connection from the fixture,
 * while the resolution table opens an index of its own for each case. Several loops deliberately
 * reuse one database, so their cases build on each other and must keep their order.
 */
#include <gtest/gtest.h>

#include "db/authors.h"
#include "support/index_fixture.h"
#include "db/schema.h"
#include "db/sqlite.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;

namespace {

// Hex, so that both uses are easy to spot: generated ids contain the digits "1000", while the
// timestamp columns hold the same value in decimal, 4096.
constexpr std::int64_t kNow = 0x1000;
// Ends in the check character X, so an input written with a small x shows whether resolution
// brings it to upper case before comparing and storing.
constexpr std::string_view kOrcid = "0000-0002-1825-009X";

// A fresh index with the full schema.
class AuthorsTest : public ::testing::Test, public db::test::IndexFixture {};

// Profiles used by the resolution cases. Ids are fixed so that expectations
// can name them; "Smith, J." and "Jane Smith" share the key smith|j.
constexpr std::string_view kInsertProfile
    = "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, orcid, openalex_id, aliases_json,"
      " created_at, updated_at) VALUES ";
// The values text must bring its own parentheses and fill the nine columns above in order. The
// closing semicolon lets setups be joined with + and run as one script. Columns not listed, such
// as affiliations_json and last_known_year, keep their defaults, which some later tests rely on.
std::string profile_sql(std::string_view values)
{
    return std::string(kInsertProfile) + std::string(values) + ";";
}

// One row of the resolution table. The views point at string literals, so they outlive the vector
// that resolve_cases returns; setup is put together at run time and therefore has to own its text.
struct ResolveCase {
    std::string_view name;
    std::string setup;
    // May be longer than want_ids, because entries with unusable names yield no resolved author.
    // The two want lists follow the output order, not this one, and must be equally long.
    std::vector<AuthorEntry> entries;
    /// Per resolved author: an existing id, a prefix ending in "_" for a new
    /// profile of that tier, or "=N" for the same profile as resolved author N.
    std::vector<std::string_view> want_ids;
    /// Per resolved author: "tier|orcid|openalex_id|display_name|aliases_json" afterwards.
    std::vector<std::string_view> want_rows;
    // Rows in author_profiles after the call, seeded ones included. This tells a profile that was
    // reused or taken over from one created beside it.
    std::int64_t want_profile_count = 0;
    // Optional extra query for a row the resolved authors do not show, such as a neighbour that
    // must stay untouched. Left empty, it is skipped.
    std::string_view check_sql = {};
    std::string_view check_want = {};
};

// The defaults give a bare name, the weakest kind of evidence: no ORCID, no OpenAlex id, and not
// marked as coming from OpenAlex.
AuthorEntry entry(std::string name, std::optional<std::string> orcid = std::nullopt,
    std::optional<std::string> openalex_id = std::nullopt, bool from_openalex = false)
{
    return AuthorEntry { std::move(name), std::move(orcid), std::move(openalex_id), from_openalex };
}

// The seeded profiles share the key smith|j, so the cases differ in identifiers and references
// rather than in the name. Together they show the order of preference: the holder of the ORCID,
// then the holder of the OpenAlex id unless it has a different ORCID, then a name cluster no paper
// uses, and otherwise a new profile.
std::vector<ResolveCase> resolve_cases()
{
    // Has no OpenAlex id yet, so an entry bringing A123 can fill the gap, provided no other
    // profile holds that id.
    auto const orcid_profile
        = profile_sql("('p_orc', 'Jane Smith', 'smith|j', 'orcid', '0000-0002-1825-009X', NULL, '[\"Jane Smith\"]', 1, 1)");
    auto const openalex_profile
        = profile_sql("('p_oa', 'Jane Smith', 'smith|j', 'openalex', NULL, 'A123', '[\"Jane Smith\"]', 2, 2)");
    // A cluster is a profile of tier "name", known by its key alone. An entry with an identifier
    // may claim it and raise its tier, and the entry's name then replaces the display name while
    // the old spelling stays among the aliases.
    auto const cluster = profile_sql("('p_cl', 'Smith, J.', 'smith|j', 'name', NULL, NULL, '[\"Smith, J.\"]', 3, 3)");
    // The authors row makes the cluster referenced. Claiming it would hand the other paper's
    // author an identity nobody confirmed, so these cases expect a second profile and an unchanged
    // p_cl.
    auto const cluster_used = cluster + "INSERT INTO authors(paper_id, position, name, author_id) VALUES ('other', 0, 'Smith, J.', 'p_cl');";
    std::string const orcid(kOrcid);
    // In the first case the ORCID loses its URL prefix and trailing slash and its x becomes X,
    // which matches p_orc. The name is trimmed to "J. Smith" and added as an alias, but the
    // display name stays "Jane Smith", since a profile found by identifier keeps its own.
    return {
        { "an ORCID written as a URL finds its profile, which takes the free OpenAlex id", orcid_profile,
            { entry("  J. Smith ", "https://orcid.org/0000-0002-1825-009x/", "https://openalex.org/A123") },
            { "p_orc" }, { "orcid|0000-0002-1825-009X|A123|Jane Smith|[\"Jane Smith\",\"J. Smith\"]" }, 1 },
        { "a found ORCID profile does not take an OpenAlex id another profile holds",
            orcid_profile + openalex_profile, { entry("J. Smith", orcid, "A123") }, { "p_orc" },
            { "orcid|0000-0002-1825-009X|NULL|Jane Smith|[\"Jane Smith\",\"J. Smith\"]" }, 2,
            "SELECT identity_tier || ',' || openalex_id FROM author_profiles WHERE id = 'p_oa'", "openalex,A123" },
        { "an ORCID takes over a name cluster no paper refers to", cluster, { entry("Jane Smith", orcid, "A123") },
            { "p_cl" }, { "orcid|0000-0002-1825-009X|A123|Jane Smith|[\"Smith, J.\",\"Jane Smith\"]" }, 1,
            "SELECT name_key FROM author_profiles WHERE id = 'p_cl'", "smith|j" },
        { "an ORCID creates a profile beside a cluster another paper refers to", cluster_used,
            { entry("Jane Smith", orcid) }, { "au_orcid_1000" },
            { "orcid|0000-0002-1825-009X|NULL|Jane Smith|[\"Jane Smith\"]" }, 2,
            "SELECT identity_tier || ',' || display_name FROM author_profiles WHERE id = 'p_cl'", "name,Smith, J." },
        { "an ORCID lands on the profile holding its OpenAlex id and raises its tier", openalex_profile,
            { entry("J. Smith", orcid, "A123") }, { "p_oa" },
            { "orcid|0000-0002-1825-009X|A123|Jane Smith|[\"Jane Smith\",\"J. Smith\"]" }, 1 },
        { "an OpenAlex id held under another ORCID stays with that profile",
            profile_sql("('p_other', 'Jane Smith', 'smith|j', 'orcid', '0000-0001-0000-0001', 'A123', '[]', 2, 2)"),
            { entry("J. Smith", orcid, "A123") }, { "au_orcid_1000" },
            { "orcid|0000-0002-1825-009X|NULL|J. Smith|[\"J. Smith\"]" }, 2 },
        { "an OpenAlex id finds its profile", openalex_profile, { entry("J. Smith", std::nullopt, "A123") },
            { "p_oa" }, { "openalex|NULL|A123|Jane Smith|[\"Jane Smith\",\"J. Smith\"]" }, 1 },
        { "an OpenAlex id takes over a name cluster no paper refers to", cluster,
            { entry("Jane Smith", std::nullopt, "https://openalex.org/A123/") }, { "p_cl" },
            { "openalex|NULL|A123|Jane Smith|[\"Smith, J.\",\"Jane Smith\"]" }, 1 },
        { "an OpenAlex id creates a profile beside a cluster another paper refers to", cluster_used,
            { entry("Jane Smith", std::nullopt, "A123") }, { "au_openalex_1000" },
            { "openalex|NULL|A123|Jane Smith|[\"Jane Smith\"]" }, 2 },
        { "a bare name joins the oldest cluster of its key; a spelling differing in ASCII case adds no alias",
            profile_sql("('p_new', 'J. Smith', 'smith|j', 'name', NULL, NULL, '[\"J. Smith\"]', 200, 200)")
                + profile_sql("('p_old', 'Smith, J.', 'smith|j', 'name', NULL, NULL, '[\"Smith, J.\"]', 100, 100)"),
            { entry("smith, j.") }, { "p_old" }, { "name|NULL|NULL|Smith, J.|[\"Smith, J.\"]" }, 2,
            "SELECT updated_at FROM author_profiles WHERE id = 'p_old'", "4096" },
        { "a bare name without a cluster starts one", "", { entry("Jane  Smith") }, { "au_name_1000" },
            { "name|NULL|NULL|Jane  Smith|[\"Jane  Smith\"]" }, 1,
            "SELECT name_key || ',' || family_name || ',' || given_names || ',' || created_at || ',' || updated_at"
            " FROM author_profiles",
            "smith|j,Smith,Jane,4096,4096" },
        { "a bare name joins a cluster whatever identifiers it gained", 
            profile_sql("('p_cl', 'Smith, J.', 'smith|j', 'name', '0000-0001-0000-0001', 'A9', '[]', 3, 3)"),
            { entry("Jane Smith") }, { "p_cl" }, { "name|0000-0001-0000-0001|A9|Smith, J.|[\"Jane Smith\"]" }, 1 },
        { "an ORCID of the wrong length is ignored", openalex_profile,
            { entry("J. Smith", "0000-0002-1825-009", "A123") }, { "p_oa" },
            { "openalex|NULL|A123|Jane Smith|[\"Jane Smith\",\"J. Smith\"]" }, 1 },
        { "names under two characters and blank names are skipped and later authors close up", "",
            { entry("X"), entry("   "), entry(" Zuz Rorirori ", std::nullopt, std::nullopt, true) },
            { "au_name_1000" }, { "name|NULL|NULL|Zuz Rorirori|[\"Zuz Rorirori\"]" }, 1 },
        { "two entries with one ORCID share the profile the first created", "",
            { entry("Jane Smith", orcid), entry("J. Smith", orcid) }, { "au_orcid_1000", "=0" },
            { "orcid|0000-0002-1825-009X|NULL|Jane Smith|[\"Jane Smith\",\"J. Smith\"]",
                "orcid|0000-0002-1825-009X|NULL|Jane Smith|[\"Jane Smith\",\"J. Smith\"]" },
            1 },
    };
}

// A plain TEST rather than a fixture test, because each case needs an empty database and the
// fixture would supply only one for the whole loop.
TEST(ResolveAuthorProfile, FindsTakesOverOrCreatesTheProfileOfEachEntry)
{
    for (auto const& c : resolve_cases()) {
        SCOPED_TRACE(c.name);
        db::test::IndexFixture index;
        auto& connection = index.connection;
        if (!c.setup.empty())
            run_sql(connection, c.setup);
        // Taken before the call so that a generated id can be shown to be new and not that of a
        // seeded row.
        auto const before = rows_of(connection, "SELECT id FROM author_profiles");
        std::set<std::string> const existing_ids(before.begin(), before.end());

        auto resolved = resolve_author_profile(connection, c.entries, kNow);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
        // Must stop the test on a mismatch: the loop below indexes want_ids and want_rows by the
        // resolved position.
        ASSERT_EQ(resolved->size(), c.want_ids.size());
        for (std::size_t i = 0; i < resolved->size(); ++i) {
            auto const& got = (*resolved)[i];
            auto const want = c.want_ids[i];
            // "=0" parses to index 0 and compares with the first resolved author. The index has to
            // name an entry of the result.
            if (want.starts_with("=")) {
                EXPECT_EQ(got.profile_id, (*resolved)[std::stoul(std::string(want.substr(1)))].profile_id);
            } else if (want.starts_with("au_")) {
                // Only the prefix is compared, since the id ends in a counter whose value the case
                // does not fix. "au_name_1000" is the tier followed by kNow in hex.
                EXPECT_TRUE(got.profile_id.starts_with(want)) << got.profile_id;
                EXPECT_FALSE(existing_ids.contains(got.profile_id));
            } else {
                EXPECT_EQ(got.profile_id, want);
            }
            // Read after the whole call, so when two entries share a profile both expected rows
            // show its final state. In the duplicate ORCID case the first row already lists "J.
            // Smith", which only the second entry added.
            EXPECT_EQ(value_of(connection,
                          "SELECT identity_tier, orcid, openalex_id, display_name, aliases_json FROM author_profiles"
                          " WHERE id = '"
                              + got.profile_id + "'"),
                c.want_rows[i]);
        }
        EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM author_profiles"), std::to_string(c.want_profile_count));
        if (!c.check_sql.empty()) {
            EXPECT_EQ(value_of(connection, std::string(c.check_sql)), c.check_want);
        }
    }
}

TEST_F(AuthorsTest, ResolvedAuthorsCarryTheTrimmedNameAndTheOpenAlexFlag)
{
    // The tab shows that trimming covers more than spaces. The second entry has an OpenAlex id, so
    // the two new profiles get different tier prefixes, which must be cut off before their
    // counters can be compared.
    AuthorEntry const entries[] = { entry("  Ada Lovelace\t"), entry("Alan Turing", std::nullopt, "A77", true) };
    auto resolved = resolve_author_profile(connection, entries, kNow);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
    ASSERT_EQ(resolved->size(), 2u);
    EXPECT_EQ((*resolved)[0].name, "Ada Lovelace");
    EXPECT_FALSE((*resolved)[0].from_openalex);
    EXPECT_EQ((*resolved)[1].name, "Alan Turing");
    EXPECT_TRUE((*resolved)[1].from_openalex);
    // Created in one call: one time, different counters.
    EXPECT_NE((*resolved)[0].profile_id.substr(std::string_view("au_name_1000").size()),
        (*resolved)[1].profile_id.substr(std::string_view("au_openalex_1000").size()));
}

TEST_F(AuthorsTest, ResolvingNothingUsableChangesNothing)
{
    // Empty, blank and one-character names all fall below the two-character minimum. That counts
    // as success with an empty list, not as an error, and leaves no profile behind.
    AuthorEntry const entries[] = { entry(""), entry(" "), entry("Q") };
    auto resolved = resolve_author_profile(connection, entries, kNow);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_TRUE(resolved->empty());
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM author_profiles"), "0");
}

TEST_F(AuthorsTest, ResolutionEndsAtTheFirstDatabaseError)
{
    // The trigger refuses a single display name, so the first entry is inserted normally and the
    // failure comes in the middle of the list. The RAISE message is expected back unchanged as the
    // error text.
    run_sql(connection,
        "CREATE TRIGGER refuse BEFORE INSERT ON author_profiles WHEN NEW.display_name = 'Bad Name'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    AuthorEntry const entries[] = { entry("Good Name"), entry("Bad Name"), entry("Later Name") };
    auto resolved = resolve_author_profile(connection, entries, kNow);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().text(), "refused");
}

TEST(AuthorProfileId, IsTierTimeAndCounterInHex)
{
    // The parts follow one another without padding or separator: 1700000000000 is 18bcfe56800 in
    // hex and the counter adds a 1. In the next line time 0 gives "0" and counter 255 gives "ff",
    // hence "0ff".
    EXPECT_EQ(author_profile_id("name", 1700000000000, 1), "au_name_18bcfe568001");
    EXPECT_EQ(author_profile_id("orcid", 0, 255), "au_orcid_0ff");
}

TEST(StrongerIdentityTier, TheCandidateWinsOnlyWithAStrictlyHigherRank)
{
    struct Case {
        std::string_view current, candidate, want;
    };
    // orcid outranks openalex whichever side it is on. An empty tier gives way to name, while an
    // unknown candidate cannot displace it. With two unknown tiers neither outranks the other, so
    // the current one stays.
    Case const cases[] = {
        { "openalex", "orcid", "orcid" },
        { "orcid", "openalex", "orcid" },
        { "name", "name", "name" },
        { "", "name", "name" },
        { "name", "unknown", "name" },
        { "weird", "other", "weird" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " vs " + std::string(c.candidate));
        EXPECT_EQ(stronger_identity_tier(c.current, c.candidate), c.want);
    }
}

TEST(MergeAliasLists, KeepsTheFirstSpellingOfEachCaseInsensitiveForm)
{
    // The two names passed to the call come first, then this list, then the next, so the earliest
    // source decides the spelling. "Jane Smith" is kept trimmed, which makes "JANE SMITH" a
    // repeat. From the second list the empty string is dropped, "j. smith" repeats "J. Smith", and
    // only "Jane Müller" is new.
    std::vector<std::string> const a = { "JANE SMITH", "J. Smith" };
    std::vector<std::string> const b = { "", "  j. smith ", "Jane Müller", "jane müller" };
    EXPECT_EQ(merge_alias_lists("  Jane Smith ", "jane smith", a, b),
        (std::vector<std::string> { "Jane Smith", "J. Smith", "Jane Müller" }));
    // Full Unicode lower case, not ASCII only.
    std::vector<std::string> const umlauts = { "ÖSTER", "öster" };
    // Empty names contribute nothing, so the result comes from the list alone.
    EXPECT_EQ(merge_alias_lists("", "", umlauts, {}), (std::vector<std::string> { "ÖSTER" }));
}

// Narrower than merge_alias_lists, which folds the whole of Unicode: here "öster" and "Öster"
// count as different aliases and both are kept.
TEST_F(AuthorsTest, AddAuthorAliasIgnoresAsciiCaseOnly)
{
    run_sql(connection, profile_sql("('p', 'J. Smith', 'smith|j', 'name', NULL, NULL, '[\"j. smith\",\"Öster\"]', 1, 1)"));
    struct Case {
        std::string_view alias, want;
    };
    // The cases run against one row, so each expected list contains what the earlier ones added.
    // The first two add nothing: one differs from a stored alias only in ASCII case and outer
    // spaces, the other is empty.
    Case const cases[] = {
        { "  J. Smith  ", "[\"j. smith\",\"Öster\"]" },
        { "", "[\"j. smith\",\"Öster\"]" },
        { "öster", "[\"j. smith\",\"Öster\",\"öster\"]" },
        { "Jane Smith", "[\"j. smith\",\"Öster\",\"öster\",\"Jane Smith\"]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.alias);
        ASSERT_TRUE(add_author_alias(connection, "p", c.alias).has_value());
        EXPECT_EQ(value_of(connection, "SELECT aliases_json FROM author_profiles WHERE id = 'p'"), c.want);
    }
    // Adding aliases leaves the timestamp at its seeded value, unlike resolution, which stamps the
    // profile it joins.
    EXPECT_EQ(value_of(connection, "SELECT updated_at FROM author_profiles WHERE id = 'p'"), "1");

    // Unparseable aliases count as none; a missing profile is no error.
    run_sql(connection, "UPDATE author_profiles SET aliases_json = 'not json' WHERE id = 'p'");
    ASSERT_TRUE(add_author_alias(connection, "p", "Jane Smith").has_value());
    EXPECT_EQ(value_of(connection, "SELECT aliases_json FROM author_profiles WHERE id = 'p'"), "[\"Jane Smith\"]");
    EXPECT_TRUE(add_author_alias(connection, "missing", "Jane Smith").has_value());
}

TEST_F(AuthorsTest, PruningRemovesOnlyUnreferencedNameProfiles)
{
    // Each profile covers one reason to stay or go: n_used has a paper, o_free has none but is of
    // tier orcid, and n_free and n_free2 are name profiles without papers, of which only the first
    // is named as released.
    run_sql(connection,
        profile_sql("('n_used', 'A Aa', 'aa|a', 'name', NULL, NULL, '[]', 1, 1)")
            + profile_sql("('n_free', 'B Bb', 'bb|b', 'name', NULL, NULL, '[]', 1, 1)")
            + profile_sql("('n_free2', 'C Cc', 'cc|c', 'name', NULL, NULL, '[]', 1, 1)")
            + profile_sql("('o_free', 'D Dd', 'dd|d', 'orcid', '0000-0000-0000-0001', NULL, '[]', 1, 1)")
            + "INSERT INTO authors(paper_id, position, name, author_id) VALUES ('p1', 0, 'A Aa', 'n_used');");

    // Being listed is not enough for removal. n_used is still referenced and o_free is not a name
    // profile, so one row is deleted; n_free2 survives because it is not in the list.
    std::vector<std::string> const released = { "n_used", "n_free", "o_free" };
    auto pruned = prune_released_name_profiles(connection, released);
    ASSERT_TRUE(pruned.has_value());
    EXPECT_EQ(*pruned, 1);
    EXPECT_EQ(rows_of(connection, "SELECT id FROM author_profiles ORDER BY id"),
        (std::vector<std::string> { "n_free2", "n_used", "o_free" }));

    // Looks at the whole table rather than a list, so it now finds n_free2 and leaves the other
    // two for the same reasons as before.
    auto all = prune_orphan_name_profiles(connection);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, 1);
    EXPECT_EQ(rows_of(connection, "SELECT id FROM author_profiles ORDER BY id"),
        (std::vector<std::string> { "n_used", "o_free" }));
}

TEST_F(AuthorsTest, ReadAuthorProfileTreatsUnreadableListsAsEmpty)
{
    // The second row is unreadable in two ways: its aliases are broken JSON, while its
    // affiliations are well-formed JSON whose element lacks a name. Both are to read as empty
    // lists without failing the profile.
    run_sql(connection,
        "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, orcid, openalex_id, family_name,"
        " given_names, aliases_json, affiliations_json, homepage, works_count, cited_by_count, last_known_year)"
        " VALUES ('p', 'Jane Smith', 'smith|j', 'orcid', 'O', 'A1', 'Smith', 'Jane', '[\"Jane Smith\"]',"
        " '[{\"name\":\"MIT\",\"yearLast\":2020}]', 'https://x', 5, 7, 2021),"
        " ('bad', 'B', 'b|', 'name', NULL, NULL, NULL, NULL, '{oops', '[{\"country\":\"US\"}]', NULL, NULL, NULL, NULL)");
    auto read = read_author_profile(connection, "p");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_TRUE(read->has_value());
    AuthorProfileRecord const want { "Jane Smith", "orcid", "O", "A1", "Smith", "Jane", "https://x", 5, 7, 2021,
        { "Jane Smith" }, { Affiliation { "MIT", std::nullopt, std::nullopt, 2020 } } };
    EXPECT_EQ(**read, want);

    auto bad = read_author_profile(connection, "bad");
    ASSERT_TRUE(bad.has_value());
    ASSERT_TRUE(bad->has_value());
    EXPECT_TRUE((*bad)->aliases.empty());
    EXPECT_TRUE((*bad)->affiliations.empty());

    // A missing profile is a successful read holding no record. Callers therefore have to check
    // twice: first for a database error, then for the row.
    auto missing = read_author_profile(connection, "none");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    // SQLite stores text that is not a number even in a numeric column. Unlike a bad list, a
    // scalar of the wrong type fails the read instead of turning into zero or null.
    run_sql(connection, "UPDATE author_profiles SET works_count = 'many' WHERE id = 'p'");
    EXPECT_FALSE(read_author_profile(connection, "p").has_value());
}

// ---------------------------------------------------------------------------
// OpenAlex authorships

Json authorship(std::string_view text)
{
    return Json::parse(text);
}

TEST_F(AuthorsTest, ApplyingAnAuthorshipMergesInstitutionsAndRaisesTheYear)
{
    // The first affiliation has both years and the second has none, so the cases can show years
    // being widened as well as staying absent.
    run_sql(connection,
        "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, aliases_json, affiliations_json,"
        " last_known_year, updated_at) VALUES ('p', 'Jane Smith', 'smith|j', 'name', '[]',"
        " '[{\"name\":\"Stanford University\",\"yearFirst\":2018,\"yearLast\":2020},{\"name\":\"No Years\"}]', 2020, 1)");
    struct Case {
        std::string_view name;
        std::string_view authorship;
        std::optional<std::int32_t> year;
        std::string_view want_affiliations;
        std::string_view want_rest; ///< orcid|openalex_id|identity_tier|last_known_year
    };
    // Each case starts from the row the previous one left. Stanford goes from 2018-2020 to
    // 2016-2020 with the 2016 paper and to 2016-2022 with the 2022 one. MIT with last year 2021
    // then sorts below it, and "No Years" comes last. The tier stays "name" even once the profile
    // holds an ORCID, since applying an authorship does not raise it.
    Case const cases[] = {
        { "an earlier paper at a stored institution, written in another case, lowers its first year",
            R"({"author":{"id":"https://openalex.org/A5","orcid":"https://orcid.org/0000-0002-1825-009x"},
                "institutions":[{"display_name":"STANFORD UNIVERSITY"},{"country_code":"US"}]})",
            2016,
            R"([{"name":"Stanford University","yearFirst":2016,"yearLast":2020},{"name":"No Years"}])",
            "0000-0002-1825-009X|A5|name|2020" },
        { "a later paper raises the last year and the stored years stay absent where absent",
            R"({"institutions":[{"display_name":"Stanford University","country_code":"US"},
                {"display_name":"No Years","country_code":"DE"}]})",
            2022,
            R"([{"name":"Stanford University","country":"US","yearFirst":2016,"yearLast":2022},{"name":"No Years","country":"DE"}])",
            "0000-0002-1825-009X|A5|name|2022" },
        { "a new institution without a country is added and sorted by its last year",
            R"({"author":{"id":"W1"},"institutions":[{"display_name":"MIT"}]})", 2021,
            R"([{"name":"Stanford University","country":"US","yearFirst":2016,"yearLast":2022},{"name":"MIT","yearFirst":2021,"yearLast":2021},{"name":"No Years","country":"DE"}])",
            "0000-0002-1825-009X|A5|name|2022" },
        { "the same authorship again changes nothing but the time",
            R"({"author":{"id":"W1"},"institutions":[{"display_name":"MIT"}]})", 2021,
            R"([{"name":"Stanford University","country":"US","yearFirst":2016,"yearLast":2022},{"name":"MIT","yearFirst":2021,"yearLast":2021},{"name":"No Years","country":"DE"}])",
            "0000-0002-1825-009X|A5|name|2022" },
        { "an authorship that is no object still stamps the profile", "[1, 2]", std::nullopt,
            R"([{"name":"Stanford University","country":"US","yearFirst":2016,"yearLast":2022},{"name":"MIT","yearFirst":2021,"yearLast":2021},{"name":"No Years","country":"DE"}])",
            "0000-0002-1825-009X|A5|name|2022" },
    };
    std::int64_t now = 100;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new time per case makes the updated_at check meaningful even where nothing else in the
        // row changes.
        ++now;
        auto applied = apply_openalex_authorship(connection, "p", authorship(c.authorship), c.year, now);
        ASSERT_TRUE(applied.has_value()) << applied.error().text();
        EXPECT_EQ(value_of(connection, "SELECT affiliations_json FROM author_profiles"), c.want_affiliations);
        EXPECT_EQ(value_of(connection, "SELECT orcid, openalex_id, identity_tier, last_known_year FROM author_profiles"),
            c.want_rest);
        EXPECT_EQ(value_of(connection, "SELECT updated_at FROM author_profiles"), std::to_string(now));
    }
}

TEST_F(AuthorsTest, ApplyingAnAuthorshipToAProfileWithoutYearsGivesYearZero)
{
    run_sql(connection, profile_sql("('p', 'Jane Smith', 'smith|j', 'name', NULL, NULL, '[]', 1, 1)"));
    // With neither a stored year nor one for the paper, last_known_year becomes 0 and not NULL,
    // and the unset affiliations become an empty array.
    ASSERT_TRUE(apply_openalex_authorship(connection, "p", authorship("{}"), std::nullopt, 5).has_value());
    // In SQL, || gives NULL if either side is NULL, so this one comparison also proves that both
    // columns were written.
    EXPECT_EQ(value_of(connection, "SELECT last_known_year || ',' || affiliations_json FROM author_profiles"), "0,[]");
}

TEST_F(AuthorsTest, AnAuthorshipWhoseOrcidAnotherProfileHoldsFailsAndChangesNothing)
{
    // p has no ORCID of its own, but the one in the authorship already belongs to q.
    run_sql(connection,
        profile_sql("('p', 'Jane Smith', 'smith|j', 'name', NULL, NULL, '[]', 1, 1)")
            + profile_sql("('q', 'J. Smith', 'smith|j', 'orcid', '0000-0002-1825-009X', NULL, '[]', 1, 1)"));
    auto applied = apply_openalex_authorship(connection, "p",
        authorship(R"({"author":{"orcid":"0000-0002-1825-009X"},"institutions":[{"display_name":"MIT"}]})"), 2020, 5);
    EXPECT_FALSE(applied.has_value());
    // The institution and the new time are absent too, so the refused ORCID leaves no partial
    // update on p.
    EXPECT_EQ(value_of(connection, "SELECT orcid, affiliations_json, updated_at FROM author_profiles WHERE id = 'p'"),
        "NULL|NULL|1");
}

TEST(MergeAffiliationLists, KeysByTrimmedLowerCaseNameAndWidensYears)
{
    // The blank name is dropped even though its other fields are set. "Open Lab" has no years here
    // and takes 2010 from the second list, whereas apply_openalex_authorship leaves a stored
    // institution without years as it is.
    std::vector<Affiliation> const a = {
        { "ETH Zürich", std::nullopt, 2018, 2020 },
        { "  ", "CH", 1, 1 },
        { "Open Lab", std::nullopt, std::nullopt, std::nullopt },
    };
    std::vector<Affiliation> const b = {
        { " eth zürich ", "CH", 2015, 2019 },
        { "Open Lab", "FR", 2010, std::nullopt },
        { "Beta Institute", std::nullopt, std::nullopt, 2020 },
    };
    // ETH Zürich takes the lower first year, 2015, the higher last year, 2020, and the country
    // only one side knew. Beta Institute also ends in 2020 and comes first by name; Open Lab has
    // no last year and goes to the end.
    EXPECT_EQ(merge_affiliation_lists(a, b), (std::vector<Affiliation> {
                                                  { "Beta Institute", std::nullopt, std::nullopt, 2020 },
                                                  { "ETH Zürich", "CH", 2015, 2020 },
                                                  { "Open Lab", "FR", 2010, std::nullopt },
                                              }));
}

TEST(ParseAffiliationsJson, RefusesTheWholeArrayForOneBadElement)
{
    // An element may be an object, where unknown keys are ignored, or an array giving name,
    // country, first year and last year by position.
    EXPECT_EQ(parse_affiliations_json(R"([{"name":"A","extra":1},["B","US",1,2]])"),
        (std::vector<Affiliation> { { "A", std::nullopt, std::nullopt, std::nullopt }, { "B", "US", 1, 2 } }));
    // Each refusal has another cause: a missing name, a repeated key, a year beyond the 32-bit
    // maximum of 2147483647, and a top level that is not an array. The good element beside the
    // nameless one is not salvaged.
    EXPECT_EQ(parse_affiliations_json(R"([{"name":"A"},{"country":"US"}])"), std::nullopt);
    EXPECT_EQ(parse_affiliations_json(R"([{"name":"A","name":"B"}])"), std::nullopt);
    EXPECT_EQ(parse_affiliations_json(R"([{"name":"A","yearLast":3000000000}])"), std::nullopt);
    EXPECT_EQ(parse_affiliations_json("{}"), std::nullopt);
}

TEST(LinkPaperAuthorsToProfiles, GivesPaperAuthorsTheIdentifiersOfTheirOpenAlexNamesakes)
{
    struct Case {
        std::string_view name;
        std::vector<AuthorEntry> paper;
        std::vector<AuthorEntry> openalex;
        std::vector<AuthorEntry> want;
    };
    // In the second case neither position matches. Ada Lovelace finds her namesake at index 1;
    // Jane Smith could take index 0 or 2 and gets the later one, A3. The unused "J. Smith" is
    // appended and keeps its OpenAlex flag, while filled entries keep the paper's spelling and
    // stay unflagged.
    Case const cases[] = {
        { "same key at the same position; another key is appended",
            { entry("Smith, J.A."), entry("Ada Lovelace") },
            { entry("J. Smith", "O1", "A1", true), entry("Grace Hopper", std::nullopt, "A2", true) },
            { entry("Smith, J.A.", "O1", "A1"), entry("Ada Lovelace"), entry("Grace Hopper", std::nullopt, "A2", true) } },
        { "keys differ by position: the latest unused namesake elsewhere fills the entry",
            { entry("Ada Lovelace"), entry("Jane Smith") },
            { entry("J. Smith", std::nullopt, "A1", true), entry("A. Lovelace", std::nullopt, "A2", true),
                entry("Smith, Jane", std::nullopt, "A3", true) },
            { entry("Ada Lovelace", std::nullopt, "A2"), entry("Jane Smith", std::nullopt, "A3"),
                entry("J. Smith", std::nullopt, "A1", true) } },
        { "an entry keeps its own identifiers and an OpenAlex entry without a name is never appended",
            { entry("Jane Smith", "O9", std::nullopt) }, { entry("J. Smith", "O1", "A1", true), entry("  ", "O2", "A2", true) },
            { entry("Jane Smith", "O9", "A1") } },
        { "no OpenAlex entries: the paper's list as it is", { entry("Jane Smith") }, {}, { entry("Jane Smith") } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(link_paper_authors_to_profiles(c.paper, c.openalex), c.want);
    }
}

// ---------------------------------------------------------------------------
// Listings and the paper's author list

TEST_F(AuthorsTest, ListsProfilesByPaperCountThenName)
{
    // The paper 'gone' has authors rows but no papers row. It still counts for Abe, once despite
    // two rows, giving 2 papers, but it has no year to offer, so his 2021 comes from 'y'. Abe and
    // Zed tie at 2 and are ordered by name.
    run_sql(connection,
        profile_sql("('p_b', 'Bea', 'bea|', 'name', NULL, NULL, '[]', 1, 1)")
            + profile_sql("('p_a', 'Abe', 'abe|', 'orcid', 'O1', NULL, '[]', 1, 1)")
            + profile_sql("('p_z', 'Zed', 'zed|', 'openalex', NULL, 'A1', '[]', 1, 1)")
            + profile_sql("('p_0', 'Idle', 'idle|', 'orcid', 'O2', NULL, '[]', 1, 1)")
            + "INSERT INTO papers(id, folder_path, year) VALUES ('x', 'f', 2019), ('y', 'f', 2021);"
              "INSERT INTO authors(paper_id, position, name, author_id) VALUES"
              " ('x', 0, 'Zed', 'p_z'), ('y', 0, 'Zed', 'p_z'), ('x', 1, 'Bea', 'p_b'),"
              " ('y', 1, 'Abe', 'p_a'), ('gone', 0, 'Abe', 'p_a'), ('gone', 1, 'Abe', 'p_a');");
    auto listed = list_author_profiles(connection);
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    std::vector<AuthorListItem> const want = {
        { "p_a", "Abe", "orcid", "O1", std::nullopt, 2, 2021 },
        { "p_z", "Zed", "openalex", std::nullopt, "A1", 2, 2021 },
        { "p_b", "Bea", "name", std::nullopt, std::nullopt, 1, 2019 },
        { "p_0", "Idle", "orcid", "O2", std::nullopt, 0, std::nullopt },
    };
    EXPECT_EQ(*listed, want);
    EXPECT_EQ(to_json(want[3]).dump(),
        R"({"id":"p_0","displayName":"Idle","identityTier":"orcid","orcid":"O2","openalexId":null,"paperCount":0,"lastKnownYear":null})");
}

TEST_F(AuthorsTest, GetAuthorProfileReadsBadListsAsEmptyAndCountsPapers)
{
    // Jane is listed twice on one paper, which counts once. No papers row exists, so the expected
    // year 2019 can only be the stored one, whereas the listing takes its years from the papers.
    run_sql(connection,
        "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, aliases_json, affiliations_json,"
        " last_known_year) VALUES ('p', 'Jane Smith', 'smith|j', 'name', 'nope', NULL, 2019),"
        " ('q', 'Q Q', 'q|q', 'name', '[\"Q Q\"]', '[{\"name\":\"MIT\"}]', NULL);"
        "INSERT INTO authors(paper_id, position, name, author_id) VALUES ('x', 0, 'J', 'p'), ('x', 1, 'J', 'p');");
    auto got = get_author_profile(connection, "p");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(to_json(**got).dump(),
        R"({"id":"p","displayName":"Jane Smith","nameKey":"smith|j","identityTier":"name","orcid":null,)"
        R"("openalexId":null,"familyName":null,"givenNames":null,"aliases":[],"affiliations":[],"homepage":null,)"
        R"("worksCount":null,"citedByCount":null,"lastKnownYear":2019,"paperCount":1})");
    auto q = get_author_profile(connection, "q");
    ASSERT_TRUE(q.has_value() && q->has_value());
    // An affiliation leaves out the fields it lacks, while a profile writes them as null.
    EXPECT_EQ(to_json((*q)->affiliations.front()).dump(), R"({"name":"MIT"})");

    auto missing = get_author_profile(connection, "none");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(AuthorsTest, ListsAProfilesPapersNewestFirstThenByTitle)
{
    // The link to 'missing' has no papers row and gives no entry here, although such links do
    // count in the profile listing. The last row belongs to another profile and must not appear
    // either.
    run_sql(connection,
        "INSERT INTO papers(id, folder_path, title, year, arxiv_id, doi) VALUES"
        " ('a', 'f', 'Undated', NULL, NULL, NULL), ('b', 'f', 'Zeta', 2021, '2101.1', NULL),"
        " ('c', 'f', 'Alpha', 2021, NULL, '10.1/x'), ('d', 'f', 'Old', 2001, NULL, NULL);"
        "INSERT INTO authors(paper_id, position, name, author_id) VALUES"
        " ('a', 0, 'J. S.', 'p'), ('b', 2, 'Jane', 'p'), ('c', 1, 'JS', 'p'), ('d', 0, 'Smith', 'p'),"
        " ('missing', 0, 'Smith', 'p'), ('d', 1, 'Other', 'q');");
    auto papers = list_author_papers(connection, "p");
    ASSERT_TRUE(papers.has_value()) << papers.error().text();
    // The two papers of 2021 are ordered by title, and the one without a year goes last. The final
    // field is the name as that paper spells it, so it varies from row to row.
    std::vector<AuthorPaper> const want = {
        { "c", "Alpha", 2021, std::nullopt, "10.1/x", 1, "JS" },
        { "b", "Zeta", 2021, "2101.1", std::nullopt, 2, "Jane" },
        { "d", "Old", 2001, std::nullopt, std::nullopt, 0, "Smith" },
        { "a", "Undated", std::nullopt, std::nullopt, std::nullopt, 0, "J. S." },
    };
    EXPECT_EQ(*papers, want);
    EXPECT_EQ(to_json(want[1]).dump(),
        R"({"paperId":"b","title":"Zeta","year":2021,"arxivId":"2101.1","doi":null,"position":2,"rawName":"Jane"})");
    auto none = list_author_papers(connection, "nobody");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(AuthorsTest, ReadsReportDatabaseFailures)
{
    // author_profiles is still there, so the failures come from the link table these reads also
    // need. A broken read must not pass for an empty list or a missing profile.
    run_sql(connection, "DROP TABLE authors");
    EXPECT_FALSE(list_author_profiles(connection).has_value());
    EXPECT_FALSE(get_author_profile(connection, "p").has_value());
    EXPECT_FALSE(list_author_papers(connection, "p").has_value());
}

TEST_F(AuthorsTest, SetPaperAuthorsReplacesTheRowsAndPrunesReleasedNameProfiles)
{
    // "Kept Author" is on both papers, so its profile stays referenced by 'y' when 'x' is changed,
    // while "Old Author" depends on 'x' alone.
    std::vector<std::string> const first = { "Old Author", "Kept Author" };
    ASSERT_TRUE(set_paper_authors(connection, "x", first, kNow).has_value());
    std::vector<std::string> const other = { "Kept Author" };
    ASSERT_TRUE(set_paper_authors(connection, "y", other, kNow).has_value());

    // The empty name is dropped before positions are given out, so the four others are numbered 0
    // to 3 without a gap.
    std::vector<std::string> const second = { " Zuz Rorirori ", "", "X", "Vavuz Rovudi", "Kept Author" };
    auto set = set_paper_authors(connection, "x", second, kNow + 1);
    ASSERT_TRUE(set.has_value()) << set.error().text();
    // A name resolution cannot key ("X") still holds its place in the list
    // the user typed, linked to no profile.
    EXPECT_EQ(rows_of(connection,
                  "SELECT position, name, source, author_id IS NULL FROM authors WHERE paper_id = 'x' ORDER BY position"),
        (std::vector<std::string> { "0|Zuz Rorirori|arxiv|0", "1|X|arxiv|1", "2|Vavuz Rovudi|arxiv|0",
            "3|Kept Author|arxiv|0" }));
    // Resolving the same bare name for another paper, or again for the same one, joins the
    // existing cluster instead of starting another.
    EXPECT_EQ(value_of(connection,
                  "SELECT COUNT(DISTINCT author_id) FROM authors WHERE name = 'Kept Author'"),
        "1");
    EXPECT_EQ(rows_of(connection, "SELECT display_name FROM author_profiles ORDER BY display_name"),
        (std::vector<std::string> { "Kept Author", "Vavuz Rovudi", "Zuz Rorirori" }));

    // A list with only blank names clears the paper. The two profiles that only 'x' used are
    // pruned with it, and "Kept Author" remains through 'y'.
    std::vector<std::string> const blank = { " ", "" };
    ASSERT_TRUE(set_paper_authors(connection, "x", blank, kNow + 2).has_value());
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM authors WHERE paper_id = 'x'"), "0");
    EXPECT_EQ(rows_of(connection, "SELECT display_name FROM author_profiles"),
        (std::vector<std::string> { "Kept Author" }));
}

TEST_F(AuthorsTest, SetPaperAuthorsKeepsThePreviousListWhenAWriteFails)
{
    std::vector<std::string> const first = { "Old Author" };
    ASSERT_TRUE(set_paper_authors(connection, "x", first, kNow).has_value());
    // Fails on the second authors insert, when part of the new list has already been written.
    // ABORT undoes only the failing statement and leaves an open transaction open, so the function
    // itself has to roll back.
    run_sql(connection,
        "CREATE TRIGGER refuse BEFORE INSERT ON authors WHEN NEW.name = 'Bad Author'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<std::string> const second = { "New Author", "Bad Author" };
    auto set = set_paper_authors(connection, "x", second, kNow + 1);
    ASSERT_FALSE(set.has_value());
    // A transaction left open would swallow later writes on this connection. The two checks below
    // show that the rollback also covers the profiles created for the new names, not just the
    // authors rows.
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(rows_of(connection, "SELECT name FROM authors"), (std::vector<std::string> { "Old Author" }));
    EXPECT_EQ(rows_of(connection, "SELECT display_name FROM author_profiles"),
        (std::vector<std::string> { "Old Author" }));
}

} // namespace
