/*
 * Brings arXiv papers into the library, either as a new paper folder or by attaching an arXiv
 * record to a paper that exists. Both paths parse the id, fetch the metadata, write metadata.yaml
 * and then download the PDF. They differ in what a failed PDF means: an import removes its new
 * folder and fails, while an attach keeps the updated metadata, logs a warning and still succeeds.
 * Each has an overload that builds the pacing from the services' limiter and the runtime's clock,
 * then calls the one that does the work.
 */
#include "imports/arxiv_import.h"

#include "base/check.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "fetch/arxiv.h"
#include "fetch/arxiv_limiter.h"
#include "fetch/pdf_download.h"
#include "net/service_urls.h"
#include "pdf/compress_entry.h"
#include "pipeline/duplicates.h"
#include "pipeline/lookups.h"
#include "records/attachments.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"

#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval::imports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArxivImportPdfHeader = "%PDF-";

// The folder path is passed only when an existing paper stands in the way; it then names that
// paper's folder.
ArxivImportResult arxiv_import_failure(std::string error, std::string_view code,
    std::optional<std::string> folder_path = std::nullopt)
{
    ArxivImportResult result;
    result.folder_path = std::move(folder_path);
    result.error = std::move(error);
    result.code = std::string(code);
    return result;
}

AttachArxivResult arxiv_attach_failure(std::string error, std::string_view code)
{
    AttachArxivResult result;
    result.error = std::move(error);
    result.code = std::string(code);
    return result;
}

constexpr std::string_view kArxivUnavailable = "arXiv isn't available in this run of the program.";

// The import needs the runtime even when the caller supplies the pacing, because storing the PDF
// uses it. An attach with its own pacing does not come here.
rt::Runtime& arxiv_import_runtime(ImportServices const& services)
{
    QV_CHECK(services.runtime != nullptr, "an import runs on the runtime its services name");
    return *services.runtime;
}

// A record's addresses name the arXiv site itself, as `metadata.yaml` keeps
// them; the request goes to the site the service table names, so one setting
// (and a test's loopback fake) covers every arXiv request.
std::string arxiv_import_request_url(std::string const& address, net::ServiceUrls const& urls)
{
    for (std::string_view const site : { std::string_view("https://arxiv.org"), std::string_view("http://arxiv.org") }) {
        // The slash test rejects a longer host name that merely begins with the same characters.
        // What goes to the service table is the path with its leading slash; an address on another
        // site is requested unchanged.
        if (address.size() > site.size() && address.starts_with(site) && address[site.size()] == '/')
            return urls.url(net::Service::Arxiv, std::string_view(address).substr(site.size()));
    }
    return address;
}

// The PDF as the server sends it, bytes kept (no decoding), within the cap
// every PDF download has.
net::HttpResult arxiv_import_get_pdf(net::HttpClient const& client, std::string url)
{
    net::HttpRequest request;
    request.url = std::move(url);
    request.decoding = net::ContentDecoding::Off;
    request.max_body_bytes = fetch::kMaxPdfDownloadBytes;
    return client.send(request);
}

bool arxiv_import_is_pdf_body(std::string_view body)
{
    return body.size() > 4 && body.starts_with(kArxivImportPdfHeader);
}

// The downloaded PDF checked as the arXiv import requires; the error is the
// result's message and code.
std::expected<std::string, std::pair<std::string, std::string_view>> arxiv_import_download(
    net::HttpClient const& client, std::string const& pdf_url, net::ServiceUrls const& urls)
{
    using Failure = std::pair<std::string, std::string_view>;
    // Only the request uses the mapped address; the messages below name pdf_url as the record has
    // it.
    auto response = arxiv_import_get_pdf(client, arxiv_import_request_url(pdf_url, urls));
    if (!response)
        return std::unexpected(Failure { response.error().message, "network" });
    if (!response->is_success()) {
        return std::unexpected(Failure {
            "PDF download failed with HTTP " + std::to_string(response->status) + " for " + pdf_url,
            response->status == 404 ? "not-found" : "network" });
    }
    auto const type = fetch::pdf_download_content_type(response->header("Content-Type"));
    // A missing Content-Type is let through, and the body check below decides. A type that is
    // present must contain "pdf", so an HTML page sent with status 200 ends here.
    if (!type.empty() && type.find("pdf") == std::string::npos)
        return std::unexpected(Failure { "expected PDF but got Content-Type '" + type + "' for " + pdf_url, "not-found" });
    if (!arxiv_import_is_pdf_body(response->body))
        return std::unexpected(Failure { "downloaded file is not a PDF (missing %PDF- header) from " + pdf_url, "not-found" });
    // The body is a member of the response, not a local variable, so without the explicit move the
    // whole PDF would be copied.
    return std::move(response->body);
}

