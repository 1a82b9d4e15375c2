// The program: one running instance per user. A later launch hands its
// command line to the running instance and ends; the running instance starts
// the back end on a shell and runs until it exits.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_output.h"
#include "exit_signals.h"
#include "shell/desktop/single_instance.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/memory_shell.h"
#include "startup.h"

namespace {

using quorval::shell::desktop::SecondLaunch;
using quorval::shell::desktop::SingleInstance;

constexpr std::string_view kInstanceName = "quorval";

/// What this launch found.
struct Claim {
    std::unique_ptr<SingleInstance> running; // This process is the running instance while it holds this.
    std::optional<int> handed_over;          // Set: a later launch, which ends with this code.
};

// A later launch reaches the second-instance callback on the shell's loop, in
// the order launches came. The callback is looked up there because it is
// added with the facilities after the listener has started.
template <class AppShell>
void deliver(AppShell& shell, SecondLaunch launch)
{
    shell.post([&shell, launch = std::move(launch)]() mutable {
        auto setup = shell.facility(quorval::shell::Facility::SingleInstance);
        if (setup && setup->on_second_instance)
            setup->on_second_instance(std::move(launch.args), std::move(launch.cwd));
    });
}

// Runs before logging starts, so a later launch leaves no trace of a back end.
template <class AppShell>
Claim claim_instance(AppShell& shell, int argc, char** argv, bool headless)
{
    auto const folder = SingleInstance::default_folder(quorval::log::process_environment());
    auto acquired = SingleInstance::acquire(kInstanceName, folder,
        [&shell](SecondLaunch launch) { deliver(shell, std::move(launch)); });
    if (!acquired.has_value()) {
        // Running matters more than being the only instance.
        std::fprintf(stderr, "%s Quorval starts anyway; later launches may start another instance.\n",
            acquired.error().c_str());
        return {};
    }
    auto instance = std::move(acquired).value();
    if (instance->role() == SingleInstance::Role::Primary) {
        // Without a window nothing on screen says the back end is there or
        // how to talk to it, so the terminal that started it is told.
        if (headless)
            std::fprintf(stderr,
                "Quorval is running without a window. A later `quorval` launch hands this one its command line "
                "(an orvantis: link, --new-window) through %s; quorval-cli runs commands on a back end of its own, "
                "one JSON request per line. Stop with Ctrl-C or SIGTERM.\n",
                instance->socket_path().c_str());
        return Claim { std::move(instance), std::nullopt };
    }
    if (auto sent = instance->hand_over(quorval::shell::desktop::this_launch(argc, argv)); !sent.has_value()) {
        std::fprintf(stderr, "%s\n", sent.error().c_str());
        return Claim { nullptr, 1 };
    }
    return Claim { nullptr, 0 };
}

template <class AppShell>
int run_alone(AppShell& shell, int argc, char** argv, bool headless)
{
    // Declared after the shell, so the listener stops before the shell goes.
    auto claim = claim_instance(shell, argc, argv, headless);
    if (claim.handed_over)
        return *claim.handed_over;
    // Declared after the claim and stopped before it.
    auto const signals = quorval::exit_on_signals(shell);
    return quorval::run(shell);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Without a display (or when asked) the back end runs on the in-memory
    // shell: every command works, nothing is shown.
    bool const headless = std::ranges::find(args, "--headless") != args.end()
        || !quorval::shell::GtkShell::display_available();
    if (headless) {
        quorval::shell::MemoryShell shell(args);
        return run_alone(shell, argc, argv, true);
    }
    quorval::shell::GtkShell shell(args, quorval::shell::GtkShell::options_from_env());
    return run_alone(shell, argc, argv, false);
}
