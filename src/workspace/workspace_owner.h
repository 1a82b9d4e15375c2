// The task that owns one universe's workspace state: it applies actions in
// arrival order, sends each new state to the windows that subscribed, and
// writes orvantis.json 250 ms after the last change of a burst.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "workspace/actor_table.h"

namespace quorval {
namespace rt {
class Runtime;
}
namespace shell {
class Shell;
}
}

namespace quorval::workspace {

/// What an owner needs from the program: the shell to emit to window labels,
/// the runtime for its task and its delayed writes (whose clock also stamps
/// the state), and the README wake of a root.
struct OwnerContext {
    shell::Shell* app = nullptr;
    rt::Runtime* runtime = nullptr;
    std::function<void(std::string const& root)> wake_readme;
};

/// The queue of `root`'s owner; registers it and starts the owner on the
/// runtime's blocking pool when none runs. Messages sent before the owner has
/// loaded its state wait in the queue.
std::shared_ptr<ActorQueue> workspace_actor_for_root(ActorTable& table, OwnerContext const& context,
    std::string const& root);

} // namespace quorval::workspace
