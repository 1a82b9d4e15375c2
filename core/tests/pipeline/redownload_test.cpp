/*
 * Checks when a paper's PDF is downloaded again from arXiv and what happens to the files around
 * it. The fixture points the arXiv address at a local fake server and runs
 * redownload_pdf_if_needed to its answer, which is a new path, nothing when there was no need, or
 * an error text. The tests then compare the folder, the requests received and the log. A file at
 * the paper's own name is moved to a backup before the download and must be back under that name
 * if the download fails.
 */
#include "pipeline/redownload.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "events/pipeline_log.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "pdf/pdfium.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;

// The downloaded file is named after this id, and so is a backup, which kRedownloadBackupName
// spells out with the clock's start as its stamp.
constexpr std::string_view kRedownloadPaperId = "0b6c3d2e-1f4a-4c5b-9d8e-7a6b5c4d3e2f";
constexpr std::string_view kRedownloadArxivId = "2101.00001";
// ManualClock's wall clock starts at 2024-01-01 00:00:00 UTC.
constexpr std::string_view kRedownloadBackupName = "0b6c3d2e-1f4a-4c5b-9d8e-7a6b5c4d3e2f.corrupt-1704067200.bak.pdf";
// Starts like a PDF but holds no document, so recognising it as damaged takes an attempt to open
// it; a look at the first bytes is not enough.
constexpr std::string_view kRedownloadDamaged = "%PDF-1.4\nthis file was cut short";

// Makes a real one-page document, since a download is accepted only if the PDF engine can open it.
std::string redownload_test_pdf(std::string_view title)
{
    test::PdfMaker pdf;
    pdf.info.title = std::string(title);
    pdf.add_page().text(72, 700, 17, title);
    return pdf.bytes();
}

