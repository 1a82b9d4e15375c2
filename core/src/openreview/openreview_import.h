// Importing a paper from an OpenReview address: the note's record into
// `metadata.yaml`, its PDF checked and stored; and attaching an OpenReview
// note to a paper already in the library.
#pragma once

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_record_fields.h"
#include "imports/import_steps.h"
#include "imports/local_import.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::openreview {

/// Where the OpenReview import and attach log.
inline constexpr std::string_view kOpenReviewImportLogTarget = "orvantis_core::fetch::openreview";

using OpenReviewImportResult = imports::PaperImportResult;

/// Imports the note whose OpenReview address `input` holds (a bare id is
/// refused: "could not parse OpenReview id from: <input>", "parse-error")
/// into a new folder directly inside `parent_dir`, as import_openreview_note
/// does. Never fails as a call. Blocking.
[[nodiscard]] OpenReviewImportResult openreview_import_paper(std::string_view input,
    std::filesystem::path const& parent_dir, imports::ImportServices const& services);

/// Imports the note `note_id`: refused without a request when the universe's
/// index has a paper with that OpenReview id, and after the lookup when one
/// has its title (and first author); then the folder `<parent>/<uuid>` with
/// `metadata.yaml`, the PDF (compressed where that gains, and opened by
/// PDFium) and `attachments.json`. A failed PDF takes the folder away again;
/// an index that cannot be read only skips the duplicate checks. Blocking.
[[nodiscard]] OpenReviewImportResult import_openreview_note(std::string_view note_id,
    std::filesystem::path const& parent_dir, imports::ImportServices const& services);

/// import_openreview_note as the manual import answers it (`mode`
/// "openreview").
[[nodiscard]] imports::ManualImportResult import_openreview(std::string_view note_id,
    std::filesystem::path const& parent_dir, imports::ImportServices const& services);

/// The argument `args` of `paper_attach_openreview`.
struct AttachOpenReviewArgs {
    std::string root_path;
    std::string paper_id; ///< The paper's folder name directly inside `root_path`.
    std::string url_or_id;
};

/// The result of `paper_attach_openreview`: keys `ok`, `openreviewId`,
/// `downloadedPdf`, `metadataPath`, `error`, `code`.
struct AttachOpenReviewResult {
    bool ok = false;
    std::optional<std::string> openreview_id;
    bool downloaded_pdf = false;
    std::optional<std::string> metadata_path;
    std::optional<std::string> error;
    std::optional<std::string> code;

    friend bool operator==(AttachOpenReviewResult const&, AttachOpenReviewResult const&) = default;
};

/// The failure answer: `ok` and `downloadedPdf` false, no id, no path.
[[nodiscard]] AttachOpenReviewResult openreview_attach_failure(std::string message, std::string_view code);

/// Links the paper `paper_id` of the universe at `root_path` to the note
/// whose address `url_or_id` holds. `metadata.yaml` takes the note's id and
/// venue always, and its title, authors, keywords, abstract, arXiv id, DOI
/// and addresses only where the paper has none; everything else (unknown
/// keys included) stays. A `metadata.yaml` that cannot be read, or is not
/// UTF-8, is refused rather than replaced. When the folder holds no PDF,
/// the note's PDF is downloaded as `<paper_id>.pdf` and made the main
/// attachment; a failed download or list update is only logged. Never fails
/// as a call. Blocking.
[[nodiscard]] AttachOpenReviewResult attach_openreview_to_paper(AttachOpenReviewArgs const& args,
    imports::ImportServices const& services);

} // namespace quorval::openreview

namespace quorval::json {

template <>
struct Record<openreview::AttachOpenReviewArgs> {
    static constexpr auto description = describe<openreview::AttachOpenReviewArgs>("AttachOpenReviewArgs",
        ArrayForm::Allowed, field("rootPath", &openreview::AttachOpenReviewArgs::root_path),
        field("paperId", &openreview::AttachOpenReviewArgs::paper_id),
        field("urlOrId", &openreview::AttachOpenReviewArgs::url_or_id));
};

/// The answer of paper_attach_openreview: every key, null for an absent value.
template <>
struct Record<openreview::AttachOpenReviewResult> {
    static constexpr auto description = describe<openreview::AttachOpenReviewResult>("AttachOpenReviewResult", ArrayForm::Refused,
        field("ok", &openreview::AttachOpenReviewResult::ok),
        field("openreviewId", &openreview::AttachOpenReviewResult::openreview_id),
        field("downloadedPdf", &openreview::AttachOpenReviewResult::downloaded_pdf),
        field("metadataPath", &openreview::AttachOpenReviewResult::metadata_path),
        field("error", &openreview::AttachOpenReviewResult::error),
        field("code", &openreview::AttachOpenReviewResult::code));
};

} // namespace quorval::json
