/*
 * Imports a paper from the NeurIPS or PMLR site in one blocking call. Each entry function fetches
 * the landing page, scrapes it into a record and passes that to the shared proceedings_store,
 * which makes the folder, writes `metadata.yaml` and downloads the PDF. A ProceedingsSite constant
 * carries what differs in the shared steps: names, service and log texts. NeurIPS adds an optional
 * metadata document to the record, while PMLR looks the title up in the library first. Nothing is
 * written to disk until the page has been read.
 */
#include "imports/proceedings_import.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/runtime.h"
#include "net/http_client.h"
#include "fetch/neurips.h"
#include "fetch/pdf_download.h"
#include "fetch/pmlr.h"
#include "net/service_urls.h"
#include "pipeline/duplicates.h"
#include "records/metadata_yaml.h"

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <utility>

namespace quorval::imports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNeuripsImportLogTarget = "orvantis_core::fetch::neurips";
constexpr std::string_view kPmlrImportLogTarget = "orvantis_core::fetch::pmlr";
// A landing page is some tens of kilobytes; a metadata document less.
constexpr std::uint64_t kProceedingsImportPageMaxBytes = 16ull << 20;

// What differs between the two sites in the steps they share.
struct ProceedingsSite {
    std::string_view mode;  // "neurips", "pmlr"
    std::string_view label; // "NeurIPS", "PMLR"
    // Picks the origin that both the page request and the PDF request are matched against and sent
    // to.
    net::Service service;
    PdfRecordLog record_log;
};

constexpr ProceedingsSite kNeuripsImportSite { "neurips", "NeurIPS", net::Service::Neurips,
    { kNeuripsImportLogTarget, "neurips import: failed to write attachments.json (legacy fallback will synthesize one)" } };
constexpr ProceedingsSite kPmlrImportSite { "pmlr", "PMLR", net::Service::Pmlr,
    { kPmlrImportLogTarget, "pmlr import: failed to write attachments.json (legacy fallback will synthesize one)" } };

ManualImportResult proceedings_failure(ProceedingsSite const& site, std::string error, std::string_view code,
    std::optional<std::string> folder_path = std::nullopt)
{
    auto result = import_failure(std::move(error), code);
    result.mode = std::string(site.mode);
    result.folder_path = std::move(folder_path);
    return result;
}

// Keeps the message and code of a fetch failure and adds only the mode; no folder is named, as
// there is none yet or it has just been removed.
ManualImportResult proceedings_failure(ProceedingsSite const& site, fetch::FetchError const& error)
{
    return proceedings_failure(site, error.message, error.code());
}

