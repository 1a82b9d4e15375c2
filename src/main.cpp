// The program: starts the back end on a shell and runs until it exits.
#include <algorithm>
#include <string>
#include <vector>

#include "exit_signals.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/memory_shell.h"
#include "startup.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Without a display (or when asked) the back end runs on the in-memory
    // shell: every command works, nothing is shown.
    bool const headless = std::ranges::find(args, "--headless") != args.end()
        || !quorval::shell::GtkShell::display_available();
    if (headless) {
        quorval::shell::MemoryShell shell(args);
        quorval::exit_on_signals(shell);
        return quorval::run(shell);
    }
    quorval::shell::GtkShell shell(args, quorval::shell::GtkShell::options_from_env());
    quorval::exit_on_signals(shell);
    return quorval::run(shell);
}
