// The download of one PDF into a new paper folder, checked at every step: the
// server's status and content type, the "%PDF-" header, the announced length,
// and finally that the PDF engine opens the stored file. Whatever a server
// hands back instead of a PDF (an error page, a login wall, a cut transfer, a
// damaged file) ends in an error that says what was wrong, and no file that
// failed a check is left behind.
#pragma once

#include "fetch/fetch_error.h"
#include "net/http_client.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::rt {
class Runtime;
}

namespace quorval::fetch {

/// Bodies longer than this are refused while they arrive (512 MiB).
inline constexpr std::uint64_t kMaxPdfDownloadBytes = 536'870'912;

enum class PdfDownloadErrorKind {
    Http,     ///< The request could not be sent or the body not read: the client's text.
    NotFound, ///< Status 404.
    Message,  ///< Any other failed check.
    Io,       ///< Compressing or writing the file failed.
};

struct PdfDownloadError {
    PdfDownloadErrorKind kind = PdfDownloadErrorKind::Message;
    std::string message;

    /// Whether the server said the PDF does not exist (status 404).
    [[nodiscard]] bool is_not_found() const { return kind == PdfDownloadErrorKind::NotFound; }

    friend bool operator==(PdfDownloadError const&, PdfDownloadError const&) = default;
};

using PdfDownloadResult = std::expected<void, PdfDownloadError>;
using PdfDownloadDone = std::move_only_function<void(PdfDownloadResult)>;

/// GETs `url` with `client` (its own user agent and time limit; bodies kept as
/// sent, never decoded, so the announced length can be compared; only http
/// and https, also on redirects) and stores the PDF at `destination`, whose
/// folder must exist, compressed losslessly where that gains. The errors:
///   "HTTP <status> from <url>"                        status outside 200-299 (404: NotFound)
///   "expected pdf, got Content-Type '<type>'"          a type that does not mention pdf
///   "downloaded body is not a PDF (missing %PDF- header)"
///   "PDF download truncated: got N bytes, expected M (per Content-Length)"
///                                                      also for a transfer that ends short
///   "downloaded PDF from <url> failed structural validation (pdfium could not parse)"
/// A failure before the write leaves nothing; a failed write leaves the
/// destination as it was; a file the engine rejects is deleted. Without a
/// loadable PDF engine the open check passes. `done` runs once, on one of
/// `runtime`'s pool threads.
void download_pdf_checked(rt::Runtime& runtime, net::HttpClient client, std::string url,
    std::filesystem::path destination, PdfDownloadDone done);

/// How an import reports a failed download of `url`: kind "not-found" for a
/// 404, "network" for everything else, and the message "<error> (url=<url>)".
[[nodiscard]] FetchError pdf_download_fetch_error(PdfDownloadError const& error, std::string_view url);

/// The Content-Type as the check sees it: lower-cased when it holds only
/// visible ASCII and tabs, otherwise (or when absent) empty.
[[nodiscard]] std::string pdf_download_content_type(std::optional<std::string_view> header);

} // namespace quorval::fetch
