/*
 * Runs whole Notion imports on temporary folders and checks the notes written to disk, the
 * returned summary and what was reported on the way. Most runs start from a fixture that builds an
 * export and an empty universe; a recorder supplies the callbacks where progress or cancelling
 * matters, and an empty reporting object is passed elsewhere. A run scans the export, plans names,
 * then converts and writes page after page, polling for cancellation. The decoding of the
 * command's JSON arguments is tested separately at the end.
 */
#include "note_import/notion_import.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval::note_import {
namespace {

namespace fs = std::filesystem;

std::string const kHomeId = "0123456789abcdef0123456789abcdef";
std::string const kSubId = "fedcba9876543210fedcba9876543210";
// Ends in 1 after 31 zeros, while the second twin's id ends in 2. That fixes the path order of the
// two pages and so decides which of them keeps the plain title.
std::string const kTwinId = "00000000000000000000000000000001";

NotionImportArgs args_for(fs::path const& export_folder, fs::path const& root, NotionImportOptions options = {})
{
    return NotionImportArgs { export_folder.string(), root.string(), std::nullopt, options };
}

// What a run told its command: progress messages and task updates.
struct Recorder {
    std::vector<ImportProgress> progress;
    std::vector<std::string> messages;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> task_progress;
    int cancel_after_checks = -1; ///< Cancel from this poll on (counted from 0); -1 never.
    int checks = 0;

    NotionImportReporting reporting()
    {
        // The callbacks capture this, so the recorder must stay alive and in place during the run.
        // With cancel_after_checks at 1, poll 0 answers false (0 >= 1) and poll 1 answers true, as
        // do later ones. At -1 the first condition fails and checks is not even counted.
        return NotionImportReporting {
            [this](ImportProgress const& p) { progress.push_back(p); },
            [this](std::string_view m) { messages.emplace_back(m); },
            [this](std::uint64_t c, std::uint64_t t) { task_progress.emplace_back(c, t); },
            [this] { return cancel_after_checks >= 0 && checks++ >= cancel_after_checks; },
            {},
        };
    }
};

TEST(NotionImportRun, RefusesMissingFoldersAndDestinationsOutsideTheUniverse)
{
    test::TempFolder folder("notion-refuse");
    auto const root = folder / "universe";
    auto const export_folder = folder / ("Export " + kHomeId);
    test::write_text(export_folder / "Page.md", "x");
    test::write_text(root / "README.md", "");
    test::write_text(folder / "a-file", "");
    struct Case {
        std::string label;
        NotionImportArgs args;
        std::string want;
    };
    // Each row differs from a valid call in one argument. A destination holding ".." is refused by
    // its spelling, before its location matters, and the message quotes it as given. The last row
    // has no ".." and looks harmless as text: linked/out is taken below the notes folder, where
    // linked leads back to the temporary folder, so only following the link shows that it leaves
    // the universe.
    Case const cases[] = {
        { "export missing", args_for(folder / "nope", root), "Notion export folder does not exist: " + (folder / "nope").string() },
        { "export is a file", args_for(folder / "a-file", root),
            "Notion export folder does not exist: " + (folder / "a-file").string() },
        { "root missing", args_for(export_folder, folder / "gone"), "Workspace root does not exist: " + (folder / "gone").string() },
        { "relative destination climbs", { export_folder.string(), root.string(), "../../outside", {} },
            "The destination folder may not contain \"..\": ../../outside" },
        { "absolute destination outside", { export_folder.string(), root.string(), (folder / "elsewhere").string(), {} },
            "The destination folder must lie inside the universe: " + (folder / "elsewhere").string() },
        { "absolute destination climbing out", { export_folder.string(), root.string(), (root / ".." / "x").string(), {} },
            "The destination folder may not contain \"..\": " + (root / ".." / "x").string() },
        { "relative destination through a link out", { export_folder.string(), root.string(), "linked/out", {} },
            "The destination folder must lie inside the universe: linked/out" },
    };
    fs::create_directories(root / "notes");
    fs::create_directory_symlink(folder.path(), root / "notes" / "linked");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder recorder;
        auto const result = notion_import_run(recorder.reporting(), 1, c.args, {}, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
    }
    // Refusal has to come before any folder is made. From universe/notes, ../../outside would be
    // the folder outside checked here, and linked/out would be out.
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));
    EXPECT_FALSE(fs::exists(folder / "outside"));
    EXPECT_FALSE(fs::exists(folder / "out"));
}

