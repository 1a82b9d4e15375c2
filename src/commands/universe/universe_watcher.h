// The universe watcher: turns bursts of file activity below a universe root
// into `workspace:changed` events that name the top-level entries that
// changed, and wakes the README index refresher when a change may alter its
// block. The program's own bookkeeping files are filtered out so its writes
// do not come back as changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/fs_watcher.h"

namespace quorval {
class Dispatcher;
struct AppServices;
namespace shell {
class Shell;
}
} // namespace quorval

namespace quorval::universe {

inline constexpr std::chrono::milliseconds kUniverseWatchTimeout { 250 };

/// The README refresher of one universe as one batch of events sees it.
class ReadmeBatchGate {
public:
    virtual ~ReadmeBatchGate();
    /// Whether a change of `path` may alter the README block; true while the
    /// refresher has not finished a build yet.
    virtual bool relevant(std::filesystem::path const& path) = 0;
    /// Asks for a rebuild; never blocks.
    virtual void wake() = 0;
};

/// Finds the gate of the root text; null (or an empty function) when the
/// universe has no enabled refresher.
using ReadmeGateLookup = std::function<std::unique_ptr<ReadmeBatchGate>(std::string const& root)>;

/// The verdict on one changed path.
struct UniverseChange {
    enum class Kind : std::uint8_t { Ignore, PaperFolder, Rescan };
    Kind kind = Kind::Ignore;
    std::string folder; ///< The top-level entry, for PaperFolder.

    friend bool operator==(UniverseChange const&, UniverseChange const&) = default;
};

/// Whether a change adds, removes or renames an entry.
enum class Structural : bool { No, Yes };

/// True when a component of the path below the root is ".git", ".trash",
/// ".obsidian", ".orvantis" or "orvantis.json" (exact case). Components of
/// the root itself, and paths not below it, never count.
[[nodiscard]] bool is_ignored_universe_path(std::filesystem::path const& root, std::filesystem::path const& path);

/// True when the folder holds a `.universe-repo.json` that is a regular file
/// (not a folder, not a link). Reads metadata only; unreadable counts as no.
[[nodiscard]] bool universe_has_nested_repo_marker(std::filesystem::path const& folder);

/// Marker answers of one batch, by folder.
using NestedRepoMarkerCache = std::map<std::filesystem::path, bool>;

/// True when the path lies inside a subfolder of a folder below the root that
/// holds a repo marker (another repository's clone); changes directly inside
/// the marked folder are not inside.
[[nodiscard]] bool is_inside_nested_repo(std::filesystem::path const& root, std::filesystem::path const& path,
    NestedRepoMarkerCache& cache);

[[nodiscard]] UniverseChange classify_universe_change(std::filesystem::path const& root,
    std::filesystem::path const& path, Structural structural);

/// What the handler of one watcher knows.
struct WorkspaceWatchContext {
    shell::Shell* app = nullptr;
    std::string root_text;           ///< As the front end gave it: `rootPath` and the refresher's key.
    std::filesystem::path root;      ///< The same root, absolute, as the watcher spells event paths.
    ReadmeGateLookup readme;
};

/// Handles one delivered batch: emits at most one `workspace:changed` and
/// wakes the README refresher at most once. Events may have been lost when
/// the batch holds errors or an overflow; that asks for a full re-read.
void on_workspace_fs_events(WorkspaceWatchContext const& context, platform::FsEventBatch const& batch);

/// The running universe watchers by id. Watching a root twice gives two
/// independent watchers.
class UniverseWatchers {
public:
    UniverseWatchers();
    ~UniverseWatchers();
    UniverseWatchers(UniverseWatchers const&) = delete;
    UniverseWatchers& operator=(UniverseWatchers const&) = delete;

    /// Starts a watcher of `root_text`, recursively. The id is taken first,
    /// so a failed call uses one up; the error is the watcher's text.
    [[nodiscard]] Result<std::uint64_t> watch(shell::Shell& app, std::string const& root_text, ReadmeGateLookup readme);
    /// Stops the watcher; an unknown id is no error.
    void unwatch(std::uint64_t id);
    /// Stops every watcher: at exit, before the watch threads are joined.
    void unwatch_all();

private:
    std::atomic<std::uint64_t> m_next_id { 1 };
    std::mutex m_mutex;
    std::map<std::uint64_t, std::unique_ptr<platform::DebouncedWatcher>> m_watchers;
};

} // namespace quorval::universe
