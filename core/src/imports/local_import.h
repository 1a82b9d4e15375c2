// The import of one file the user picked on disk (a PDF, an Office or EPUB
// document, an image, a plain-text, Markdown or LaTeX file) as a new paper
// folder: a fresh UUID folder under the chosen parent with the copied file,
// `metadata.yaml`, `attachments.json` and, for documents that are not PDFs,
// `fulltext.txt`. No duplicate check and no index work: importing a file
// twice makes two papers, and the pipeline does the rest later.
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class KeyedLocks;
class Runtime;
}

namespace quorval::imports {

/// What the front end sends (JSON keys `localPath`, `parentDir`, `title`,
/// `authors`, `abstract`; read with json::decode, see the description below).
struct LocalPdfImportArgs {
    std::string local_path; ///< Must be absolute; white space around it is ignored.
    std::string parent_dir; ///< Where the paper folder is made; must lie in an open universe.
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::optional<std::string> abstract;
};

/// The result of the manual imports. Failures carry `error` (a sentence shown
/// as is) and `code` ("parse-error", "not-found", "network", "unknown", ...).
struct ManualImportResult {
    bool ok = false;
    std::optional<std::string> mode; ///< "local" for this import.
    std::optional<std::string> folder_path;
    std::optional<std::string> pdf_path; ///< Only when the imported file is a PDF.
    std::optional<std::string> metadata_path;
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::string> snapshot_status; ///< Web snapshots only.
    std::optional<std::string> snapshot_detail; ///< Web snapshots only.

    friend bool operator==(ManualImportResult const&, ManualImportResult const&) = default;
};

/// A failed import: `ok` false, `error` and `code` set, everything else absent.
[[nodiscard]] ManualImportResult import_failure(std::string error, std::string_view code);

/// Names trimmed of white space, blank ones and exact repeats (after
/// trimming) dropped, order kept.
[[nodiscard]] std::vector<std::string> clean_author_names(std::span<std::string const> names);

/// The extension of the stored copy of `source`: the text after the last
/// point of its file name, ASCII-lower-cased; "bin" when the name has none,
/// ends in a point, starts with its only point or is not UTF-8 there.
[[nodiscard]] std::string stored_file_extension(std::string_view source);

/// The title a file name gives when nothing better is known: `stem` (the
/// name without its extension) with every "_" and "-" turned into one space,
/// nothing else changed; nothing when `stem` is empty or not valid UTF-8.
[[nodiscard]] std::optional<std::string> title_from_file_name(std::string_view stem);

/// pdf::pdf_title_from_pdfium without its failures: an engine that cannot be
/// loaded, a file it cannot open or no believable title all give nothing.
/// Blocking; pdf_title_job runs it on the blocking pool.
[[nodiscard]] std::optional<std::string> pdf_title_or_nothing(
    std::string const& path, std::optional<std::string> const& hint);

/// pdf_title_or_nothing on `runtime`'s blocking pool; `done` runs once, on a
/// pool thread, and gets nothing as well when the job itself breaks down.
void pdf_title_job(rt::Runtime& runtime, std::string path, std::optional<std::string> hint,
    std::move_only_function<void(std::optional<std::string>)> done);

/// Whether this process has the universe at `root` open. Roots are compared
/// as the text they were opened with (the lock table's view).
using OpenUniverseCheck = std::function<bool(std::string_view root)>;

/// Imports `args.local_path` into a new folder `<parent_dir>/<uuid>`. Never
/// fails as a call: `done` gets a result with `ok` false and one of
///   "parse-error"  "local_path is empty", "local_path must be an absolute path",
///                  "parent_dir is not inside an open universe: <dir>",
///                  "unsupported file type (supported: pdf, docx, xlsx/xls, pptx, epub, txt/md)",
///                  "selected file is not a PDF (missing %PDF- header)"
///   "not-found"    "file not found: <path>"
///   "unknown"      "read source file: ", "create folder: ", "copy file: ",
///                  "write metadata.yaml: " and the system's reason
/// A failure while copying or writing `metadata.yaml` removes the new folder;
/// compression, title lookup, `attachments.json` and `fulltext.txt` failures
/// are logged and the import goes on. `attachments.json` is written under the
/// new folder's lock in `folder_locks`, the services' one table. File work
/// runs on `runtime`'s blocking pool. `done` runs once: on the calling thread when `local_path` is blank
/// or relative, otherwise on one of the pool's threads.
void import_local_document(rt::Runtime& runtime, std::shared_ptr<rt::KeyedLocks> folder_locks, LocalPdfImportArgs args,
    OpenUniverseCheck is_open_universe, std::move_only_function<void(ManualImportResult)> done);

} // namespace quorval::imports

namespace quorval::json {

/// `localPath` and `parentDir` are required, a missing `authors` is empty.
/// The array form may leave out any of the three optional members at its end.
template <>
struct Record<imports::LocalPdfImportArgs> {
    static constexpr auto description = describe<imports::LocalPdfImportArgs>("LocalPdfImportArgs",
        ArrayForm::Allowed, field("localPath", &imports::LocalPdfImportArgs::local_path),
        field("parentDir", &imports::LocalPdfImportArgs::parent_dir),
        field("title", &imports::LocalPdfImportArgs::title, WhenAbsent::KeepDefault),
        field("authors", &imports::LocalPdfImportArgs::authors, WhenAbsent::KeepDefault),
        field("abstract", &imports::LocalPdfImportArgs::abstract, WhenAbsent::KeepDefault));
};

/// The answer of the manual imports: every key, null for an absent value.
template <>
struct Record<imports::ManualImportResult> {
    static constexpr auto description = describe<imports::ManualImportResult>("ManualImportResult", ArrayForm::Refused,
        field("ok", &imports::ManualImportResult::ok),
        field("mode", &imports::ManualImportResult::mode),
        field("folderPath", &imports::ManualImportResult::folder_path),
        field("pdfPath", &imports::ManualImportResult::pdf_path),
        field("metadataPath", &imports::ManualImportResult::metadata_path),
        field("error", &imports::ManualImportResult::error),
        field("code", &imports::ManualImportResult::code),
        field("snapshotStatus", &imports::ManualImportResult::snapshot_status),
        field("snapshotDetail", &imports::ManualImportResult::snapshot_detail));
};

} // namespace quorval::json