// --- Attaching a record ------------------------------------------------------

// The paper's new record: the arXiv record's fields, with what the paper has
// and arXiv does not know kept. Keys this program does not know are carried
// along too, since a rewrite must not lose what another tool or a newer
// version wrote.
records::PaperMetadata arxiv_attach_merge(records::PaperMetadata fresh, records::PaperMetadata current)
{
    // Takes the old value when the fresh one is absent or an empty string, so a field arXiv leaves
    // blank does not erase what the paper had. A fresh value that has text wins over the paper's.
    auto const keep = [](std::optional<std::string>& target, std::optional<std::string>& old) {
        if (!target || target->empty())
            target = std::move(old);
    };
    keep(fresh.abstract, current.abstract);
    keep(fresh.doi, current.doi);
    keep(fresh.primary_category, current.primary_category);
    keep(fresh.published, current.published);
    keep(fresh.updated, current.updated);
    keep(fresh.journal_ref, current.journal_ref);
    if (fresh.title.empty())
        fresh.title = std::move(current.title);
    if (fresh.authors.empty())
        fresh.authors = std::move(current.authors);
    if (fresh.categories.empty())
        fresh.categories = std::move(current.categories);
    // From here on the paper's values replace the fresh ones unconditionally, even when the
    // paper's are empty. Fields not named in this function stay as the arXiv record gives them.
    fresh.openreview_id = std::move(current.openreview_id);
    fresh.venue = std::move(current.venue);
    fresh.venue_id = std::move(current.venue_id);
    fresh.keywords = std::move(current.keywords);
    fresh.extra = std::move(current.extra);
    return fresh;
}

// The PDF stored as received (no compression: the pipeline looks at it
// next). The error is the failure's text for the log.
Result<void> arxiv_attach_download(net::HttpClient const& client, std::string const& pdf_url,
    net::ServiceUrls const& urls, fs::path const& pdf_path)
{
    auto response = arxiv_import_get_pdf(client, arxiv_import_request_url(pdf_url, urls));
    if (!response)
        return std::unexpected(response.error().message);
    if (!response->is_success())
        return std::unexpected("HTTP " + std::to_string(response->status) + " from " + import_log_url(pdf_url));
    auto const type = fetch::pdf_download_content_type(response->header("Content-Type"));
    if (!type.empty() && type.find("pdf") == std::string::npos)
        return std::unexpected("expected pdf, got Content-Type '" + type + "'");
    if (!arxiv_import_is_pdf_body(response->body))
        return std::unexpected(std::string("downloaded body is not a PDF (missing %PDF- header)"));
    // Written only after status, type and header have passed, so a rejected response leaves no
    // file in the paper's folder.
    auto const written = files::atomic_write_blocking(pdf_path, std::string_view(response->body));
    if (!written)
        return std::unexpected(written.error().text());
    return {};
}

} // namespace



ArxivImportResult arxiv_import_run(std::string_view url_or_id, fs::path const& parent_dir,
    ImportServices const& services)
{
    // Tested before the limiter is dereferenced for the pacing below. Without a limiter no request
    // is made at all.
    if (!services.arxiv_limiter)
        return arxiv_import_failure(std::string(kArxivUnavailable), "network");
    auto& runtime = arxiv_import_runtime(services);
    return arxiv_import_run(url_or_id, parent_dir, services, fetch::ArxivPacing { *services.arxiv_limiter, runtime.clock() });
}

