// The git autocommit loops of the open universes, one per root text. A loop
// reads its section from its entry each cycle and ends once its root is gone
// from the table; waking it makes it look at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

private:
    struct Entry {
        universe::GitAutocommitSettings section;
        std::shared_ptr<AutocommitSignal> signal;
    };
    rt::Runtime& m_runtime;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Entry>> m_loops;
    AutocommitLoopRunner m_runner;
};

} // namespace quorval
