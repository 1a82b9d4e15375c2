#include "fetch/pdf_download.h"

#include "base/runtime.h"
#include "support/fake_http_server.h"
#include "support/loopback_listener.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorval::fetch {
namespace {

namespace fs = std::filesystem;

std::string pdf_download_test_pdf()
{
    test::PdfMaker pdf;
    pdf.info.title = "Checked Downloads of Papers";
    pdf.add_page().text(72, 700, 17, "Checked Downloads of Papers");
    return pdf.bytes();
}

// One answer written byte for byte on a loopback socket, for what cpp-httplib
// will not send: an answer without any Content-Type header.
class PdfDownloadRawServer {
public:
    explicit PdfDownloadRawServer(std::string answer)
    {
        auto const listener = quorval::test::listen_on_loopback(1);
        m_socket = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this, answer = std::move(answer)] {
            int const client = ::accept(m_socket, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto const got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                auto const put = ::write(client, answer.data() + sent, answer.size() - sent);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            ::close(client);
        });
    }
    ~PdfDownloadRawServer()
    {
        m_thread.join();
        ::close(m_socket);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/paper.pdf"; }

private:
    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
};

class PdfDownloadTest : public ::testing::Test {
protected:
    PdfDownloadResult download(std::string const& url, std::optional<fs::path> destination = std::nullopt)
    {
        std::promise<PdfDownloadResult> answer;
        auto result = answer.get_future();
        download_pdf_checked(m_runtime, net::HttpClient(), url, destination.value_or(target()),
            [&answer](PdfDownloadResult r) { answer.set_value(std::move(r)); });
        return result.get();
    }
    fs::path target() const { return m_folder / "paper.pdf"; }

    // Nothing but the folder's own entries may be left: no target, no temporary file.
    void expect_nothing_stored() const
    {
        EXPECT_TRUE(fs::is_empty(m_folder.path())) << "something was left in " << m_folder.path();
    }

    void serve_raw(std::string path, std::string body, std::optional<std::string> content_type, int status = 200)
    {
        m_server.route("GET", std::move(path), [=](httplib::Request const&, httplib::Response& response) {
            response.status = status;
            if (content_type)
                response.set_header("Content-Type", *content_type);
            response.body = body;
        });
    }

    // Announces `announced` bytes and closes the connection after `body`.
    void serve_cut(std::string path, std::string body, std::size_t announced)
    {
        m_server.route("GET", std::move(path), [=](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(announced, "application/pdf",
                [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset < body.size()) {
                        sink.write(body.data() + offset, body.size() - offset);
                        return true;
                    }
                    return false;
                });
        });
    }

    rt::Runtime m_runtime;
    testing::FakeHttpServer m_server;
    test::TempFolder m_folder { "quorval-pdf-download" };
};

TEST_F(PdfDownloadTest, StoresAPdfWhateverPdfTypeTheServerNames)
{
    struct TypeCase {
        char const* name;
        std::optional<std::string> type;
    };
    TypeCase const cases[] = {
        { "plain", "application/pdf" },
        { "capitals", "Application/PDF" },
        { "x-pdf", "application/x-pdf" },
        { "parameters", "application/pdf; qs=0.001" },
        { "empty", "" },
        { "not-ascii", "application/octet-stream \xC3\xA9" }, // Unreadable: counts as empty.
    };
    auto const pdf = pdf_download_test_pdf();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        serve_raw(std::string("/") + c.name + ".pdf", pdf, c.type);
        auto const destination = m_folder / (std::string(c.name) + ".pdf");
        auto const result = download(m_server.url(std::string("/") + c.name + ".pdf"), destination);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        auto const stored = test::read_text(destination);
        EXPECT_TRUE(stored.starts_with("%PDF-"));
    }
    // The body is taken as sent: no compressed answer is asked for.
    for (auto const& request : m_server.requests())
        EXPECT_EQ(request.header("Accept-Encoding"), "");
}

TEST_F(PdfDownloadTest, WithoutAContentTypeTheBodyDecides)
{
    auto const pdf = pdf_download_test_pdf();
    {
        PdfDownloadRawServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pdf.size())
            + "\r\nConnection: close\r\n\r\n" + pdf);
        auto const result = download(server.url());
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_TRUE(fs::is_regular_file(target()));
        fs::remove(target());
    }
    PdfDownloadRawServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html>sign in</html>");
    auto const result = download(server.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "downloaded body is not a PDF (missing %PDF- header)");
    expect_nothing_stored();
}

