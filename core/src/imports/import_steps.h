// What the importers share: the manual import's argument record, the new
// paper folder every importer starts from, the PDF attachment it records
// after storing a PDF, the clean-up after a failure, the HTTP client the
// imports fetch with, and the form in which addresses reach the log.
#pragma once

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_record_fields.h"
#include "net/http_client.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::fetch {
class ArxivRateLimiter;
}
namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::openreview {
class OpenReviewContext;
}
namespace quorval::rt {
class KeyedLocks;
class Runtime;
}

namespace quorval::imports {

/// A new client for the imports: the program's user agent, a 15 s connect
/// limit, and a transfer that stalls below 1 KiB/s for 30 s given up, so an
/// import never hangs; the overall limit is long enough for a large PDF on a
/// slow line.
[[nodiscard]] net::HttpClient import_http_client();

/// The answer of an import that makes a paper's folder from an outside
/// source (`arxiv_import`, `openreview_import`).
struct PaperImportResult {
    bool ok = false;
    /// The new folder on success; the existing paper's for a duplicate; the
    /// new folder when its `metadata.yaml` could not be written.
    std::optional<std::string> folder_path;
    std::optional<std::string> pdf_path;
    std::optional<std::string> metadata_path;
    std::optional<std::string> error;
    std::optional<std::string> code;

    friend bool operator==(PaperImportResult const&, PaperImportResult const&) = default;
};

/// What an importer reaches the world through: the runtime (its blocking
/// pool and its clock, on which the arXiv limiter waits), the service
/// addresses and the client to fetch with. Tests put loopback addresses and a
/// ManualClock in.
struct ImportServices {
    rt::Runtime* runtime = nullptr;
    net::ServiceUrls const* urls = nullptr;
    /// Made with the services record, one per import, never kept for the process.
    net::HttpClient client = import_http_client();
    /// The program's one OpenReview context: the pacing, waits and session
    /// every OpenReview request shares. Empty: an OpenReview import or attach
    /// fails with code "network" before sending anything.
    std::shared_ptr<openreview::OpenReviewContext> openreview;
    /// The program's one arXiv limiter, on which every arXiv request waits
    /// its turn by the runtime's clock. Empty: an arXiv import or attach
    /// fails with code "network" before sending anything.
    std::shared_ptr<fetch::ArxivRateLimiter> arxiv_limiter;
    /// The program's one table of paper folder locks, which every writer of
    /// a paper folder's sidecars shares (imports, the pipeline, the library
    /// edits). Required: an import writes under it.
    std::shared_ptr<rt::KeyedLocks> paper_folder_locks;
};

/// The argument `args` of `manual_import`.
struct ManualImportArgs {
    std::string url_or_id;
    std::string parent_dir; ///< The universe root; the new folder is made directly inside it.
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::optional<std::string> abstract;
    bool snapshot_pdf = false; ///< Render a web page into a PDF.
};

/// A fresh paper folder: its id (a random version-4 UUID, lower case) and
/// the folder `<parent>/<id>`.
struct NewPaperFolder {
    std::string id;
    std::filesystem::path folder;
};

/// Makes the folder (and any missing parents). The error is the system's
/// text alone; importers put their own context before it. Blocking.
[[nodiscard]] Result<NewPaperFolder> new_paper_folder(std::filesystem::path const& parent_dir);

/// Removes a folder an import made, with everything in it; the outcome is
/// ignored (the import is failing anyway). Blocking.
void remove_new_paper_folder(std::filesystem::path const& folder);

/// Where a failed `attachments.json` write is logged, per importer.
struct PdfRecordLog {
    std::string_view target;
    std::string_view message;
};

/// Writes `attachments.json` in `folder` with one main PDF entry for `pdf`,
/// its `url` the source address. Never fails: a failed write is logged as a
/// warning (`log`, field `error`) and readers then build the list from the
/// folder. The write holds the folder's lock in `folder_locks`. Blocking.
void record_downloaded_pdf(rt::KeyedLocks& folder_locks, std::filesystem::path const& pdf,
    std::filesystem::path const& folder, std::string_view source_url, PdfRecordLog const& log);

/// Why an attach cannot work on a paper: the result's message and code.
struct AttachRefusal {
    std::string message;
    std::string_view code;
};

/// The folder of `paper_id` under `root_path` for an attach, which rewrites
/// it: the id must be one folder name directly in the root ("parse-error"),
/// and the folder and its metadata.yaml must be there ("not-found").
[[nodiscard]] std::expected<std::filesystem::path, AttachRefusal> attach_paper_folder(std::string_view root_path,
    std::string const& paper_id);

/// A path as text for a result record: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string import_path_text(std::filesystem::path const& path);

/// An address as it may appear in the log: without the "user:password@"
/// before the host and without its query and fragment, which may carry a
/// signature or a token the user pasted.
[[nodiscard]] std::string import_log_url(std::string_view url);

} // namespace quorval::imports

namespace quorval::json {

/// `urlOrId` and `parentDir` required (null refused), `authors` empty and
/// `snapshotPdf` false when absent; unknown keys ignored; array form allowed.
template <>
struct Record<imports::ManualImportArgs> {
    static constexpr auto description = describe<imports::ManualImportArgs>("ManualImportArgs", ArrayForm::Allowed,
        field("urlOrId", &imports::ManualImportArgs::url_or_id),
        field("parentDir", &imports::ManualImportArgs::parent_dir),
        field("title", &imports::ManualImportArgs::title, WhenAbsent::KeepDefault),
        field("authors", &imports::ManualImportArgs::authors, WhenAbsent::KeepDefault),
        field("abstract", &imports::ManualImportArgs::abstract, WhenAbsent::KeepDefault),
        field("snapshotPdf", &imports::ManualImportArgs::snapshot_pdf, WhenAbsent::KeepDefault));
};

/// Every key, null for an absent value.
template <>
struct Record<imports::PaperImportResult> {
    static constexpr auto description = describe<imports::PaperImportResult>("PaperImportResult", ArrayForm::Refused,
        field("ok", &imports::PaperImportResult::ok), field("folderPath", &imports::PaperImportResult::folder_path),
        field("pdfPath", &imports::PaperImportResult::pdf_path),
        field("metadataPath", &imports::PaperImportResult::metadata_path),
        field("error", &imports::PaperImportResult::error), field("code", &imports::PaperImportResult::code));
};

} // namespace quorval::json
