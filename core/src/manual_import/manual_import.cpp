#include "manual_import/manual_import.h"

#include "imports/arxiv_import.h"
#include "openreview/openreview_import.h"
#include "imports/proceedings_import.h"
#include "imports/web_import.h"

#include "base/check.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fetch/manual_input.h"
#include "fetch/pdf_download.h"
#include "pdf/compress_entry.h"
#include "pdf/text.h"
#include "pipeline/duplicates.h"
#include "records/metadata_yaml.h"

#include <fmt/core.h>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorval::imports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManualImportLogTarget = "orvantis_core::fetch::manual";
constexpr PdfRecordLog kManualImportPdfRecordLog { kManualImportLogTarget,
    "import_pdf: failed to write attachments.json (legacy fallback will synthesize one)" };
constexpr std::string_view kManualImportPdfMagic = "%PDF-";

ManualImportResult manual_import_from_arxiv(ArxivImportResult arxiv)
{
    ManualImportResult result;
    result.ok = arxiv.ok;
    result.mode = "arxiv";
    result.folder_path = std::move(arxiv.folder_path);
    result.pdf_path = std::move(arxiv.pdf_path);
    result.metadata_path = std::move(arxiv.metadata_path);
    result.error = std::move(arxiv.error);
    result.code = std::move(arxiv.code);
    return result;
}

// The OpenReview and proceedings importers answer with their own mode on
// every outcome; the dispatcher makes sure of it, so the front end can always
// tell which source an input was taken for.
ManualImportResult manual_import_with_mode(ManualImportResult result, std::string_view mode)
{
    result.mode = std::string(mode);
    return result;
}

rt::Runtime& manual_import_runtime(ImportServices const& services)
{
    QV_CHECK(services.runtime != nullptr, "an import runs on the runtime its services name");
    return *services.runtime;
}

// Writes `metadata.yaml`; on failure the folder goes and the failure is the answer.
std::optional<ManualImportResult> manual_import_write_metadata(records::PaperMetadata const& metadata,
    fs::path const& folder, fs::path const& metadata_path)
{
    auto const written = files::atomic_write_blocking(metadata_path, records::render_metadata_yaml(metadata));
    if (written)
        return std::nullopt;
    remove_new_paper_folder(folder);
    return import_failure("write metadata.yaml: " + written.error().text(), "unknown");
}

// The Content-Type as the web hand-over reads it: lower-cased when every
// byte is a tab or visible ASCII, otherwise (or when missing) empty.
bool manual_import_is_html_answer(net::HttpResponseHead const& head)
{
    auto const type = fetch::pdf_download_content_type(head.header("Content-Type"));
    return !type.empty() && type.find("pdf") == std::string::npos && type.find("html") != std::string::npos;
}

bool manual_import_has_pdf_magic(std::vector<std::byte> const& body)
{
    return body.size() >= kManualImportPdfMagic.size()
        && std::memcmp(body.data(), kManualImportPdfMagic.data(), kManualImportPdfMagic.size()) == 0;
}

// What the GET of a PDF address came to.
struct ManualImportDownload {
    std::optional<net::HttpResponseHead> head; // Absent when no answer arrived.
    std::vector<std::byte> body;
    std::optional<std::string> transport_error; // The request failed before or while the body came.
    bool stopped_early = false;                 // Not a PDF answer: the body was not read.
};

ManualImportDownload manual_import_download(std::string_view url, net::HttpClient const& client)
{
    ManualImportDownload download;
    net::HttpRequest request;
    request.url = std::string(url);
    request.max_body_bytes = fetch::kMaxPdfDownloadBytes;
    request.on_head = [&download](net::HttpResponseHead const& head) {
        download.head = head;
        // Neither an error page nor a web page is worth reading whole.
        download.stopped_early = !head.is_success() || manual_import_is_html_answer(head);
        return !download.stopped_early;
    };
    request.on_body = [&download](std::string_view piece) {
        // The client enforces the cap too; this keeps the buffer from
        // growing past it whatever the client does.
        if (download.body.size() + piece.size() > fetch::kMaxPdfDownloadBytes) {
            download.transport_error = fmt::format("the PDF is larger than the limit of {} bytes",
                fetch::kMaxPdfDownloadBytes);
            return false;
        }
        auto const* bytes = reinterpret_cast<std::byte const*>(piece.data());
        download.body.insert(download.body.end(), bytes, bytes + piece.size());
        return true;
    };
    auto answer = client.send(request);
    if (!answer) {
        if (download.stopped_early && answer.error().kind == net::HttpErrorKind::Stopped)
            return download;
        if (!download.transport_error)
            download.transport_error = answer.error().message;
        return download;
    }
    download.head = std::move(static_cast<net::HttpResponseHead&>(*answer));
    return download;
}

std::string manual_import_pdf_title(fs::path const& pdf_path, std::string const& address_title)
{
    try {
        auto title = pdf::pdf_title_from_pdfium(import_path_text(pdf_path), address_title);
        if (title && *title)
            return std::move(**title);
    } catch (std::exception const&) {
        // A reader that breaks down counts as finding no title.
    }
    return address_title;
}

} // namespace

