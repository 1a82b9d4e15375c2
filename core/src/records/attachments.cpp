/*
 * Reads and writes the list of files and links attached to a paper, kept as one JSON file in the
 * paper's folder. Stored text goes through parsing, which sets aside paths that could lead out of
 * the folder; when loading finds no readable list, one is derived from the folder's PDFs and
 * metadata.yaml. Entries to be written are sorted, renumbered and left with a single main entry,
 * then replace the file atomically under the folder's lock. An edit must hold that lock from its
 * read to its write. The blocking functions do the work, and the asynchronous forms run them on
 * the runtime's blocking threads.
 */
#include "records/attachments.h"

#include "base/answer_once.h"
#include "base/text.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "base/read_file.h"
#include "base/regular_file.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"
#include "records/paper_sidecars.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::records {

namespace {

using json::field;
using json::WhenAbsent;

// The short view decodes just kind, path and isMain, while stored entries also carry id, url,
// order and more. Ignoring unknown fields is what lets it read a full record.
constexpr json::StructOptions kViewOptions { json::ArrayForm::Allowed, json::UnknownFields::Ignored };

/// A text that the writer may store as null for an entry without it.
Result<std::string> decode_text_or_null(Json const& value)
{
    if (value.is_null()) {
        return std::string();
    }
    return json::decode<std::string>(value);
}

Result<AttachmentItem> decode_item(Json const& value)
{
    return json::decode_struct<AttachmentItem>(value, "AttachmentItem", kViewOptions,
        field("kind", &AttachmentItem::kind, WhenAbsent::KeepDefault, decode_text_or_null),
        field("path", &AttachmentItem::path, WhenAbsent::KeepDefault, decode_text_or_null),
        field("isMain", &AttachmentItem::isMain, WhenAbsent::KeepDefault));
}

// The first element that fails to decode fails the whole list, so a caller never gets a partial
// one. A null in place of the list is an error too, unlike a null text inside an entry.
Result<std::vector<AttachmentItem>> decode_items(Json const& value)
{
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<AttachmentItem> items;
    items.reserve(value.size());
    for (auto const& element : value) {
        items.push_back(QV_TRY(decode_item(element)));
    }
    return items;
}

} // namespace

Result<AttachmentFile> parse_attachment_file(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode_struct<AttachmentFile>(value, "AttachmentFile", kViewOptions,
        field("items", &AttachmentFile::items, WhenAbsent::KeepDefault, decode_items));
}

