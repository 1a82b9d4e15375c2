// Whole-file replacement that a reader, a crash or a second writer never sees
// half done: the new contents go to a temporary file, are flushed to stable
// storage and renamed over the target. Every state file and sidecar is saved
// through these routines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval::rt {
class Clock;
class Runtime;
}

namespace quorval::files {

struct IoError {
    enum class Kind {
        InvalidInput, ///< A path check failed; `message` holds the whole text.
        Os,           ///< A system call failed; `code` holds the error.
        Other,        ///< The background job could not run or complete.
    };
    Kind kind = Kind::Os;
    std::error_code code;
    /// The text to put after a caller's context: the OS reason ("No such file
    /// or directory"), or for path checks the message and the path, such as
    /// "atomic write: path has no parent: /".
    std::string message;

    /// The text for the user: for a system error the message and
    /// " (os error N)", otherwise the message as it stands.
    std::string text() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

/// Writes `contents` to a temporary file (temp_file_name) beside `target`, flushes it,
/// renames it over `target` and flushes the folder. The folder must exist. On
/// any failure the temporary file is removed and `target` is untouched.
[[nodiscard]] IoResult<void> atomic_write_blocking(std::filesystem::path const& target, std::span<std::byte const> contents);
[[nodiscard]] IoResult<void> atomic_write_blocking(std::filesystem::path const& target, std::string_view contents);

/// Copies `source` over `target` the same way and returns the bytes copied.
/// Inside a universe (the nearest folder above `target` that holds a
/// `.orvantis` folder) the copy is staged in `.orvantis/partial`; outside one,
/// or when the staging folder cannot be made or the rename out of it fails
/// (another file system), beside the target. The permission bits come from the
/// source, with the owner's write bit added so the copy is never read-only.
[[nodiscard]] IoResult<std::uint64_t> atomic_copy_file(std::filesystem::path const& source, std::filesystem::path const& target);

/// The asynchronous forms run the blocking ones as one job on the runtime's
/// blocking pool and call `done` exactly once,
/// on a pool thread. When the job cannot run (the runtime is shut down) or
/// fails, `done` gets an error of kind Other, "background task failed".
using WriteDone = std::move_only_function<void(IoResult<void>)>;
using CopyDone = std::move_only_function<void(IoResult<std::uint64_t>)>;

void atomic_write(rt::Runtime& runtime, std::filesystem::path target, std::string contents, WriteDone done);
void atomic_write(rt::Runtime& runtime, std::filesystem::path target, std::vector<std::byte> contents, WriteDone done);
void atomic_copy(rt::Runtime& runtime, std::filesystem::path source, std::filesystem::path target, CopyDone done);

/// A file written whole under a temporary name (temp_file_name) beside its
/// target and handed to the disk, but not yet given to StagedWrites: what
/// StagedWrites::stage does first, apart, so that other threads can write the
/// files that one thread then stages and names in order. Removed when
/// dropped before it is staged.
class UnnamedFile {
public:
    /// Writes `contents` to a new temporary file beside `target` (relative to
    /// `folder_fd`, which may be AT_FDCWD and must stay open until the file
    /// is placed), never following a link there. On failure nothing is left
    /// behind. Any thread may call it.
    [[nodiscard]] static IoResult<UnnamedFile> write(int folder_fd, std::filesystem::path const& target,
        std::string_view contents, unsigned mode = 0644);
    UnnamedFile(UnnamedFile&& other) noexcept;
    UnnamedFile& operator=(UnnamedFile&& other) noexcept;
    ~UnnamedFile();

    /// The temporary file's path, relative to the folder descriptor.
    [[nodiscard]] std::filesystem::path const& temporary() const { return m_temporary; }

private:
    friend class StagedWrites;
    UnnamedFile(int folder_fd, std::filesystem::path temporary, std::size_t bytes)
        : m_folder_fd(folder_fd)
        , m_temporary(std::move(temporary))
        , m_bytes(bytes)
    {
    }
    void remove();
    int m_folder_fd = -1;
    std::filesystem::path m_temporary;
    std::size_t m_bytes = 0;
};

/// Many files replaced or created the way atomic_write_blocking does it, with
/// the waits for the disk shared: each file is written whole under a
/// temporary name (temp_file_name) and only handed to the disk; once a batch
/// is full, every staged file is flushed, and only when all are on disk is
/// each renamed into place, in the order staged; finish() then flushes each
/// folder that got a name once. A crash or kill at any moment leaves each
/// target as it was or whole and new, never empty or cut, while the disk is
/// waited for about once a batch rather than twice a file: the first flush
/// commits what the others would each have waited for.
class StagedWrites {
public:
    /// Gives a staged file its name once its bytes are on disk: the
    /// temporary file's path as stage() made it (relative to the folder
    /// descriptor given there). The rename, which stays within that folder,
    /// and what becomes of a failure are the caller's; so is the temporary
    /// file after a failed rename.
    using Place = std::move_only_function<void(std::filesystem::path const& temporary)>;
    /// Called instead when the file could not be flushed; it is gone.
    using Unflushed = std::move_only_function<void(IoError const& error)>;

