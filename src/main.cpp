// The program: starts the back end on a shell and runs until it exits.
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "shell/memory_shell.h"
#include "startup.h"

// SIGINT and SIGTERM end the program through the same exit path as quitting:
// windows recorded, workspace states flushed, universe locks released. They
// are blocked in every thread and taken by one thread with sigwait, so no
// signal handler ever runs program code.
static void exit_on_signals(quorval::shell::Shell& shell, sigset_t signals)
{
    std::thread([&shell, signals] {
        int received = 0;
        if (sigwait(&signals, &received) == 0)
            shell.request_exit(0);
    }).detach();
}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The windowed shell is not part of this build; every start runs headless.
    quorval::shell::MemoryShell shell(args);
    exit_on_signals(shell, signals);
    return quorval::run(shell);
}
