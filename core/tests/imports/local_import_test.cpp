#include "imports/local_import.h"

#include "base/json_record.h"
#include "base/keyed_lock.h"
#include "base/runtime.h"
#include "doctext/zip_maker.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorval::imports {
namespace {

namespace fs = std::filesystem;

std::string local_import_test_pdf(std::optional<std::string> title)
{
    test::PdfMaker pdf;
    // Without a title the page is empty too: the first page's largest text would be taken instead.
    if (title)
        pdf.add_page().text(72, 700, 12, "Body text of the paper, not a title.");
    else
        pdf.add_page();
    pdf.info.title = std::move(title);
    return pdf.bytes();
}

std::string local_import_test_docx(std::string_view title, std::string_view creator, std::string_view text)
{
    return test::make_zip({
        { .name = "docProps/core.xml",
            .content = std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                   R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/">)")
                + "<dc:title>" + std::string(title) + "</dc:title><dc:creator>" + std::string(creator)
                + "</dc:creator></cp:coreProperties>" },
        { .name = "word/document.xml",
            .content = std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                   R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)")
                + "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p></w:body></w:document>" },
    });
}

std::set<std::string> local_import_test_entries(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class LocalImportTest : public ::testing::Test {
protected:
    LocalImportTest()
    {
        fs::create_directories(m_universe);
        fs::create_directories(m_picked);
    }

    ManualImportResult run(LocalPdfImportArgs args)
    {
        std::promise<ManualImportResult> answer;
        auto result = answer.get_future();
        auto const root = m_universe.string();
        import_local_document(m_runtime, m_folder_locks, std::move(args),
            [root](std::string_view candidate) { return candidate == root; },
            [&answer](ManualImportResult r) { answer.set_value(std::move(r)); });
        return result.get();
    }

    LocalPdfImportArgs args_for(fs::path const& file) const
    {
        LocalPdfImportArgs args;
        args.local_path = file.string();
        args.parent_dir = (m_universe / "papers").string();
        return args;
    }

    // The one paper folder made under `papers`, checked against the result.
    fs::path paper_folder(ManualImportResult const& result) const
    {
        auto const entries = local_import_test_entries(m_universe / "papers");
        EXPECT_EQ(entries.size(), 1u);
        auto const folder = m_universe / "papers" / *entries.begin();
        EXPECT_EQ(result.folder_path, folder.string());
        EXPECT_EQ(result.metadata_path, (folder / "metadata.yaml").string());
        EXPECT_TRUE(records::paper_id_is_folder_name(folder.filename().string()));
        return folder;
    }

    rt::Runtime m_runtime;
    std::shared_ptr<rt::KeyedLocks> m_folder_locks = std::make_shared<rt::KeyedLocks>();
    test::TempFolder m_root { "quorval-local-import" };
    fs::path m_universe = m_root / "universe";
    fs::path m_picked = m_root / "picked";
};

TEST_F(LocalImportTest, RefusesBadInputsBeforeMakingAFolder)
{
    test::write_text(m_picked / "short.pdf", "%PD");
    test::write_text(m_picked / "page.pdf", "<html>not a pdf</html>");
    test::write_text(m_picked / "data.csv", "a,b\n");
    test::write_text(m_picked / "README", "no extension");
    fs::create_symlink(m_root.path(), m_universe / "escape");

    struct RefusalCase {
        char const* name;
        std::string local_path;
        std::string parent_dir; // Empty: the universe's papers folder.
        std::string error;
        std::string code;
    };
    auto const papers = (m_universe / "papers").string();
    auto const missing = (m_picked / "missing.pdf").string();
    RefusalCase const cases[] = {
        { "blank", "   ", "", "local_path is empty", "parse-error" },
        { "relative", "docs\\a.pdf", "", "local_path must be an absolute path", "parse-error" },
        { "outside every universe", (m_picked / "short.pdf").string(), (m_root / "elsewhere").string(),
            "parent_dir is not inside an open universe: " + (m_root / "elsewhere").string(), "parse-error" },
        { "climbs out", (m_picked / "short.pdf").string(), papers + "/../../elsewhere",
            "parent_dir is not inside an open universe: " + papers + "/../../elsewhere", "parse-error" },
        { "link out", (m_picked / "short.pdf").string(), (m_universe / "escape" / "papers").string(),
            "parent_dir is not inside an open universe: " + (m_universe / "escape" / "papers").string(), "parse-error" },
        { "missing", "  " + missing + " ", "", "file not found: " + missing, "not-found" },
        { "csv", (m_picked / "data.csv").string(), "", "unsupported file type (supported: pdf, docx, xlsx/xls, pptx, epub, txt/md)",
            "parse-error" },
        { "no extension", (m_picked / "README").string(), "",
            "unsupported file type (supported: pdf, docx, xlsx/xls, pptx, epub, txt/md)", "parse-error" },
        { "three bytes", (m_picked / "short.pdf").string(), "", "selected file is not a PDF (missing %PDF- header)", "parse-error" },
        { "html as pdf", (m_picked / "page.pdf").string(), "", "selected file is not a PDF (missing %PDF- header)", "parse-error" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LocalPdfImportArgs args;
        args.local_path = c.local_path;
        args.parent_dir = c.parent_dir.empty() ? papers : c.parent_dir;
        auto const result = run(args);
        auto want = import_failure(c.error, c.code);
        EXPECT_EQ(result, want);
        EXPECT_FALSE(fs::exists(m_universe / "papers"));
        EXPECT_FALSE(fs::exists(m_root / "elsewhere"));
    }
}

TEST_F(LocalImportTest, ImportsAPdfWithItsTitle)
{
    auto const source = m_picked / "Some_Paper-v2.PDF";
    auto const pdf = local_import_test_pdf("Sparse Attention for Long Documents");
    test::write_text(source, pdf);

    auto args = args_for(source);
    args.local_path = "  " + args.local_path + "\t";
    args.abstract = "  We study attention.  ";
    auto const result = run(args);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.mode, "local");
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.code, std::nullopt);
    EXPECT_EQ(result.snapshot_status, std::nullopt);

    auto const folder = paper_folder(result);
    auto const id = folder.filename().string();
    EXPECT_EQ(result.pdf_path, (folder / (id + ".pdf")).string());
    EXPECT_EQ(local_import_test_entries(folder),
        (std::set<std::string> { id + ".pdf", "metadata.yaml", "attachments.json" }));
    EXPECT_TRUE(test::read_text(folder / (id + ".pdf")).starts_with("%PDF-"));
    EXPECT_TRUE(fs::exists(source)) << "the picked file stays where it is";

    auto const metadata = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value()) << metadata.error();
    EXPECT_EQ(metadata->id, id);
    // Without the engine the file name gives the title.
    EXPECT_EQ(metadata->title, test::pdf_engine_available() ? "Sparse Attention for Long Documents" : "Some Paper v2");
    EXPECT_TRUE(metadata->authors.empty());
    EXPECT_EQ(metadata->abstract, "We study attention.");
    EXPECT_EQ(metadata->url, "file://" + source.string());

    auto const attachments = records::read_attachments_file_blocking(folder);
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    ASSERT_EQ((*attachments)->items.size(), 1u);
    auto const& item = (*attachments)->items[0];
    EXPECT_EQ(item.kind, records::AttachmentKind::Pdf);
    EXPECT_EQ(item.path, id + ".pdf");
    EXPECT_EQ(item.url, "file://" + source.string());
    EXPECT_TRUE(item.is_main);
    EXPECT_EQ(item.order, 0u);
    EXPECT_EQ(item.mime_type, "application/pdf");
    EXPECT_GT(item.added_at, 0);
    EXPECT_NE(item.id, id);
}

