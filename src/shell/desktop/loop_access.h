// How the GTK-bound facilities reach the shell's event loop: the shell hands
// them its post() and on_loop_thread(), so they never need the shell itself.
#pragma once

#include <functional>

namespace quorval::shell::desktop {

struct LoopAccess {
    /// Runs a job on the loop thread after what was posted before. A job
    /// dropped without running (the loop has ended) counts as cancelled.
    std::function<void(std::function<void()>)> post;
    std::function<bool()> on_loop_thread;
};

} // namespace quorval::shell::desktop
