// A debounced file-system watcher over inotify. Raw events are grouped per
// path and handed to the watcher's handler, on a thread of the watcher's own,
// once the paths have gone quiet; one inotify instance serves every watcher of
// the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorval::platform {

enum class FsEventKind : std::uint8_t { Create, Remove, Modify, Access, Other };

/// What a Modify event changed.
enum class FsModifyKind : std::uint8_t { Any, Data, Metadata, Rename };

/// Which halves of a rename an event carries: both (paths [old, new]), or
/// only the old or only the new path when the other side is not watched.
enum class FsRenameMode : std::uint8_t { Both, From, To };

struct FsEvent {
    FsEventKind kind = FsEventKind::Other;
    FsModifyKind modify = FsModifyKind::Any;
    FsRenameMode rename = FsRenameMode::Both;
    /// Absolute paths, spelled below the path given to watch().
    std::vector<std::filesystem::path> paths;
    /// The system dropped events (its queue overflowed): anything watched may
    /// have changed. Such an event has no paths.
    bool needs_rescan = false;

    friend bool operator==(FsEvent const&, FsEvent const&) = default;
};

struct FsWatchError {
    std::string message;
    std::filesystem::path path; ///< Empty when the error concerns no single path.

    friend bool operator==(FsWatchError const&, FsWatchError const&) = default;
};

/// What a handler receives: a batch of events in the order they happened, or
/// a batch of errors.
using FsEventBatch = std::expected<std::vector<FsEvent>, std::vector<FsWatchError>>;
using FsEventHandler = std::function<void(FsEventBatch const&)>;

enum class Recursive : bool { No, Yes };

/// The grouping rules of the watcher, apart from threads and the clock.
/// A path settles once it has had no new event for the timeout. Settled paths
/// are handed over together, and a settled path waits up to one more timeout
/// for the paths still active, so a burst that ends within one timeout comes
/// as one batch while a path that keeps changing cannot hold the others back.
class FsDebouncer {
public:
    using Clock = std::chrono::steady_clock;

    explicit FsDebouncer(Clock::duration timeout);

    void add(FsEvent event, Clock::time_point now);
    void add_error(FsWatchError error);
    bool empty() const { return m_paths.empty() && m_errors.empty(); }

    /// The next batch that is due at `now`: pending errors first, then the
    /// events of the settled paths, in the order they were added.
    [[nodiscard]] std::optional<FsEventBatch> take_ready(Clock::time_point now);

private:
    struct Pending {
        std::vector<std::pair<std::uint64_t, FsEvent>> events;
        Clock::time_point last;
    };
    Clock::duration m_timeout;
    std::map<std::filesystem::path, Pending> m_paths;
    std::vector<FsWatchError> m_errors;
    std::uint64_t m_next_sequence = 0;
};

class WatcherCore; // Defined in fs_watcher.cpp.

class DebouncedWatcher {
public:
    /// Starts the watcher's thread; `check_interval` is how often it looks
    /// for settled paths. Fails when the system refuses a watcher.
    [[nodiscard]] static Result<std::unique_ptr<DebouncedWatcher>> create(FsDebouncer::Clock::duration timeout,
        FsDebouncer::Clock::duration check_interval, FsEventHandler handler);

    DebouncedWatcher(DebouncedWatcher const&) = delete;
    DebouncedWatcher& operator=(DebouncedWatcher const&) = delete;
    /// Stops watching at once. A handler that is running finishes on its own
    /// thread without being waited for (wait_for_watcher_threads() joins it);
    /// no batch starts afterwards.
    ~DebouncedWatcher();

    /// Watches a folder (or a single file). Recursive::Yes also watches every
    /// folder below it, and folders created or moved in later; symbolic links
    /// below it are reported but not entered. The error is the system's text,
    /// "No such file or directory (os error 2)" for a missing path.
    [[nodiscard]] Result<void> watch(std::filesystem::path const& path, Recursive recursive);

private:
    explicit DebouncedWatcher(std::shared_ptr<WatcherCore> core);
    std::shared_ptr<WatcherCore> m_core;
};

/// Waits until no watcher thread runs any more (every watcher dropped and its
/// last handler returned) and joins them, so a test can free what the handlers
/// use. False when some thread still runs after `limit`.
[[nodiscard]] bool wait_for_watcher_threads(std::chrono::milliseconds limit);

/// At exit, once every watcher is dropped: wakes and joins the thread that
/// reads the system's notifications, then waits as wait_for_watcher_threads()
/// does. A watcher made later starts the reader again.
[[nodiscard]] bool stop_watcher_threads(std::chrono::milliseconds limit);

} // namespace quorval::platform
