/*
 * Checks the move of a paper from its old id to a UUID, using real folders and a real index in a
 * temporary universe. The id check and the text rewrite are tested first, as plain functions. The
 * migration tests then fill folders and index rows, run the migration and read the disk, the rows
 * and the outcome back. An outcome has two independent halves: neither set means there was nothing
 * to do, an error alone means the paper was not moved, and both together mean the folder moved but
 * a later step failed. All migrations here share one pair of lock tables, so a test that holds a
 * lock has to let it go before it waits for a result.
 */
#include "pipeline/uuid_migration.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "events/pipeline_log.h"
#include "support/index_fixture.h"
#include "support/run_as_nobody.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using quorval::test::write_text;

// The tables these tests' migrations meet in, as the program's meet in the
// services' ones.
UuidMigrationLocks const uuid_migration_locks { std::make_shared<rt::KeyedLocks>(),
    std::make_shared<rt::KeyedLocks>() };

// The old id is no UUID, so it qualifies for migration. The new id is the one the fixed maker
// hands out, which lets tests spell out target paths and messages in full. The warning text is
// what the captured log is searched for.
constexpr std::string_view kUuidMigrationOldId = "2101.00010";
constexpr std::string_view kUuidMigrationNewId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
constexpr std::string_view kUuidMigrationRewriteWarning = "uuid-migrate: failed to rewrite inbound links.yaml";

// Reads in binary mode so that carriage returns and bytes that are no valid text compare exactly.
// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file is there.
std::string uuid_migration_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Replaces the random id so that the target folder is known before the migration runs. The lambda
// captures nothing and reads only a namespace constant, so it can be kept after this function has
// returned.
UuidMaker uuid_migration_fixed_id()
{
    return [] { return std::optional<std::string>(kUuidMigrationNewId); };
}

/// A universe in a temporary folder with its real shared index.
class UuidMigrationUniverse {
public:
    fs::path const& root() const { return m_folder.path(); }

    // Writes to the disk only: the index knows nothing of the paper until exec() inserts a row for
    // it. Calling it for a folder that exists is fine, since create_directories accepts that and
    // files not named in the list stay.
    fs::path paper(std::string_view id, std::vector<std::pair<std::string, std::string>> const& files = {})
    {
        auto const folder = root() / std::string(id);
        fs::create_directories(folder);
        for (auto const& [name, text] : files)
            write_text(folder / name, text);
        return folder;
    }

    // Takes one statement or several separated by semicolons. The ASSERT macros return from this
    // helper only, so the calling test is marked as failed but runs on.
    void exec(std::string const& sql)
    {
        auto index = db::open_index_db(root());
        ASSERT_TRUE(index.has_value()) << index.error().text();
        auto done = (*index)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
    }

    // Returns a value, which rules out the ASSERT macros, hence the EXPECT and the separate early
    // return when the index does not open. A query that fails is turned into an empty list as
    // well, so it is a comparison with expected rows that proves the query ran.
    std::vector<std::string> rows(std::string const& sql)
    {
        auto index = db::open_index_db(root());
        EXPECT_TRUE(index.has_value());
        if (!index)
            return {};
        auto rows = (*index)->call([&](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
            return db::test::rows_of(c, sql);
        });
        return rows.value_or(std::vector<std::string> {});
    }

    // Sorted because directory_iterator promises no order, and two snapshots must be equal when
    // the names are. It does not descend, so whatever lies inside the folders needs its own check.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(root()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    quorval::test::TempFolder m_folder { "uuid-migration" };
};

// A missing field becomes a visible marker, so a comparison fails with readable text where
// dereferencing the null pointer would crash the test program.
std::string uuid_migration_field(log::Record const& record, std::string_view name)
{
    auto const* value = record.field(name);
    return value != nullptr ? *value : "<missing>";
}