// The address a request goes to. Records keep the sites' own addresses; an
// address on a site's usual origin is sent to the origin the service table
// names for it, which is the same one unless a setting (or a test's loopback
// stand-in) says otherwise.
std::string proceedings_request_url(std::string const& url, net::Service service, net::ServiceUrls const& urls)
{
    auto const origin = net::default_service_url(service);
    if (!url.starts_with(origin))
        return url;
    // The rest must be empty or begin a path, query or fragment, or else the origin only matched
    // part of a longer host or port. With an origin ending in ":80", an address with ":80/x"
    // leaves "/x" and is redirected, while one with ":8080/x" leaves "80/x" and is returned
    // unchanged.
    auto const rest = std::string_view(url).substr(origin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
        return url;
    return urls.url(service) + std::string(rest);
}

// The landing page's text. Its failures are the import's: an error status is
// worded with the site's name and the page's address.
std::expected<std::string, fetch::FetchError> proceedings_landing_page(ProceedingsSite const& site,
    std::string const& page_url, ImportServices const& services)
{
    net::HttpRequest request;
    request.url = proceedings_request_url(page_url, site.service, *services.urls);
    // 16 shifted left by 20 bits is 16,777,216 bytes, far above the size of a normal page.
    request.max_body_bytes = kProceedingsImportPageMaxBytes;
    auto const response = services.client.send(request);
    if (!response.has_value())
        return std::unexpected(fetch::FetchError { fetch::FetchErrorKind::Network, response.error().message });
    // Has to come before the general status check, which would report a 404 as a network failure.
    // For PMLR a 404 gives "PMLR page not found: ..." with the kind NotFound, and a 503 gives
    // "PMLR page returned HTTP 503 for ..." with the kind Network. Both name the site's own
    // address, not the one the request was sent to.
    if (response->status == 404) {
        return std::unexpected(fetch::FetchError { fetch::FetchErrorKind::NotFound,
            fmt::format("{} page not found: {}", site.label, page_url) });
    }
    if (!response->is_success()) {
        return std::unexpected(fetch::FetchError { fetch::FetchErrorKind::Network,
            fmt::format("{} page returned HTTP {} for {}", site.label, response->status, page_url) });
    }
    return net::response_body_text(*response, response->body);
}

// The NeurIPS metadata document, when it can be had and read; any failure
// only means the page's record stands as it is.
std::optional<fetch::MetadataJson> neurips_import_metadata_json(std::string const& url, ImportServices const& services)
{
    net::HttpRequest request;
    request.url = proceedings_request_url(url, net::Service::Neurips, *services.urls);
    request.max_body_bytes = kProceedingsImportPageMaxBytes;
    auto const response = services.client.send(request);
    // Unlike the landing page, a missing document and a failed connection are treated alike here:
    // a debug line is logged and the caller gets nothing to merge.
    if (!response.has_value() || !response->is_success()) {
        log::debug(kNeuripsImportLogTarget, "neurips metadata document not fetched", { { "url", import_log_url(url) } });
        return std::nullopt;
    }
    auto metadata = fetch::parse_neurips_metadata_json(net::response_body_text(*response, response->body));
    if (!metadata.has_value()) {
        log::debug(kNeuripsImportLogTarget, "neurips metadata document not read",
            { { "url", import_log_url(url) }, { "error", metadata.error() } });
        return std::nullopt;
    }
    return std::move(*metadata);
}

fetch::PdfDownloadResult proceedings_download_pdf(std::string const& url, fs::path const& destination,
    net::Service service, ImportServices const& services)
{
    std::promise<fetch::PdfDownloadResult> promise;
    auto answer = promise.get_future();
    // Only the request uses the mapped address; callers keep the site's own one for the attachment
    // record and for error texts. The callback refers to the local promise, so the wait in get()
    // must stay in this function.
    fetch::download_pdf_checked(*services.runtime, services.client,
        proceedings_request_url(url, service, *services.urls), destination,
        [&promise](fetch::PdfDownloadResult result) { promise.set_value(std::move(result)); });
    return answer.get();
}

// The steps after the record is known, common to both sites: the folder, its
// `metadata.yaml`, the PDF and its attachment record. Once the folder exists
// every failure removes it.
ManualImportResult proceedings_store(ProceedingsSite const& site, fs::path const& parent_dir,
    std::string const& pdf_url, std::string const& page_url,
    std::function<records::PaperMetadata(std::string_view paper_id)> const& metadata_of,
    ImportServices const& services)
{
    auto made = new_paper_folder(parent_dir);
    if (!made.has_value())
        return proceedings_failure(site, "create folder: " + made.error(), "unknown");
    // The names refer into `made`, which therefore has to stay in scope until the end. The id
    // names both the folder's PDF and the record in `metadata.yaml`.
    auto const& [paper_id, folder] = *made;

    auto const metadata_path = folder / "metadata.yaml";
    // The record is built through a callback because the paper id exists only once the folder has
    // been made. It is called once, before this function returns, so the callers' lambdas may
    // capture their page by reference.
    auto const written = files::atomic_write_blocking(metadata_path, records::render_metadata_yaml(metadata_of(paper_id)));
    if (!written.has_value()) {
        remove_new_paper_folder(folder);
        return proceedings_failure(site, "write metadata.yaml: " + written.error().text(), "unknown");
    }

    auto const pdf_path = folder / (paper_id + ".pdf");
    auto const downloaded = proceedings_download_pdf(pdf_url, pdf_path, site.service, services);
    // The folder goes together with the `metadata.yaml` written above. The download error is
    // turned into a fetch error, which supplies both the sentence and the code of the result.
    if (!downloaded.has_value()) {
        remove_new_paper_folder(folder);
        return proceedings_failure(site, fetch::pdf_download_fetch_error(downloaded.error(), pdf_url));
    }
    // Runs only after the checked download has succeeded, and is given the services' shared lock
    // table. The result below is ok whether or not `attachments.json` could be written.
    record_downloaded_pdf(*services.paper_folder_locks, pdf_path, folder, pdf_url, site.record_log);
    log::info(site.record_log.target, fmt::format("{} import: paper stored", site.mode),
        { { "url", import_log_url(page_url) }, { "folder", import_path_text(folder) } });

    ManualImportResult result;
    result.ok = true;
    result.mode = std::string(site.mode);
    result.folder_path = import_path_text(folder);
    result.pdf_path = import_path_text(pdf_path);
    result.metadata_path = import_path_text(metadata_path);
    return result;
}

} // namespace