// An export as Notion unpacks it: a home page beside its folder of sub-pages,
// two pages of one title, a database, a page whose title cleans to nothing,
// an attachment, a dot folder and a link to a file outside the export.
class NotionExportFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_export = m_folder / ("Knowledgebase " + kHomeId);
        m_root = m_folder / "universe";
        fs::create_directories(m_root);
        test::write_text(m_export / ("Home " + kHomeId + ".md"),
            "# Home\n\nSee [Sub](Home%20" + kHomeId + "/Sub%20" + kSubId + ".md) and ![](Home%20" + kHomeId
                + "/fig.png).\n");
        test::write_text(m_export / ("Home " + kHomeId) / ("Sub " + kSubId + ".md"),
            "# Sub\nBack to [home](../Home%20" + kHomeId + ".md).\n");
        test::write_text(m_export / ("Home " + kHomeId) / "fig.png", "PNG");
        test::write_text(m_export / ("Home " + kHomeId) / ("Twin " + kTwinId + ".md"), "first twin\n");
        test::write_text(m_export / ("Home " + kHomeId) / ("Twin " + std::string(31, '0') + "2.md"), "second twin\n");
        test::write_text(m_export / "Tasks.csv", "Name,Done\n");
        // A space and 32 hex digits: the first 31 of the sub-page's id and an a, so the id stays
        // distinct. Its title is empty, which leaves no file name for a note.
        test::write_text(m_export / (" " + kSubId.substr(0, 31) + "a.md"), "nameless\n");
        test::write_text(m_export / ".trash" / "Old.md", "old\n");
        test::write_text(m_folder / "secret" / "id_rsa", "KEY");
        // The name ends in .md, so the extension alone would make it a page.
        fs::create_symlink(m_folder / "secret" / "id_rsa", m_export / "leak.md");
    }

    // The suffix belongs to imports placed directly in the notes folder, and the path holds for
    // the first run only, as a second one gets a number.
    fs::path import_folder() const { return m_root / "notes" / "Knowledgebase (Imported)"; }

    test::TempFolder m_folder { "notion-run" };
    fs::path m_export;
    fs::path m_root;
};