// The accepted rows carry the same digits, so it is the shape or the letter case alone that
// differs between them: hyphenated, bare, in braces, or behind the URN prefix.
TEST(PaperIdIsUuid, AcceptsTheFourStandardFormsInEitherCase)
{
    struct Case {
        std::string_view id;
        bool uuid;
    };
    // Length alone must not decide. The row with the misplaced hyphen has groups of 8, 5, 3, 4 and
    // 12 digits, which with four hyphens still makes 36 characters, and so does the row ending in
    // "g".
    constexpr Case kCases[] = {
        { "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", true },
        { "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", true },
        { "6f1c2d3e4a5b4c6d8e7f0123456789ab", true },
        { "{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}", true },
        { "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", true },
        { "2101.00010", false },
        { "", false },
        { "6f1c2d3e4a5b4c6d8e7f0123456789a", false },          // 31 digits.
        { "6f1c2d3e-4a5b4-c6d-8e7f-0123456789ab", false },     // Hyphen out of place.
        { "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ag", false },     // Not hexadecimal.
        { "{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", false },    // Unclosed brace.
        { "{6f1c2d3e4a5b4c6d8e7f0123456789ab}", false },       // Braces need the hyphens.
        { "urn:uuid:6f1c2d3e4a5b4c6d8e7f0123456789ab", false }, // So does the URN.
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(paper_id_is_uuid(c.id), c.uuid);
    }
}

// The rewrite works on the text line by line and does not load and write out the YAML again, so
// lines that do not name the old id come back byte for byte. The whole item value has to match:
// "old-2" begins with the old id and still stays.
TEST(RewriteLinksYamlId, RewritesItemsNamingTheOldIdAndKeepsEverythingElse)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view want;
    };
    // A rewritten item keeps what stands before its dash and is normalised after it. In "\t-   old
    // \n" the tab stays, while the three spaces after the dash and the two at the end give way to
    // one space and the quoted new id. A value counts as quoted only when the same quote opens and
    // closes it.
    constexpr Case kCases[] = {
        { "four item forms",
            "links:\n- old\n  - 'old'\n-\"old\"\n- old-2\n",
            "links:\n- \"new\"\n  - \"new\"\n- \"new\"\n- old-2\n" },
        { "carriage return goes with a rewritten line only", "links:\r\n  - old\r\n  - other\r\n",
            "links:\r\n  - \"new\"\n  - other\r\n" },
        { "no final line feed", "links:\n  - \"old\"", "links:\n  - \"new\"" },
        { "mismatched quotes stay", "links:\n  - 'old\"\n  - \"old\n", "links:\n  - 'old\"\n  - \"old\n" },
        { "case matters", "links:\n  - OLD\n", "links:\n  - OLD\n" },
        { "tab indentation kept", "links:\n\t-   old  \n\n", "links:\n\t- \"new\"\n\n" },
        { "empty text", "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewrite_links_yaml_id(c.text, "old", "new"), c.want);
    }
}

