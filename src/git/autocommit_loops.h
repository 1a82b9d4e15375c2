// The git autocommit loops of the open universes, one per root text. A loop
// reads its section from its entry each cycle and ends once its root is gone
// from the table; waking it makes it look at once. Each entry also holds the
// root's sync record, which the sync steps report into and the sync status
// reads back. Roots are keyed by their text exactly as the front end sent it,
// so two spellings of one folder are two entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "git/sync_state.h"
#include "universe/universe_settings.h"

namespace quorval {

namespace platform {
class CredentialStore;
}
namespace rt {
class Runtime;
}
namespace shell {
class Shell;
}

/// Wakes one loop; a wake given while the loop is busy is kept for its next wait.
class AutocommitSignal {
public:
    void notify();
    /// Waits for a wake or `timeout`; true when woken (the wake is used up).
    bool wait_for(std::chrono::steady_clock::duration timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_pending = false;
};

/// Runs one root's loop until the root leaves the table. The commit cycle
/// itself is installed by the git area; until then no loop runs.
using AutocommitLoopRunner
    = std::function<void(shell::Shell& app, std::string root, std::shared_ptr<AutocommitSignal> signal)>;

class AutocommitLoops {
public:
    /// Loops run on the runtime's blocking pool.
    explicit AutocommitLoops(rt::Runtime& runtime);
    AutocommitLoops(AutocommitLoops const&) = delete;
    AutocommitLoops& operator=(AutocommitLoops const&) = delete;

    void set_runner(AutocommitLoopRunner runner);

    /// Updates a registered root's section and wakes its loop (dropping the
    /// root when the section is off); registers and starts a loop for an
    /// unregistered root whose section is on.
    void start(shell::Shell& app, std::string const& root, universe::GitAutocommitSettings const& section);
    /// Drops the root and wakes its loop so that it ends.
    void stop(std::string_view root);
    /// Reads the universe's settings and starts its loop when autocommit is
    /// on. Blocking (it reads the settings file).
    void boot_from_settings(shell::Shell& app, platform::CredentialStore& store, std::string const& root);

    /// The section a registered root runs with; for the loop and for tests.
    [[nodiscard]] std::optional<universe::GitAutocommitSettings> section(std::string_view root) const;

    // The sync record. Each operation does nothing for a root without an entry.
    void mark_pulled(std::string_view root);
    void mark_pushed(std::string_view root);
    void clear_push_error(std::string_view root);
    void clear_pull_error(std::string_view root);
    void clear_commit_error(std::string_view root);
    /// Ends the pause.
    void clear_sync_conflict(std::string_view root);
    /// All three errors and the pause.
    void clear_sync_errors(std::string_view root);
    /// nullopt for a root without an entry.
    [[nodiscard]] std::optional<GitSyncSnapshot> git_sync_snapshot(std::string_view root) const;

    // Reports store the error, log a warning and emit "universe:autocommit".
    // A report whose text equals the stored one stays silent, so a failure
    // that repeats every cycle reaches the user once. Push and pull reports
    // for a root without an entry are dropped; commit and conflict reports
    // still log and emit (the commit command runs without a loop). Addresses
    // in error texts lose their credentials first.
    void report_push_failed(shell::Shell& app, std::string_view root, std::string_view error);
    void report_pull_failed(shell::Shell& app, std::string_view root, std::string_view error);
    void report_commit_failed(shell::Shell& app, std::string_view root, std::string_view error);
    void report_sync_conflict(
        shell::Shell& app, std::string_view root, std::string_view upstream, std::vector<std::string> files);

private:
    struct Entry {
        universe::GitAutocommitSettings section;
        std::shared_ptr<AutocommitSignal> signal;
        GitSyncState sync;
    };
    enum class ReportKind { Push, Pull, Commit };
    void report_failure(shell::Shell& app, ReportKind kind, std::string_view root, std::string_view error);
    /// Runs `change` on the root's record under the lock; nothing without an entry.
    void update_sync(std::string_view root, std::function<void(GitSyncState&)> const& change);
    rt::Runtime& m_runtime;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Entry>> m_loops;
    AutocommitLoopRunner m_runner;
};

} // namespace quorval