TEST_F(LocalImportTest, APdfWithoutATitleTakesTheFileName)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto const source = m_picked / "my_paper-v2.pdf";
    test::write_text(source, local_import_test_pdf(std::nullopt));
    auto const result = run(args_for(source));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    auto const metadata = records::parse_metadata_yaml(test::read_text(paper_folder(result) / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->title, "my paper v2");
}

TEST_F(LocalImportTest, ImportsADocxWithItsPropertiesAndText)
{
    auto const source = m_picked / "draft.docx";
    test::write_text(source, local_import_test_docx("Graphs of Citations", "Ann Lee", "Citations form graphs."));
    auto const result = run(args_for(source));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.pdf_path, std::nullopt);

    auto const folder = paper_folder(result);
    auto const id = folder.filename().string();
    EXPECT_EQ(local_import_test_entries(folder),
        (std::set<std::string> { id + ".docx", "metadata.yaml", "attachments.json", "fulltext.txt" }));
    EXPECT_EQ(test::read_text(folder / "fulltext.txt"), "Citations form graphs.\n");
    auto const metadata = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->title, "Graphs of Citations");
    EXPECT_EQ(metadata->authors, (std::vector<std::string> { "Ann Lee" }));
    EXPECT_EQ(metadata->abstract, std::nullopt);

    auto const attachments = records::read_attachments_file_blocking(folder);
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    ASSERT_EQ((*attachments)->items.size(), 1u);
    EXPECT_EQ((*attachments)->items[0].kind, records::AttachmentKind::Docx);
    EXPECT_EQ((*attachments)->items[0].path, id + ".docx");
}