// Three papers link to the migrated one, each in a different state: by file and index row, by row
// with a file that no longer has the link, and by row with no file at all. Only the first has a
// file to rewrite, but the rows of all three must follow the new id.
TEST(MigratePaperToUuid, MovesThePaperRenamesItsPdfRewritesInboundLinksAndRekeysTheIndex)
{
    UuidMigrationUniverse universe;
    std::string const metadata = "title: A paper\narxiv_id: \"2101.00010\"\n";
    auto const folder = universe.paper(kUuidMigrationOldId,
        { { "metadata.yaml", metadata }, { "paper.pdf", "%PDF-1.4" }, { "links.yaml", "links:\n  - \"other\"\n" } });
    // The item is in single quotes here, so the double quotes expected further down also show that
    // the line was really rewritten.
    auto const linking = universe.paper("linking", { { "links.yaml", "links:\n  - '2101.00010'\n  - \"x\"\n" } });
    std::string const stale_links = "links:\n  - \"x\"\n";
    // The index claims a link that this file does not contain. The file must be left exactly as it
    // was and must not count as a rewrite.
    auto const stale = universe.paper("stale", { { "links.yaml", stale_links } });
    auto const bare = universe.paper("bare"); // Linked in the index, no links.yaml.
    // The paper appears in both directions in links and in connections, because each column that
    // can hold its id is treated separately. The second connection has no known target paper,
    // which puts a NULL through the re-key.
    universe.exec("INSERT INTO papers (id, folder_path, pdf_path) VALUES "
                  "('2101.00010', '" + folder.string() + "', '" + (folder / "paper.pdf").string() + "'), "
                  "('linking', '" + linking.string() + "', NULL), ('stale', '" + stale.string() + "', NULL), "
                  "('bare', '" + bare.string() + "', NULL);"
                  "INSERT INTO links (paper_id, link) VALUES ('linking', '2101.00010'), ('stale', '2101.00010'), "
                  "('bare', '2101.00010'), ('2101.00010', 'other');"
                  "INSERT INTO connections (src_paper_id, dst_canon, dst_paper_id, dst_kind) VALUES "
                  "('linking', 'arxiv:2101.00010', '2101.00010', 'arxiv'), ('2101.00010', 'doi:10.1/x', NULL, 'doi');");

    // No id maker is passed, so the migration makes its own id. The checks below therefore take
    // the new id from the outcome and not from the constant.
    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(),
        folder / "paper.pdf");

    // The streamed message is evaluated only when the check fails, which is exactly when the error
    // holds a value to dereference.
    ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
    ASSERT_TRUE(outcome.migration.has_value());
    auto const& migration = *outcome.migration;
    EXPECT_EQ(migration.old_id, kUuidMigrationOldId);
    // The UUID check also accepts bare, braced and upper-case forms, so the length of 36 and the
    // search for capitals are what pin a new id to the lower-case hyphenated form.
    EXPECT_EQ(migration.new_id.size(), 36u);
    EXPECT_TRUE(paper_id_is_uuid(migration.new_id));
    EXPECT_EQ(migration.new_id.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(migration.folder, universe.root() / migration.new_id);
    EXPECT_EQ(migration.pdf_path, migration.folder / (migration.new_id + ".pdf"));
    // Counts rewritten files, not index rows: three papers have a row for the link, but only one
    // links.yaml changed.
    EXPECT_EQ(migration.inbound_rewrites, 1u);

    EXPECT_FALSE(fs::exists(folder));
    // The paper's own metadata is moved unchanged. Its arxiv_id still reads 2101.00010, because
    // that value is not replaced along with the folder name.
    EXPECT_EQ(uuid_migration_read(migration.folder / "metadata.yaml"), metadata);
    EXPECT_EQ(uuid_migration_read(*migration.pdf_path), "%PDF-1.4");
    EXPECT_EQ(uuid_migration_read(migration.folder / "links.yaml"), "links:\n  - \"other\"\n");
    EXPECT_EQ(uuid_migration_read(linking / "links.yaml"), "links:\n  - \"" + migration.new_id + "\"\n  - \"x\"\n");
    EXPECT_EQ(uuid_migration_read(stale / "links.yaml"), stale_links);
    EXPECT_FALSE(fs::exists(bare / "links.yaml"));

    // The reindex at the end of the job writes the new id's papers row.
    EXPECT_TRUE(universe.rows("SELECT id FROM papers WHERE id = '2101.00010'").empty());
    // The paper's own outgoing row, to "other", is not in the list: rows that point at the paper
    // get the new id, while rows that start from it are gone after the re-key.
    EXPECT_EQ(universe.rows("SELECT paper_id || '>' || link FROM links ORDER BY paper_id"),
        (std::vector<std::string> { "bare>" + migration.new_id, "linking>" + migration.new_id,
            "stale>" + migration.new_id }));
    // Unlike in links, the outgoing row is kept here with the new id as its source. COALESCE is
    // needed because joining text with NULL gives NULL. Sorting by dst_canon puts "arxiv:" before
    // "doi:", which fixes the expected order.
    EXPECT_EQ(universe.rows("SELECT src_paper_id || '>' || COALESCE(dst_paper_id, '-') FROM connections "
                            "ORDER BY dst_canon"),
        (std::vector<std::string> { "linking>" + migration.new_id, migration.new_id + ">-" }));
}

