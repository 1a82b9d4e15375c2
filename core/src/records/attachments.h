// A paper folder's `attachments.json`: the files and links that belong to the
// paper, which one is the main one and the order the user sees them in.
//
// Two readers live here. `parse_attachment_file` is a lenient view for code
// that only wants the main PDF (a missing key is a default, any kind text is
// kept). `parse_attachments_json` and the file routines below read and write
// the whole record strictly, as the importers, the attachment commands and the
// pipeline need it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorval::rt {
class Clock;
class KeyedLocks;
class Runtime;
} // namespace quorval::rt

namespace quorval::records {

struct AttachmentItem {
    std::string kind; ///< "pdf" for PDF files.
    std::string path; ///< Relative to the paper folder.
    bool isMain = false;

    friend bool operator==(AttachmentItem const&, AttachmentItem const&) = default;
};

/// The root of `attachments.json`; every key may be missing.
struct AttachmentFile {
    std::vector<AttachmentItem> items;

    friend bool operator==(AttachmentFile const&, AttachmentFile const&) = default;
};

/// Reads the text of an `attachments.json` (JSON, with the messages of the
/// shared record reader). A missing key reads as an empty list, an empty text
/// or false; `kind` and `path` may also be null, as the writer stores an
/// entry without a file. Other keys are ignored. An item whose `path` is not
/// safe (see `attachment_path_is_safe`) is kept as written; readers that open
/// files treat its path as absent.
[[nodiscard]] Result<AttachmentFile> parse_attachment_file(std::string_view text);

/// Whether an attachment path stays inside the paper folder: not empty,
/// relative (no leading "/" or "\", no drive such as "C:"), no ".."
/// component (split at "/" and "\") and no NUL byte.
[[nodiscard]] bool attachment_path_is_safe(std::string_view path);

/// Whether removing or replacing an entry may delete the file at `path`: the
/// path is safe (see `attachment_path_is_safe`) and leads to something below
/// the folder that is not one of the paper's own records (see
/// `is_paper_sidecar_name`) nor inside a ".orvantis" or ".git" folder; its
/// first component other than "." decides, ASCII letter case ignored.
[[nodiscard]] bool attachment_path_may_be_deleted(std::string_view path);

/// The path of the main PDF: the first item marked `isMain`, when its kind is
/// exactly "pdf" and its path is safe; nothing otherwise (a main item of
/// another kind hides any later PDF).
[[nodiscard]] std::optional<std::string> main_pdf_path(AttachmentFile const& file);

// ---------------------------------------------------------------------------
// The whole record

inline constexpr std::string_view kAttachmentsFileName = "attachments.json";

/// What an attachment is. Written in JSON as "pdf", "web_url", "image",
/// "docx", "spreadsheet", "epub", "pptx", "text", "markdown", "latex",
/// "other".
enum class AttachmentKind { Pdf, WebUrl, Image, Docx, Spreadsheet, Epub, Pptx, Text, Markdown, Latex, Other };

[[nodiscard]] std::string_view attachment_kind_name(AttachmentKind kind);
/// The kind its JSON text names; nothing for any other text (letter case counts).
[[nodiscard]] std::optional<AttachmentKind> attachment_kind_from_name(std::string_view name);

/// One entry of `attachments.json`; the JSON keys are `id`, `kind`, `path`,
/// `url`, `title`, `isMain`, `order`, `mimeType` and `addedAt`, in this order.
struct Attachment {
    std::string id; ///< A UUID, hyphenated lower case.
    AttachmentKind kind = AttachmentKind::Other;
    std::optional<std::string> path; ///< Relative to the paper folder, for files.
    std::optional<std::string> url;  ///< Where the file came from, or the link itself.
    std::optional<std::string> title;
    bool is_main = false;
    std::uint32_t order = 0; ///< Position in the list, 0 first.
    std::optional<std::string> mime_type;
    /// Seconds since 1970 for entries made here; 10^12 or more means
    /// milliseconds (older writers).
    std::int64_t added_at = 0;

    friend bool operator==(Attachment const&, Attachment const&) = default;
};

/// A `path` the reader took for absent, as the file had it.
struct DroppedAttachmentPath {
    std::string id; ///< The item's id.
    std::string path;

