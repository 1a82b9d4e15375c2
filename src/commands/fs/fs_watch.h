// Single-file watches for open editors, and the staging of dropped files.
// A watched file's changes reach the windows as `fs:file-changed` with the
// watch id; the program's own writes are recorded so they are not reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorval {

class AreaSetup;

namespace shell {
class Shell;
}

inline constexpr std::chrono::milliseconds kFileWatchTimeout { 80 };

/// The canonical form of the path (links, "." and ".." resolved), or the
/// path as given when it cannot be resolved (it does not exist, say).
[[nodiscard]] std::filesystem::path canonical_or_given(std::filesystem::path const& path);

/// A stamp of the file's state with links followed: the last-write time in
/// whole milliseconds since 1970 (0 before), ":", the size in bytes; or
/// "missing" when its metadata cannot be read.
[[nodiscard]] std::string file_fingerprint(std::filesystem::path const& path);

/// The running file watches by id, each watching its file's folder.
class FileWatches {
public:
    FileWatches();
    /// Stops every watch.
    ~FileWatches();
    FileWatches(FileWatches const&) = delete;
    FileWatches& operator=(FileWatches const&) = delete;

    /// Starts watching a file (which need not exist yet) and returns its id.
    /// The id is taken first, so a failed call uses one up; the error is the
    /// watcher's text, as for a missing folder.
    [[nodiscard]] Result<std::uint64_t> watch(shell::Shell& app, std::filesystem::path const& file_path);
    /// Stops the watch; an unknown id is no error.
    void unwatch(std::uint64_t id);
    /// Stops every watch: at exit, before the watch threads are joined.
    void unwatch_all();
    /// Marks the file's present state as the program's own write for every
    /// watch of it, so the batch that shows exactly this state is swallowed.
    void record_own_write(std::filesystem::path const& path);

private:
    struct State;
    static void emit_fs_file_changed(std::weak_ptr<State> const& weak_state, shell::Shell& app,
        std::filesystem::path const& path, std::uint64_t id);

    std::shared_ptr<State> m_state;
};

/// The name a dropped file is staged under: the last component of `name`
/// (either slash separates), or "dropped-file" when that is missing, "." or
/// "..", so no name can lead out of the staging folder.
[[nodiscard]] std::string dropped_file_name(std::string_view name);

/// Writes dropped files, each to a fresh folder
/// "quorval-dropped-<pid>-<counter>" inside a private folder of this
/// process (mode 0700, made with a fresh random name): never under names
/// others could predict in a shared temporary folder. The folders stay.
class DroppedFileStaging {
public:
    /// The private folder is made in `base`; without one, in the runtime
    /// folder ($XDG_RUNTIME_DIR), else the cache folder, else the temporary folder.
    explicit DroppedFileStaging(std::optional<std::filesystem::path> base = std::nullopt);

    /// Decodes and writes the file; returns its full path. Invalid base64
    /// fails with "dropped file is not valid base64: " and the fault, before
    /// anything is created or a counter value is used.
    [[nodiscard]] Result<std::filesystem::path> stage(std::string_view name, std::string_view data_base64);

private:
    [[nodiscard]] Result<std::filesystem::path> private_folder();

    std::optional<std::filesystem::path> m_base;
    std::atomic<std::uint64_t> m_counter { 0 };
    std::mutex m_mutex;
    std::optional<std::filesystem::path> m_private_folder;
};

/// Installs `fs_watch`, `fs_unwatch` and `fs_stage_dropped_file` on the
/// services' watch registry and staging.
void register_fs_watch_commands(AreaSetup& setup, std::shared_ptr<FileWatches> watches, std::shared_ptr<DroppedFileStaging> staging);

} // namespace quorval
