// The steps every importer shares: the new paper folder, the attachment
// record of a stored PDF (whose failed write is only logged), addresses
// without their queries, paths as text, and the reader of the manual
// import's argument record.
#include "imports/import_steps.h"

#include "base/error.h"
#include "base/json_record.h"
#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "records/identifiers.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks import_steps_folder_locks;
} // namespace

namespace quorval::imports {
namespace {

namespace fs = std::filesystem;

constexpr PdfRecordLog kImportStepsTestLog { "orvantis_core::fetch::manual",
    "import_pdf: failed to write attachments.json (legacy fallback will synthesize one)" };

TEST(NewPaperFolder, TwoImportsAtOnceGetTwoFolders)
{
    test::TempFolder root { "quorval-import-steps" };
    auto const parent = root / "universe" / "nested";
    auto first = std::async(std::launch::async, [&parent] { return new_paper_folder(parent); });
    auto second = std::async(std::launch::async, [&parent] { return new_paper_folder(parent); });
    auto const a = first.get();
    auto const b = second.get();
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_NE(a->id, b->id);
    for (auto const* made : { &*a, &*b }) {
        SCOPED_TRACE(made->id);
        EXPECT_TRUE(records::paper_id_is_folder_name(made->id));
        ASSERT_EQ(made->id.size(), 36u);
        EXPECT_EQ(made->id[14], '4'); // Version 4.
        EXPECT_NE(std::string("89ab").find(made->id[19]), std::string::npos); // RFC 4122 variant.
        EXPECT_EQ(made->folder, parent / made->id);
        EXPECT_TRUE(fs::is_directory(made->folder));
    }
}

TEST(NewPaperFolder, AParentThatCannotHoldFoldersIsTheSystemsError)
{
    test::TempFolder root { "quorval-import-steps" };
    // A file in the way refuses every user, root included.
    test::write_text(root / "file", "x");
    auto const made = new_paper_folder(root / "file" / "universe");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), os_error_text(std::make_error_code(std::errc::not_a_directory)));
    EXPECT_EQ(test::read_text(root / "file"), "x");

    remove_new_paper_folder(root / "never-made"); // Nothing to remove is no failure.
}

TEST(RecordDownloadedPdf, WritesOneMainPdfEntry)
{
    test::TempFolder folder { "quorval-import-steps" };
    test::write_text(folder / "p.pdf", "%PDF-1.7\n");
    log::ScopedCapture capture;
    record_downloaded_pdf(import_steps_folder_locks, folder / "p.pdf", folder.path(), "https://example.org/p.pdf?x=1", kImportStepsTestLog);
    EXPECT_TRUE(capture.sink().find(kImportStepsTestLog.message).empty());

    auto const written = Json::parse(test::read_text(folder / "attachments.json"));
    EXPECT_EQ(written["version"], 1);
    ASSERT_EQ(written["items"].size(), 1u);
    auto const& item = written["items"][0];
    std::vector<std::string> keys;
    for (auto const& [key, value] : item.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "kind", "path", "url", "title", "isMain", "order", "mimeType", "addedAt" }));
    EXPECT_TRUE(records::paper_id_is_folder_name(item["id"].get<std::string>()));
    EXPECT_EQ(item["kind"], "pdf");
    EXPECT_EQ(item["path"], "p.pdf");
    EXPECT_EQ(item["url"], "https://example.org/p.pdf?x=1");
    EXPECT_EQ(item["title"], nullptr);
    EXPECT_EQ(item["isMain"], true);
    EXPECT_EQ(item["order"], 0);
    EXPECT_EQ(item["mimeType"], "application/pdf");
    // Whole seconds, not milliseconds.
    EXPECT_GT(item["addedAt"].get<std::int64_t>(), 1'600'000'000);
    EXPECT_LT(item["addedAt"].get<std::int64_t>(), 1'000'000'000'000);
}