// An id that is already a UUID is not brought into the standard form either: the bare upper-case
// one and the braced one keep their folder and their PDF name. Neither half of the outcome is set,
// so callers must not read a missing migration as a failure.
TEST(MigratePaperToUuid, LeavesAPaperWhoseIdIsAUuidAlone)
{
    UuidMigrationUniverse universe;
    for (std::string_view id : { "6F1C2D3E4A5B4C6D8E7F0123456789AB", "{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}" }) {
        SCOPED_TRACE(id);
        auto const folder = universe.paper(id, { { "paper.pdf", "%PDF" } });
        auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, id, folder, universe.root());
        EXPECT_FALSE(outcome.migration.has_value());
        EXPECT_FALSE(outcome.error.has_value());
        EXPECT_TRUE(fs::exists(folder / "paper.pdf"));
    }
}

TEST(MigratePaperToUuid, RefusesAnUnsafeIdOrAFolderOutsideTheRootBeforeTouchingAnything)
{
    UuidMigrationUniverse universe;
    // The last part of this path is the paper's id, so comparing the folder name alone would
    // accept it. Only its parent gives it away.
    auto const nested = universe.root() / "sub" / "2101.00010";
    fs::create_directories(nested);
    write_text(nested / "paper.pdf", "%PDF");
    auto const plain = universe.paper("plain");
    quorval::test::TempFolder elsewhere { "uuid-migration-elsewhere" };
    fs::create_directories(elsewhere / "2101.00010");

    // An empty error text means that some error must be given but its wording is left open. The id
    // is an owning string because one row has a NUL inside it.
    struct Case {
        std::string_view name;
        std::string id;
        fs::path folder;
        std::string error;
    };
    // The id with NUL needs its length spelled out, or the string would end after "a". The last
    // row starts inside the universe, but its final step leads back to the root, so moving it
    // would move the whole universe.
    Case const cases[] = {
        { "id with a separator", "a/b", plain, "invalid paper id: \"a/b\"" },
        { "id of the parent folder", "..", plain, "invalid paper id: \"..\"" },
        { "empty id", "", plain, "invalid paper id: \"\"" },
        { "id with NUL", std::string("a\0b", 3), plain, "" },
        { "folder in a subfolder", "2101.00010", nested,
            "paper folder is not directly in the universe root: " + nested.string() },
        { "folder outside the universe", "2101.00010", elsewhere / "2101.00010",
            "paper folder is not directly in the universe root: " + (elsewhere / "2101.00010").string() },
        { "the root itself", "plain", universe.root(), "" },
        { "a parent step", "plain", universe.root() / "plain" / "..", "" },
    };
    // One snapshot serves all rows, since no refused call may change the top level. The nested
    // folder and the one elsewhere are checked on their own because the snapshot does not reach
    // them.
    auto const before = universe.entries();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, c.id, c.folder, universe.root(),
            std::nullopt,
            uuid_migration_fixed_id());
        EXPECT_FALSE(outcome.migration.has_value());
        ASSERT_TRUE(outcome.error.has_value());
        if (!c.error.empty()) {
            EXPECT_EQ(*outcome.error, c.error);
        }
        EXPECT_EQ(universe.entries(), before);
        EXPECT_TRUE(fs::exists(nested / "paper.pdf"));
        EXPECT_TRUE(fs::exists(elsewhere / "2101.00010"));
    }
    // A trailing separator still names a direct child.
    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, "plain", universe.root() / "plain" / "", universe.root(),
        std::nullopt, uuid_migration_fixed_id());
    // The path ends in a separator, so its filename() is empty, and the folder's name has to be
    // found without relying on that. The id "plain" is no UUID and is migrated like an old-style
    // one.
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    EXPECT_TRUE(fs::is_directory(universe.root() / kUuidMigrationNewId));
}

TEST(MigratePaperToUuid, FailsWithoutMovingAnythingWhenTheTargetExists)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId, { { "paper.pdf", "%PDF" } });
    // The target is left empty on purpose. A POSIX rename may replace an empty directory without
    // complaint, so without a check of its own the migration would swallow this folder and report
    // success.
    auto const target = universe.paper(kUuidMigrationNewId);

    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(), std::nullopt,
        uuid_migration_fixed_id());

    EXPECT_FALSE(outcome.migration.has_value());
    EXPECT_EQ(outcome.error, "uuid migration target already exists: " + target.string());
    EXPECT_TRUE(fs::exists(folder / "paper.pdf"));
    EXPECT_TRUE(fs::is_empty(target));
}