TEST_F(LocalImportTest, GivenTitleAndAuthorsWinOverTheDocument)
{
    auto const source = m_picked / "draft.docx";
    test::write_text(source, local_import_test_docx("Document Title", "Doc Author", "text"));

    // A given title without authors still takes the document's authors.
    auto args = args_for(source);
    args.title = "  Typed Title ";
    auto const titled = run(args);
    ASSERT_TRUE(titled.ok);
    auto const first = records::parse_metadata_yaml(test::read_text(paper_folder(titled) / "metadata.yaml"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->title, "Typed Title");
    EXPECT_EQ(first->authors, (std::vector<std::string> { "Doc Author" }));
    fs::remove_all(m_universe / "papers");

    args.title = " ";
    args.authors = { " Zuz ", "Zuz", "", "Bob" };
    auto const authored = run(args);
    ASSERT_TRUE(authored.ok);
    auto const second = records::parse_metadata_yaml(test::read_text(paper_folder(authored) / "metadata.yaml"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->title, "Document Title");
    EXPECT_EQ(second->authors, (std::vector<std::string> { "Zuz", "Bob" }));
}

TEST_F(LocalImportTest, ImportsATextFileAndSkipsBlankText)
{
    auto const source = m_picked / "reading_notes-2024.txt";
    test::write_text(source, "Notes on the paper.\n");
    auto const result = run(args_for(source));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    auto const folder = paper_folder(result);
    auto const id = folder.filename().string();
    EXPECT_EQ(test::read_text(folder / (id + ".txt")), "Notes on the paper.\n");
    EXPECT_EQ(test::read_text(folder / "fulltext.txt"), "Notes on the paper.\n");
    auto const metadata = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->title, "reading notes 2024");
    fs::remove_all(m_universe / "papers");

    auto const blank = m_picked / "blank.md";
    test::write_text(blank, " \n\t\n");
    auto const quiet = run(args_for(blank));
    ASSERT_TRUE(quiet.ok);
    EXPECT_FALSE(fs::exists(paper_folder(quiet) / "fulltext.txt"));
}

TEST_F(LocalImportTest, AcceptsAnImageAsItsOwnKind)
{
    auto const source = m_picked / "figure-3.PNG";
    test::write_text(source, "\x89PNG\r\n\x1a\n");
    auto const result = run(args_for(source));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.pdf_path, std::nullopt);
    auto const folder = paper_folder(result);
    auto const id = folder.filename().string();
    EXPECT_TRUE(fs::is_regular_file(folder / (id + ".png")));
    auto const attachments = records::read_attachments_file_blocking(folder);
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    EXPECT_EQ((*attachments)->items.at(0).kind, records::AttachmentKind::Image);
    auto const metadata = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->title, "figure 3");
}

