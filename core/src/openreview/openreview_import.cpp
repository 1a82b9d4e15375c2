/*
 * Brings an OpenReview note into the paper library, either as a new paper folder or merged into a
 * paper that is already there. Both ways settle the note id, fetch the note through the client
 * built on the shared context, write metadata.yaml and then deal with the PDF. They differ in what
 * the PDF means: a new import without a usable PDF fails and its folder is removed, while an
 * attach counts as done once the metadata is written. Expected failures come back as a message
 * with a short code in the result.
 */
#include "openreview/openreview_import.h"

#include "base/check.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "openreview/openreview.h"
#include "net/service_urls.h"
#include "pdf/compress_entry.h"
#include "pdf/pdfium.h"
#include "pipeline/duplicates.h"
#include "pipeline/lookups.h"
#include "records/attachments.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"

#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval::openreview {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenReviewImportMode = "openreview";
constexpr std::string_view kOpenReviewUnavailable = "OpenReview isn't available in this run of the program.";

// The folder path is given in three cases: the two duplicate checks name the paper already in the
// library, and a failed metadata write names the new folder left behind. Other failures leave it
// empty.
OpenReviewImportResult openreview_import_failure(std::string error, std::string_view code,
    std::optional<std::string> folder_path = std::nullopt)
{
    OpenReviewImportResult result;
    result.folder_path = std::move(folder_path);
    result.error = std::move(error);
    result.code = std::string(code);
    return result;
}

rt::Runtime& openreview_import_runtime(imports::ImportServices const& services)
{
    // A missing runtime is a caller's mistake, so it trips a check and yields no failure result.
    // Both users get here only after the PDF bytes have arrived, so an earlier failure does not
    // show the mistake.
    QV_CHECK(services.runtime != nullptr, "an import runs on the runtime its services name");
    return *services.runtime;
}

// The program's one OpenReview context carries the pacing and the session;
// an import never makes a context of its own, which would pace apart from
// every other request.
std::optional<OpenReviewApiClient> openreview_import_client(imports::ImportServices const& services)
{
    // An empty result means this run has no OpenReview context; both callers report that under the
    // code "network".
    if (!services.openreview)
        return std::nullopt;
    return OpenReviewApiClient(services.openreview, OpenReviewAuth::Optional);
}

// The note merged into the paper's record: the note's id and venue always
// win (a note without a venue removes the paper's), the paper's own title,
// authors, keywords, abstract, identifiers and addresses stay where it has
// them, and everything else, unknown keys included, is left as it was.
records::PaperMetadata openreview_attach_merge(records::PaperMetadata record, OpenReviewNote const& note,
    std::string const& paper_id)
{
    // The id comes from the caller, whatever the YAML text held, so the record keeps matching the
    // paper it was asked for.
    record.id = paper_id;
    record.openreview_id = note.id;
    record.venue = note.venue;
    record.venue_id = note.venue_id;
    // A title of nothing but white space counts as missing and is replaced.
    if (trim_unicode_white_space(record.title).empty())
        record.title = note.title;
    // Lists are taken whole or not at all: a paper with one author keeps just that one even if the
    // note names five.
    if (record.authors.empty())
        record.authors = note.authors;
    if (record.keywords.empty())
        record.keywords = note.keywords;
    // A blank abstract in the note is not copied, so the paper's abstract stays absent and does
    // not become an empty text.
    if (!record.abstract && !trim_unicode_white_space(note.abstract).empty())
        record.abstract = note.abstract;
    if (!record.arxiv_id)
        record.arxiv_id = note.arxiv_id;
    if (!record.doi)
        record.doi = note.doi;
    if (!record.url)
        record.url = note.forum_url;
    if (!record.pdf_url)
        record.pdf_url = note.pdf_url;
    return record;
}

// The note's PDF stored as received (no compression: the pipeline looks at
// it next) and opened by PDFium; a file PDFium refuses is taken away again.
// The error is the failure's text for the log.
Result<void> openreview_attach_download(OpenReviewApiClient const& client, OpenReviewNote const& note,
    fs::path const& pdf_path)
{
    // The caller must first have made sure that the folder holds no PDF, since this writes to the
    // given path and may remove the file there afterwards.
    auto body = download_openreview_pdf(client, note);
    if (!body)
        return std::unexpected(std::move(body.error().message));
    auto const written = files::atomic_write_blocking(pdf_path, std::string_view(*body));
    if (!written)
        return std::unexpected(written.error().text());
    // PDFium is given the path, so the check covers the file as it was stored and can only follow
    // the write.
    if (!pdf::pdfium_accepts_pdf(pdf_path)) {
        // With an error code passed in, a failed removal does not throw; it is ignored so that the
        // validation failure is what gets reported.
        std::error_code ignored;
        fs::remove(pdf_path, ignored);
        return std::unexpected("downloaded PDF for " + note.id + " failed structural validation (pdfium could not parse)");
    }
    return {};
}

} // namespace