// Which of the two PDFs comes first is up to the file system, so the test does not fix a name but
// works it out. The file called ".pdf" must not be chosen: to std::filesystem that is a name
// without an extension.
TEST(MigratePaperToUuid, RenamesOnlyTheFirstPdfInListingOrderWhateverTheLetterCase)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId,
        { { "a.PDF", "first?" }, { "b.pdf", "second?" }, { ".pdf", "hidden" }, { "notes.txt", "" } });
    std::string first;
    // Has to run before the migration, while the files still have their old names. It lists the
    // folder as it stands, unsorted, so that it meets the same first PDF as the migration does.
    for (auto const& entry : fs::directory_iterator(folder)) {
        auto const name = entry.path().filename().string();
        if (name == "a.PDF" || name == "b.pdf") {
            first = name;
            break;
        }
    }
    std::string const other = first == "a.PDF" ? "b.pdf" : "a.PDF";
    std::string const first_text = first == "a.PDF" ? "first?" : "second?";

    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(), std::nullopt,
        uuid_migration_fixed_id());

    ASSERT_TRUE(outcome.migration.has_value());
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    auto const new_folder = universe.root() / kUuidMigrationNewId;
    // The new name ends in a lower-case ".pdf" whichever file was chosen. If "a.PDF" is listed
    // first, this file holds "first?" and "b.pdf" keeps its name beside it.
    auto const new_pdf = new_folder / (std::string(kUuidMigrationNewId) + ".pdf");
    EXPECT_EQ(outcome.migration->pdf_path, new_pdf);
    EXPECT_EQ(uuid_migration_read(new_pdf), first_text);
    EXPECT_FALSE(fs::exists(new_folder / first));
    EXPECT_TRUE(fs::exists(new_folder / other));
    EXPECT_TRUE(fs::exists(new_folder / ".pdf"));
}

// The caller passes a PDF path that does not exist. The outcome must not carry that path over into
// the new folder: with nothing to rename, the path is empty, and this is no error.
TEST(MigratePaperToUuid, AFolderWithoutPdfGivesNoPdfPath)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId, { { "metadata.yaml", "title: T\n" } });

    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(),
        folder / "gone.pdf", uuid_migration_fixed_id());

    ASSERT_TRUE(outcome.migration.has_value());
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(outcome.migration->pdf_path, std::nullopt);
    EXPECT_EQ(outcome.migration->folder, universe.root() / kUuidMigrationNewId);
}

TEST(MigratePaperToUuid, AFailedRekeyAfterTheMoveStillGivesTheMigration)
{
    UuidMigrationUniverse universe;
    // The PDF is there so that the rename can be seen to have happened although the index step
    // fails after it.
    auto const folder = universe.paper(kUuidMigrationOldId, { { "paper.pdf", "%PDF" } });
    // A paper linking to both ids makes the re-key collide with itself.
    universe.exec("INSERT INTO papers (id, folder_path) VALUES ('2101.00010', '" + folder.string() + "');"
                  "INSERT INTO links (paper_id, link) VALUES ('x', '2101.00010'), ('x', '"
        + std::string(kUuidMigrationNewId) + "');");

    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(), std::nullopt,
        uuid_migration_fixed_id());

    // Both halves are set. The folder is already under its new name, so the caller needs the new
    // paths even though the index refused, and must look at the migration before giving up on the
    // error.
    ASSERT_TRUE(outcome.migration.has_value());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_NE(outcome.error->find("UNIQUE"), std::string::npos) << *outcome.error;
    auto const new_folder = universe.root() / kUuidMigrationNewId;
    EXPECT_EQ(outcome.migration->folder, new_folder);
    EXPECT_EQ(outcome.migration->pdf_path, new_folder / (std::string(kUuidMigrationNewId) + ".pdf"));
    EXPECT_TRUE(fs::exists(*outcome.migration->pdf_path));
    // The re-key changed nothing.
    EXPECT_EQ(universe.rows("SELECT id FROM papers"), std::vector<std::string> { "2101.00010" });
}