ArxivImportResult arxiv_import_run(std::string_view url_or_id, fs::path const& parent_dir,
    ImportServices const& services, fetch::ArxivPacing const& pacing)
{
    // Every arXiv address comes from the program's service table.
    if (!services.urls)
        return arxiv_import_failure(std::string(kArxivUnavailable), "network");
    auto const& urls = *services.urls;
    auto const id = records::extract_arxiv_id(url_or_id);
    if (!id)
        return arxiv_import_failure("could not parse arXiv id from: " + std::string(url_or_id), "parse-error");

    // The id alone settles this case, so a paper already in the library costs no request to arXiv.
    if (auto const match = pipeline::find_paper_by_identifier(parent_dir, pipeline::IdentifierColumn::ArxivId, *id))
        return arxiv_import_failure("already imported: " + *id, "already-imported", match->folder_path);

    auto record = fetch::arxiv_fetch_metadata(services.client, urls, pacing, *id);
    if (!record)
        return arxiv_import_failure(record.error().message, record.error().code());

    // A view into the record, which must stay unchanged while the title lookup uses it. It stays
    // empty when the record lists no authors.
    std::optional<std::string_view> first_author;
    if (!record->authors.empty())
        first_author = record->authors.front();
    // Catches a paper that is in the library without this arXiv id. It needs the fetched title, so
    // it cannot run beside the id check above.
    if (auto const match = pipeline::find_paper_by_title(parent_dir, record->title, first_author)) {
        return arxiv_import_failure("a paper with this title is already in the library: " + record->title,
            "duplicate-title", match->folder_path);
    }

    // Created only after both duplicate checks and the metadata fetch, so a refused import leaves
    // nothing on disk. Every failure after this point must remove the folder before it returns.
    auto made = new_paper_folder(parent_dir);
    if (!made)
        return arxiv_import_failure(made.error(), "unknown");
    auto const& folder = made->folder;

    // A folder without its metadata is no paper; like every other importer,
    // a failed write takes the folder away again.
    auto const metadata_path = folder / "metadata.yaml";
    auto const written = files::atomic_write_blocking(metadata_path, fetch::render_arxiv_metadata_yaml(*record));
    if (!written) {
        remove_new_paper_folder(folder);
        return arxiv_import_failure(written.error().text(), "unknown");
    }

    // The PDF is named after the new paper's own id, not after the arXiv id.
    auto const pdf_path = folder / (made->id + ".pdf");
    auto body = arxiv_import_download(services.client, record->pdf_url, urls);
    if (!body) {
        remove_new_paper_folder(folder);
        // The code is a view of a string literal, so it outlives the error it came in; the message
        // is an owned string and is moved out.
        return arxiv_import_failure(std::move(body.error().first), body.error().second);
    }
    auto const stored = pdf::compress_downloaded_pdf_blocking(arxiv_import_runtime(services), *body, pdf_path);
    if (!stored) {
        remove_new_paper_folder(folder);
        return arxiv_import_failure(stored.error(), "unknown");
    }

    // The paper counts as imported from here on. A failure to write attachments.json is only
    // logged with the given message and does not take the folder away. The lock table in the
    // services must be set, as it is dereferenced here.
    record_downloaded_pdf(*services.paper_folder_locks, pdf_path, folder, record->pdf_url,
        { kArxivImportLogTarget, "arxiv import: failed to write attachments.json (legacy fallback will synthesize one)" });
    log::info(kArxivImportLogTarget, "arxiv import: paper stored",
        { { "arxiv_id", *id }, { "folder", import_path_text(folder) }, { "pdf_url", import_log_url(record->pdf_url) } });

    ArxivImportResult result;
    result.ok = true;
    result.folder_path = import_path_text(folder);
    result.pdf_path = import_path_text(pdf_path);
    result.metadata_path = import_path_text(metadata_path);
    return result;
}