    friend bool operator==(DroppedAttachmentPath const&, DroppedAttachmentPath const&) = default;
};

/// The root of `attachments.json` as it is written.
struct AttachmentsJson {
    std::uint32_t version = 1;
    std::vector<Attachment> items;
    /// The paths that could leave the folder, in item order; not part of
    /// what is written.
    std::vector<DroppedAttachmentPath> dropped_paths {};

    friend bool operator==(AttachmentsJson const&, AttachmentsJson const&) = default;
};

/// Reads the text of an `attachments.json`, with the messages of the shared
/// record reader. `version`, `items`, and each item's `id`, `kind`, `isMain`,
/// `order` and `addedAt` are required; `path`, `url`, `title` and `mimeType`
/// may be missing or null; other keys are skipped; any version is taken. An
/// unknown kind or a negative order fails the whole file. A `path` that could
/// leave the folder (see `attachment_path_is_safe`) reads as absent, and is
/// kept in `dropped_paths`.
[[nodiscard]] Result<AttachmentsJson> parse_attachments_json(std::string_view text);

/// One entry as `attachments.json` holds it: every key in the order above,
/// absent values as null. Command results write entries the same way.
[[nodiscard]] Json attachment_to_json(Attachment const& item);

/// The list as it is stored: sorted by `order` (stably), renumbered 0, 1, 2
/// ..., with `is_main` kept on the first item that has it and cleared on the
/// others, or given to the first item when none has it.
[[nodiscard]] std::vector<Attachment> normalize_attachments(std::vector<Attachment> items);

/// The file text of a list: version 1 and the items as given (normalise them
/// first), pretty-printed with two spaces, absent values as null, no final
/// line feed.
[[nodiscard]] std::string render_attachments_json(std::span<Attachment const> items);

// File routines. The `_blocking` forms do file work on the calling thread:
// call them off the runtime's worker threads. Sidecars are opened without
// following a symbolic link in their place.

/// The folder's `attachments.json`: nothing when there is none (or when its
/// existence cannot be told); "read attachments.json: <reason>" when it is
/// there but cannot be read (a symbolic link among them), "parse
/// attachments.json: <reason>" when it is not a valid attachment file.
[[nodiscard]] Result<std::optional<AttachmentsJson>> read_attachments_file_blocking(
    std::filesystem::path const& folder);

/// Normalises the list and stores it atomically as the folder's
/// `attachments.json`, holding the folder's `PaperFolderLock` of
/// `folder_locks` while it writes (an edit holds it from its read on).
/// Errors: "serialize attachments", "write attachments.json: <reason>".
[[nodiscard]] Result<void> write_attachments_file_blocking(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& folder, std::vector<Attachment> items);

/// The list to work with: the stored items when the file reads, otherwise the
/// synthesized list. Never fails and never writes.
[[nodiscard]] std::vector<Attachment> load_attachments_blocking(std::filesystem::path const& folder,
    rt::Clock const& clock);
[[nodiscard]] std::vector<Attachment> load_attachments_blocking(std::filesystem::path const& folder);

/// At most one entry for a folder without a usable `attachments.json`: its
/// first PDF (by file name in byte order; a name with the extension "pdf" in
/// any case, not a name that only starts with a full stop, valid UTF-8) as
/// the main "pdf" entry with the record's `pdf_url`, else the record's `url`
/// as a "web_url" entry, else nothing. Ids derive from the file name or URL
/// (`attachment_id_for_url`), so they are the same every time; `added_at` is
/// the clock's time in seconds.
[[nodiscard]] std::vector<Attachment> synthesize_attachments_blocking(std::filesystem::path const& folder,
    rt::Clock const& clock);

/// `url` or `pdf_url` (chosen by `key`) of the folder's `metadata.yaml`;
/// nothing for another key, a missing or unreadable file, or an absent value.
/// A file that does not parse counts as the empty record.
[[nodiscard]] std::optional<std::string> metadata_url_field(std::filesystem::path const& folder,
    std::string_view key);

/// A file name not yet taken in the folder: `wanted` itself, else "stem (n)"
/// plus the extension for the first free n from 1 to 1023 (the extension
/// starts at the last full stop, one that starts the name does not count),
/// else "stem-<uuid>" plus the extension. A name whose test fails is taken as
/// free. The name is not reserved.
[[nodiscard]] std::string unique_attachment_file_name(std::filesystem::path const& folder, std::string_view wanted);

/// The kind for the text after the last full stop of `name`, ASCII letter
/// case ignored; "other" for unknown extensions and names without a full stop.
[[nodiscard]] AttachmentKind attachment_kind_from_extension(std::string_view name);

/// The MIME type for the extension of the file name (the part after the last
/// slash); nothing for unknown extensions and names without one.
[[nodiscard]] std::optional<std::string> attachment_mime_type(std::string_view file_name);

/// A new main "pdf" entry for `file` (the path relative to `folder`, or its
/// file name when it lies elsewhere, or "" when neither is UTF-8), with a
/// random id, order 0, "application/pdf" and the clock's time in seconds.
[[nodiscard]] Attachment new_file_attachment(std::filesystem::path const& file, std::filesystem::path const& folder,
    std::optional<std::string> source_url, rt::Clock const& clock);
[[nodiscard]] Attachment new_file_attachment(std::filesystem::path const& file, std::filesystem::path const& folder,
    std::optional<std::string> source_url = std::nullopt);

/// Whether the folder holds a PDF file of its own: an entry whose name is
/// valid UTF-8, has something before its last full stop and ends in "pdf"
/// in any letter case. A listing that fails ends the search without a find.
[[nodiscard]] bool folder_holds_pdf_file(std::filesystem::path const& folder);

/// Lists `pdf_path`, a PDF just downloaded into `folder`, as the first and
/// only main entry of the folder's attachment list (synthesized from the
/// folder when it has no list yet), holding the folder's lock from the read
/// to the write. A listed PDF whose file is there leaves the list alone (the
/// paper has its PDF, perhaps in a subfolder); one whose file is gone is
/// dropped, since the download takes its place. Only a plain relative path
/// that stays inside the folder names a file of it.
[[nodiscard]] Result<void> list_downloaded_pdf_as_main(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::filesystem::path const& pdf_path, std::string const& pdf_url, rt::Clock const& clock);

/// As `new_file_attachment`, with the kind given and the MIME type taken from
/// the file's extension.
[[nodiscard]] Attachment new_local_file_attachment(std::filesystem::path const& file,
    std::filesystem::path const& folder, AttachmentKind kind, std::optional<std::string> source_url,
    rt::Clock const& clock);
[[nodiscard]] Attachment new_local_file_attachment(std::filesystem::path const& file,
    std::filesystem::path const& folder, AttachmentKind kind, std::optional<std::string> source_url = std::nullopt);

/// A new main "web_url" entry for `url`: a random id, no path, title or MIME
/// type, order 0 and the clock's time in seconds.
[[nodiscard]] Attachment new_url_attachment(std::string url, rt::Clock const& clock);
[[nodiscard]] Attachment new_url_attachment(std::string url);

/// When the paper was added, in milliseconds since 1970: the earliest
/// positive `added_at`, each read as seconds below 10^12 and as milliseconds
/// from there on; 0 when no entry has one.
[[nodiscard]] std::int64_t earliest_attachment_added_at(std::span<Attachment const> items);

/// The name-based (version 5) UUID of `text` in the URL namespace, hyphenated
/// lower case: the id of a synthesized entry.
[[nodiscard]] std::string attachment_id_for_url(std::string_view text);
/// A new random (version 4) UUID, hyphenated lower case. Ends the process
/// when the system has no random bytes to give.
[[nodiscard]] std::string new_attachment_id();

// Asynchronous forms: the blocking routine runs on the runtime's blocking
// pool and `done` is called exactly once, on a pool thread. When the runtime
// no longer runs jobs, `done` gets "background task failed" (or, for loading,
// an empty list).
using AttachmentsReadDone = std::move_only_function<void(Result<std::optional<AttachmentsJson>>)>;
using AttachmentsWriteDone = std::move_only_function<void(Result<void>)>;
using AttachmentsLoadDone = std::move_only_function<void(std::vector<Attachment>)>;

void read_attachments_file(rt::Runtime& runtime, std::filesystem::path folder, AttachmentsReadDone done);
void write_attachments_file(rt::Runtime& runtime, rt::KeyedLocks& folder_locks, std::filesystem::path folder,
    std::vector<Attachment> items, AttachmentsWriteDone done);
void load_attachments(rt::Runtime& runtime, std::filesystem::path folder, AttachmentsLoadDone done);

} // namespace quorval::records