TEST_F(LocalImportTest, AFailedCopyLeavesNoFolder)
{
    // A folder passes the existence check and then cannot be copied.
    fs::create_directories(m_picked / "folder.txt");
    auto const result = run(args_for(m_picked / "folder.txt"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, "unknown");
    EXPECT_TRUE(result.error.value_or("").starts_with("copy file: ")) << result.error.value_or("");
    EXPECT_TRUE(fs::is_empty(m_universe / "papers"));
}

TEST(ManualImportResult, WritesEveryKeyInOrder)
{
    ManualImportResult result;
    result.ok = true;
    result.mode = "local";
    result.folder_path = "/u/p";
    EXPECT_EQ(json::encode(result).dump(),
        R"({"ok":true,"mode":"local","folderPath":"/u/p","pdfPath":null,"metadataPath":null,"error":null,)"
        R"("code":null,"snapshotStatus":null,"snapshotDetail":null})");
    EXPECT_EQ(json::encode(import_failure("file not found: /x", "not-found")).dump(),
        R"({"ok":false,"mode":null,"folderPath":null,"pdfPath":null,"metadataPath":null,"error":"file not found: /x",)"
        R"("code":"not-found","snapshotStatus":null,"snapshotDetail":null})");
}

TEST(LocalPdfImportArgs, ReadsTheFrontEndsKeys)
{
    auto const full = json::decode<LocalPdfImportArgs>(Json::parse(
        R"({"localPath":"/p/a.pdf","parentDir":"/u","title":"T","authors":["A"],"abstract":"X"})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->local_path, "/p/a.pdf");
    EXPECT_EQ(full->parent_dir, "/u");
    EXPECT_EQ(full->title, "T");
    EXPECT_EQ(full->authors, (std::vector<std::string> { "A" }));
    EXPECT_EQ(full->abstract, "X");

    auto const bare = json::decode<LocalPdfImportArgs>(Json::parse(R"({"localPath":"/p/a.pdf","parentDir":"/u"})"));
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_TRUE(bare->authors.empty());
    EXPECT_EQ(bare->title, std::nullopt);

    auto const missing = json::decode<LocalPdfImportArgs>(Json::parse(R"({"localPath":"/p/a.pdf"})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `parentDir`");

    // The array form: trailing optional members may be left out, required ones not.
    auto const short_array = json::decode<LocalPdfImportArgs>(Json::parse(R"(["/p/a.pdf","/u","T"])"));
    ASSERT_TRUE(short_array.has_value()) << short_array.error();
    EXPECT_EQ(short_array->title, "T");
    EXPECT_TRUE(short_array->authors.empty());
    EXPECT_EQ(short_array->abstract, std::nullopt);
    auto const bare_array = json::decode<LocalPdfImportArgs>(Json::parse(R"(["/p/a.pdf","/u"])"));
    ASSERT_TRUE(bare_array.has_value()) << bare_array.error();
    EXPECT_EQ(bare_array->title, std::nullopt);
    auto const too_short = json::decode<LocalPdfImportArgs>(Json::parse(R"(["/p/a.pdf"])"));
    ASSERT_FALSE(too_short.has_value());
    EXPECT_EQ(too_short.error(), "invalid length 1, expected struct LocalPdfImportArgs with 5 elements");
}

TEST(LocalImportNaming, StoredExtensionAndFileNameTitle)
{
    struct ExtensionCase {
        std::string_view source;
        std::string_view want;
    };
    constexpr ExtensionCase extensions[] = {
        { "/p/Paper.PDF", "pdf" },
        { "/p/a.tar.GZ", "gz" },
        { "/p/README", "bin" },
        { "/p/notes.", "bin" },
        { "/p/.pdf", "bin" }, // A hidden file's only point starts no extension.
        { "/p.d/file", "bin" },
        { "/p/x.\xC3", "bin" },
        { "/p/x.\xC3\xA9T", "\xC3\xA9t" },
    };
    for (auto const& c : extensions) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(stored_file_extension(c.source), c.want);
    }

    struct TitleCase {
        std::string_view stem;
        std::optional<std::string_view> want;
    };
    TitleCase const titles[] = {
        { "my_paper-v2", "my paper v2" },
        { "__a--B_ ", "  a  B  " }, // Runs stay runs; nothing trimmed, no case change.
        { "Déjà_vu", "Déjà vu" },
        { "bad\xFFname", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : titles) {
        SCOPED_TRACE(c.stem);
        auto const got = title_from_file_name(c.stem);
        EXPECT_EQ(got.has_value(), c.want.has_value());
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(LocalImportNaming, PdfTitleJobAnswersATitleOrNothing)
{
    test::TempFolder folder("quorval-pdf-title-job");
    test::write_text(folder / "titled.pdf", local_import_test_pdf("Sparse Attention for Long Documents"));
    test::write_text(folder / "broken.pdf", "%PDF-1.7\nnot really a PDF");
    rt::Runtime runtime;
    auto run = [&](fs::path const& path) {
        std::promise<std::optional<std::string>> answer;
        auto title = answer.get_future();
        pdf_title_job(runtime, path.string(), std::string("titled"),
            [&answer](std::optional<std::string> got) { answer.set_value(std::move(got)); });
        return title.get();
    };
    EXPECT_EQ(run(folder / "broken.pdf"), std::nullopt);
    EXPECT_EQ(run(folder / "missing.pdf"), std::nullopt);
    if (test::pdf_engine_available())
        EXPECT_EQ(run(folder / "titled.pdf"), "Sparse Attention for Long Documents");
    else
        EXPECT_EQ(run(folder / "titled.pdf"), std::nullopt) << "no engine, no title, no failure";
}

TEST(CleanAuthorNames, TrimsAndDropsBlanksAndRepeats)
{
    std::vector<std::string> const names = { " Zuz ", "Zuz", "", "  ", "Bob", "bob", "Zuz\t" };
    EXPECT_EQ(clean_author_names(names), (std::vector<std::string> { "Zuz", "Bob", "bob" }));
    EXPECT_TRUE(clean_author_names({}).empty());
}

} // namespace
} // namespace quorval::imports
