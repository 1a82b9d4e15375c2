/*
 * Checks the read-only lookups that turn index rows into paper references and folder paths, and
 * the helpers that find a PDF in a folder and turn a path into text. The database tests start from
 * the same three papers and add rows of their own where a case needs them. The folder tests work
 * on real temporary folders and need no index. Throughout, a lookup that finds nothing must give
 * an empty result, which is kept apart from a failed one.
 */
#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/index_db.h"
#include "pipeline/lookups.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;
using db::test::TempFolder;

namespace {

class PaperLookupTest : public ::testing::Test, public db::test::IndexDbFixture {
protected:
    void SetUp() override
    {
        // The rows differ in which optional columns are NULL: "a" has a PDF and an arXiv id, "c"
        // only an OpenReview id, "d" none of them. There is no "b", which serves as the unknown
        // id.
        exec(R"sql(
            INSERT INTO papers (id, folder_path, pdf_path, arxiv_id, openreview_id) VALUES
                ('a', '/u/papers/a', '/u/papers/a/paper.pdf', '2101.00010', NULL),
                ('c', '/u/papers/c', NULL, NULL, 'rJxyz'),
                ('d', '/u/papers/d', NULL, NULL, NULL);
        )sql");
    }
};

TEST_F(PaperLookupTest, LookupKeepsTheRequestOrderAndLeavesOutUnknownIds)
{
    // The reverse of both the insertion and the alphabetical order, so an answer in table order
    // would not pass. "b" is dropped without leaving a gap.
    std::vector<std::string> const ids { "c", "b", "a" };
    auto const refs = lookup_papers_by_id(*db, ids);
    ASSERT_TRUE(refs.has_value()) << refs.error().text();
    // The fields are id, folder, PDF, arXiv id and OpenReview id; a NULL column becomes nullopt,
    // not an empty string.
    EXPECT_EQ(*refs,
        (std::vector<PaperRef> {
            { "c", "/u/papers/c", std::nullopt, std::nullopt, "rJxyz" },
            { "a", "/u/papers/a", "/u/papers/a/paper.pdf", "2101.00010", std::nullopt },
        }));
}

TEST_F(PaperLookupTest, LookupOfNoIdsIsEmpty)
{
    auto const refs = lookup_papers_by_id(*db, std::vector<std::string> {});
    ASSERT_TRUE(refs.has_value()) << refs.error().text();
    EXPECT_TRUE(refs->empty());
}

TEST_F(PaperLookupTest, LoadAllKeysEveryPaperByItsId)
{
    auto const refs = load_all_paper_refs(*db);
    ASSERT_TRUE(refs.has_value()) << refs.error().text();
    ASSERT_EQ(refs->size(), 3u);
    // `at` throws on a missing key, so a paper filed under anything but its id fails the test.
    EXPECT_EQ(refs->at("a"), (PaperRef { "a", "/u/papers/a", "/u/papers/a/paper.pdf", "2101.00010", std::nullopt }));
    EXPECT_EQ(refs->at("d"), (PaperRef { "d", "/u/papers/d", std::nullopt, std::nullopt, std::nullopt }));
}

// A folder that is not text cannot be a PaperRef: both reads fail as a whole
// instead of handing the batch a partial list.
TEST_F(PaperLookupTest, AFolderThatIsNotTextFailsBothReadsWhole)
{
    // SQLite keeps a blob literal as a blob instead of converting it to text, so this row is
    // stored but its folder cannot be read as a string.
    exec("INSERT INTO papers (id, folder_path) VALUES ('e', X'00ff')");

    // "a" is readable and comes first, so a lookup that stopped at the bad row and kept what it
    // had would return one paper here.
    std::vector<std::string> const ids { "a", "e" };
    auto const refs = lookup_papers_by_id(*db, ids);
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().kind, db::IndexError::Kind::Sqlite);

    auto const all = load_all_paper_refs(*db);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind, db::IndexError::Kind::Sqlite);
}