    explicit StagedWrites(std::size_t max_files = 1024, std::size_t max_bytes = 64u << 20);
    StagedWrites(StagedWrites const&) = delete;
    StagedWrites& operator=(StagedWrites const&) = delete;
    /// Places what is still staged, as finish() does.
    ~StagedWrites();

    /// Writes `contents` to a new temporary file beside `target` (relative
    /// to `folder_fd`, which may be AT_FDCWD and must stay open until the
    /// file is placed), never following a link there. On failure nothing is
    /// left behind and nothing is queued. May place a full batch.
    [[nodiscard]] IoResult<void> stage(int folder_fd, std::filesystem::path const& target, std::string_view contents,
        Place place, Unflushed unflushed, unsigned mode = 0644);
    /// Queues a file written already, as stage() queues the one it writes.
    [[nodiscard]] IoResult<void> stage(UnnamedFile file, Place place, Unflushed unflushed);
    /// The same with the bytes of the open file `source_fd`, read from its
    /// start to its end; the file gets `mode` whatever the umask.
    [[nodiscard]] IoResult<void> stage_copy(int folder_fd, std::filesystem::path const& target, int source_fd,
        Place place, Unflushed unflushed, unsigned mode);
    /// Flushes what is staged and places it.
    void flush();
    /// flush(), then flushes the folders of every file placed.
    void finish();

    /// Called after the batch's flush and before each file is placed; a test
    /// stops the process there as a kill would.
    void (*before_place)(std::filesystem::path const& temporary) = nullptr;

private:
    struct Staged {
        int folder_fd;
        std::filesystem::path temporary;
        Place place;
        Unflushed unflushed;
    };
    [[nodiscard]] IoResult<void> queue(int folder_fd, std::filesystem::path temporary, std::size_t bytes, Place place,
        Unflushed unflushed);
    std::size_t m_max_files;
    std::size_t m_max_bytes;
    std::size_t m_bytes = 0;
    std::vector<Staged> m_staged;
    std::set<std::pair<int, std::filesystem::path>> m_placed_folders;
};

/// renameat2 with RENAME_NOREPLACE: `from` gets the name `to` only when
/// nothing has it (EEXIST otherwise); a file system without that rename gets
/// a link and an unlink instead, which refuse an existing name just as well.
/// Returns 0 or the errno.
[[nodiscard]] int rename_without_replacing(int from_fd, std::filesystem::path const& from, int to_fd,
    std::filesystem::path const& to);

/// "<stem>.tmp.<process id>.<sequence>": the name of a temporary file, where
/// the stem is temp_name_stem(file_name), so the name always fits the
/// system's 255-byte limit for one folder entry.
std::string temp_file_name(std::filesystem::path const& file_name, std::uint64_t sequence);
/// The file name itself, or for a name longer than 219 bytes its first 219
/// bytes (fewer where that would split a UTF-8 sequence): room for the longest
/// ".tmp.<process id>.<sequence>". The process id and sequence keep two
/// temporary names apart even when two long names share their stem.
std::string temp_name_stem(std::filesystem::path const& file_name);
/// The next sequence number for temp_file_name; one counter for the whole
/// process, so no two writers pick the same temporary name.
std::uint64_t next_temp_sequence();

/// What a sweep of leftover temporary files did.
struct LeftoverSweep {
    std::size_t removed = 0; ///< Leftovers deleted.
    std::size_t failed = 0;  ///< Leftovers that could not be deleted (each logged).
    std::size_t entries = 0; ///< Folder entries looked at.
    bool complete = true;    ///< False when a limit ended the sweep early.
};

/// Bounds a sweep of a folder tree, so a huge universe cannot hold a thread
/// for long. Reaching either bound ends the sweep; what is left waits for the next one.
struct SweepLimits {
    std::size_t max_entries = 250'000;
    std::chrono::steady_clock::duration time_budget = std::chrono::seconds(15);
    rt::Clock const* clock = nullptr; ///< Null: the real steady clock.
};

/// Deletes the temporary files that writers of `target` left beside it when
/// they were killed between creating and renaming them: regular files (never
/// links or folders) named as temp_file_name names them for `target`, whose
/// process no longer exists. A file of a live process, this one included, is
/// kept: its write may be in flight. Failures are logged, never returned.
LeftoverSweep remove_temp_leftovers_of(std::filesystem::path const& target, SweepLimits const& limits = {});

/// The same for every file directly in `folder`, whatever its target: one
/// listing for a writer about to create many files there.
LeftoverSweep remove_temp_leftovers_in_folder(std::filesystem::path const& folder, SweepLimits const& limits = {});

/// The same for every file in the tree under `root` (a link as the root is
/// followed). Links inside are never followed and `.git` folders are skipped.
/// Stops at `limits`; deleted files are logged at debug level, failures at warn.
LeftoverSweep remove_temp_leftovers_in_tree(std::filesystem::path const& root, SweepLimits const& limits = {});

} // namespace quorval::files