TEST(RecordDownloadedPdf, AFailedWriteIsOnlyLogged)
{
    test::TempFolder folder { "quorval-import-steps" };
    test::write_text(folder / "p.pdf", "%PDF-1.7\n");
    fs::create_directories(folder / "attachments.json"); // A folder in the file's place.
    log::ScopedCapture capture;
    record_downloaded_pdf(import_steps_folder_locks, folder / "p.pdf", folder.path(), "https://example.org/p.pdf", kImportStepsTestLog);
    auto const records = capture.sink().find(kImportStepsTestLog.message, kImportStepsTestLog.target);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    ASSERT_NE(records[0].field("error"), nullptr);
    EXPECT_FALSE(records[0].field("error")->empty());
    EXPECT_TRUE(fs::is_directory(folder / "attachments.json"));
}

TEST(ImportLogUrl, DropsUserInformationQueryAndFragment)
{
    struct Case {
        std::string_view url;
        std::string_view want;
    };
    constexpr Case cases[] = {
        { "https://h.org/a.pdf?token=s#x", "https://h.org/a.pdf" },
        { "https://h.org/a#frag?q", "https://h.org/a" },
        { "https://h.org/a.pdf", "https://h.org/a.pdf" },
        { "https://user:secret@host/p?q#f", "https://host/p" },
        { "https://user:p@ss@host:8443/p", "https://host:8443/p" }, // The last "@" ends the password.
        { "https://token@host", "https://host" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(import_log_url(c.url), c.want);
    }
}

TEST(ImportPathText, ReplacesBytesThatAreNotUtf8)
{
    EXPECT_EQ(import_path_text("/u/caf\xC3\xA9"), "/u/caf\xC3\xA9");
    EXPECT_EQ(import_path_text("/u/caf\xE9/x"), "/u/caf\xEF\xBF\xBD/x");
}

struct ManualArgsCase {
    std::string_view json;
    std::string_view error; // Empty: must be read.
};

constexpr ManualArgsCase kManualArgsCases[] = {
    { R"({"urlOrId":"10.1000/1","parentDir":"/u","title":null,"abstract":null,"extra":5})", "" },
    { R"(["10.1000/1","/u"])", "" },
    { R"(["10.1000/1","/u",null,[],null,false])", "" },
    { R"({"parentDir":"/u"})", "missing field `urlOrId`" },
    { R"({})", "missing field `urlOrId`" },
    { R"({"urlOrId":"x"})", "missing field `parentDir`" },
    { R"({"urlOrId":"x","parentDir":null})", "invalid type: null, expected a string" },
    { R"({"urlOrId":"x","parentDir":"/u","snapshotPdf":null})", "invalid type: null, expected a boolean" },
    { R"({"urlOrId":"x","parentDir":"/u","authors":null})", "invalid type: null, expected a sequence" },
    { R"({"urlOrId":"x","parentDir":"/u","authors":"Ada"})", "invalid type: string \"Ada\", expected a sequence" },
    { R"({"urlOrId":5,"parentDir":"/u"})", "invalid type: integer `5`, expected a string" },
    { R"("10.1000/1")", "invalid type: string \"10.1000/1\", expected struct ManualImportArgs" },
    { R"(["10.1000/1"])", "invalid length 1, expected struct ManualImportArgs with 6 elements" },
    { R"(["x","/u",null,[],null,false,1])", "invalid length 7, expected fewer elements in array" },
};

TEST(ManualImportArgsRecord, ReadsObjectAndArrayFormsWithTheReadersSentences)
{
    for (auto const& c : kManualArgsCases) {
        SCOPED_TRACE(c.json);
        auto const args = json::decode<ManualImportArgs>(Json::parse(c.json));
        if (!c.error.empty()) {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), c.error);
            continue;
        }
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(args->url_or_id, "10.1000/1");
        EXPECT_EQ(args->parent_dir, "/u");
        EXPECT_EQ(args->title, std::nullopt);
        EXPECT_TRUE(args->authors.empty());
        EXPECT_EQ(args->abstract, std::nullopt);
        EXPECT_FALSE(args->snapshot_pdf);
    }

    auto const full = json::decode<ManualImportArgs>(Json::parse(
        R"({"urlOrId":" x ","parentDir":"/u","title":"T","authors":["A","B"],"abstract":"Ab","snapshotPdf":true})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->url_or_id, " x ");
    EXPECT_EQ(full->title, "T");
    EXPECT_EQ(full->authors, (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(full->abstract, "Ab");
    EXPECT_TRUE(full->snapshot_pdf);
}

} // namespace
} // namespace quorval::imports
