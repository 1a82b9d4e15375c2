/*
 * Checks the two ways of finding an OpenAlex author for a person's name: through the authorships
 * of known works, and in a list of author records. Two helpers build authorships and works as
 * JSON, and the tables vary spelling, order of name parts, ids and malformed shapes. Names are
 * compared by a key of family name and first initial, so different spellings of one person meet
 * while different initials stay apart.
 */
#include <gtest/gtest.h>

#include "pipeline/openalex_authors.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;

namespace {

/// An authorship as OpenAlex writes one.
Json openalex_authorship(std::string const& raw, std::string const& display, std::optional<std::string> const& id)
{
    // The orcid is present but null, so lookups here always meet that form.
    Json author = { { "display_name", display }, { "orcid", nullptr } };
    if (id)
        author["id"] = "https://openalex.org/" + *id;
    // Without an id the author object has no `id` key at all, which is not the same as an empty
    // one.
    return { { "author_position", "middle" }, { "author", author }, { "raw_author_name", raw } };
}

Json openalex_work_with(std::vector<Json> authorships)
{
    return { { "id", "https://openalex.org/W1" }, { "authorships", authorships } };
}

TEST(OpenAlexFindAuthorInWork, FindsTheOnePersonByNameKey)
{
    struct Case {
        char const* name;
        std::vector<Json> works;
        char const* person;
        std::optional<std::string> want;
    };
    // The authorships carry ids as full addresses, and the expected answers are what follows the
    // last slash. A key shared by two ids in one work is ambiguous: Jane and John Smith both fit
    // "J. Smith", so that work gives no answer and the next one yields A16. The same id twice is
    // no conflict.
    Case const cases[] = {
        { "family name first with an initial",
            { openalex_work_with({ openalex_authorship("Jane Q. Smith", "Jane Smith", "A11") }) }, "Smith, J.", "A11" },
        { "accents and case do not matter",
            { openalex_work_with({ openalex_authorship("IOANNIS XÉNARIOS", "Ioannis Xénarios", "A12") }) },
            "ioannis xenarios", "A12" },
        { "the same person twice with one id",
            { openalex_work_with({ openalex_authorship("J. Smith", "Jane Smith", "A13"),
                openalex_authorship("Jane Smith", "Jane Smith", "A13") }) },
            "Jane Smith", "A13" },
        { "two people with one key: that work is skipped, a later one answers",
            { openalex_work_with({ openalex_authorship("Jane Smith", "Jane Smith", "A14"),
                  openalex_authorship("John Smith", "John Smith", "A15") }),
                openalex_work_with({ openalex_authorship("Jane Smith", "Jane Smith", "A16") }) },
            "J. Smith", "A16" },
        { "matched through the display name",
            { openalex_work_with({ openalex_authorship("Smith-Jones, Jane", "Jane Smith", "A17") }) }, "Jane Smith",
            "A17" },
        { "a matching authorship without an id is ignored",
            { openalex_work_with({ openalex_authorship("Jane Smith", "Jane Smith", std::nullopt),
                openalex_authorship("J Smith", "J Smith", "A18") }) },
            "Jane Smith", "A18" },
        { "different initials do not match",
            { openalex_work_with({ openalex_authorship("Paul Smith", "Paul Smith", "A19") }) }, "Jane Smith",
            std::nullopt },
        { "works that are not objects or lack authorships",
            { Json(3), Json { { "authorships", "none" } }, Json::object() }, "Jane Smith", std::nullopt },
        { "a blank name", { openalex_work_with({ openalex_authorship(" ", " ", "A20") }) }, "   ", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openalex_find_author_in_work(c.works, c.person), c.want);
    }
}

TEST(OpenAlexFindAuthorInWork, AnIdWithoutASlashIsReturnedWhole)
{
    // Built by hand, because openalex_authorship puts the address before every id it writes.
    std::vector<Json> const works { { { "authorships",
        { { { "raw_author_name", "Ann Lee" }, { "author", { { "id", "A5" }, { "display_name", "Ann Lee" } } } } } } } };
    EXPECT_EQ(openalex_find_author_in_work(works, "Lee, Ann"), "A5");
}

TEST(OpenAlexAuthorMatchingName, TakesTheFirstAuthorWithAMatchingName)
{
    // The second author matches only through the last of its alternative names, after a number
    // that has to be skipped. It still wins over the third, whose display name fits directly,
    // because list order decides.
    std::vector<Json> const authors {
        Json { { "id", "https://openalex.org/A1" }, { "display_name", "J. R. R. Tolkien" } },
        Json { { "id", "https://openalex.org/A2" }, { "display_name", "Someone Else" },
            { "display_name_alternatives", Json::array({ 7, "S. Else", "Jane Smith" }) } },
        Json { { "id", "https://openalex.org/A3" }, { "display_name", "Jane Smith" } },
    };
    // The result points into the list that was passed in, so it is valid only as long as that
    // list; the address comparison below relies on this.
    auto const* found = openalex_author_matching_name(authors, "Smith, Jane");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["id"], "https://openalex.org/A2");

    // The further initials in "J. R. R. Tolkien" do not count: J and the family name are enough.
    EXPECT_EQ(openalex_author_matching_name(authors, "Tolkien, John"), &authors[0]);
    EXPECT_EQ(openalex_author_matching_name(authors, "Smith, Bob"), nullptr);
    EXPECT_EQ(openalex_author_matching_name(authors, " \t"), nullptr);
    EXPECT_EQ(openalex_author_matching_name({}, "Jane Smith"), nullptr);
    // The wanted name occurs in both entries, but as a bare string and as alternatives that are
    // not an array, so neither is a match.
    std::vector<Json> const odd { Json("Jane Smith"), Json { { "display_name_alternatives", "Jane Smith" } } };
    EXPECT_EQ(openalex_author_matching_name(odd, "Jane Smith"), nullptr);
}

} // namespace