AttachArxivResult attach_arxiv_to_paper(AttachArxivArgs const& args, ImportServices const& services)
{
    if (!services.arxiv_limiter)
        return arxiv_attach_failure(std::string(kArxivUnavailable), "network");
    auto& runtime = arxiv_import_runtime(services);
    return attach_arxiv_to_paper(args, services, fetch::ArxivPacing { *services.arxiv_limiter, runtime.clock() });
}

AttachArxivResult attach_arxiv_to_paper(AttachArxivArgs const& args, ImportServices const& services,
    fetch::ArxivPacing const& pacing)
{
    if (!services.urls)
        return arxiv_attach_failure(std::string(kArxivUnavailable), "network");
    auto const& urls = *services.urls;
    // Trimmed first, so input of nothing but white space is reported as empty and not as an id
    // that could not be parsed.
    auto const input = trim_unicode_white_space(args.url_or_id);
    if (input.empty())
        return arxiv_attach_failure("empty input", "parse-error");
    auto const id = records::extract_arxiv_id(input);
    if (!id)
        return arxiv_attach_failure("could not parse arxiv id from input", "parse-error");

    // Checked before the fetch, so an unusable paper id or root costs no request.
    auto const checked = attach_paper_folder(args.root_path, args.paper_id);
    if (!checked)
        return arxiv_attach_failure(checked.error().message, checked.error().code);
    auto const& folder = *checked;
    auto const metadata_path = folder / "metadata.yaml";

    auto record = fetch::arxiv_fetch_metadata(services.client, urls, pacing, *id);
    if (!record)
        return arxiv_attach_failure(record.error().message, record.error().code());

    {
        // Taken after the fetch, so a slow arXiv holds up no other edit of
        // the paper; held from the read to the write, so the merge keeps an
        // edit made meanwhile.
        records::PaperFolderLock const lock(*services.paper_folder_locks, folder);
        auto const text = files::read_file(metadata_path);
        auto current = records::parse_metadata_yaml(text && *text ? std::string_view(**text) : std::string_view());
        // Metadata that does not parse ends the attach before the write, so the file stays as it
        // is and is not replaced by a record that lost its fields.
        if (!current)
            return arxiv_attach_failure(current.error(), "unknown");

        // The record is built with the paper's existing id, so attaching does not rename the
        // paper.
        auto merged = arxiv_attach_merge(fetch::arxiv_record_to_metadata(*record, args.paper_id), std::move(*current));
        auto const written = files::atomic_write_blocking(metadata_path, records::render_metadata_yaml(merged));
        if (!written)
            return arxiv_attach_failure("write metadata.yaml: " + written.error().text(), "unknown");
    }

    // The lock was released with the block above, so the PDF download does not hold up other
    // edits. The metadata is on disk by now, and every return from here on reports success.
    AttachArxivResult result;
    result.ok = true;
    result.arxiv_id = record->arxiv_id;
    result.metadata_path = import_path_text(metadata_path);
    // A paper that already has a PDF keeps it: nothing is downloaded and downloaded_pdf is not
    // set.
    if (records::folder_holds_pdf_file(folder))
        return result;

    auto const pdf_path = folder / (args.paper_id + ".pdf");
    auto const downloaded = arxiv_attach_download(services.client, record->pdf_url, urls, pdf_path);
    if (!downloaded) {
        log::warn(kArxivAttachLogTarget, "attach_arxiv: PDF download failed; metadata still updated",
            { { "paper", args.paper_id }, { "error", downloaded.error() } });
        return result;
    }
    // Set once the file is on disk. If listing it in attachments.json then fails, that is only
    // logged and the flag stays true.
    result.downloaded_pdf = true;
    // Given the lock table and not a held lock, so it must be called outside the locked block
    // above.
    if (auto listed = records::list_downloaded_pdf_as_main(
            *services.paper_folder_locks, folder, pdf_path, record->pdf_url, pacing.clock);
        !listed)
        log::warn(kArxivAttachLogTarget, "attach_arxiv: failed to update attachments.json", { { "error", listed.error() } });
    return result;
}

} // namespace quorval::imports