TEST_F(NotionExportFixture, MirrorsPagesAndFoldersWithoutIdsAndRewritesLinks)
{
    // Too big to be a page, yet copied: attachments are found through links.
    test::write_text(m_export / "big.bin", "");
    // Growing the file sets its size without the test having to write the content. One byte over
    // the limit is enough to be reported as oversize.
    fs::resize_file(m_export / "big.bin", kMaxNoteBytes + 1);
    test::write_text(m_export / ("Home " + kHomeId) / ("Sub " + kSubId + ".md"),
        "# Sub\nBack to [home](../Home%20" + kHomeId + ".md), see [](../big.bin).\n");
    Recorder recorder;
    auto const result = notion_import_run(recorder.reporting(), 7, args_for(m_export, m_root, { true, false, true, false }),
        {}, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    auto const& summary = *result;
    EXPECT_EQ(summary.job_id, 7u);
    EXPECT_EQ(summary.imported_notes, 4u);
    EXPECT_EQ(summary.merged_notes, 0u);
    EXPECT_EQ(summary.copied_attachments, 2u);
    EXPECT_EQ(summary.skipped, 1u); // The page whose title cleans to nothing.
    EXPECT_EQ(summary.skipped_csvs, 1u);
    EXPECT_EQ(summary.dest_path, import_folder().string());

    auto const out = import_folder();
    // Home's links need the shared link encoding for their spaces to pass
    // through unchanged.
    EXPECT_EQ(test::read_text(out / "Home.md"), "See [Sub](Home/Sub.md) and ![](./_assets/Home/fig.png).\n");
    // Assets lie beside the note that uses them: Sub.md is in Home, so ./_assets/Sub/big.bin means
    // Home/_assets/Sub/big.bin, while Home.md one level up uses _assets/Home.
    EXPECT_EQ(test::read_text(out / "Home" / "Sub.md"), "Back to [home](../Home.md), see [big.bin](./_assets/Sub/big.bin).\n");
    EXPECT_EQ(test::read_text(out / "_assets" / "Home" / "fig.png"), "PNG");
    // Equal titles: the page first in path order keeps the plain name.
    EXPECT_EQ(test::read_text(out / "Home" / "Twin.md"), "first twin\n");
    EXPECT_EQ(test::read_text(out / "Home" / "Twin 2.md"), "second twin\n");
    // Neither the dot folder, the database nor the link to a secret became a note.
    EXPECT_FALSE(fs::exists(out / ".trash"));
    EXPECT_FALSE(fs::exists(out / "leak.md"));
    EXPECT_FALSE(fs::exists(out / "Tasks.md"));

    std::vector<std::string> kinds;
    for (auto const& issue : summary.issues)
        kinds.push_back(issue.kind);
    // big.bin raises an oversize issue and is still copied, and it does not count as skipped: that
    // number stays at 1 for the nameless page. The vector comparison also fixes the order of the
    // two issues.
    EXPECT_EQ(kinds, (std::vector<std::string> { "oversize", "invalid_name" }));
    EXPECT_EQ(summary.issues[0].detail, std::to_string(kMaxNoteBytes + 1) + " bytes exceeds the 50 MB limit");
    EXPECT_EQ(fs::file_size(out / "Home" / "_assets" / "Sub" / "big.bin"), kMaxNoteBytes + 1);
    EXPECT_EQ(recorder.messages, (std::vector<std::string> { "Scanning export", "Importing pages" }));
    ASSERT_FALSE(recorder.task_progress.empty());
    // Five pages are counted although four notes were written, because the skipped page advances
    // the progress too.
    EXPECT_EQ(recorder.task_progress.back(), (std::pair<std::uint64_t, std::uint64_t> { 5, 5 }));
}

TEST_F(NotionExportFixture, DestinationDecidesTheImportFolderName)
{
    struct Case {
        std::string label;
        std::optional<std::string> dest;
        fs::path want;
    };
    // A relative destination is taken below the notes folder, an absolute one as it stands, so it
    // may lie in the universe but outside the notes. The import folder is created inside the
    // destination and gets "(Imported)" only when that is the notes folder itself.
    Case const cases[] = {
        { "notes folder itself", std::nullopt, m_root / "notes" / "Knowledgebase (Imported)" },
        { "empty means the notes folder", std::string(), m_root / "notes" / "Knowledgebase (Imported)" },
        { "sub-folder keeps the name", std::string("Imports/Notion"), m_root / "notes" / "Imports" / "Notion" / "Knowledgebase" },
        { "absolute inside the universe", (m_root / "elsewhere").string(), m_root / "elsewhere" / "Knowledgebase" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto args = args_for(m_export, m_root);
        args.dest_subpath = c.dest;
        auto const result = notion_import_run({}, 1, args, {}, {});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->dest_path, c.want.string());
        EXPECT_TRUE(fs::is_regular_file(c.want / "Home.md"));
        // The first two rows expect the same folder. Were it left in place, the second run would
        // find it taken and choose a numbered name.
        fs::remove_all(c.want);
    }
}

// Needs the shared free-folder step: the second run takes "<name> 2".
TEST_F(NotionExportFixture, SecondImportGetsANumberedFolderAndOverwritesNothing)
{
    auto const first = notion_import_run({}, 1, args_for(m_export, m_root), {}, {});
    ASSERT_TRUE(first.has_value()) << first.error();
    test::write_text(import_folder() / "Home.md", "edited by the user\n");
    auto const second = notion_import_run({}, 2, args_for(m_export, m_root), {}, {});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->dest_path, (m_root / "notes" / "Knowledgebase (Imported) 2").string());
    EXPECT_EQ(test::read_text(import_folder() / "Home.md"), "edited by the user\n");
}