// Lists files and folders directly inside, without descending. Comparing the whole set also
// catches a leftover temporary file or an unexpected backup.
std::set<std::string> redownload_folder_names(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Each test has its own server, clock and folder, so requests and files can be compared as
// complete lists.
class RedownloadTest : public ::testing::Test {
protected:
    // Done before any test body runs, so no request goes to the real service.
    RedownloadTest() { m_urls.set(net::Service::Arxiv, m_server.base_url()); }

    RedownloadResult run(std::string paper_id, std::optional<fs::path> pdf_path,
        std::optional<std::string> arxiv_id = std::string(kRedownloadArxivId))
    {
        // The answer arrives through a callback, and the promise turns it into a plain return
        // value. The callback must be called exactly once: without a call get() would wait
        // forever, and a second set_value would throw.
        std::promise<RedownloadResult> answer;
        auto result = answer.get_future();
        redownload_pdf_if_needed(std::move(paper_id), folder(), std::move(pdf_path), std::move(arxiv_id),
            RedownloadAccess { m_runtime, m_urls, net::HttpClient(), m_clock },
            [&answer](RedownloadResult r) { answer.set_value(std::move(r)); });
        return result.get();
    }

    fs::path const& folder() const { return m_folder.path(); }
    fs::path target() const { return folder() / (std::string(kRedownloadPaperId) + ".pdf"); }
    std::string address(std::string_view arxiv_id = kRedownloadArxivId) const
    {
        return m_server.url("/pdf/" + std::string(arxiv_id) + ".pdf");
    }
    std::string failure(std::string_view cause) const
    {
        // The text the caller gets wraps the cause in a sentence with the address. The log carries
        // the bare cause, so tests keep the two apart.
        return "PDF missing or unreadable; re-downloading it from " + address() + " failed: " + std::string(cause);
    }

    void serve(std::string_view arxiv_id, std::string body, std::string content_type)
    {
        m_server.serve("/pdf/" + std::string(arxiv_id) + ".pdf", std::move(body), std::move(content_type));
    }

    rt::Runtime m_runtime;
    testing::FakeHttpServer m_server;
    net::ServiceUrls m_urls;
    // Backups are stamped from this clock and not from the system's, which makes their names known
    // in advance.
    rt::ManualClock m_clock;
    test::TempFolder m_folder { "quorval-redownload" };
};

TEST_F(RedownloadTest, APaperWithoutArxivIdIsLeftAloneWithoutARequest)
{
    log::ScopedCapture capture;
    // Without an arXiv id there is nowhere to download from, so even a missing PDF is no error:
    // the run succeeds and answers nothing.
    auto const result = run(std::string(kRedownloadPaperId), folder() / "missing.pdf", std::nullopt);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(RedownloadTest, APdfThatOpensIsLeftAloneWithoutARequest)
{
    // Telling a good PDF from a damaged one needs the PDF engine, so the test is skipped where it
    // is not available.
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto const good = redownload_test_pdf("Kept As It Is");
    test::write_text(target(), good);

    auto const result = run(std::string(kRedownloadPaperId), target());

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_TRUE(m_server.requests().empty());
    // The file is still alone in the folder: no backup is made before the PDF has been found
    // unreadable.
    EXPECT_EQ(redownload_folder_names(folder()), std::set<std::string> { target().filename().string() });
    EXPECT_EQ(test::read_text(target()), good);
}

// Which path the run is given as the paper's PDF: none, "<id>.pdf" itself, or "paper.pdf" beside
// it.
enum class RedownloadRecorded { None, OwnName, OtherName };
// What the server sends. Html is refused for its content type; Unparsable has the right type and
// the right first bytes and fails only when it is opened.
enum class RedownloadAnswer { Pdf, NotFound, Html, Unparsable };

struct RedownloadCase {
    std::string_view name;
    RedownloadRecorded recorded;
    /// The bytes at "<id>.pdf" before the run; empty: no such file. For
    /// OwnName they are the recorded PDF itself.
    std::string_view target_before;
    RedownloadAnswer answer;
};

constexpr std::string_view kRedownloadOldTarget = "an older file at the paper's own name";

// A filled target_before means that a backup is expected, whether or not that file is the recorded
// PDF, because the download would take its place. The answer then decides whether the backup stays
// or is put back.
constexpr RedownloadCase kRedownloadCases[] = {
    { "damaged own file, 404: put back", RedownloadRecorded::OwnName, kRedownloadDamaged, RedownloadAnswer::NotFound },
    { "damaged own file, good PDF: backup kept", RedownloadRecorded::OwnName, kRedownloadDamaged, RedownloadAnswer::Pdf },
    { "damaged own file, unparsable PDF: put back", RedownloadRecorded::OwnName, kRedownloadDamaged,
        RedownloadAnswer::Unparsable },
    { "damaged other name, good PDF", RedownloadRecorded::OtherName, {}, RedownloadAnswer::Pdf },
    { "damaged other name, 404", RedownloadRecorded::OtherName, {}, RedownloadAnswer::NotFound },
    { "other name and a file at the own name, HTML: put back", RedownloadRecorded::OtherName, kRedownloadOldTarget,
        RedownloadAnswer::Html },
    { "other name and a file at the own name, good PDF: backup kept", RedownloadRecorded::OtherName,
        kRedownloadOldTarget, RedownloadAnswer::Pdf },
    { "nothing recorded, a file at the own name, unparsable PDF: put back", RedownloadRecorded::None,
        kRedownloadOldTarget, RedownloadAnswer::Unparsable },
    { "nothing recorded, nothing there, good PDF", RedownloadRecorded::None, {}, RedownloadAnswer::Pdf },
};

TEST_F(RedownloadTest, AFileAtTheOwnNameIsBackedUpAndPutBackWhenTheDownloadFails)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto const other = folder() / "paper.pdf";
    auto const backup = folder() / std::string(kRedownloadBackupName);

    for (auto const& c : kRedownloadCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder. The backup name is the same for all of them, so
        // one left by an earlier case would be mistaken for the next one's.
        for (auto const& entry : fs::directory_iterator(folder()))
            fs::remove(entry.path());
        if (!c.target_before.empty())
            test::write_text(target(), c.target_before);
        std::optional<fs::path> recorded;
        if (c.recorded == RedownloadRecorded::OwnName)
            recorded = target();
        if (c.recorded == RedownloadRecorded::OtherName) {
            test::write_text(other, kRedownloadDamaged);
            recorded = other;
        }
        std::string cause;
        // Every case sets up the same address again, so the answer must replace the one of the
        // case before. The cause is left empty for a good PDF, where no error is expected.
        switch (c.answer) {
        case RedownloadAnswer::Pdf:
            serve(kRedownloadArxivId, redownload_test_pdf("Fetched Again"), "application/pdf");
            break;
        case RedownloadAnswer::NotFound:
            m_server.route("GET", "/pdf/" + std::string(kRedownloadArxivId) + ".pdf",
                [](httplib::Request const&, httplib::Response& response) {
                    response.status = 404;
                    response.set_content("no such paper", "text/plain");
                });
            cause = "HTTP 404 from " + address();
            break;
        case RedownloadAnswer::Html:
            // Sent in mixed case on purpose: the expected message shows the content type in lower
            // case.
            serve(kRedownloadArxivId, "<html><body>Sign in</body></html>", "Text/HTML; Charset=UTF-8");
            cause = "expected pdf, got Content-Type 'text/html; charset=utf-8'";
            break;
        case RedownloadAnswer::Unparsable:
            serve(kRedownloadArxivId, "%PDF-1.7\nnothing a reader could use\n", "application/pdf");
            cause = "downloaded PDF from " + address() + " failed structural validation (pdfium could not parse)";
            break;
        }

        // Started after the set-up and anew for each case, so the counts below belong to a single
        // run.
        log::ScopedCapture capture;
        auto const result = run(std::string(kRedownloadPaperId), recorded);

        // Filled in along the branches below and compared at the end with everything found in the
        // folder.
        std::set<std::string> want_names;
        if (c.recorded == RedownloadRecorded::OtherName) {
            want_names.insert("paper.pdf");
            EXPECT_EQ(test::read_text(other), kRedownloadDamaged) << "a recorded PDF under another name is touched";
        }
        auto const backed_up = capture.sink().find("redownload: corrupt PDF backed up", events::kPipelineLogTarget);
        if (c.target_before.empty()) {
            EXPECT_TRUE(backed_up.empty());
        } else {
            // Logged when the file is moved aside, before the outcome of the download is known, so
            // it is expected for failed downloads too.
            ASSERT_EQ(backed_up.size(), 1u);
            EXPECT_EQ(*backed_up[0].field("paper"), kRedownloadPaperId);
            EXPECT_EQ(*backed_up[0].field("backup"), backup.string());
        }

        if (c.answer == RedownloadAnswer::Pdf) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, std::optional<fs::path>(target()));
            EXPECT_TRUE(pdf::pdfium_accepts_pdf(target()));
            want_names.insert(target().filename().string());
            if (!c.target_before.empty()) {
                // After a good download the old file stays beside the new one under its backup
                // name, with its bytes unchanged.
                want_names.insert(backup.filename().string());
                EXPECT_EQ(test::read_text(backup), c.target_before);
            }
            auto const fetched = capture.sink().find("redownload: fresh PDF fetched", events::kPipelineLogTarget);
            ASSERT_EQ(fetched.size(), 1u);
            EXPECT_EQ(*fetched[0].field("paper"), kRedownloadPaperId);
            EXPECT_EQ(*fetched[0].field("arxiv_id"), kRedownloadArxivId);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), failure(cause));
            if (!c.target_before.empty()) {
                // Just the own name and no backup name: putting the file back is a move, not a
                // copy.
                want_names.insert(target().filename().string());
                EXPECT_EQ(test::read_text(target()), c.target_before);
            }
            auto const failed
                = capture.sink().find("redownload: arxiv fetch failed; keeping existing PDF", events::kPipelineLogTarget);
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].level, log::Level::Warn);
            EXPECT_EQ(*failed[0].field("arxiv_id"), kRedownloadArxivId);
            EXPECT_EQ(*failed[0].field("error"), cause);
        }
        EXPECT_EQ(redownload_folder_names(folder()), want_names);
        EXPECT_TRUE(capture.sink().find("redownload: failed to restore original PDF from backup").empty());
    }
}