TEST_F(PdfDownloadTest, RefusesWhatIsNotAPdfAndStoresNothing)
{
    struct RefusalCase {
        char const* path;
        int status;
        std::optional<std::string> type;
        std::string body;
        PdfDownloadErrorKind kind;
        std::string message; // "{url}" stands for the address asked for.
    };
    auto const pdf = pdf_download_test_pdf();
    RefusalCase const cases[] = {
        { "/forbidden", 403, "text/html", "<html>no</html>", PdfDownloadErrorKind::Message, "HTTP 403 from {url}" },
        { "/gone", 404, "text/html", "<html>gone</html>", PdfDownloadErrorKind::NotFound, "HTTP 404 from {url}" },
        { "/error", 500, std::nullopt, "", PdfDownloadErrorKind::Message, "HTTP 500 from {url}" },
        { "/login", 200, "text/html; charset=utf-8", pdf, PdfDownloadErrorKind::Message,
            "expected pdf, got Content-Type 'text/html; charset=utf-8'" },
        { "/octets", 200, "Application/Octet-Stream", pdf, PdfDownloadErrorKind::Message,
            "expected pdf, got Content-Type 'application/octet-stream'" },
        { "/page", 200, "application/pdf", "<html>a login wall</html>", PdfDownloadErrorKind::Message,
            "downloaded body is not a PDF (missing %PDF- header)" },
        { "/short", 200, "application/pdf", "%PDF", PdfDownloadErrorKind::Message,
            "downloaded body is not a PDF (missing %PDF- header)" },
        { "/empty", 200, std::nullopt, "", PdfDownloadErrorKind::Message,
            "downloaded body is not a PDF (missing %PDF- header)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        serve_raw(c.path, c.body, c.type, c.status);
        auto const url = m_server.url(c.path);
        auto const result = download(url);
        ASSERT_FALSE(result.has_value());
        auto want = c.message;
        if (auto const at = want.find("{url}"); at != std::string::npos)
            want.replace(at, 5, url);
        EXPECT_EQ(result.error(), (PdfDownloadError { c.kind, want }));
        EXPECT_EQ(result.error().is_not_found(), c.status == 404);
        auto const reported = pdf_download_fetch_error(result.error(), url);
        EXPECT_EQ(reported.code(), c.status == 404 ? "not-found" : "network");
        EXPECT_EQ(reported.message, want + " (url=" + url + ")");
        expect_nothing_stored();
    }
}

TEST_F(PdfDownloadTest, ACutTransferIsReportedAsTruncated)
{
    auto const pdf = pdf_download_test_pdf();
    ASSERT_GT(pdf.size(), 600u);
    serve_cut("/cut.pdf", pdf.substr(0, 600), 1000);
    auto const result = download(m_server.url("/cut.pdf"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "PDF download truncated: got 600 bytes, expected 1000 (per Content-Length)");
    expect_nothing_stored();

    // The header check comes first: a cut HTML page is not a PDF.
    serve_cut("/cut.html", std::string(600, '<'), 1000);
    auto const page = download(m_server.url("/cut.html"));
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().message, "downloaded body is not a PDF (missing %PDF- header)");
    expect_nothing_stored();
}

TEST_F(PdfDownloadTest, FollowsRedirectsOverHttpOnly)
{
    serve_raw("/paper.pdf", pdf_download_test_pdf(), "application/pdf");
    m_server.route("GET", "/moved", [&](httplib::Request const&, httplib::Response& response) {
        response.set_redirect(m_server.url("/paper.pdf"), 302);
    });
    auto const moved = download(m_server.url("/moved"));
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_TRUE(fs::is_regular_file(target()));
    fs::remove(target());

    for (std::string const& location : { std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/paper.pdf") }) {
        SCOPED_TRACE(location);
        m_server.route("GET", "/elsewhere", [location](httplib::Request const&, httplib::Response& response) {
            response.set_redirect(location, 302);
        });
        auto const refused = download(m_server.url("/elsewhere"));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, PdfDownloadErrorKind::Http);
        expect_nothing_stored();
    }
}

TEST_F(PdfDownloadTest, TransportFailuresCarryTheClientsText)
{
    // A port that was listening a moment ago and no longer is.
    std::string closed_url;
    {
        testing::FakeHttpServer gone;
        closed_url = gone.url("/paper.pdf");
    }
    auto const result = download(closed_url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PdfDownloadErrorKind::Http);
    EXPECT_FALSE(result.error().message.empty());
    expect_nothing_stored();
}

TEST_F(PdfDownloadTest, AFailedWriteIsAnIoError)
{
    serve_raw("/paper.pdf", pdf_download_test_pdf(), "application/pdf");
    auto const result = download(m_server.url("/paper.pdf"), m_folder / "missing" / "paper.pdf");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PdfDownloadErrorKind::Io);
    EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos) << result.error().message;
    expect_nothing_stored();
}

TEST_F(PdfDownloadTest, TheEnginesRejectionRemovesTheStoredFile)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    for (std::string const& body : { std::string("%PDF-"), std::string("%PDF-1.7\ngarbage that is no document\n") }) {
        SCOPED_TRACE(body);
        serve_raw("/damaged.pdf", body, "application/pdf");
        auto const url = m_server.url("/damaged.pdf");
        auto const result = download(url);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (PdfDownloadError { PdfDownloadErrorKind::Message,
                                      "downloaded PDF from " + url + " failed structural validation (pdfium could not parse)" }));
        expect_nothing_stored();
    }
}

TEST(PdfDownloadContentType, KeepsOnlyVisibleAsciiAndTabs)
{
    EXPECT_EQ(pdf_download_content_type(std::nullopt), "");
    EXPECT_EQ(pdf_download_content_type("Application/PDF;\tq=1"), "application/pdf;\tq=1");
    EXPECT_EQ(pdf_download_content_type("application/pdf\r"), "");
    EXPECT_EQ(pdf_download_content_type("text/html \xE2\x80\x93"), "");
}

} // namespace
} // namespace quorval::fetch
