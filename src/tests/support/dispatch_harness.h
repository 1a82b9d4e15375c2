// Wires an in-memory shell to a dispatcher, as the program's start-up does,
// so command tests call commands the way a page does.
#pragma once

#include <memory>
#include <utility>

#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"

namespace quorval::test {

/// Routes the shell's invokes to `dispatcher` and makes the calling thread
/// the shell's loop thread.
inline void route_invokes(shell::MemoryShell& app, std::shared_ptr<Dispatcher> dispatcher)
{
    shell::Handlers handlers;
    handlers.invoke = [d = std::move(dispatcher)](shell::Shell& s, shell::IpcRequest&& r) { return d->invoke(s, std::move(r)); };
    app.set_handlers(std::move(handlers));
    app.adopt_loop_thread();
}

} // namespace quorval::test