// Takes free text and reduces it to the bare note id that import_openreview_note expects. Text
// without a recognizable id ends here, before any lookup or request.
OpenReviewImportResult openreview_import_paper(std::string_view input, fs::path const& parent_dir,
    imports::ImportServices const& services)
{
    auto const id = records::extract_openreview_id(input);
    if (!id)
        return openreview_import_failure("could not parse OpenReview id from: " + std::string(input), "parse-error");
    return import_openreview_note(*id, parent_dir, services);
}

// The steps run from cheap to costly: the id lookup needs no request, the title lookup needs the
// fetched note, and a folder is made only when both find nothing. A duplicate therefore leaves no
// new files behind.
OpenReviewImportResult import_openreview_note(std::string_view note_id, fs::path const& parent_dir,
    imports::ImportServices const& services)
{
    // The column is a fixed name of the index, never text from the caller.
    if (auto const match = pipeline::find_paper_by_identifier(parent_dir, pipeline::IdentifierColumn::OpenreviewId,
            note_id)) {
        return openreview_import_failure("already imported: " + std::string(note_id), "already-imported",
            match->folder_path);
    }

    auto const client = openreview_import_client(services);
    if (!client)
        return openreview_import_failure(std::string(kOpenReviewUnavailable), "network");
    auto fetched = fetch_openreview_note(*client, note_id);
    // Only the message is moved out; the code is a separate member and is copied into the result,
    // so the order in which the arguments are evaluated does not matter.
    if (!fetched.has_value())
        return openreview_import_failure(std::move(fetched.error().message), fetched.error().code);
    auto const& note = *fetched;

    // Views the first name inside the fetched note, which lives until the function returns. For a
    // note without authors it stays empty and the lookup gets the title alone.
    std::optional<std::string_view> first_author;
    if (!note.authors.empty())
        first_author = note.authors.front();
    // Catches a paper that the id lookup missed, such as one stored under the same title without
    // this OpenReview id.
    if (auto const match = pipeline::find_paper_by_title(parent_dir, note.title, first_author)) {
        return openreview_import_failure("a paper with this title is already in the library: " + note.title,
            "duplicate-title", match->folder_path);
    }

    auto made = imports::new_paper_folder(parent_dir);
    if (!made.has_value())
        return openreview_import_failure(std::move(made).error(), "unknown");
    // Both names refer into the returned pair, so it has to stay alive for the rest of the
    // function.
    auto const& [paper_id, folder] = *made;

    // A folder whose `metadata.yaml` could not be written is left for the
    // user to see: it is named in the result.
    auto const metadata_path = folder / "metadata.yaml";
    auto const written = files::atomic_write_blocking(metadata_path,
        records::render_metadata_yaml(paper_meta_from_fetched(note, paper_id)));
    if (!written.has_value())
        return openreview_import_failure(written.error().text(), "unknown", imports::import_path_text(folder));

    // The file is named after the paper id: for the id "p1" it is "p1.pdf" inside the paper's
    // folder.
    auto const pdf_path = folder / (paper_id + ".pdf");
    auto const body = download_openreview_pdf(*client, note);
    if (!body.has_value()) {
        // From here on a failure takes the whole new folder away, metadata.yaml included, which is
        // why these results name no folder.
        imports::remove_new_paper_folder(folder);
        return openreview_import_failure(body.error().message, body.error().code);
    }
    if (auto const stored = pdf::compress_downloaded_pdf_blocking(openreview_import_runtime(services), *body, pdf_path);
        !stored.has_value()) {
        imports::remove_new_paper_folder(folder);
        return openreview_import_failure(stored.error(), "unknown");
    }
    // Checked after the compression step, on the file that will be kept, so damage from either the
    // download or that step is noticed.
    if (!pdf::pdfium_accepts_pdf(pdf_path)) {
        imports::remove_new_paper_folder(folder);
        return openreview_import_failure(
            "downloaded PDF failed structural validation (pdfium could not parse) from " + note.pdf_url, "not-found");
    }

    // Comes after the last step that can remove the folder. Its outcome is not looked at here, so
    // the import still succeeds when attachments.json could not be written. The services must
    // carry the folder locks by this point.
    imports::record_downloaded_pdf(*services.paper_folder_locks, pdf_path, folder, note.pdf_url,
        { kOpenReviewImportLogTarget,
            "openreview import: failed to write attachments.json (legacy fallback will synthesize one)" });
    log::info(kOpenReviewImportLogTarget, "openreview import: paper stored",
        { { "id", note_id }, { "folder", imports::import_path_text(folder) } });

    OpenReviewImportResult result;
    result.ok = true;
    result.folder_path = imports::import_path_text(folder);
    result.pdf_path = imports::import_path_text(pdf_path);
    result.metadata_path = imports::import_path_text(metadata_path);
    return result;
}