// Here the step that fails is the listing of the moved folder, which comes before the PDF can get
// its new name.
TEST(MigratePaperToUuid, AnUnreadableNewFolderStillGivesTheMigrationWithItsMovedPdf)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId, { { "paper.pdf", "%PDF" } });
    write_text(universe.root() / ".orvantis", "not a folder"); // No index: nothing to re-key.
    // Write and search rights without the read right: files can still be reached by name, but the
    // folder cannot be listed, and finding the PDF to rename needs a listing.
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
    // Permission bits do not hold back root, so a test run as root would list the folder after all
    // and miss the failure it is meant to cause.
    quorval::test::RunAsNobody nobody(universe.root());
    ASSERT_TRUE(nobody.error().empty()) << nobody.error();

    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(),
        folder / "paper.pdf", uuid_migration_fixed_id());
    nobody.restore();

    ASSERT_TRUE(outcome.migration.has_value());
    auto const new_folder = universe.root() / kUuidMigrationNewId;
    EXPECT_EQ(outcome.migration->folder, new_folder);
    // The PDF moved with its folder but was not renamed, so the path joins the new folder with the
    // old file name. Compare the test without a PDF, where the listing worked and found nothing,
    // and no path is given.
    EXPECT_EQ(outcome.migration->pdf_path, new_folder / "paper.pdf");
    EXPECT_EQ(outcome.error, "read_dir for pdf rename: Permission denied (os error 13)");
}

// Both files contain an item that the line-wise rewrite would match, so only a check of the whole
// text beforehand keeps them untouched.
TEST(MigratePaperToUuid, NeverWritesAnInboundLinksFileItCannotParse)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId);
    struct Case {
        std::string name;
        std::string text;
        // Only the beginning is compared, since the YAML message goes on with details of the
        // particular fault.
        std::string error_start;
    };
    // The first text breaks after the matching item, with a badly indented key and an open
    // bracket. In the second, the byte 0xff can occur nowhere in UTF-8, while the item after it is
    // well formed.
    std::vector<Case> const cases = {
        { "not-yaml", "links:\n  - \"2101.00010\"\n bad: [\n", "links.yaml is not valid YAML: " },
        { "not-utf8", "links:\n  - 2101.00010 \xff\n  - 2101.00010\n", "links.yaml is not valid UTF-8" },
    };
    universe.exec("INSERT INTO papers (id, folder_path) VALUES ('2101.00010', '" + folder.string() + "')");
    for (auto const& c : cases) {
        auto const linking = universe.paper(c.name, { { "links.yaml", c.text } });
        universe.exec("INSERT INTO papers (id, folder_path) VALUES ('" + c.name + "', '" + linking.string() + "');"
                      "INSERT INTO links (paper_id, link) VALUES ('" + c.name + "', '2101.00010')");
    }
    // Set up after the fixture's own database calls and kept alive across the migration, so that
    // the warnings it holds come from the migration.
    log::ScopedCapture capture;

    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(), std::nullopt,
        uuid_migration_fixed_id());

    ASSERT_TRUE(outcome.migration.has_value());
    // A linking file that cannot be rewritten does not fail the migration: it costs one warning
    // and is left out of the count.
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    EXPECT_EQ(outcome.migration->inbound_rewrites, 0u);
    auto const warnings = capture.sink().find(kUuidMigrationRewriteWarning, events::kPipelineLogTarget);
    ASSERT_EQ(warnings.size(), cases.size());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uuid_migration_read(universe.root() / c.name / "links.yaml"), c.text);
        auto const folder_text = (universe.root() / c.name).string();
        // Warnings are looked up by folder because the order in which linking papers are visited
        // is not part of what is tested.
        auto const found = std::find_if(warnings.begin(), warnings.end(),
            [&](log::Record const& r) { return uuid_migration_field(r, "folder") == folder_text; });
        ASSERT_NE(found, warnings.end());
        auto const& warning = *found;
        EXPECT_EQ(warning.level, log::Level::Warn);
        EXPECT_EQ(uuid_migration_field(warning, "paper"), kUuidMigrationOldId);
        EXPECT_TRUE(uuid_migration_field(warning, "error").starts_with(c.error_start))
            << uuid_migration_field(warning, "error");
    }
    // The links rows follow the paper even where the file could not.
    EXPECT_EQ(universe.rows("SELECT DISTINCT link FROM links"), std::vector<std::string> { std::string(kUuidMigrationNewId) });
}

