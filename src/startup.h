// Process start-up and the way out: logging and the crash record first, then
// the shell with its facilities, managed state and handlers, then the event
// loop; at exit the open windows are recorded, workspace states flushed for
// at most 2 seconds and the universe locks released.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "areas/area_setup.h"
#include "base/error.h"
#include "platform/app_dirs.h"
#include "setup.h"

namespace quorval {

namespace shell {
class Shell;
}
namespace rt {
class Runtime;
}
class AreaSetup;
class Dispatcher;
struct AppServices;
namespace workspace {
class ActorTable;
}

/// Where the console log lines go: standard output for the program;
/// quorval-cli keeps standard output for its answers.
enum class ConsoleStream : bool { Stdout, Stderr };

/// The log folder: "logs" in the program's own per-user folder. It lives
/// with the per-user folders so the menu can open it too.
using platform::log_dir_path;

/// Creates the log folder, installs the console and the rolling file, fixes
/// the crash record path, turns on backtraces and installs the crash hook,
/// then logs the start line. A log folder that cannot be written leaves the
/// console as the only log, with one warning that says why. Process-wide;
/// called once. Any other failure here ends the process with the message of
/// the failed step.
void init_logging_and_crash_record(std::string_view shell_name, ConsoleStream console);

/// The application as its handlers see it.
struct App {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<AppServices const> services;
    std::shared_ptr<Dispatcher> dispatcher;
    /// The command areas' state and what they started.
    std::shared_ptr<AreaSetup> areas;
};

/// Adds the facilities, registers the managed state and installs the handlers
/// on `shell`, in the program's fixed order; the areas open fixed ports as
/// `fixed_ports` says.
std::shared_ptr<App> prepare_shell(shell::Shell& shell, rt::Runtime& runtime, WarmCaches warm = WarmCaches::Yes,
    FixedPorts fixed_ports = FixedPorts::Open);

/// Builds the application context on a thread with an 8 MiB stack, builds the
/// shell with it and runs the event loop. Returns the loop's exit code.
int build_and_run(shell::Shell& shell, std::shared_ptr<App> app);

/// Everything above, in order: the program's run routine.
int run(shell::Shell& shell, ConsoleStream console = ConsoleStream::Stdout, WarmCaches warm = WarmCaches::Yes,
    FixedPorts fixed_ports = FixedPorts::Open);

/// Flushes every workspace state, giving up after `limit` on the runtime's
/// clock. Returns whether the flush finished in time.
bool exit_flush_with_timeout(rt::Runtime& runtime, workspace::ActorTable const& actors,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(2));

/// The work done when the event loop has ended: running tasks are asked to
/// stop, then the areas' exit hooks run (the universe area's ends every
/// session: its loops and refreshers first, then the exit flush on a thread
/// of its own, then every universe lock of this process released).
void shutdown_on_exit(AreaSetup const& areas);

/// What runs once an update is installed, before the new image takes over:
/// the open windows recorded, the areas' exit hooks, then the shell's own
/// clean-up, in this order.
void run_before_update_exit(shell::Shell& shell, AreaSetup const& areas);

} // namespace quorval