// Runs the same import and moves its outcome into the result type of manual imports. The mode is
// set on failure as well, so a caller can tell which kind of import failed.
imports::ManualImportResult import_openreview(std::string_view note_id, fs::path const& parent_dir,
    imports::ImportServices const& services)
{
    auto imported = import_openreview_note(note_id, parent_dir, services);
    imports::ManualImportResult result;
    result.ok = imported.ok;
    result.mode = std::string(kOpenReviewImportMode);
    result.folder_path = std::move(imported.folder_path);
    result.pdf_path = std::move(imported.pdf_path);
    result.metadata_path = std::move(imported.metadata_path);
    result.error = std::move(imported.error);
    result.code = std::move(imported.code);
    return result;
}

// Fills in only the message and the code; the note id and metadata path stay unset, even when the
// failure comes after the note was fetched.
AttachOpenReviewResult openreview_attach_failure(std::string message, std::string_view code)
{
    AttachOpenReviewResult result;
    result.error = std::move(message);
    result.code = std::string(code);
    return result;
}


// Adds a note to an existing paper. Input and folder are checked before the request, the metadata
// is merged under the folder's lock, and the PDF is fetched only for a folder without one.
AttachOpenReviewResult attach_openreview_to_paper(AttachOpenReviewArgs const& args,
    imports::ImportServices const& services)
{
    auto const input = trim_unicode_white_space(args.url_or_id);
    // Input of only blanks is told apart from text without an id by its message; the code is
    // "parse-error" for both.
    if (input.empty())
        return openreview_attach_failure("empty input", "parse-error");
    auto const id = records::extract_openreview_id(input);
    if (!id)
        return openreview_attach_failure("could not parse OpenReview id from input", "parse-error");

    auto const checked = imports::attach_paper_folder(args.root_path, args.paper_id);
    if (!checked)
        return openreview_attach_failure(checked.error().message, checked.error().code);
    auto const& folder = *checked;
    auto const metadata_path = folder / "metadata.yaml";

    auto const client = openreview_import_client(services);
    if (!client)
        return openreview_attach_failure(std::string(kOpenReviewUnavailable), "network");
    auto fetched = fetch_openreview_note(*client, *id);
    if (!fetched)
        return openreview_attach_failure(std::move(fetched.error().message), fetched.error().code);
    auto const& note = *fetched;

    {
        // Taken after the fetch, so a slow OpenReview holds up no other edit
        // of the paper; held from the read to the write, so the merge keeps
        // an edit made meanwhile.
        records::PaperFolderLock const lock(*services.paper_folder_locks, folder);
        // The answer has two layers: an error means the file could not be read, while an empty
        // value means there is none. They end in "unknown" and "not-found".
        auto const text = files::read_file(metadata_path);
        // A record that cannot be read is never replaced by one built
        // without it: the user's fields would be lost.
        if (!text)
            return openreview_attach_failure("read metadata.yaml: " + text.error().text(), "unknown");
        if (!*text)
            return openreview_attach_failure("metadata.yaml missing in paper folder", "not-found");
        if (!is_valid_utf8(**text))
            return openreview_attach_failure("metadata.yaml is not UTF-8 text", "unknown");
        // YAML that does not parse also ends the attach before the write, leaving the user's file
        // as it was.
        auto current = records::parse_metadata_yaml(**text);
        if (!current)
            return openreview_attach_failure(current.error(), "unknown");

        auto const merged = openreview_attach_merge(std::move(*current), note, args.paper_id);
        auto const written = files::atomic_write_blocking(metadata_path, records::render_metadata_yaml(merged));
        if (!written)
            return openreview_attach_failure("write metadata.yaml: " + written.error().text(), "unknown");
    }

    // The lock is released by now, so the PDF download does not hold up other edits of the paper.
    // The metadata is on disk, and no return below turns the result back into a failure.
    AttachOpenReviewResult result;
    result.ok = true;
    result.openreview_id = note.id;
    result.metadata_path = imports::import_path_text(metadata_path);
    // A PDF already in the folder is kept and nothing is downloaded, so the result does not claim
    // a download.
    if (records::folder_holds_pdf_file(folder))
        return result;

    auto const pdf_path = folder / (args.paper_id + ".pdf");
    if (auto const downloaded = openreview_attach_download(*client, note, pdf_path); !downloaded) {
        log::warn(kOpenReviewImportLogTarget, "attach_openreview: PDF download failed; metadata still updated",
            { { "paper", args.paper_id }, { "error", downloaded.error() } });
        return result;
    }
    // Set before the listing step on purpose of order: the file is stored and accepted at this
    // point, and a failed update of attachments.json below is logged without changing that.
    result.downloaded_pdf = true;
    if (auto listed = records::list_downloaded_pdf_as_main(
            *services.paper_folder_locks, folder, pdf_path, note.pdf_url, openreview_import_runtime(services).clock());
        !listed)
        log::warn(kOpenReviewImportLogTarget, "attach_openreview: failed to update attachments.json",
            { { "error", listed.error() } });
    return result;
}

} // namespace quorval::openreview