// Tests the text alone, without touching the disk, so it says nothing about links inside the
// folder. Both slashes count as separators on every platform, because a record may have been
// written on another one.
bool attachment_path_is_safe(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    // "C:\x" and "C:x" name a drive on Windows, where the same universe may
    // be opened too.
    bool const ascii_letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
    // Any letter followed by a colon is refused, so a relative name such as "a:b.pdf" fails as
    // well.
    if (path.size() >= 2 && ascii_letter && path[1] == ':') {
        return false;
    }
    std::size_t start = 0;
    // The bound is inclusive so that an empty part after a final separator is still a valid
    // substr. For "a/..", the first part is "a" (0 to 1), start becomes 2, and the second part
    // ".." (2 to 4) refuses the path. A name that merely contains dots, such as "a..b", passes.
    while (start <= path.size()) {
        auto const end = std::min(path.find_first_of("/\\", start), path.size());
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Stricter than attachment_path_is_safe: a path may be fine to read and still not be fine to
// delete, because it names one of the paper's own files or folders.
bool attachment_path_may_be_deleted(std::string_view path)
{
    if (!attachment_path_is_safe(path)) {
        return false;
    }
    // The first component that is not "." says where the path leads inside
    // the folder: "./metadata.yaml" and "source/main.tex" belong to the paper.
    std::size_t start = 0;
    while (start <= path.size()) {
        auto const end = std::min(path.find_first_of("/\\", start), path.size());
        auto const part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        // The first real component decides, and the rest is not looked at. For "./.git/config",
        // "." is skipped and ".git" refuses the path. The comparison ignores case because ".GIT"
        // is the same folder on a file system that ignores case.
        return !is_paper_sidecar_name(part) && !text::equal_ignoring_ascii_case(part, ".orvantis")
            && !text::equal_ignoring_ascii_case(part, ".git");
    }
    return false; // Nothing but "." and separators: the folder itself.
}

std::optional<std::string> main_pdf_path(AttachmentFile const& file)
{
    for (auto const& item : file.items) {
        if (!item.isMain) {
            continue;
        }
        if (item.kind == "pdf" && attachment_path_is_safe(item.path)) {
            return item.path;
        }
        // The first entry marked main settles the answer. If it is a web_url, or its path is
        // refused, the result is nothing even when a later entry is a PDF also marked main.
        return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The whole record

namespace {

constexpr std::string_view kAttachmentsLogTarget = "orvantis_lib::records::attachments";
// Times below this are taken as seconds, the rest as milliseconds. As milliseconds the value falls
// in September 2001; as seconds it lies tens of thousands of years ahead, so present-day times in
// the two units cannot be confused.
constexpr std::int64_t kMillisecondsFrom = 1'000'000'000'000;

// The position of each name is the numeric value of its AttachmentKind, since both conversions
// cast between index and enumerator. Reordering either list alone would give stored entries the
// wrong kind without any error.
constexpr std::array<std::string_view, 11> kKindNames = {
    "pdf", "web_url", "image", "docx", "spreadsheet", "epub", "pptx", "text", "markdown", "latex", "other",
};

Result<AttachmentKind> decode_kind(Json const& value)
{
    auto const text = QV_TRY(json::decode<std::string>(value));
    if (auto const kind = attachment_kind_from_name(text)) {
        return *kind;
    }
    return std::unexpected(json::unknown_variant(text, kKindNames));
}

Result<Attachment> decode_attachment(Json const& value)
{
    auto item = QV_TRY(json::decode_struct<Attachment>(value, "Attachment", json::ArrayForm::Allowed,
        field("id", &Attachment::id),
        field("kind", &Attachment::kind, WhenAbsent::Fail, decode_kind),
        field("path", &Attachment::path, WhenAbsent::KeepDefault),
        field("url", &Attachment::url, WhenAbsent::KeepDefault),
        field("title", &Attachment::title, WhenAbsent::KeepDefault),
        field("isMain", &Attachment::is_main),
        field("order", &Attachment::order),
        field("mimeType", &Attachment::mime_type, WhenAbsent::KeepDefault),
        field("addedAt", &Attachment::added_at)));
    return item;
}

Result<std::vector<Attachment>> decode_attachments(Json const& value)
{
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<Attachment> items;
    items.reserve(value.size());
    for (auto const& element : value) {
        items.push_back(QV_TRY(decode_attachment(element)));
    }
    return items;
}

} // namespace

// The keys must stay the same as those decode_attachment reads. Absent optional values are written
// as null instead of being left out.
Json attachment_to_json(Attachment const& item)
{
    Json out = Json::object();
    out["id"] = item.id;
    out["kind"] = std::string(attachment_kind_name(item.kind));
    out["path"] = json::value_or_null(item.path);
    out["url"] = json::value_or_null(item.url);
    out["title"] = json::value_or_null(item.title);
    out["isMain"] = item.is_main;
    out["order"] = item.order;
    out["mimeType"] = json::value_or_null(item.mime_type);
    out["addedAt"] = item.added_at;
    return out;
}

namespace {

std::int64_t now_seconds(rt::Clock const& clock)
{
    auto const seconds
        = std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    // A clock set before 1970 gives 0, the value earliest_attachment_added_at treats as no time at
    // all.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

/// The extension of a file name, after its last full stop; empty when there
/// is none or the only full stop starts the name.
std::string_view file_name_extension(std::string_view name)
{
    // "a.tar.gz" gives "gz", while ".pdf" and "readme" give nothing. A name ending in a full stop
    // gives an empty extension as well.
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

/// The first PDF of the folder in byte order of the names; nothing when there
/// is none or the folder cannot be listed to the end.
std::optional<std::string> first_pdf_name(std::filesystem::path const& folder)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    std::optional<std::string> first;
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        auto name = it->path().filename().string();
        if (!is_valid_utf8(name) || text::ascii_lower(file_name_extension(name)) != "pdf") {
            continue;
        }
        // A folder is listed in no fixed order, so the smallest name is kept to make the choice
        // repeatable. Bytes are compared, so capitals come first: "B.pdf" is chosen over "a.pdf".
        if (!first || name < *first) {
            first = std::move(name);
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops.
    // Without this test a listing cut short would pass for a complete one and the wrong PDF could
    // be named first.
    if (ec) {
        return std::nullopt;
    }
    return first;
}

/// Whether something is at `path`; a failing test counts as nothing there.
bool entry_exists(std::filesystem::path const& path)
{
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still occupies its name.
    auto const status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

/// `file` relative to `folder` when it lies inside it, compared component by
/// component after removing "." and ".." lexically.
std::optional<std::filesystem::path> path_inside(std::filesystem::path const& file,
    std::filesystem::path const& folder)
{
    auto const normal_file = file.lexically_normal();
    auto const normal_folder = folder.lexically_normal();
    auto f = normal_file.begin();
    for (auto const& part : normal_folder) {
        if (part.empty()) {
            continue; // The empty last component of a folder path ending in "/".
        }
        // Whole components are compared, so "/u/paper2/a.pdf" is not taken to be inside
        // "/u/paper", as a plain text prefix test would have it.
        if (f == normal_file.end() || *f != part) {
            return std::nullopt;
        }
        ++f;
    }
    std::filesystem::path rest;
    for (; f != normal_file.end(); ++f) {
        rest /= *f;
    }
    // Nothing is left when the file is the folder itself. A leading ".." can remain when the
    // folder path is empty, as with the file "../x.pdf", and that lies outside.
    if (rest.empty() || *rest.begin() == "..") {
        return std::nullopt;
    }
    return rest;
}

// Prefers the path relative to the folder, such as "source/a.pdf", and falls back to the bare file
// name. A JSON string has to be valid UTF-8, so a name that is not becomes an empty text.
std::string attachment_path_text(std::filesystem::path const& file, std::filesystem::path const& folder)
{
    if (auto const inside = path_inside(file, folder)) {
        auto text = inside->generic_string();
        if (is_valid_utf8(text)) {
            return text;
        }
    }
    auto name = file.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

// Each new entry claims to be the main one at position 0. A caller adding it to an existing list
// has to clear the other main marks and place it first, or normalize_attachments may give the mark
// to another entry.
Attachment new_entry(std::filesystem::path const& file, std::filesystem::path const& folder, AttachmentKind kind,
    std::optional<std::string> mime_type, std::optional<std::string> source_url, rt::Clock const& clock)
{
    Attachment item;
    item.id = new_attachment_id();
    item.kind = kind;
    item.path = attachment_path_text(file, folder);
    item.url = std::move(source_url);
    item.is_main = true;
    item.order = 0;
    item.mime_type = std::move(mime_type);
    item.added_at = now_seconds(clock);
    return item;
}

// -- UUIDs --------------------------------------------------------------------

[[noreturn]] void no_random_bytes(int error_number)
{
    auto const message = "could not retrieve random bytes for uuid: " + os_error_text(std::error_code(error_number,
        std::generic_category()));
    log::error(kAttachmentsLogTarget, message);
    // new_attachment_id returns a plain string and has no way to report failure, so the process
    // ends here instead of going on with an entry that has no id.
    std::abort();
}

// -- Replies of the asynchronous forms -------------------------------------------

constexpr std::string_view kBackgroundFailed = "background task failed";

} // namespace

// The kind must be one of the named enumerators; any other value would index past the table.
std::string_view attachment_kind_name(AttachmentKind kind)
{
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<AttachmentKind> attachment_kind_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) {
            return static_cast<AttachmentKind>(i);
        }
    }
    return std::nullopt;
}

Result<AttachmentsJson> parse_attachments_json(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    auto file = QV_TRY(json::decode_struct<AttachmentsJson>(value, "AttachmentFile", json::ArrayForm::Allowed,
        field("version", &AttachmentsJson::version),
        field("items", &AttachmentsJson::items, WhenAbsent::Fail, decode_attachments)));
    // The path is joined to the paper folder before files are opened or
    // copied; one that could lead out of it is no path at all. It is kept
    // aside, so that an edit can refuse to touch that entry and write the
    // entry back as it found it.
    for (auto& item : file.items) {
        // Entries without a path, such as web links, are left alone. One with "../other/x.pdf"
        // stays in the list without its path, and the text goes to dropped_paths under the entry's
        // id.
        if (item.path && !attachment_path_is_safe(*item.path)) {
            file.dropped_paths.push_back({ item.id, std::move(*item.path) });
            // Moving the string out leaves the optional still holding a value, so it has to be
            // reset for the entry to count as having no path.
            item.path.reset();
        }
    }
    return file;
}

// Makes order equal to the position in the list and leaves exactly one main entry unless the list
// is empty. Orders 5, 2, 2 become 0, 1, 2, with the two equal ones keeping their sequence because
// the sort is stable.
std::vector<Attachment> normalize_attachments(std::vector<Attachment> items)
{
    std::stable_sort(items.begin(), items.end(),
        [](Attachment const& a, Attachment const& b) { return a.order < b.order; });
    bool main_seen = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].order = static_cast<std::uint32_t>(i);
        if (items[i].is_main) {
            // The first marked entry in sorted order keeps its mark and later ones lose theirs.
            items[i].is_main = !main_seen;
            main_seen = true;
        }
    }
    if (!main_seen && !items.empty()) {
        items.front().is_main = true;
    }
    return items;
}

// Writes the entries just as given. Order and main marks are put right beforehand by
// normalize_attachments, which the file writer calls.
std::string render_attachments_json(std::span<Attachment const> items)
{
    Json list = Json::array();
    for (auto const& item : items) {
        list.push_back(attachment_to_json(item));
    }
    Json root = Json::object();
    root["version"] = 1;
    root["items"] = std::move(list);
    return json::to_pretty(root);
}

// Three outcomes have to be told apart: an error when the file cannot be read or parsed, an empty
// optional when there is no file, and otherwise the parsed record. Treating an error as a missing
// file would let an edit overwrite a list it could not read.
Result<std::optional<AttachmentsJson>> read_attachments_file_blocking(std::filesystem::path const& folder)
{
    auto const text = read_paper_folder_file(folder / kAttachmentsFileName);
    if (!text) {
        return std::unexpected(fmt::format("read {}: {}", kAttachmentsFileName, text.error().text()));
    }
    if (!*text) {
        return std::optional<AttachmentsJson>();
    }
    auto parsed = parse_attachments_json(**text);
    if (!parsed) {
        return std::unexpected(fmt::format("parse {}: {}", kAttachmentsFileName, parsed.error()));
    }
    return std::optional<AttachmentsJson>(std::move(*parsed));
}

Result<void> write_attachments_file_blocking(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::vector<Attachment> items)
{
    // A writer that did not read first (an import) still waits for an edit
    // in progress, so the edit's read and write stay together.
    PaperFolderLock const lock(folder_locks, folder);
    auto const normalized = normalize_attachments(std::move(items));
    std::string text;
    // Rendering is finished before the file is touched, so an exception from the JSON code becomes
    // an error and the stored list stays as it was.
    try {
        text = render_attachments_json(normalized);
    } catch (std::exception const&) {
        return std::unexpected(std::string("serialize attachments"));
    }
    auto const written = files::atomic_write_blocking(folder / kAttachmentsFileName, text);
    if (!written) {
        return std::unexpected(fmt::format("write {}: {}", kAttachmentsFileName, written.error().text()));
    }
    return {};
}

// For display rather than editing: a read or parse error is dropped and the derived list is
// returned in its place, so the caller cannot tell a damaged file from a missing one.
std::vector<Attachment> load_attachments_blocking(std::filesystem::path const& folder, rt::Clock const& clock)
{
    if (auto read = read_attachments_file_blocking(folder); read && *read) {
        return std::move((*read)->items);
    }
    return synthesize_attachments_blocking(folder, clock);
}

std::vector<Attachment> load_attachments_blocking(std::filesystem::path const& folder)
{
    return load_attachments_blocking(folder, *rt::system_clock());
}

// Gives at most one entry and writes nothing to disk. A PDF in the folder wins over the metadata's
// url, and with neither the list is empty.
std::vector<Attachment> synthesize_attachments_blocking(std::filesystem::path const& folder, rt::Clock const& clock)
{
    Attachment item;
    item.is_main = true;
    item.order = 0;
    item.added_at = now_seconds(clock);
    if (auto pdf = first_pdf_name(folder)) {
        // The id is computed from the file name, so repeated calls give the same entry the same id
        // although it is not stored. A random id would change with every load.
        item.id = attachment_id_for_url(*pdf);
        item.kind = AttachmentKind::Pdf;
        item.path = std::move(*pdf);
        item.url = metadata_url_field(folder, "pdf_url");
        item.mime_type = "application/pdf";
        return { std::move(item) };
    }
    if (auto url = metadata_url_field(folder, "url")) {
        item.id = attachment_id_for_url(*url);
        item.kind = AttachmentKind::WebUrl;
        item.url = std::move(url);
        return { std::move(item) };
    }
    return {};
}

// Serves these two keys alone; any other returns nothing before the file is read. A missing or
// unreadable metadata.yaml also gives nothing.
std::optional<std::string> metadata_url_field(std::filesystem::path const& folder, std::string_view key)
{
    if (key != "url" && key != "pdf_url") {
        return std::nullopt;
    }
    auto const text = read_paper_folder_file(folder / "metadata.yaml");
    if (!text || !*text) {
        return std::nullopt;
    }
    auto record = parse_metadata_yaml_or_default(**text);
    return key == "url" ? std::move(record.url) : std::move(record.pdf_url);
}

// Keeps the extension at the end: with "paper.pdf" taken, "paper (1).pdf" is tried, then "paper
// (2).pdf". The name is not reserved, merely unused at the time of the test.
std::string unique_attachment_file_name(std::filesystem::path const& folder, std::string_view wanted)
{
    if (!entry_exists(folder / std::string(wanted))) {
        return std::string(wanted);
    }
    auto const dot = wanted.rfind('.');
    // A name whose only full stop comes first counts as all stem, so ".bib" becomes ".bib (1)" and
    // not " (1).bib".
    bool const has_extension = dot != std::string_view::npos && dot != 0;
    auto const stem = has_extension ? wanted.substr(0, dot) : wanted;
    auto const extension = has_extension ? wanted.substr(dot) : std::string_view();
    for (int n = 1; n <= 1023; ++n) {
        auto candidate = fmt::format("{} ({}){}", stem, n, extension);
        if (!entry_exists(folder / candidate)) {
            return candidate;
        }
    }
    // After 1023 taken names a random id ends the search, which bounds the number of disk tests.
    return fmt::format("{}-{}{}", stem, new_attachment_id(), extension);
}

// Takes whatever follows the last full stop, ignoring case, so "Scan.JPG" is an image. A leading
// full stop counts here, unlike in file_name_extension: ".pdf" gives Pdf.
AttachmentKind attachment_kind_from_extension(std::string_view name)
{
    auto const lower = text::ascii_lower(name);
    auto const dot = lower.rfind('.');
    if (dot == std::string::npos) {
        return AttachmentKind::Other;
    }
    std::string_view const extension = std::string_view(lower).substr(dot + 1);
    struct Entry {
        std::string_view extension;
        AttachmentKind kind;
    };
    static constexpr Entry kKinds[] = {
        { "pdf", AttachmentKind::Pdf },
        { "png", AttachmentKind::Image }, { "jpg", AttachmentKind::Image }, { "jpeg", AttachmentKind::Image },
        { "gif", AttachmentKind::Image }, { "webp", AttachmentKind::Image }, { "avif", AttachmentKind::Image },
        { "bmp", AttachmentKind::Image }, { "ico", AttachmentKind::Image }, { "svg", AttachmentKind::Image },
        { "docx", AttachmentKind::Docx },
        { "xls", AttachmentKind::Spreadsheet }, { "xlsx", AttachmentKind::Spreadsheet },
        { "epub", AttachmentKind::Epub },
        { "pptx", AttachmentKind::Pptx },
        { "txt", AttachmentKind::Text }, { "rst", AttachmentKind::Text }, { "log", AttachmentKind::Text },
        { "md", AttachmentKind::Markdown }, { "mdx", AttachmentKind::Markdown },
        { "markdown", AttachmentKind::Markdown },
        { "tex", AttachmentKind::Latex }, { "bib", AttachmentKind::Latex }, { "cls", AttachmentKind::Latex },
        { "sty", AttachmentKind::Latex },
    };
    for (auto const& entry : kKinds) {
        if (entry.extension == extension) {
            return entry.kind;
        }
    }
    return AttachmentKind::Other;
}

// This table is separate from the one for kinds, and neither implies the other: "a.csv" has a type
// here but the kind Other, while "a.bmp" is an Image with no type.
std::optional<std::string> attachment_mime_type(std::string_view file_name)
{
    // Folders are cut off first, or the full stop in "v1.2/readme" would make "2/readme" the
    // extension.
    if (auto const slash = file_name.rfind('/'); slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    auto const extension = text::ascii_lower(file_name_extension(file_name));
    struct Entry {
        std::string_view extension;
        std::string_view mime_type;
    };
    static constexpr Entry kTypes[] = {
        { "pdf", "application/pdf" },
        { "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "xls", "application/vnd.ms-excel" },
        { "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
        { "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
        { "epub", "application/epub+zip" },
        { "txt", "text/plain" }, { "log", "text/plain" }, { "text", "text/plain" },
        { "md", "text/markdown" }, { "mdx", "text/markdown" }, { "markdown", "text/markdown" },
        { "csv", "text/csv" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" },
        { "gif", "image/gif" },
        { "webp", "image/webp" },
        { "svg", "image/svg+xml" },
    };
    for (auto const& entry : kTypes) {
        if (entry.extension == extension) {
            return std::string(entry.mime_type);
        }
    }
    return std::nullopt;
}

Attachment new_file_attachment(std::filesystem::path const& file, std::filesystem::path const& folder,
    std::optional<std::string> source_url, rt::Clock const& clock)
{
    return new_entry(file, folder, AttachmentKind::Pdf, "application/pdf", std::move(source_url), clock);
}

Attachment new_file_attachment(std::filesystem::path const& file, std::filesystem::path const& folder,
    std::optional<std::string> source_url)
{
    return new_file_attachment(file, folder, std::move(source_url), *rt::system_clock());
}

// The kind is the caller's choice and the MIME type comes from the file name alone, so it is
// absent for a name such as "main.tex".
Attachment new_local_file_attachment(std::filesystem::path const& file, std::filesystem::path const& folder,
    AttachmentKind kind, std::optional<std::string> source_url, rt::Clock const& clock)
{
    auto mime_type = attachment_mime_type(file.filename().string());
    return new_entry(file, folder, kind, std::move(mime_type), std::move(source_url), clock);
}

Attachment new_local_file_attachment(std::filesystem::path const& file, std::filesystem::path const& folder,
    AttachmentKind kind, std::optional<std::string> source_url)
{
    return new_local_file_attachment(file, folder, kind, std::move(source_url), *rt::system_clock());
}

// Leaves path and MIME type unset; the url is all that locates such an entry.
Attachment new_url_attachment(std::string url, rt::Clock const& clock)
{
    Attachment item;
    item.id = new_attachment_id();
    item.kind = AttachmentKind::WebUrl;
    item.url = std::move(url);
    item.is_main = true;
    item.order = 0;
    item.added_at = now_seconds(clock);
    return item;
}

Attachment new_url_attachment(std::string url)
{
    return new_url_attachment(std::move(url), *rt::system_clock());
}

// The result is in milliseconds whatever the stored unit, and 0 when no entry has a usable time.
std::int64_t earliest_attachment_added_at(std::span<Attachment const> items)
{
    // Older writers stored milliseconds, newer ones seconds: compare in one
    // unit, or a later time in seconds would win over an earlier one in
    // milliseconds.
    std::int64_t earliest = 0;
    for (auto const& item : items) {
        if (item.added_at <= 0) {
            continue;
        }
        // A stored 1,700,000,000 is below the limit and becomes 1,700,000,000,000, while
        // 1,600,000,000,000 is kept and is the earlier of the two. Multiplying cannot overflow, as
        // only values below the limit are multiplied.
        auto const ms = item.added_at < kMillisecondsFrom ? item.added_at * 1000 : item.added_at;
        if (earliest == 0 || ms < earliest) {
            earliest = ms;
        }
    }
    return earliest;
}

// The same text gives the same id every time. Synthesized entries pass a PDF's file name here as
// well as URLs, so changing the namespace or the text changes their ids.
std::string attachment_id_for_url(std::string_view text)
{
    return uuid_v5(kUuidUrlNamespace, text);
}

std::string new_attachment_id()
{
    auto id = random_uuid_v4();
    // errno still has to hold the generator's error here, so no other call may come between the
    // two.
    if (!id)
        no_random_bytes(errno);
    return *id;
}

void read_attachments_file(rt::Runtime& runtime, std::filesystem::path folder, AttachmentsReadDone done)
{
    using Value = Result<std::optional<AttachmentsJson>>;
    // The reply is built before the task is queued and moved into it, so the callback travels with
    // the work.
    AnswerOnce<Value> reply(std::move(done), [] { return Value(std::unexpected(std::string(kBackgroundFailed))); });
    runtime.spawn_blocking([reply = std::move(reply), folder = std::move(folder)]() mutable {
        reply.answer(read_attachments_file_blocking(folder));
    });
}

// folder_locks is captured by reference and used on a blocking thread, so it must outlive the
// task. The folder and the items are moved in and need nothing from the caller afterwards.
void write_attachments_file(rt::Runtime& runtime, rt::KeyedLocks& folder_locks, std::filesystem::path folder,
    std::vector<Attachment> items, AttachmentsWriteDone done)
{
    using Value = Result<void>;
    AnswerOnce<Value> reply(std::move(done), [] { return Value(std::unexpected(std::string(kBackgroundFailed))); });
    runtime.spawn_blocking(
        [reply = std::move(reply), &folder_locks, folder = std::move(folder), items = std::move(items)]() mutable {
            reply.answer(write_attachments_file_blocking(folder_locks, folder, std::move(items)));
        });
}

void load_attachments(rt::Runtime& runtime, std::filesystem::path folder, AttachmentsLoadDone done)
{
    using Value = std::vector<Attachment>;
    // The callback takes a plain list with no room for an error, so the fallback is an empty one.
    AnswerOnce<Value> reply(std::move(done), [] { return Value(); });
    runtime.spawn_blocking([reply = std::move(reply), folder = std::move(folder), &runtime]() mutable {
        reply.answer(load_attachments_blocking(folder, runtime.clock()));
    });
}

namespace {

bool listed_file_exists(std::filesystem::path const& folder, std::string const& path)
{
    std::filesystem::path const relative(path);
    // An empty path would test the folder itself, and joining an absolute one would discard the
    // folder altogether.
    if (relative.empty() || relative.is_absolute())
        return false;
    for (auto const& part : relative) {
        if (part == "..")
            return false;
    }
    std::error_code error;
    // Links are followed, so a link to a regular file counts, while a folder with a PDF's name
    // does not.
    return std::filesystem::is_regular_file(folder / relative, error) && !error;
}

} // namespace

Result<void> list_downloaded_pdf_as_main(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::filesystem::path const& pdf_path, std::string const& pdf_url, rt::Clock const& clock)
{
    // An attachment added or removed between this read and the write below
    // would be lost without the lock.
    PaperFolderLock const lock(folder_locks, folder);
    // A list that exists but cannot be read ends the edit here. load_attachments_blocking would
    // hide that error, and the write below would then replace the user's entries with a derived
    // list.
    auto stored = QV_TRY(read_attachments_file_blocking(folder));
    auto items = stored ? std::move(stored->items) : synthesize_attachments_blocking(folder, clock);
    auto const is_listed_pdf = [](Attachment const& item) {
        return item.kind == AttachmentKind::Pdf && item.path && item.path->ends_with(".pdf");
    };
    for (auto const& item : items) {
        // One listed PDF still on disk is enough, and the record stays untouched. With no record
        // and "x.pdf" already in the folder, the synthesized entry matches, so no file is written.
        if (is_listed_pdf(item) && listed_file_exists(folder, *item.path))
            return {};
    }
    // Reached when none of the listed PDFs was found on disk, so these entries point at nothing
    // and the new one takes their place.
    std::erase_if(items, is_listed_pdf);
    for (auto& item : items)
        item.is_main = false;
    auto added = new_file_attachment(pdf_path, folder, pdf_url, clock);
    added.is_main = true;
    added.order = 0;
    // Inserting at the front matters because an older entry may also have order 0. The stable sort
    // in the write keeps the new PDF ahead, so a web link at 0 moves to 1.
    items.insert(items.begin(), std::move(added));
    // The write takes the same folder's lock while this function still holds it, so the code
    // depends on PaperFolderLock allowing that nesting on one thread.
    return write_attachments_file_blocking(folder_locks, folder, std::move(items));
}

// Judges by name alone and stops at the first match, so it needs neither the order nor the
// complete listing that first_pdf_name does. A listing error before a match gives false.
bool folder_holds_pdf_file(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return false;
    for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries); it.increment(error)) {
        if (error)
            return false;
        auto const file_name = it->path().filename();
        auto const& name = file_name.native();
        if (!is_valid_utf8(name))
            continue;
        auto const dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            continue;
        auto const extension = std::string_view(name).substr(dot + 1);
        // Setting bit 0x20 turns an ASCII capital into its small letter: 'P' is 0x50 and becomes
        // 0x70, 'p'. Each of the three letters can come only from its own two cases, so "PDF" and
        // "Pdf" match and nothing else does.
        if (extension.size() == 3 && (extension[0] | 0x20) == 'p' && (extension[1] | 0x20) == 'd'
            && (extension[2] | 0x20) == 'f')
            return true;
    }
    return false;
}

} // namespace quorval::records
