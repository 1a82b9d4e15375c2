// The IPC guard and the command dispatcher: every call of an application page
// enters the back end here.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "dispatch/command_call.h"
#include "dispatch/command_table.h"

namespace quorval {
namespace rt {
class Runtime;
}

/// True for the webviews of application windows: "main", "quick-entry" and
/// "main-" followed by one or more ASCII digits.
bool is_app_window_label(std::string_view label);

/// A command body. Sync bodies run on the event-loop thread before the
/// dispatcher returns; task bodies run on the runtime's blocking pool.
using CommandHandler = std::function<Reply(CommandCall&)>;
/// A task body that finishes later, for commands that wait on timers or other
/// work without holding a thread; it must call `done` exactly once.
using AsyncCommandHandler = std::function<void(CommandCall call, std::function<void(Reply)> done)>;

class Dispatcher {
public:
    explicit Dispatcher(rt::Runtime& runtime);

    /// Installs the body of a command. Commands without a body answer that
    /// they are not available in this build yet. A command bound twice is a
    /// programming error that ends the process at start-up.
    void set_handler(CommandId id, CommandHandler handler);
    void set_async_handler(CommandId id, AsyncCommandHandler handler);
    /// Replaces a body, bound or not: for tests that stand in for one.
    void replace_handler(CommandId id, CommandHandler handler);
    void replace_async_handler(CommandId id, AsyncCommandHandler handler);
    /// Whether a body is installed.
    bool has_handler(CommandId id) const;

    /// What the path scopes of the rows are checked against: the open
    /// universes and the environment that names the credential locations.
    /// Until this is called no universe counts as open.
    void set_path_scope_context(universe::PathScopeContext context);

    /// The shell's invoke handler: refuses calls from webviews that are not
    /// application windows, then dispatches. Returns false when no command
    /// has the name, so the shell answers "Command {name} not found".
    bool invoke(shell::Shell& app, shell::IpcRequest&& request);
    /// Dispatches an accepted call; same result meaning as invoke().
    bool dispatch(shell::Shell& app, shell::IpcRequest&& request);

private:
    struct Entry {
        CommandHandler handler;
        AsyncCommandHandler async_handler;
    };
    void run_task(shell::Shell& app, int index, shell::IpcRequest&& request);

    rt::Runtime* m_runtime;
    std::shared_ptr<universe::PathScopeContext const> m_scopes;
    std::array<Entry, kCommandCount> m_entries;
    // The program has one dispatcher, so this is the process-wide once-flag.
    std::atomic<bool> m_refused_once { false };
};

} // namespace quorval
