// The git autocommit loops of the open universes, one per root text. A loop
// reads its section from its entry each cycle and ends once its root is gone
// from the table; waking it makes it look at once. Each entry also holds the
// root's sync record, which the sync steps report into and the sync status
// reads back. Roots are keyed by their text exactly as the front end sent it,
// so two spellings of one folder are two entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
class Clock;
class Runtime;
}
namespace shell {
class Shell;
}

/// Wakes one loop; a wake given while the loop is busy is kept for its next
/// wait, and any number of them count as one.
class AutocommitSignal : public std::enable_shared_from_this<AutocommitSignal> {
public:
    void notify();
    /// Waits on `clock` for a wake or `timeout`; true when woken (the wake is
    /// used up). Held by a shared_ptr, which the clock's wake-up keeps alive.
    bool wait_for(rt::Clock& clock, std::chrono::steady_clock::duration timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_pending = false;
    bool m_elapsed = false;
    std::uint64_t m_wait = 0;
};

class AutocommitLoops;

/// Runs one autocommit cycle of `root` with `section` and returns when it has
/// ended. Installed by start-up; without one the loops register and record
/// but never run a cycle.
using AutocommitCycle = std::function<void(
    shell::Shell& app, AutocommitLoops& loops, std::string const& root, universe::GitAutocommitSettings const& section)>;

class AutocommitLoops {
public:
    /// Loops run on the runtime's blocking pool.
    explicit AutocommitLoops(rt::Runtime& runtime);
    /// Ends every loop and waits for those inside a cycle to finish it.
    ~AutocommitLoops();
    AutocommitLoops(AutocommitLoops const&) = delete;
    AutocommitLoops& operator=(AutocommitLoops const&) = delete;

    void set_cycle(AutocommitCycle cycle);
    /// The installed cycle, for the commands that run one themselves.
    [[nodiscard]] AutocommitCycle cycle() const;

    /// Updates a registered root's section and wakes its loop (dropping the
    /// root when the section is off); registers and starts a loop for an
    /// unregistered root whose section is on.
    void start(shell::Shell& app, std::string const& root, universe::GitAutocommitSettings const& section);
    /// Drops the root and wakes its loop so that it ends.
    void stop(std::string_view root);
    /// At exit: drops every root and wakes every loop so that it ends, also
    /// those of universes whose autocommit was switched on without a session
    /// (a lock and the settings command); nothing starts a loop afterwards.
    /// Does not wait: a loop inside a cycle finishes it on the blocking pool,
    /// whose stop at exit is bounded.
    void stop_all();
    /// Makes a registered root's loop run a cycle at once; nothing otherwise.
    void wake(std::string_view root);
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
    /// The loop of one registration: it ends once the root's entry is gone or
    /// belongs to a later registration (a different signal), so a quick
    /// disable and enable never leaves two loops running.
    void run_loop(shell::Shell& app, std::string const& root, std::shared_ptr<AutocommitSignal> const& signal);
    /// The section while the root's entry still carries `signal`.
    [[nodiscard]] std::optional<universe::GitAutocommitSettings> section_of(
        std::string_view root, AutocommitSignal const* signal) const;

    rt::Runtime& m_runtime;
    mutable std::mutex m_mutex;
    std::condition_variable m_loop_ended;
    std::size_t m_running = 0;
    bool m_stopped = false;
    std::vector<std::pair<std::string, Entry>> m_loops;
    AutocommitCycle m_cycle;
};

} // namespace quorval