TEST_F(RedownloadTest, TheArxivIdGoesIntoTheAddressExactlyAsStored)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    // An id of the older form contains a slash and here a version as well. The slash must reach
    // the server unescaped and the version must not be cut off.
    constexpr std::string_view kOldStyleId = "hep-th/9901001v2";
    serve(kOldStyleId, redownload_test_pdf("Strings Old Style"), "application/pdf");

    // No PDF is recorded and the folder is empty, so the download goes ahead without a backup.
    auto const result = run(std::string(kRedownloadPaperId), std::nullopt, std::string(kOldStyleId));

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::optional<fs::path>(target()));
    auto const requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/pdf/hep-th/9901001v2.pdf");
}

TEST_F(RedownloadTest, ABackupBefore1970IsStampedZero)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    // One day before 1970, which is -86400 in Unix seconds. The stamp in the file name stops at 0,
    // so it has no minus sign.
    m_clock.set_system_time(rt::SystemTime(std::chrono::seconds(-86400)));
    test::write_text(target(), kRedownloadDamaged);
    serve(kRedownloadArxivId, redownload_test_pdf("Fetched Again"), "application/pdf");

    auto const result = run(std::string(kRedownloadPaperId), target());

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(test::read_text(folder() / (std::string(kRedownloadPaperId) + ".corrupt-0.bak.pdf")), kRedownloadDamaged);
}

// The id becomes part of a file name. Joined to the inner folder, "../outside" would lead to
// outside.pdf one level up, and that damaged file would be moved away and replaced.
TEST_F(RedownloadTest, AnIdThatIsNoPlainFileNameIsRefusedBeforeAnyRequest)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto const outside = folder() / "outside.pdf";
    test::write_text(outside, kRedownloadDamaged);
    auto const inner = folder() / "paper";
    fs::create_directories(inner);

    // Written out here instead of calling run(), which passes the outer folder; this test needs
    // the inner one.
    std::promise<RedownloadResult> answer;
    auto result = answer.get_future();
    redownload_pdf_if_needed("../outside", inner, std::nullopt, std::string(kRedownloadArxivId),
        RedownloadAccess { m_runtime, m_urls, net::HttpClient(), m_clock },
        [&answer](RedownloadResult r) { answer.set_value(std::move(r)); });
    auto const got = result.get();

    ASSERT_FALSE(got.has_value());
    // The message has the usual wrapping with the address, although the id is refused before a
    // request is sent.
    EXPECT_EQ(got.error(), failure("invalid paper id: \"../outside\""));
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_EQ(test::read_text(outside), kRedownloadDamaged);
    // Neither a backup nor a download has appeared in the outer folder.
    EXPECT_EQ(redownload_folder_names(folder()), (std::set<std::string> { "outside.pdf", "paper" }));
}

} // namespace
} // namespace quorval::pipeline