ManualImportResult manual_import_run(ManualImportArgs const& args, ImportServices const& services)
{
    auto const text = std::string(trim_unicode_white_space(args.url_or_id));
    if (text.empty())
        return import_failure("empty input", "parse-error");
    fs::path const parent_dir(args.parent_dir);

    auto const input = fetch::classify_manual_input(text);
    return std::visit(
        [&](auto const& kind) -> ManualImportResult {
            using Kind = std::decay_t<decltype(kind)>;
            namespace mi = fetch::manual_input;
            if constexpr (std::is_same_v<Kind, mi::Arxiv>) {
                return manual_import_from_arxiv(arxiv_import_run(kind.id, parent_dir, services));
            } else if constexpr (std::is_same_v<Kind, mi::OpenReview>) {
                return manual_import_with_mode(
                    openreview::import_openreview(kind.note_id, parent_dir, services), "openreview");
            } else if constexpr (std::is_same_v<Kind, mi::Neurips>) {
                return manual_import_with_mode(import_neurips(kind.identifier, parent_dir, services), "neurips");
            } else if constexpr (std::is_same_v<Kind, mi::Pmlr>) {
                return manual_import_with_mode(import_pmlr(kind.identifier, parent_dir, services), "pmlr");
            } else if constexpr (std::is_same_v<Kind, mi::Doi>) {
                return import_doi(kind.doi, args, services);
            } else if constexpr (std::is_same_v<Kind, mi::PdfUrl>) {
                return import_pdf(text, args, services.client, services);
            } else {
                static_assert(std::is_same_v<Kind, mi::Other>);
                if (!fetch::is_http_url(text))
                    return import_failure("input is not an arXiv id, DOI, or http(s) URL", "parse-error");
                return import_web(text, args, services.client, services);
            }
        },
        input);
}

ManualImportResult import_doi(std::string_view doi, ManualImportArgs const& args, ImportServices const&)
{
    fs::path const parent_dir(args.parent_dir);
    if (auto const existing = pipeline::find_paper_by_identifier(parent_dir, pipeline::IdentifierColumn::Doi, doi)) {
        auto result = import_failure(fmt::format("already imported: doi:{}", doi), "already-imported");
        result.mode = "doi";
        result.folder_path = existing->folder_path;
        return result;
    }

    auto const made = new_paper_folder(parent_dir);
    if (!made)
        return import_failure("create folder: " + made.error(), "unknown");

    records::PaperMetadata metadata;
    metadata.id = made->id;
    metadata.title = fetch::trimmed_non_empty(args.title).value_or(fmt::format("Untitled (doi:{})", doi));
    metadata.authors = clean_author_names(args.authors);
    metadata.abstract = fetch::trimmed_non_empty(args.abstract);
    metadata.doi = std::string(doi);
    metadata.url = fetch::doi_resolver_url(doi);

    auto const metadata_path = made->folder / "metadata.yaml";
    if (auto failed = manual_import_write_metadata(metadata, made->folder, metadata_path))
        return std::move(*failed);

    log::info(kManualImportLogTarget, "import_doi: paper folder written",
        { { "doi", std::string(doi) }, { "folder", import_path_text(made->folder) } });
    ManualImportResult result;
    result.ok = true;
    result.mode = "doi";
    result.folder_path = import_path_text(made->folder);
    result.metadata_path = import_path_text(metadata_path);
    return result;
}

ManualImportResult import_pdf(std::string_view url, ManualImportArgs const& args, net::HttpClient const& client,
    ImportServices const& services)
{
    auto download = manual_import_download(url, client);
    if (!download.head)
        return import_failure(download.transport_error.value_or("the request got no answer"), "network");
    auto const status = download.head->status;
    if (!download.head->is_success()) {
        return import_failure(fmt::format("PDF download failed with HTTP {} for {}", status, url),
            status == 404 ? "not-found" : "network");
    }
    if (download.stopped_early) {
        log::info(kManualImportLogTarget, "import_pdf: the address answers with a web page",
            { { "url", import_log_url(url) } });
        return import_web(url, args, client, services);
    }
    if (download.transport_error)
        return import_failure(std::move(*download.transport_error), "network");
    if (!manual_import_has_pdf_magic(download.body)) {
        log::info(kManualImportLogTarget, "import_pdf: the body is not a PDF, importing it as a web page",
            { { "url", import_log_url(url) } });
        return import_web(url, args, client, services);
    }

    auto const made = new_paper_folder(fs::path(args.parent_dir));
    if (!made)
        return import_failure("create folder: " + made.error(), "unknown");
    auto const pdf_path = made->folder / (made->id + ".pdf");
    if (auto const stored
        = pdf::compress_downloaded_pdf_blocking(manual_import_runtime(services), std::move(download.body), pdf_path);
        !stored) {
        remove_new_paper_folder(made->folder);
        return import_failure("write pdf: " + stored.error(), "unknown");
    }

    auto title = fetch::trimmed_non_empty(args.title);
    if (!title)
        title = manual_import_pdf_title(pdf_path, fetch::title_from_url(url));

    records::PaperMetadata metadata;
    metadata.id = made->id;
    metadata.title = std::move(*title);
    metadata.authors = clean_author_names(args.authors);
    metadata.abstract = fetch::trimmed_non_empty(args.abstract);
    metadata.url = std::string(url);
    metadata.pdf_url = std::string(url);

    auto const metadata_path = made->folder / "metadata.yaml";
    if (auto failed = manual_import_write_metadata(metadata, made->folder, metadata_path))
        return std::move(*failed);

    record_downloaded_pdf(*services.paper_folder_locks, pdf_path, made->folder, url, kManualImportPdfRecordLog);

    log::info(kManualImportLogTarget, "import_pdf: paper folder written",
        { { "url", import_log_url(url) }, { "folder", import_path_text(made->folder) } });
    ManualImportResult result;
    result.ok = true;
    result.mode = "pdf";
    result.folder_path = import_path_text(made->folder);
    result.pdf_path = import_path_text(pdf_path);
    result.metadata_path = import_path_text(metadata_path);
    return result;
}

} // namespace quorval::imports
