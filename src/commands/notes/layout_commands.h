// The `layout_graph` command: node positions for a graph the front end
// already holds, from the force-directed layout solver on the blocking pool.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorval {

class AreaSetup;

/// The layout runs in flight, one per window: a window that asks for a new
/// layout has no use for the old one, so starting a run sets the cancel flag
/// of the run that window started before, which then answers with the
/// positions it had reached. Runs of different windows never touch.
class LayoutRuns {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    /// A fresh flag for a run of `window`, cancelling the run it replaces.
    [[nodiscard]] Flag begin(std::string const& window);
    /// Forgets the run, unless a newer run of the window has replaced it.
    void end(std::string const& window, Flag const& flag);

private:
    std::mutex m_mutex;
    std::map<std::string, Flag, std::less<>> m_running;
};

void register_layout_commands(AreaSetup& setup);

} // namespace quorval