TEST_F(PaperLookupTest, InboundLinksGiveTheLinkingPapersFolders)
{
    // Six links, of which three count for "c": those of "a", "d" and "d2". The others differ in
    // case, point elsewhere or belong to no paper.
    exec(R"sql(
        INSERT INTO papers (id, folder_path) VALUES ('d2', '/u/papers/d');
        INSERT INTO links (paper_id, link) VALUES
            ('a', 'c'), ('d', 'c'), ('d2', 'c'), ('d', 'C'), ('a', 'x'), ('ghost', 'c');
    )sql");

    auto folders = find_inbound_link_folders(*db, "c");
    ASSERT_TRUE(folders.has_value()) << folders.error().text();
    // Sorted because the order is left open; sorting also keeps the repeated folder visible.
    std::sort(folders->begin(), folders->end());
    // Exact comparison: "C" is another link; a link row of a paper the index
    // does not hold names no folder; two papers sharing a folder give it twice.
    EXPECT_EQ(*folders, (std::vector<std::string> { "/u/papers/a", "/u/papers/d", "/u/papers/d" }));

    auto const none = find_inbound_link_folders(*db, "nobody");
    ASSERT_TRUE(none.has_value()) << none.error().text();
    EXPECT_TRUE(none->empty());
}

void touch(std::filesystem::path const& file)
{
    std::ofstream(file) << "x";
}

// `files` and `folders` are created in a fresh folder for each case; a `want` of nullopt means
// that nothing may be found.
struct PdfFolderCase {
    char const* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::optional<std::string> want; // File name inside the folder.
};

TEST(FirstPdfInFolder, MatchesOnlyALowerCaseExtensionAfterANonEmptyName)
{
    // No case holds more than one match, so the order of the listing cannot change a result. For
    // ".pdf" the whole name is the stem and the extension is empty, as std::filesystem defines it.
    PdfFolderCase const cases[] = {
        { "text, capitals and lower case", { "notes.txt", "SCAN.PDF", "paper.pdf" }, {}, "paper.pdf" },
        { "capitals only", { "SCAN.PDF", "Mixed.Pdf" }, {}, std::nullopt },
        { "nothing before the dot", { ".pdf" }, {}, std::nullopt },
        { "several dots", { "v2.final.pdf" }, {}, "v2.final.pdf" },
        { "pdf without a dot", { "pdf", "mypdf" }, {}, std::nullopt },
        { "a folder counts too", {}, { "old.pdf" }, "old.pdf" },
        { "empty folder", {}, {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        for (auto const& file : c.files)
            touch(folder.path() / file);
        for (auto const& sub : c.folders)
            std::filesystem::create_directory(folder.path() / sub);
        auto const found = first_pdf_in_folder(folder.path());
        // Handled apart because `*c.want` below may only be read when there is a value.
        if (!c.want.has_value()) {
            EXPECT_EQ(found, std::nullopt);
            continue;
        }
        // The result is the full path, not just the file name.
        EXPECT_EQ(found, (folder.path() / *c.want).string());
    }
}

// The order of a directory listing is unspecified, so neither name can be expected outright. The
// test lists the unchanged folder itself and wants the same first entry.
TEST(FirstPdfInFolder, TakesTheFirstPdfTheListingGives)
{
    TempFolder folder;
    touch(folder.path() / "one.pdf");
    touch(folder.path() / "two.pdf");
    std::optional<std::string> listed_first;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path())) {
        listed_first = entry.path().string();
        break;
    }
    EXPECT_EQ(first_pdf_in_folder(folder.path()), listed_first);
}

TEST(FirstPdfInFolder, AFolderThatCannotBeListedHasNoPdf)
{
    TempFolder folder;
    // A missing folder gives nullopt and must not throw.
    EXPECT_EQ(first_pdf_in_folder(folder.path() / "missing"), std::nullopt);
    touch(folder.path() / "file.pdf");
    // The path itself ends in ".pdf", but it is a file: it cannot be listed and is not returned as
    // its own match.
    EXPECT_EQ(first_pdf_in_folder(folder.path() / "file.pdf"), std::nullopt);
}

TEST(OptionalPathText, KeepsAbsenceAndReplacesBytesThatAreNotUtf8)
{
    EXPECT_EQ(optional_path_text(std::nullopt), std::nullopt);
    // Valid UTF-8 beyond ASCII passes through unchanged.
    EXPECT_EQ(optional_path_text(std::filesystem::path("/u/papers/ä.pdf")), "/u/papers/ä.pdf");
    // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, written as the three bytes EF
    // BF BD, and the text around it stays.
    EXPECT_EQ(optional_path_text(std::filesystem::path("/u/p\xff.pdf")), "/u/p\xEF\xBF\xBD.pdf");
}

} // namespace
