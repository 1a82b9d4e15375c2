/*
 * Turns a web address into a new paper folder. import_web settles the title, makes the folder,
 * prints the page to PDF when asked, then writes the metadata and finally the attachment list,
 * each step relying on the one before. A failure to make the folder or to write the metadata ends
 * the import with an error; trouble with the title request, the snapshot or the attachment list
 * only lowers what the result holds.
 */
#include "imports/web_import.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "fetch/browser.h"
#include "fetch/manual_input.h"
#include "html/text_helpers.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"

#include <algorithm>
#include <chrono>

namespace quorval::imports {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWebImportLogTarget = "orvantis_core::fetch::manual";

// The Content-Type as lower-case text, or empty when it is missing or holds
// a byte that is neither a tab nor visible ASCII.
std::string web_import_content_type(net::HttpResponseHead const& head)
{
    auto const value = head.header("Content-Type");
    if (!value)
        return {};
    // Bytes from 0x80 up fail this range whether `char` is signed or not: as negative values they
    // lie below 0x20, as positive ones above 0x7E.
    bool const plain = std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    return plain ? text::ascii_lower(*value) : std::string();
}

// The page's own title, when the page answers with text that has one. The
// body is read only for a type that can carry a title, and only its first
// kWebImportPageBytes: the title is near the top, and a page that never ends
// must not hold the import.
std::optional<std::string> web_import_page_title(std::string_view url, net::HttpClient const& client)
{
    std::optional<net::HttpResponseHead> answer;
    std::string body;
    net::HttpRequest request;
    request.url = std::string(url);
    // A refused head leaves `answer` empty, which the check after the send turns into "no title".
    request.on_head = [&answer](net::HttpResponseHead const& head) {
        if (!head.is_success())
            return false;
        auto const type = web_import_content_type(head);
        // An empty type passes, so a missing or malformed header does not cost the page its title.
        // "application/xhtml+xml" passes too, while "image/png" is refused before its body is
        // read.
        if (!type.empty() && type.find("text") == std::string::npos && type.find("html") == std::string::npos
            && type.find("xml") == std::string::npos)
            return false;
        answer = head;
        return true;
    };
    request.on_body = [&body](std::string_view piece) {
        // The count caps the body exactly: with 1048570 bytes held, a piece of 100 bytes adds 6,
        // and the callback then returns false to stop the transfer.
        body.append(piece.substr(0, kWebImportPageBytes - body.size()));
        return body.size() < kWebImportPageBytes;
    };
    auto const sent = client.send(request);
    // Stopping at the limit makes the send report an error, although the bytes held are what was
    // wanted. The size test tells this stop apart from others.
    bool const cut_short = !sent && sent.error().kind == net::HttpErrorKind::Stopped
        && body.size() >= kWebImportPageBytes;
    if (!answer || (!sent && !cut_short))
        return std::nullopt;
    return html::html_page_title(net::response_body_text(*answer, body));
}

std::int64_t web_import_now_seconds(ImportServices const& services)
{
    auto const now = services.runtime ? services.runtime->clock().system_now() : std::chrono::system_clock::now();
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // A system clock set before 1970 gives 0, not a negative time.
    return std::max<std::int64_t>(seconds, 0);
}

// The page itself as the paper's one (main) attachment.
records::Attachment web_import_link_attachment(std::string const& url, ImportServices const& services)
{
    records::Attachment link;
    link.id = records::new_attachment_id();
    link.kind = records::AttachmentKind::WebUrl;
    link.url = url;
    link.is_main = true;
    link.order = 0;
    link.added_at = web_import_now_seconds(services);
    return link;
}

} // namespace

ManualImportResult import_web(std::string_view url, ManualImportArgs const& args, net::HttpClient const& client,
    ImportServices const& services)
{
    return import_web(url, args, client, services, fetch::WebSnapshotOptions {});
}

ManualImportResult import_web(std::string_view url, ManualImportArgs const& args, net::HttpClient const& client,
    ImportServices const& services, fetch::WebSnapshotOptions const& snapshot)
{
    std::string const page_url(url);
    records::PaperMetadata record;
    // The order of the branches matters: the page is requested only when the user's title is blank
    // after trimming, and the address is the last resort.
    if (auto title = fetch::trimmed_non_empty(args.title))
        record.title = std::move(*title);
    else if (auto page_title = web_import_page_title(url, client))
        record.title = std::move(*page_title);
    else
        record.title = fetch::title_from_url(url);
    record.authors = clean_author_names(args.authors);
    record.abstract = fetch::trimmed_non_empty(args.abstract);
    record.url = page_url;

    // Nothing before this line touches the disk, so a failure here has nothing to undo.
    auto const made = new_paper_folder(args.parent_dir);
    if (!made)
        return import_failure("create folder: " + made.error(), "unknown");
    auto const& folder = made->folder;
    record.id = made->id;

    ManualImportResult result;
    result.ok = true;
    result.mode = "web";
    std::optional<fs::path> pdf;
    // A failed snapshot leaves `result.ok` true and `pdf` empty; `pdf` then decides which
    // attachment is recorded below.
    if (args.snapshot_pdf) {
        auto const target = folder / (made->id + ".pdf");
        auto outcome = fetch::web_snapshot_render(url, target, snapshot);
        switch (outcome.kind) {
        case fetch::SnapshotKind::Captured:
            pdf = target;
            result.mode = "web-pdf";
            result.snapshot_status = "captured";
            break;
        case fetch::SnapshotKind::NoEngine:
            result.snapshot_status = "no-engine";
            result.snapshot_detail = fetch::snapshot_failure_detail(std::nullopt);
            break;
        case fetch::SnapshotKind::Failed:
            result.snapshot_status = "render";
            result.snapshot_detail = std::move(outcome.detail);
            break;
        }
    }

    auto const metadata = folder / "metadata.yaml";
    auto const written = files::atomic_write_blocking(metadata, records::render_metadata_yaml(record));
    // Removing the folder also discards a PDF already captured into it.
    if (!written) {
        remove_new_paper_folder(folder);
        return import_failure("write metadata.yaml: " + written.error().text(), "unknown");
    }

    // Both branches dereference `paper_folder_locks`, so it must be set, whereas `runtime` may be
    // null.
    if (pdf) {
        record_downloaded_pdf(*services.paper_folder_locks, *pdf, folder, page_url,
            { kWebImportLogTarget,
                "import_web: snapshot attachments.json write failed (legacy fallback will synthesize one)" });
    } else {
        auto const listed = records::write_attachments_file_blocking(*services.paper_folder_locks, folder,
            { web_import_link_attachment(page_url, services) });
        if (!listed)
            log::warn(kWebImportLogTarget,
                "import_web: failed to write attachments.json (legacy fallback will synthesize one)",
                { { "error", listed.error() } });
    }

    result.folder_path = import_path_text(folder);
    if (pdf)
        result.pdf_path = import_path_text(*pdf);
    result.metadata_path = import_path_text(metadata);
    return result;
}

} // namespace quorval::imports