TEST(MigratePaperToUuid, GoesOnWithoutInboundRewritesWhenTheIndexCannotBeOpened)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId);
    // A regular file with this name makes opening the index fail. The paper has to be moved all
    // the same, with no error, since the folder is what counts and there are no rows to re-key.
    write_text(universe.root() / ".orvantis", "not a folder");

    auto const outcome = migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder,
        universe.root(), std::nullopt,
        uuid_migration_fixed_id());

    ASSERT_TRUE(outcome.migration.has_value());
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    EXPECT_EQ(outcome.migration->inbound_rewrites, 0u);
    EXPECT_TRUE(fs::is_directory(universe.root() / kUuidMigrationNewId));
}

TEST(MigratePaperToUuid, WaitsForTheMigrationsLock)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId);
    // Wrapped in an optional so that the lock can be released in the middle of the test, without
    // waiting for the end of the scope.
    std::optional<rt::KeyedLock> lock;
    lock.emplace(lock_uuid_migrations(*uuid_migration_locks.migrations));
    // The async policy is required: with the default one the call could be put off until get() and
    // would then never wait for the lock.
    auto running = std::async(std::launch::async, [&] {
        return migrate_paper_to_uuid_blocking(uuid_migration_locks, kUuidMigrationOldId, folder, universe.root(),
            std::nullopt,
            uuid_migration_fixed_id());
    });

    // Stay with EXPECT until the lock is released. An early return would destroy the future first,
    // and its destructor waits for the migration, while the lock, declared earlier, would still be
    // held: the test would hang.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(folder));
    lock.reset();

    auto const outcome = running.get();
    ASSERT_TRUE(outcome.migration.has_value());
    EXPECT_FALSE(fs::exists(folder));
}

TEST(MigratePaperToUuid, RunsOnTheBlockingPoolAndAnswersOnceWhenTheRuntimeIsGone)
{
    UuidMigrationUniverse universe;
    auto const folder = universe.paper(kUuidMigrationOldId);
    rt::Runtime runtime(rt::Runtime::Options { 1, 2, {} });
    // A promise can be set only once, so a second answer would throw from set_value. The callback
    // holds it by reference, which works because the test waits for the answer before it goes on.
    std::promise<UuidMigrationOutcome> ran;
    migrate_paper_to_uuid(runtime, uuid_migration_locks, std::string(kUuidMigrationOldId), folder, universe.root(),
        std::nullopt,
        [&](UuidMigrationOutcome outcome) { ran.set_value(std::move(outcome)); });
    auto const outcome = ran.get_future().get();
    ASSERT_TRUE(outcome.migration.has_value());
    EXPECT_FALSE(fs::exists(folder));

    // With the runtime shut down no worker can run the job, yet the callback must still be called.
    // If it were dropped, the wait below would never end, since the promise stays alive in this
    // scope.
    runtime.shutdown();
    auto const other = universe.paper("other");
    std::promise<UuidMigrationOutcome> dropped;
    migrate_paper_to_uuid(runtime, uuid_migration_locks, "other", other, universe.root(), std::nullopt,
        [&](UuidMigrationOutcome outcome) { dropped.set_value(std::move(outcome)); });
    auto const refused = dropped.get_future().get();
    EXPECT_FALSE(refused.migration.has_value());
    EXPECT_EQ(refused.error, "background task failed");
    // The refusal comes without any work done, so the paper is still under its old id and can be
    // migrated later.
    EXPECT_TRUE(fs::exists(other));
}

} // namespace
} // namespace quorval::pipeline
