/*
 * Downloads a PDF to a file and reports success only after the answer, the bytes and the stored
 * file have each been checked. A blocking fetch judges status and type on the head, then the PDF
 * header and length on the body; the bytes go on to compress_downloaded_pdf, and pdfium must
 * accept the result at the destination. Each stage starts when the one before completes, and
 * `done` is moved along until the stage that ends the chain calls it. The runtime is held by
 * reference, so it must outlive the chain.
 */
#include "fetch/pdf_download.h"

#include "base/runtime.h"
#include "base/text.h"
#include "pdf/compress_entry.h"
#include "pdf/pdfium.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval::fetch {

static PdfDownloadError pdf_download_failure(PdfDownloadErrorKind kind, std::string message)
{
    return PdfDownloadError { kind, std::move(message) };
}

// Only 404 gets its own kind, which pdf_download_fetch_error turns into a not-found error; a 403
// or 500 becomes a plain message.
static PdfDownloadError pdf_download_status_error(int status, std::string const& url)
{
    return pdf_download_failure(status == 404 ? PdfDownloadErrorKind::NotFound : PdfDownloadErrorKind::Message,
        "HTTP " + std::to_string(status) + " from " + url);
}

static bool downloaded_body_has_pdf_header(std::vector<std::byte> const& body)
{
    static constexpr std::string_view kPdfMagic = "%PDF-";
    // std::equal below reads five bytes of `body` with no end check, so shorter bodies must leave
    // first.
    if (body.size() <= 4)
        return false;
    return std::equal(kPdfMagic.begin(), kPdfMagic.end(), body.begin(),
        [](char want, std::byte got) { return static_cast<unsigned char>(want) == static_cast<unsigned char>(got); });
}

static PdfDownloadError pdf_download_missing_header()
{
    return pdf_download_failure(PdfDownloadErrorKind::Message, "downloaded body is not a PDF (missing %PDF- header)");
}

static PdfDownloadError pdf_download_truncated(std::uint64_t got, std::uint64_t expected)
{
    return pdf_download_failure(PdfDownloadErrorKind::Message,
        "PDF download truncated: got " + std::to_string(got) + " bytes, expected " + std::to_string(expected)
            + " (per Content-Length)");
}

FetchError pdf_download_fetch_error(PdfDownloadError const& error, std::string_view url)
{
    return FetchError { error.is_not_found() ? FetchErrorKind::NotFound : FetchErrorKind::Network,
        error.message + " (url=" + std::string(url) + ")" };
}

std::string pdf_download_content_type(std::optional<std::string_view> header)
{
    if (!header)
        return {};
    // Tab, space and visible ASCII pass. One other byte, such as 0xE9, empties the whole value,
    // which the caller treats like a missing header. The unsigned cast keeps bytes from 0x80 up
    // from comparing as negative.
    for (char const c : *header) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return {};
    }
    return text::ascii_lower(*header);
}

// The request and the checks that need only the answer: status, type, header
// and length. Blocking.
static std::expected<std::vector<std::byte>, PdfDownloadError> fetch_checked_pdf_body(net::HttpClient const& client,
    std::string const& url)
{
    // Keeps the reason why on_head stopped the transfer; it is reported in place of the client's
    // own error for the failed send.
    std::optional<PdfDownloadError> refused;
    std::optional<std::uint64_t> announced;
    bool head_seen = false;
    std::vector<std::byte> body;

    net::HttpRequest request;
    request.url = url;
    // The announced length counts the bytes as sent; a decoded body would not match it.
    request.decoding = net::ContentDecoding::Off;
    request.max_body_bytes = kMaxPdfDownloadBytes;
    // Status and type are judged on the head, so the body of an error page or
    // of a wrong type is never read.
    request.on_head = [&](net::HttpResponseHead const& head) {
        head_seen = true;
        if (!head.is_success()) {
            refused = pdf_download_status_error(head.status, url);
            return false;
        }
        auto const type = pdf_download_content_type(head.header("Content-Type"));
        // No type passes here and leaves the decision to the body's header. "application/x-pdf"
        // passes, "text/html; charset=utf-8" is refused.
        if (!type.empty() && type.find("pdf") == std::string::npos) {
            refused = pdf_download_failure(PdfDownloadErrorKind::Message, "expected pdf, got Content-Type '" + type + "'");
            return false;
        }
        announced = head.content_length;
        // The cap keeps a huge announced length from reserving more than the body limit.
        if (announced)
            body.reserve(static_cast<std::size_t>(std::min(*announced, kMaxPdfDownloadBytes)));
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        auto const* first = reinterpret_cast<std::byte const*>(piece.data());
        body.insert(body.end(), first, first + piece.size());
        return true;
    };

    auto const response = client.send(request);
    if (!response) {
        if (refused)
            return std::unexpected(std::move(*refused));
        // A connection that closes before the announced length arrived is a
        // cut transfer, told the same way as a short body; a time limit or a
        // refused redirect stays the client's own account.
        auto const cut_short = head_seen && announced && body.size() < *announced
            && response.error().kind == net::HttpErrorKind::Other;
        if (!cut_short)
            return std::unexpected(pdf_download_failure(PdfDownloadErrorKind::Http, response.error().message));
        // The header is judged before the length: 3 bytes of an announced 1000 are reported as not
        // a PDF, while 400 bytes that begin with %PDF- are reported as "got 400 bytes, expected
        // 1000".
        if (!downloaded_body_has_pdf_header(body))
            return std::unexpected(pdf_download_missing_header());
        return std::unexpected(pdf_download_truncated(body.size(), *announced));
    }
    if (!downloaded_body_has_pdf_header(body))
        return std::unexpected(pdf_download_missing_header());
    // Without an announced length there is nothing to compare, and a cut file is left to pdfium's
    // check.
    if (announced && body.size() != *announced)
        return std::unexpected(pdf_download_truncated(body.size(), *announced));
    return body;
}

void download_pdf_checked(rt::Runtime& runtime, net::HttpClient client, std::string url,
    std::filesystem::path destination, PdfDownloadDone done)
{
    // The task owns its client, URL, path and callback because this function returns without
    // waiting for it.
    runtime.spawn_blocking([&runtime, client = std::move(client), url = std::move(url),
                               destination = std::move(destination), done = std::move(done)]() mutable {
        auto body = fetch_checked_pdf_body(client, url);
        if (!body) {
            done(std::unexpected(std::move(body).error()));
            return;
        }
        // `destination` is copied, not moved, because the call to compress_downloaded_pdf below
        // still needs it.
        auto stored = [&runtime, url = std::move(url), destination, done = std::move(done)](Result<void> written) mutable {
            if (!written) {
                done(std::unexpected(pdf_download_failure(PdfDownloadErrorKind::Io, std::move(written).error())));
                return;
            }
            pdf::pdfium_accepts_pdf_async(runtime, destination,
                [url = std::move(url), destination, done = std::move(done)](bool accepted) mutable {
                    if (accepted) {
                        done({});
                        return;
                    }
                    // A rejected file must not stay at the destination. A failed removal is
                    // ignored, so the caller still gets the validation error.
                    std::error_code ignored;
                    std::filesystem::remove(destination, ignored);
                    done(std::unexpected(pdf_download_failure(PdfDownloadErrorKind::Message,
                        "downloaded PDF from " + url + " failed structural validation (pdfium could not parse)")));
                });
        };
        pdf::compress_downloaded_pdf(runtime, std::move(body).value(), destination, std::move(stored));
    });
}

} // namespace quorval::fetch
