/*
 * Checks how OpenAlex author and work objects become records, and how a caller's arguments become
 * the values sent in a request. The record tests parse JSON text, pass it through the discovery
 * converters and compare the encoded result as text, so conversion and wire form are tested
 * together. The request tests call the functions for sort, limit, DOI list and author key directly
 * and compare plain values. The tests share no state, only the parsing helper, and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/json_strict.h"
#include "discovery/author_works.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorval {
namespace {

using discovery::AuthorMatch;

// Parses a test's JSON text. A bad text records a failure and gives a null value, so the calling
// test goes on instead of reading an empty result. When a key is repeated, the last one counts.
Json author_works_record(char const* text)
{
    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Json());
}

TEST(AuthorWorksRecords, AuthorObjectsGiveTheRecordShown)
{
    struct Case {
        char const* author;
        AuthorMatch matched_by;
        char const* record; // Empty: no record.
    };
    // In the first row the id is what follows the last "/" of the address, the ORCID loses its
    // registry address and the institution is the first one listed. By the same rule "a/b/"
    // further down gives an empty id, which still makes a record; only a missing or non-string id,
    // or a value that isn't an object, gives none.
    Case const cases[] = {
        { R"({"id":"https://openalex.org/A5023888391","display_name":"Jane Roe","works_count":12,"cited_by_count":340,
             "orcid":"https://orcid.org/0000-0001-2345-6789",
             "last_known_institutions":[{"id":"https://openalex.org/I1","display_name":"ETH Zurich"},
                                        {"display_name":"Other"}]})",
            AuthorMatch::Work,
            R"({"id":"A5023888391","displayName":"Jane Roe","institution":"ETH Zurich","worksCount":12,)"
            R"("citedByCount":340,"orcid":"0000-0001-2345-6789","matchedBy":"work"})" },
        // Counts past 32 bits are capped; negative, fractional or textual
        // ones are none. An id without "/" is kept whole.
        { R"({"id":"A7","works_count":5000000000,"cited_by_count":-1})", AuthorMatch::Name,
            R"({"id":"A7","displayName":"","institution":null,"worksCount":4294967295,"citedByCount":null,)"
            R"("orcid":null,"matchedBy":"name"})" },
        { R"({"id":"A7","works_count":3.0,"cited_by_count":"12","display_name":null})", AuthorMatch::Name,
            R"({"id":"A7","displayName":"","institution":null,"worksCount":null,"citedByCount":null,)"
            R"("orcid":null,"matchedBy":"name"})" },
        // Every leading registry address goes, other spellings stay; an ORCID
        // that was only the address is none.
        { R"({"id":"A1","orcid":"https://orcid.org/https://orcid.org/0000-0002"})", AuthorMatch::Name,
            R"({"id":"A1","displayName":"","institution":null,"worksCount":null,"citedByCount":null,)"
            R"("orcid":"0000-0002","matchedBy":"name"})" },
        { R"({"id":"A1","orcid":"http://orcid.org/0000-0002"})", AuthorMatch::Name,
            R"({"id":"A1","displayName":"","institution":null,"worksCount":null,"citedByCount":null,)"
            R"("orcid":"http://orcid.org/0000-0002","matchedBy":"name"})" },
        { R"({"id":"A1","orcid":"https://orcid.org/"})", AuthorMatch::Name,
            R"({"id":"A1","displayName":"","institution":null,"worksCount":null,"citedByCount":null,)"
            R"("orcid":null,"matchedBy":"name"})" },
        // Only the first institution counts, and only with a string name.
        { R"({"id":"a/b/","last_known_institutions":[{"display_name":5},{"display_name":"Second"}]})",
            AuthorMatch::Name,
            R"({"id":"","displayName":"","institution":null,"worksCount":null,"citedByCount":null,)"
            R"("orcid":null,"matchedBy":"name"})" },
        { R"({"id":"A1","last_known_institutions":{"display_name":"Not a list"}})", AuthorMatch::Work,
            R"({"id":"A1","displayName":"","institution":null,"worksCount":null,"citedByCount":null,)"
            R"("orcid":null,"matchedBy":"work"})" },
        { R"({"id":5,"display_name":"No Id"})", AuthorMatch::Name, "" },
        { R"({"display_name":"No Id"})", AuthorMatch::Name, "" },
        { R"(["https://openalex.org/A1"])", AuthorMatch::Name, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.author);
        auto const record = discovery::openalex_author_from_json(author_works_record(c.author), c.matched_by);
        // A missing record is compared as an empty string. That can't be mistaken for a record,
        // since even an empty object encodes to at least "{}".
        EXPECT_EQ(record ? json::encode(*record).dump() : std::string(), c.record);
    }
}

// Five entries go in and two come out. A null title drops the entry even though a display name is
// there, an empty title drops it too, and 42 isn't an object. Only an absent title falls back to
// the display name.
TEST(AuthorWorksRecords, WorksWithoutAHitAreLeftOutAndTheAnswerKeepsItsOrder)
{
    auto const works = author_works_record(R"([
        {"title":"Second","cited_by_count":7},
        {"title":null,"display_name":"Null title does not fall back"},
        {"title":""},
        42,
        {"display_name":"From the display name","cited_by_count":-3,"doi":"https://doi.org/10.1/X"}
    ])");
    discovery::AuthorWorksResult result;
    // get_ref hands over a reference into works without copying, so works has to stay alive during
    // the call. It throws if the parsed value isn't an array.
    result.works = discovery::author_work_items(works.get_ref<Json::array_t const&>());
    // Without a DOI the hit keeps empty identity fields and has no doi or url key. With one, the
    // address is cut off, value and doi keep the capital X, and only the canonical id is
    // lower-cased. The count of -3 becomes null.
    EXPECT_EQ(json::encode(result).dump(),
        R"({"author":null,"works":[)"
        R"({"hit":{"canonicalId":"","kind":"","value":"","title":"Second","authors":[],)"
        R"("source":"openalex"},"citedByCount":7},)"
        R"({"hit":{"canonicalId":"doi:10.1/x","kind":"doi","value":"10.1/X","title":"From the display name",)"
        R"("authors":[],"doi":"10.1/X","source":"openalex","url":"https://doi.org/10.1/X"},"citedByCount":null}]})");
}

TEST(AuthorWorksRequests, SortAndLimitAsAsked)
{
    struct SortCase {
        std::optional<std::string> sort;
        char const* sent;
    };
    // Only the exact text "recent" sorts by date. Other capitals, a leading blank, an unknown word
    // and no value all fall back to the citation count and aren't refused.
    for (auto const& c : std::vector<SortCase> {
             { "recent", "publication_date:desc" },
             { "Recent", "cited_by_count:desc" },
             { "RECENT", "cited_by_count:desc" },
             { " recent", "cited_by_count:desc" },
             { "cited", "cited_by_count:desc" },
             { std::nullopt, "cited_by_count:desc" },
         })
        EXPECT_EQ(discovery::author_works_sort(c.sort), c.sent) << c.sort.value_or("(none)");

    struct LimitCase {
        std::optional<std::uint32_t> limit;
        std::uint32_t sent;
    };
    // The limit is held between 1 and 25, and 8 is used when none is given: 0 becomes 1, 13 stays
    // and 100 becomes 25. Zero is a given value, so it doesn't get the default.
    for (auto const& c : std::vector<LimitCase> {
             { 0, 1 }, { 1, 1 }, { 13, 13 }, { 25, 25 }, { 100, 25 }, { 4294967295u, 25 }, { std::nullopt, 8 } })
        EXPECT_EQ(discovery::author_works_limit(c.limit), c.sent) << c.limit.value_or(0);
}

TEST(AuthorWorksRequests, OnlyDoisThatStayOneFilterValueAreLookedUp)
{
    struct Case {
        char const* name;
        std::vector<std::string> dois;
        std::vector<std::string> kept;
    };
    // Four unusable entries come before sixty good ones, to show that the limit of fifty counts
    // kept entries. If it counted raw entries, the first fifty would hold only 46 good ones and
    // the list would end at "10.1/45" instead of "10.1/49".
    std::vector<std::string> sixty_after_faults { "", "10.1/a|b", "10.1/a,b", " \t" };
    std::vector<std::string> first_fifty;
    for (int i = 0; i < 60; ++i) {
        sixty_after_faults.push_back("10.1/" + std::to_string(i));
        if (i < 50)
            first_fifty.push_back("10.1/" + std::to_string(i));
    }
    Case const cases[] = {
        { "prefix, blanks, empty and a bar", { "https://doi.org/10.1/A", "  10.2/b\u00a0", "", "10.3/c|d" },
            { "10.1/A", "10.2/b" } },
        { "prefixes compared exactly", { "https://doi.org/https://doi.org/10.4/x", "HTTPS://DOI.ORG/10.5/y",
              "http://doi.org/10.6/z", "doi:10.7/w" },
            { "10.4/x", "HTTPS://DOI.ORG/10.5/y", "http://doi.org/10.6/z", "doi:10.7/w" } },
        { "a comma would start another filter", { "10.1/a,b", " https://doi.org/ ", "10.8/v" }, { "10.8/v" } },
        { "the first fifty usable entries", sixty_after_faults, first_fifty },
    };
    for (auto const& c : cases)
        EXPECT_EQ(discovery::author_lookup_dois(c.dois), c.kept) << c.name;
}

TEST(AuthorWorksRequests, OnlyOpenAlexAuthorKeysGoIntoAPath)
{
    struct Case {
        char const* key;
        bool accepted;
    };
    for (auto const& c : { Case { "A5023888391", true }, Case { "A1", true }, Case { "A", false },
             Case { "", false }, Case { "a123", false }, Case { "W123", false }, Case { "A12?x=1", false },
             Case { "A12/../works", false }, Case { "A12%2F", false }, Case { "A\u0661\u0662", false },
             Case { " A12", false }, Case { "A12 ", false } })
        EXPECT_EQ(discovery::is_openalex_author_key(c.key), c.accepted) << c.key;
}

} // namespace
} // namespace quorval
