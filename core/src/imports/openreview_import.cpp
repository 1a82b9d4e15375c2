/*
 * Turns an OpenReview note into a paper folder in one blocking call. The id is looked up under the
 * parent folder first, then the note is fetched and its title looked up, and only then is a new
 * folder made. `metadata.yaml` goes in before the PDF is downloaded, stored and opened with pdfium
 * as a check. A step that fails returns its result at once, so the later steps can rely on what
 * the earlier ones produced.
 */
#include "imports/openreview_import.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/runtime.h"
#include "fetch/manual_input.h"
#include "fetch/openreview.h"
#include "pdf/compress_entry.h"
#include "pdf/pdfium.h"
#include "pipeline/duplicates.h"
#include "records/metadata_yaml.h"

#include <cstddef>
#include <future>
#include <optional>
#include <utility>
#include <vector>

namespace quorval::imports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenReviewImportLogTarget = "orvantis_core::fetch::openreview";
constexpr std::string_view kOpenReviewImportMode = "openreview";

// Adds the mode to import_failure and, when given, a folder: the existing paper's for a duplicate,
// or the new one when writing `metadata.yaml` failed. Callers that have just removed the new
// folder pass no path, so the result does not point at it.
ManualImportResult openreview_import_failure(std::string error, std::string_view code,
    std::optional<std::string> folder_path = std::nullopt)
{
    auto result = import_failure(std::move(error), code);
    result.mode = std::string(kOpenReviewImportMode);
    result.folder_path = std::move(folder_path);
    return result;
}

// Compresses the bytes when that pays and writes them to `path` atomically.
Result<void> openreview_import_store_pdf(std::string const& body, fs::path const& path, ImportServices const& services)
{
    // The compressor is handed its own vector, so the text is copied once; an empty body gives an
    // empty vector.
    auto const* first = reinterpret_cast<std::byte const*>(body.data());
    std::vector<std::byte> bytes(first, first + body.size());
    std::promise<Result<void>> promise;
    auto answer = promise.get_future();
    // The callback reaches the local promise by reference, so this function must not return before
    // the result is delivered; the wait in get() holds it here.
    pdf::compress_downloaded_pdf(*services.runtime, std::move(bytes), path,
        [&promise](Result<void> written) { promise.set_value(std::move(written)); });
    return answer.get();
}

} // namespace

ManualImportResult import_openreview(std::string_view note_id, fs::path const& parent_dir,
    ImportServices const& services)
{
    // Needs only the id, so a note that is already in the library ends here without being fetched
    // again.
    if (auto const match = pipeline::find_paper_by_identifier(parent_dir, pipeline::IdentifierColumn::OpenreviewId,
            note_id)) {
        return openreview_import_failure("already imported: " + std::string(note_id), "already-imported",
            match->folder_path);
    }

    auto const client = services.openreview ? fetch::OpenReviewApiClient(services.openreview)
                                            : fetch::OpenReviewApiClient(*services.urls, services.client);
    auto fetched = fetch::fetch_openreview_note(client, note_id);
    if (!fetched.has_value())
        return openreview_import_failure(std::move(fetched.error().message), fetched.error().code);
    auto const& note = *fetched;

    // A view into the fetched note, which lives until the function returns. A note without authors
    // leaves it empty, and the title is then looked up without one.
    std::optional<std::string_view> first_author;
    if (!note.authors.empty())
        first_author = note.authors.front();
    if (auto const match = pipeline::find_paper_by_title(parent_dir, note.title, first_author)) {
        return openreview_import_failure("a paper with this title is already in the library: " + note.title,
            "duplicate-title", match->folder_path);
    }

    auto made = new_paper_folder(parent_dir);
    if (!made.has_value())
        return openreview_import_failure(std::move(made).error(), "unknown");
    auto const& [paper_id, folder] = *made;

    // A folder whose `metadata.yaml` could not be written is left for the
    // user to see: it is named in the result.
    auto const metadata_path = folder / "metadata.yaml";
    auto const written = files::atomic_write_blocking(metadata_path,
        records::render_metadata_yaml(fetch::paper_meta_from_fetched(note, paper_id)));
    if (!written.has_value())
        return openreview_import_failure(written.error().text(), "unknown", import_path_text(folder));

    auto const pdf_path = folder / (paper_id + ".pdf");
    auto const body = fetch::download_openreview_pdf(client, note);
    // From here on a failure removes the folder together with the `metadata.yaml` already in it,
    // so a paper without its PDF is not left behind.
    if (!body.has_value()) {
        remove_new_paper_folder(folder);
        return openreview_import_failure(body.error().message, body.error().code);
    }
    if (auto const stored = openreview_import_store_pdf(*body, pdf_path, services); !stored.has_value()) {
        remove_new_paper_folder(folder);
        return openreview_import_failure(stored.error(), "unknown");
    }
    // Opens the file as it was stored, after any compression, so it has to follow the store step
    // and come before the attachment record.
    if (!pdf::pdfium_accepts_pdf(pdf_path)) {
        remove_new_paper_folder(folder);
        return openreview_import_failure(
            "downloaded PDF failed structural validation (pdfium could not parse) from " + note.pdf_url, "not-found");
    }

    record_downloaded_pdf(pdf_path, folder, note.pdf_url,
        { kOpenReviewImportLogTarget,
            "openreview import: failed to write attachments.json (legacy fallback will synthesize one)" });
    log::info(kOpenReviewImportLogTarget, "openreview import: paper stored",
        { { "id", note_id }, { "folder", import_path_text(folder) } });

    ManualImportResult result;
    result.ok = true;
    result.mode = std::string(kOpenReviewImportMode);
    result.folder_path = import_path_text(folder);
    result.pdf_path = import_path_text(pdf_path);
    result.metadata_path = import_path_text(metadata_path);
    return result;
}

} // namespace quorval::imports