TEST_F(NotionExportFixture, PagesNamingAPaperGoIntoItsNotesInsteadOfTheImport)
{
    auto const paper = m_root / "papers" / "p1";
    fs::create_directories(paper);
    test::write_text(m_export / ("Reading " + kTwinId.substr(0, 31) + "9.md"),
        "# Reading\nDOI: 10.1000/abc\n\nMy thoughts with ![](Home%20" + kHomeId + "/fig.png).\n");
    std::vector<std::string> asked;
    // Receives the property lines without their yaml fence and answers with the folder of the
    // paper whose notes take the page. nullopt sends the page through the usual import.
    NotionPaperMatcher const matcher = [&](std::string_view properties) -> std::optional<fs::path> {
        asked.emplace_back(properties);
        if (properties == "DOI: 10.1000/abc")
            return paper;
        return std::nullopt;
    };
    auto const result = notion_import_run({}, 1, args_for(m_export, m_root, { true, true, true, true }), {}, matcher);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->merged_notes, 1u);
    EXPECT_EQ(result->imported_notes, 4u);
    // One question in total: pages without a property block never reach the matcher.
    EXPECT_EQ(asked, std::vector<std::string> { "DOI: 10.1000/abc" });
    EXPECT_FALSE(fs::exists(import_folder() / "Reading.md"));
    EXPECT_FALSE(fs::exists(import_folder() / "_assets" / "Reading"));
    // Needs the shared append step.
    EXPECT_EQ(test::read_text(paper / "notes.md"),
        "```yaml\nDOI: 10.1000/abc\n```\n\nMy thoughts with ![](./_assets/Reading/fig.png).\n");
}

TEST_F(NotionExportFixture, CancellingStopsBeforeTheNextPageAndStillReports)
{
    Recorder recorder;
    // Poll 0 lets the first page through and poll 1 stops the run before the second. A cancelled
    // run still returns a summary, not an error.
    recorder.cancel_after_checks = 1;
    auto const result = notion_import_run(recorder.reporting(), 3, args_for(m_export, m_root), {}, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    // The page handled first may be the nameless one, which counts as skipped, so the sum is
    // checked and not the number of notes.
    EXPECT_EQ(result->imported_notes + result->skipped, 1u);
    EXPECT_EQ(recorder.task_progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>> { { 0, 5 } }));
    // Needs the shared progress cadence: scan, transform start, done with N of N.
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_EQ(recorder.progress.front().phase, "scan");
    // The closing message reports 5 of 5 even though one page was handled, so "done" marks the end
    // of the run and not a complete import.
    EXPECT_EQ(recorder.progress.back(), (ImportProgress { 3, "done", 5, 5, std::nullopt }));
}

TEST(NotionImportArgs, DecodesObjectAndArrayFormsAndNamesMissingSwitches)
{
    struct Case {
        std::string label;
        std::string json;
        std::optional<NotionImportArgs> want;
        std::string error_part;
    };
    // The array form lists the fields in declaration order, for the options as well. An unknown
    // key such as extra is ignored and a null destination becomes nullopt, but a missing switch is
    // an error and gets no default.
    Case const cases[] = {
        { "object", R"({"exportPath":"/e","rootPath":"/r","destSubpath":null,"options":{"stripTitleH1":true,"parseProperties":false,"copyAttachments":true,"mergeIntoPapers":false},"extra":1})",
            NotionImportArgs { "/e", "/r", std::nullopt, { true, false, true, false } }, "" },
        { "arrays", R"(["/e","/r","Sub",[false,true,false,true]])",
            NotionImportArgs { "/e", "/r", "Sub", { false, true, false, true } }, "" },
        { "missing switch", R"({"exportPath":"/e","rootPath":"/r","options":{"stripTitleH1":true,"parseProperties":false,"copyAttachments":true}})",
            std::nullopt, "mergeIntoPapers" },
        { "three switches", R"(["/e","/r",null,[true,true,true]])", std::nullopt, "" },
        { "not a record", R"("text")", std::nullopt, "struct NotionImportArgs" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const decoded = decode_notion_import_args(Json::parse(c.json));
        if (!c.want) {
            ASSERT_FALSE(decoded.has_value());
            // An empty error_part is found in any string, so the row with three switches checks
            // only that decoding fails.
            EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, *c.want);
    }
}

} // namespace
} // namespace quorval::note_import
