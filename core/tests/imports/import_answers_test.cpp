// The import commands' answers on the wire: every key in the order the
// window has always read them, null for what a result does not hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "imports/arxiv_import.h"
#include "imports/local_import.h"
#include "openreview/openreview_import.h"

namespace quorval {
namespace {

struct AnswerCase {
    char const* name;
    std::string written;
    char const* expected;
};

TEST(ImportAnswers, AreWrittenKeyForKeyAsTheWindowReadsThem)
{
    imports::ArxivImportResult const arxiv { .ok = true, .folder_path = "/u/Paper", .pdf_path = "/u/Paper/2301.00001.pdf",
        .metadata_path = "/u/Paper/metadata.yaml", .error = "e", .code = "c" };
    openreview::OpenReviewImportResult const openreview { .ok = false, .folder_path = "/u/Forum", .pdf_path = std::nullopt,
        .metadata_path = "/u/Forum/metadata.yaml", .error = "duplicate", .code = "duplicate" };
    imports::AttachArxivResult const attach_arxiv { .ok = true, .arxiv_id = "2301.00001", .downloaded_pdf = true,
        .metadata_path = "/u/P/metadata.yaml", .error = std::nullopt, .code = std::nullopt };
    openreview::AttachOpenReviewResult const attach_openreview { .ok = false, .openreview_id = "abc", .downloaded_pdf = false,
        .metadata_path = std::nullopt, .error = "gone", .code = "not-found" };
    imports::ManualImportResult const manual { .ok = true, .mode = "local", .folder_path = "/u/M", .pdf_path = "/u/M/a.pdf",
        .metadata_path = "/u/M/metadata.yaml", .error = std::nullopt, .code = std::nullopt, .snapshot_status = "saved",
        .snapshot_detail = "d" };
    AnswerCase const cases[] = {
        { "an arXiv import", json::encode(arxiv).dump(),
            R"({"ok":true,"folderPath":"/u/Paper","pdfPath":"/u/Paper/2301.00001.pdf","metadataPath":"/u/Paper/metadata.yaml","error":"e","code":"c"})" },
        { "an empty arXiv import", json::encode(imports::ArxivImportResult {}).dump(),
            R"({"ok":false,"folderPath":null,"pdfPath":null,"metadataPath":null,"error":null,"code":null})" },
        { "an OpenReview import", json::encode(openreview).dump(),
            R"({"ok":false,"folderPath":"/u/Forum","pdfPath":null,"metadataPath":"/u/Forum/metadata.yaml","error":"duplicate","code":"duplicate"})" },
        { "an arXiv attachment", json::encode(attach_arxiv).dump(),
            R"({"ok":true,"arxivId":"2301.00001","downloadedPdf":true,"metadataPath":"/u/P/metadata.yaml","error":null,"code":null})" },
        { "an OpenReview attachment", json::encode(attach_openreview).dump(),
            R"({"ok":false,"openreviewId":"abc","downloadedPdf":false,"metadataPath":null,"error":"gone","code":"not-found"})" },
        { "a manual import", json::encode(manual).dump(),
            R"({"ok":true,"mode":"local","folderPath":"/u/M","pdfPath":"/u/M/a.pdf","metadataPath":"/u/M/metadata.yaml","error":null,"code":null,"snapshotStatus":"saved","snapshotDetail":"d"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

} // namespace
} // namespace quorval
