// What the Obsidian vault import and the Notion export import share: the
// progress message and its cadence, the summary's warnings, and the steps
// both call (display paths, path-segment sanitising, free folder names,
// attachment names, link encoding, title keys, appending to a paper's notes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/regular_file.h"

namespace quorval::note_import {

/// Files above this size are never read as notes or pages.
inline constexpr std::uintmax_t kMaxNoteBytes = 52'428'800;
/// Single additions to a warning list stop here.
inline constexpr std::size_t kMaxWarnings = 500;

struct ImportWarning {
    std::string kind;
    std::string source;
    std::string detail;
    friend bool operator==(ImportWarning const&, ImportWarning const&) = default;
};

struct ImportProgress {
    std::uint64_t job_id = 0;
    std::string phase; ///< "scan", "transform" or "done"
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::optional<std::string> current_path;
    friend bool operator==(ImportProgress const&, ImportProgress const&) = default;
};

/// One attachment a conversion planned: copied after its note is converted.
struct AssetCopyJob {
    std::filesystem::path source;
    std::filesystem::path destination;
    friend bool operator==(AssetCopyJob const&, AssetCopyJob const&) = default;
};

[[nodiscard]] Json import_warning_json(ImportWarning const& warning);
[[nodiscard]] Json import_progress_json(ImportProgress const& progress);
/// The summary's "issues" array.
[[nodiscard]] Json import_issues_json(std::vector<ImportWarning> const& warnings);

/// Adds `warning` while the list holds fewer than 500 entries.
void push_warning(std::vector<ImportWarning>& warnings, ImportWarning warning);

/// `path` relative to `base` when it lies under it, else the whole path.
[[nodiscard]] std::string relative_display_path(std::filesystem::path const& base, std::filesystem::path const& path);

/// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_display_text(std::filesystem::path const& path);
/// Whether `path` is `base` or lies below it, comparing whole components
/// without touching the disk.
[[nodiscard]] bool path_lies_under(std::filesystem::path const& base, std::filesystem::path const& path);
/// `text` cut to at most `max_bytes` bytes between two UTF-8 characters.
[[nodiscard]] std::string cap_utf8_bytes(std::string text, std::size_t max_bytes);

/// Trimmed, leading dots dropped, the nine characters Windows refuses in a
/// name removed, capped at 200 bytes between characters. May be empty.
[[nodiscard]] std::string sanitize_path_segment(std::string_view text);

/// `path` when nothing is there, else "<name> 2" ... "<name> 999" beside it.
[[nodiscard]] Result<std::filesystem::path> unique_folder_path(std::filesystem::path const& path);
/// unique_folder_path, then creates that folder; when another writer took the
/// name in between, the next free one is tried, so two imports never share a
/// folder.
[[nodiscard]] Result<std::filesystem::path> create_unique_folder(std::filesystem::path const& path);

/// Space, "#", "%" and "?" percent-encoded; everything else as it is.
[[nodiscard]] std::string percent_encode_link(std::string_view text);

[[nodiscard]] std::string normalize_title_key(std::string_view title);

/// The attachment folder of a note written to `note_file`: "_assets/<stem>"
/// beside it.
[[nodiscard]] std::filesystem::path attachment_folder(std::filesystem::path const& note_file);
/// "./_assets/<stem>/<name>", both percent-encoded.
[[nodiscard]] std::string attachment_link(std::string_view note_stem, std::string_view file_name);
/// The name an attachment gets in a note's attachment folder: its own, or
/// "<stem> (n)<ext>", never one in `chosen` or on disk; adds it to `chosen`.
/// Past n = 999 the numbers go on; a long stem is cut so the name fits in 255 bytes.
[[nodiscard]] std::string choose_attachment_name(std::filesystem::path const& folder, std::string const& source_name,
    std::set<std::string>& chosen);

/// Opens `file`, which must lie below `folder`, for reading. `folder` itself
/// may be reached through a link (the user picked it); below it nothing is
/// followed: each folder on the way is opened from the one before with
/// O_DIRECTORY|O_NOFOLLOW and the file with O_NOFOLLOW, so a link planted in
/// the vault or export, or a folder swapped for one after the scan, never
/// lets a file from elsewhere (~/.ssh/id_rsa) be read. A link fails with ELOOP
/// or ENOTDIR; a path outside `folder` is refused as invalid input.
[[nodiscard]] files::IoResult<files::RegularFile> open_import_source(std::filesystem::path const& folder,
    std::filesystem::path const& file);
/// The whole text of a file opened by open_import_source.
[[nodiscard]] files::IoResult<std::string> read_import_source(std::filesystem::path const& folder,
    std::filesystem::path const& file);
/// atomic_copy_file of a file opened by open_import_source: the copy reads the
/// very file that was opened, whatever its path names by then.
[[nodiscard]] files::IoResult<std::uint64_t> copy_import_source(std::filesystem::path const& folder,
    std::filesystem::path const& source, std::filesystem::path const& destination);

/// copy_import_source through a batch of staged writes: the copy is made now
/// from the very file opened, and named `destination` (replacing what is
/// there) once the batch has it on disk; `placed` then hears whether that
/// worked, with the system's reason when it did not.
[[nodiscard]] files::IoResult<void> stage_import_copy(files::StagedWrites& staged, std::filesystem::path const& folder,
    std::filesystem::path const& source, std::filesystem::path const& destination,
    std::move_only_function<void(files::IoResult<void>)> placed);

/// Appends `text` to the notes.md of `paper_folder`, a paper of the universe
/// at `universe_root` (a missing or unreadable file counts as empty). The
/// paper folder and notes.md, their links resolved, must lie inside the
/// universe and pass guard_path_from_data for a write, or the guard's sentence
/// comes back and nothing is read or written: a paper folder or notes.md that
/// is a link to ~/.ssh/id_rsa or any file elsewhere never has its target read
/// into the universe or written through. The file is replaced atomically, so
/// a link in its place is replaced, never written through.
[[nodiscard]] Result<void> append_to_paper_notes(std::filesystem::path const& universe_root,
    std::filesystem::path const& paper_folder, std::string_view text, EnvLookup const& env);

/// Sends progress messages on a channel with the import's cadence: scan,
/// transform start, transform items no closer than 100 ms apart (the last
/// always), done.
class ProgressCadence {
public:
    using Send = std::function<void(ImportProgress const&)>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    ProgressCadence(std::uint64_t job_id, Send send, Now now);
    void scan();
    void transform_start(std::uint64_t total);
    /// After item `position` (from 1) was written or merged.
    void item_done(std::uint64_t position, std::string const& display_path);
    void done();

private:
    std::uint64_t m_job_id;
    Send m_send;
    Now m_now;
    std::uint64_t m_total = 0;
    std::chrono::steady_clock::time_point m_last;
};

} // namespace quorval::note_import
