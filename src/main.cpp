// The program: starts the back end on a shell and runs until it exits.
#include <string>
#include <vector>

#include "exit_signals.h"
#include "shell/memory_shell.h"
#include "startup.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // The windowed shell is not part of this build; every start runs headless.
    quorval::shell::MemoryShell shell(args);
    quorval::exit_on_signals(shell);
    return quorval::run(shell);
}
