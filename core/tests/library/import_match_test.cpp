#include "library/import_match.h"
#include "note_import/import_common.h"

#include "db/index_db.h"
#include "db/matching.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quorval;
using namespace quorval::library;

struct NormalizeCase {
    std::string_view input;
    std::optional<std::string_view> want;
};

TEST(NormalizeDoiText, StripsOnePrefixAndTrailingFullStopsAndLowerCases)
{
    NormalizeCase const cases[] = {
        { "10.1000/ABC", "10.1000/abc" },
        { "  https://doi.org/10.1000/ABC.. \n", "10.1000/abc" },
        { "http://dx.doi.org/10.1000/x", "10.1000/x" },
        { "https://dx.doi.org/10.1000/x", "10.1000/x" },
        { "doi: 10.1000/x", "10.1000/x" },
        { "DOI:10.1000/x", "10.1000/x" },
        { "Doi:10.1/x", std::nullopt },           // Mixed-case prefix is not stripped.
        { "doi:https://doi.org/10.1/x", std::nullopt }, // One prefix only.
        { "10.1000", std::nullopt },
        { "n/a", std::nullopt },
        { "", std::nullopt },
        { "\xc2\xa0" "10.5555/\xc3\x84" "B", "10.5555/\xc3\xa4" "b" }, // Unicode space and letters.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const got = normalize_doi_text(c.input);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

TEST(NormalizeArxivIdText, DropsThePrefixAndAVersionSuffix)
{
    NormalizeCase const cases[] = {
        { "arXiv:1706.03762v5", "1706.03762" },
        { "1706.03762", "1706.03762" },
        { " arxiv: 1706.03762V2 ", "1706.03762v2" }, // An upper-case V is no version.
        { "hep-th/9901001v2", "hep-th/9901001" },
        { "HEP-TH/9901001", "hep-th/9901001" },
        { "1706.03762v", "1706.03762v" },
        { "ARXIV:1706.03762", "arxiv:1706.03762" }, // Only "arXiv:" and "arxiv:" are prefixes.
        { "abc.def", std::nullopt },
        { "12345", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const got = normalize_arxiv_id_text(c.input);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

TEST(NormalizeTitleKey, KeepsUnicodeLettersAndDigitsLowerCasedWithSingleSpaces)
{
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "  Attention Is All You Need!  ", "attention is all you need" },
        { "Deep-Learning: A Review (2nd ed.)", "deep learning a review 2nd ed" },
        { "Schr\xc3\xb6" "dinger \xe2\x80\x94 \xce\x91\xce\x92\xce\x93", "schr\xc3\xb6" "dinger \xce\xb1\xce\xb2\xce\xb3" },
        { "---", "" },
        { "", "" },
        // Each letter is lower-cased on its own, as the note imports do, so a
        // final capital sigma gives the plain small sigma there too.
        { "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83" },
    };
    for (auto const& [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalize_title_key(input), want);
        EXPECT_EQ(normalize_title_key(input), note_import::normalize_title_key(input));
    }
}

db::PaperMatchRow row(std::string id, std::optional<std::string> title, std::optional<std::string> doi = {},
    std::optional<std::string> arxiv = {})
{
    return { id, "/u/" + id, std::move(title), std::move(doi), std::move(arxiv) };
}

class ImportMatch : public ::testing::Test {
protected:
    std::optional<std::string> match(std::string_view front_matter)
    {
        auto const* target = match_import_to_library(index, front_matter);
        if (target == nullptr)
            return std::nullopt;
        EXPECT_EQ(target->folder_path, "/u/" + target->paper_id);
        return target->paper_id;
    }

    ImportMatchIndex index = build_import_match_index({
        row("doi-paper", "A Study of Things", "10.1000/Paper.ABC"),
        row("doi-twin", "Another Study", "10.1000/PAPER.abc"), // Same DOI, later row: loses.
        row("arxiv-new", "Transformers Everywhere", {}, "1706.03762v3"),
        row("arxiv-old", std::nullopt, {}, "hep-th/9901001"),
        row("twin-1", "Shared Title", "10.2000/one"),
        row("twin-2", "shared   title!", {}, "2101.00001"),
        row("no-keys", "", "not a doi", "no id"),
    });
};

TEST_F(ImportMatch, FindsPapersByDoiArxivIdAndTitle)
{
    struct Case {
        std::string_view front_matter;
        std::optional<std::string_view> want;
    };
    Case const cases[] = {
        // Resolver URL, upper case and a trailing dot still give the stored DOI; the first row wins.
        { "doi: https://doi.org/10.1000/PAPER.ABC.", "doi-paper" },
        { "url: https://DX.DOI.ORG/10.1000/paper.abc", "doi-paper" },
        // "n/a" is the first DOI candidate and stays it, so the url's DOI is never tried; the title is.
        { "doi: n/a\nurl: https://doi.org/10.1000/paper.abc\ntitle: Transformers everywhere", "arxiv-new" },
        { "doi: n/a\nurl: https://doi.org/10.1000/paper.abc", std::nullopt },
        { "arxiv: arXiv:1706.03762v5", "arxiv-new" },
        { "eprint: 1706.03762", "arxiv-new" },
        { "url: https://arxiv.org/pdf/1706.03762v2.pdf", "arxiv-new" },
        { "url: https://arxiv.org/abs/hep-th/9901001v4", "arxiv-old" },
        { "ARXIV_ID: \"hep-th/9901001\"", "arxiv-old" },
        { "Title: 'A study of things'", "doi-paper" },
        { "\"title\": \"A Study of Things\"\r\n", "doi-paper" },
        // Two papers share the title key: neither matches by title, both still by their ids.
        { "title: Shared Title", std::nullopt },
        { "doi: 10.2000/ONE", "twin-1" },
        { "arxiv-id: 2101.00001", "twin-2" },
        // Ignored lines: no colon, a key longer than eight characters, an empty value.
        { "title A Study of Things\narxiv_url: 1706.03762\ntitle:\ndoi: ''", std::nullopt },
        // The DOI wins over the arXiv id and the title.
        { "title: Transformers Everywhere\narxiv: hep-th/9901001\ndoi: 10.1000/paper.abc", "doi-paper" },
        // A DOI that is not in the library falls through to the arXiv id.
        { "doi: 10.9999/elsewhere\narxiv: 1706.03762", "arxiv-new" },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.front_matter);
        auto const got = match(c.front_matter);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

TEST_F(ImportMatch, AnEmptyIndexMatchesNothing)
{
    ImportMatchIndex const empty = build_import_match_index({});
    EXPECT_EQ(match_import_to_library(empty, "doi: 10.1000/paper.abc\ntitle: A Study of Things"), nullptr);
}

TEST(LoadImportMatchIndex, ReadsThePapersOfTheUniverseIndex)
{
    test::TempFolder root;
    auto db = db::open_index_db(root.path());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto inserted = (*db)->call([](db::Connection& c) {
        return c.exec("INSERT INTO papers (id, folder_path, title, doi, arxiv_id) VALUES "
                      "('p1', '/u/p1', 'Graph Networks', '10.1/G', NULL), ('p2', '/u/p2', NULL, NULL, '2101.00001v2')");
    });
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();

    auto const index = load_import_match_index(root.path());
    ASSERT_TRUE(index.has_value()) << index.error();
    auto const* by_title = match_import_to_library(*index, "title: graph networks");
    ASSERT_NE(by_title, nullptr);
    EXPECT_EQ(*by_title, (ImportMatchTarget { "p1", "/u/p1" }));
    auto const* by_arxiv = match_import_to_library(*index, "arxiv: 2101.00001");
    ASSERT_NE(by_arxiv, nullptr);
    EXPECT_EQ(by_arxiv->paper_id, "p2");
}

TEST(LoadImportMatchIndex, FailsWithTheOpenErrorWhenTheIndexCannotBeOpened)
{
    test::TempFolder folder;
    auto const root = folder / "file-not-folder";
    std::ofstream(root) << "x";
    auto const index = load_import_match_index(root);
    ASSERT_FALSE(index.has_value());
    EXPECT_FALSE(index.error().empty());
}

} // namespace
