/*
 * Tests the index that tells whether a Zotero item is already in the library. The DOI, title and
 * year helpers that make its keys are checked first on their own, then through an index filled
 * from database rows, Zotero items or paper records. Loading and inserting treat a repeated DOI or
 * arXiv id differently: a later row takes the key over, while an insert leaves it with the first
 * paper. A title and year keep a list of papers and match only when it holds one. The final tests
 * go through a library folder on disk.
 */
#include "zotero/dedup_index.h"

#include "db/index_db.h"
#include "records/metadata_yaml.h"
#include "support/temp_folder.h"
#include "zotero/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorval::zotero::dedup_index_test {
namespace {

// An arXiv id can reach the item only through `url`, and a year only through the text of `date`.
// The items share one key, so the differing results below cannot come from it.
ZoteroItem dedup_item(std::optional<std::string> title, std::optional<std::string> date,
    std::optional<std::string> doi = std::nullopt, std::optional<std::string> url = std::nullopt)
{
    ZoteroItem item;
    item.key = "ITEM0001";
    item.title = std::move(title);
    item.date = std::move(date);
    item.doi = std::move(doi);
    item.url = std::move(url);
    return item;
}

// The values fill ZoteroDedupRow by position, so their order must follow its fields. The year is
// 64 bits wide, which lets a test pass one that does not fit in 32.
ZoteroDedupRow row(std::string id, std::optional<std::string> doi, std::optional<std::string> arxiv,
    std::optional<std::string> title, std::optional<std::int64_t> year, std::optional<std::string> published)
{
    return { std::move(id), std::move(doi), std::move(arxiv), std::move(title), year, std::move(published) };
}

TEST(NormalizeDoi, RemovesResolverAndDoiPrefixesAndLowerCasesAscii)
{
    // Prefixes go repeatedly, not just once: the third input loses three resolver prefixes, then
    // "doi:", then the space behind it, and ends as "10.5/y". When nothing is left the result is
    // no value instead of an empty string, so blank DOIs cannot share a key.
    struct Case {
        char const* input;
        std::optional<std::string> want;
    } const cases[] = {
        { "  https://doi.org/10.1000/ABC  ", "10.1000/abc" },
        { "doi:doi:10.1/x", "10.1/x" },
        { "https://doi.org/https://doi.org/http://doi.org/doi: 10.5/Y", "10.5/y" },
        { "https://doi.org/", std::nullopt },
        { " \t ", std::nullopt },
        { "DOI:10.1/X", "doi:10.1/x" },                              // Prefixes are exact in letter case.
        { "https://dx.doi.org/10.1/X", "https://dx.doi.org/10.1/x" }, // Another resolver form stays.
        { "doi:https://doi.org/10.1/x", "https://doi.org/10.1/x" },   // "doi:" goes last, once its turn comes.
        { "10.1/ÄB", "10.1/Äb" },                                    // Only ASCII letters fold.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_doi(c.input), c.want);
    }
}

TEST(ZoteroTitleKey, KeepsLettersAndDigitsOfAnyScriptAndFoldsOnlyAscii)
{
    // A run of spaces and punctuation between words becomes one space, and none stays at either
    // end, so "(2nd ed.)" ends the key as "2nd ed". Characters such as ² and Ⅻ are kept as
    // numbers. Since only ASCII folds, "Ümlaut" and "ümlaut" give two different keys. A title of
    // nothing but punctuation gives an empty key.
    struct Case {
        char const* title;
        char const* want;
    } const cases[] = {
        { "Deep  Learning: A Survey (2nd ed.)", "deep learning a survey 2nd ed" },
        { "Attention Is All You Need", "attention is all you need" },
        { "attention is all you need!", "attention is all you need" },
        { "Ümlaut", "Ümlaut" },
        { "ümlaut", "ümlaut" },
        { "x² — Ⅻ", "x² Ⅻ" },
        { "深層学習・入門", "深層学習 入門" },
        { "?!. --", "" },
        { "tab\tand\nline", "tab and line" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(zotero_title_key(c.title), c.want);
    }
}

TEST(FindYearInText, TakesTheFirstFourDigitRunInRange)
{
    // A run must be exactly four digits long: "12345" gives nothing, although it begins with 1234.
    // Letters may touch it, as in "1999a". A run out of range is passed over and the search goes
    // on, so "0999 then 2005" gives 2005.
    struct Case {
        char const* text;
        std::optional<std::int32_t> want;
    } const cases[] = {
        { "2019-05-03", 2019 },
        { "03/05/2019", 2019 },
        { "ca. 0999 or 3000", std::nullopt },
        { "12345", std::nullopt },
        { "May 1999a", 1999 },
        { "März 2021", 2021 },
        { "0999 then 2005", 2005 },
        { "199", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(find_year_in_text(c.text), c.want);
    }
}

TEST(ZoteroDedupIndex, LoadKeysRowsByDoiArxivAndTitleWithYear)
{
    // p1 and p2 write the same DOI and arXiv id in different forms, so their keys meet only after
    // the resolver prefix, the letter case and the version "v2" are dealt with. The rows p3 to p5
    // differ in where a year can come from.
    auto const index = build_zotero_dedup_index({
        row("p1", "https://doi.org/10.1000/ABC", "arXiv:2101.00001v2", "Same Title", 2020, std::nullopt),
        row("p2", "10.1000/abc", "2101.00001", "Only Published", std::nullopt, "March 2019"),
        row("p3", std::nullopt, std::nullopt, "No Year", std::nullopt, "undated"),
        row("p4", std::nullopt, std::nullopt, "Odd Year", 0, "2021"),
        row("p5", std::nullopt, std::nullopt, "Huge Year", 5'000'000'000, "2022"),
    });
    // A later row takes a DOI or arXiv key over.
    EXPECT_EQ(zotero_dedup_index_get_doi(index, "10.1000/abc"), "p2");
    EXPECT_EQ(zotero_dedup_index_get_arxiv(index, "2101.00001"), "p2");
    // The row has no year column value, so 2019 comes from "March 2019". The full stop in the
    // item's title drops out of the key.
    EXPECT_EQ(zotero_dedup_index_get_title(index, dedup_item("Only published.", "2019")), "p2");
    EXPECT_EQ(zotero_dedup_index_get_title(index, dedup_item("same title", "2020-01-01")), "p1");
    // The title is known, but only with 2020; the year has to agree as well.
    EXPECT_FALSE(zotero_dedup_index_get_title(index, dedup_item("same title", "2021")));
    // Without a year a row has no title entry.
    EXPECT_FALSE(index.by_title.contains(ZoteroTitleYear { "no year", 0 }));
    // The four are p1, p2, p4 and p5; "undated" gives p3 no year.
    EXPECT_EQ(index.by_title.size(), 4U);
    // The year column is taken as it is, even out of range; one too large
    // for 32 bits gives way to `published`.
    EXPECT_TRUE(index.by_title.contains(ZoteroTitleYear { "odd year", 0 }));
    EXPECT_TRUE(index.by_title.contains(ZoteroTitleYear { "huge year", 2022 }));
}

TEST(ZoteroDedupIndex, TitleSharedByTwoPapersMatchesNeither)
{
    // The first two titles both become "a twin" with 2020 and share one entry. p3 has the same
    // title key but another year, so it keeps an entry of its own and can still be matched.
    auto const index = build_zotero_dedup_index({
        row("p1", std::nullopt, std::nullopt, "A Twin", 2020, std::nullopt),
        row("p2", std::nullopt, std::nullopt, "a twin!", 2020, std::nullopt),
        row("p3", std::nullopt, std::nullopt, "A Twin", 2021, std::nullopt),
    });
    EXPECT_FALSE(zotero_dedup_index_get_title(index, dedup_item("A Twin", "2020")));
    EXPECT_EQ(zotero_dedup_index_get_title(index, dedup_item("A Twin", "2021")), "p3");
    // An item without a usable year is not matched by title, even where the title occurs in the
    // index. "0999" in the next check is out of range and counts as no year.
    EXPECT_FALSE(zotero_dedup_index_get_title(index, dedup_item("A Twin", std::nullopt)));
    EXPECT_FALSE(zotero_dedup_index_get_title(index, dedup_item("A Twin", "year 0999")));
}

TEST(ZoteroDedupIndex, RowsWhoseIdIsNoFolderNameAreLeftOut)
{
    // The left-out rows carry well-formed DOIs, so only their ids can be the reason that they are
    // missing: a path that climbs out, a nested path and an empty name.
    auto const index = build_zotero_dedup_index({
        row("../outside", "10.1/evil", std::nullopt, "Evil", 2020, std::nullopt),
        row("a/b", "10.1/nested", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        row("", "10.1/empty", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        row("fine", "10.1/fine", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
    });
    EXPECT_FALSE(zotero_dedup_index_get_doi(index, "10.1/evil"));
    EXPECT_FALSE(zotero_dedup_index_get_doi(index, "10.1/nested"));
    EXPECT_FALSE(zotero_dedup_index_get_doi(index, "10.1/empty"));
    // "Evil" has both a title and a year and would have an entry here if its row had been taken.
    EXPECT_TRUE(index.by_title.empty());
    EXPECT_EQ(zotero_dedup_index_get_doi(index, "10.1/fine"), "fine");

    ZoteroDedupIndex grown;
    // The insert keeps the same rule as the load: "..", the parent folder, is no paper id, so
    // neither the DOI nor the title is entered.
    zotero_dedup_index_insert(grown, "..", dedup_item("T", "2020", "10.1/x"));
    EXPECT_TRUE(grown.by_doi.empty());
    EXPECT_TRUE(grown.by_title.empty());
}

TEST(ZoteroDedupIndex, InsertDuringARunKeepsTheFirstPaperPerKey)
{
    ZoteroDedupIndex index;
    // One item goes in under two ids, so each of its keys collides. They are "10.9/new" from the
    // DOI, "2301.00001" from the address, and "new work" with 2023 from the title and date.
    auto first = dedup_item("New Work", "2023-02-01", " doi:10.9/NEW ", "https://arxiv.org/abs/2301.00001");
    zotero_dedup_index_insert(index, "first", first);
    zotero_dedup_index_insert(index, "second", first);
    // Inserting the same id again must not lengthen the title's list. Otherwise a single paper
    // inserted twice would look like two and no longer match by title.
    zotero_dedup_index_insert(index, "first", first);

    EXPECT_EQ(zotero_dedup_index_get_doi(index, "10.9/new"), "first");
    EXPECT_EQ(zotero_dedup_index_get_arxiv(index, "2301.00001"), "first");
    auto const& ids = index.by_title.at(ZoteroTitleYear { "new work", 2023 });
    EXPECT_EQ(ids, (std::vector<std::string> { "first", "second" }));
    // Two papers now share the title: ambiguous.
    EXPECT_FALSE(zotero_dedup_index_get_title(index, first));
    // A later copy of the work in the same library is still found by its ids.
    EXPECT_EQ(zotero_dedup_index_find(index, first), "first");
}

TEST(ZoteroDedupIndex, InsertOfAPaperRecordUsesItsOwnFields)
{
    ZoteroDedupIndex index;
    // Unlike a Zotero item, the record has an arXiv field of its own, and its year comes from
    // `published`. The keys are normalized as elsewhere: the DOI loses its resolver prefix and the
    // arXiv id its "v4".
    records::PaperMetadata paper;
    paper.title = "Linked Paper";
    paper.published = "2018-07-01";
    paper.doi = "https://doi.org/10.5/LP";
    paper.arxiv_id = "1807.00001v4";
    zotero_dedup_index_insert_paper(index, "linked", paper);
    EXPECT_EQ(zotero_dedup_index_get_doi(index, "10.5/lp"), "linked");
    EXPECT_EQ(zotero_dedup_index_get_arxiv(index, "1807.00001"), "linked");
    EXPECT_EQ(zotero_dedup_index_get_title(index, dedup_item("linked paper", "2018")), "linked");
}

TEST(ZoteroDedupIndex, FindTriesArxivThenDoiThenTitle)
{
    // Each row has one kind of key only, so the id that comes back shows which lookup made the
    // match.
    auto const index = build_zotero_dedup_index({
        row("by-arxiv", std::nullopt, "2101.00001", std::nullopt, std::nullopt, std::nullopt),
        row("by-doi", "10.1/known", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        row("by-title", std::nullopt, std::nullopt, "Known Title", 2015, std::nullopt),
    });
    // The first item fits all three rows, which shows the order of the lookups. The later ones
    // show that an unknown id does not end the search: arXiv 2999.00001 falls through to the DOI,
    // and DOI 10.1/other to the title.
    struct Case {
        char const* label;
        ZoteroItem item;
        std::optional<std::string> want;
    } const cases[] = {
        { "arxiv wins over doi", dedup_item("Known Title", "2015", "10.1/known", "https://arxiv.org/abs/2101.00001"),
            "by-arxiv" },
        { "an upper-case DOI: prefix stays and matches nothing", dedup_item(std::nullopt, std::nullopt,
                                                                     "DOI:10.1/KNOWN"),
            std::nullopt },
        { "unknown arxiv, known doi", dedup_item(std::nullopt, std::nullopt, "doi:10.1/KNOWN",
                                          "https://arxiv.org/abs/2999.00001"),
            "by-doi" },
        { "then the title", dedup_item("known title", "2015", "10.1/other"), "by-title" },
        { "nothing", dedup_item("Unknown", "2015"), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(zotero_dedup_index_find(index, c.item), c.want);
    }
}

TEST(LoadLibraryDedupIndex, ReadsEveryPaperOfTheUniverseIndex)
{
    test::TempFolder root("zotero-dedup");
    {
        // The handle is local to this block, so it is released before the load opens the same
        // folder.
        auto db = db::open_index_db(root.path());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([](db::Connection& c) {
            // Row a has its year in the column and row b only in `published`, so both sources are
            // read from a real table. The DOI is stored in upper case and is looked up below in
            // lower case.
            return c.exec("INSERT INTO papers (id, folder_path, doi, arxiv_id, title, year, published) VALUES "
                          "('a', 'a', '10.1/A', NULL, 'Alpha', 2020, NULL),"
                          "('b', 'b', NULL, '2101.00002', 'Beta', NULL, '2019-01-01')");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }
    auto const index = load_library_dedup_index(root.path());
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ(zotero_dedup_index_get_doi(*index, "10.1/a"), "a");
    EXPECT_EQ(zotero_dedup_index_get_arxiv(*index, "2101.00002"), "b");
    EXPECT_EQ(zotero_dedup_index_get_title(*index, dedup_item("beta", "2019")), "b");
}

TEST(LoadLibraryDedupIndex, FailsWholeWhenARowCannotBeRead)
{
    test::TempFolder root("zotero-dedup-bad");
    {
        auto db = db::open_index_db(root.path());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([](db::Connection& c) {
            // The table accepts the word 'twenty' as a year, as the assertion on `done` shows, so
            // the error comes up only when the row is read.
            return c.exec("INSERT INTO papers (id, folder_path, title, year) VALUES "
                          "('good', 'good', 'Fine', 2020), ('bad', 'bad', 'Worded Year', 'twenty')");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }
    auto const index = load_library_dedup_index(root.path());
    // The readable row does not save the load. An index that silently lacked the bad row would
    // report its paper as not being in the library.
    ASSERT_FALSE(index.has_value());
    // The message has to name the column, which helps to find the bad value.
    EXPECT_NE(index.error().find("year"), std::string::npos) << index.error();
}

TEST(LoadLibraryDedupIndex, FailsForARootThatIsNoFolder)
{
    test::TempFolder root("zotero-dedup-missing");
    // A missing root is an error and not an empty index, which would look the same as a library
    // without papers.
    EXPECT_FALSE(load_library_dedup_index(root / "missing").has_value());
}

} // namespace
} // namespace quorval::zotero::dedup_index_test