ManualImportResult import_neurips(records::NeuripsIdentifier const& identifier, fs::path const& parent_dir,
    ImportServices const& services)
{
    // The same identifier gives two addresses: this HTML page, which the import cannot do without,
    // and the JSON document asked for further down, which it can.
    auto const page_url = fetch::neurips_file_url(identifier, "hash", "Abstract", "html");
    auto const html = proceedings_landing_page(kNeuripsImportSite, page_url, services);
    if (!html.has_value())
        return proceedings_failure(kNeuripsImportSite, html.error());
    // Not const, because the metadata document may still be merged into it. A page that cannot be
    // scraped ends the import with "parse-error" before a folder exists.
    auto page = fetch::scrape_neurips_page(*html, identifier, page_url);
    if (!page.has_value())
        return proceedings_failure(kNeuripsImportSite, std::move(page).error(), "parse-error");

    // The merge has to come before proceedings_store, whose callback turns the page into the
    // stored record. Without a document the scraped page is used as it is.
    if (auto const metadata
        = neurips_import_metadata_json(fetch::neurips_file_url(identifier, "file", "Metadata", "json"), services))
        fetch::merge_neurips_metadata_json(*page, *metadata);

    // No duplicate check: the same NeurIPS paper may be imported twice.
    return proceedings_store(kNeuripsImportSite, parent_dir, page->pdf_url, page_url,
        [&page](std::string_view paper_id) { return fetch::neurips_page_to_metadata(*page, paper_id); }, services);
}

ManualImportResult import_pmlr(records::PmlrIdentifier const& identifier, fs::path const& parent_dir,
    ImportServices const& services)
{
    auto const page_url = fetch::pmlr_page_url(identifier);
    auto const html = proceedings_landing_page(kPmlrImportSite, page_url, services);
    if (!html.has_value())
        return proceedings_failure(kPmlrImportSite, html.error());
    auto const page = fetch::scrape_pmlr_page(*html, identifier, page_url);
    if (!page.has_value())
        return proceedings_failure(kPmlrImportSite, page.error(), "parse-error");

    // A view into the page's author list, left empty when the page names no authors; the page
    // outlives the lookup.
    std::optional<std::string_view> first_author;
    if (!page->authors.empty())
        first_author = page->authors.front();
    // The title is known only after scraping, so a duplicate costs one page request but no folder
    // and no PDF download. The result names the folder of the paper already there.
    if (auto const match = pipeline::find_paper_by_title(parent_dir, page->title, first_author)) {
        return proceedings_failure(kPmlrImportSite, "a paper with this title is already in the library: " + page->title,
            "duplicate-title", match->folder_path);
    }

    // The lambda borrows `page`, which stays alive because proceedings_store finishes its work
    // before returning.
    return proceedings_store(kPmlrImportSite, parent_dir, page->pdf_url, page_url,
        [&page](std::string_view paper_id) { return fetch::pmlr_page_to_metadata(*page, paper_id); }, services);
}

} // namespace quorval::imports
