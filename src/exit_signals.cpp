/*
 * Turns a signal into an exit request by way of a pipe: the handler writes one byte, and a reader
 * thread blocked on the other end wakes, asks the shell to exit and ends.
 */
#include "exit_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "base/thread_name.h"
#include "shell/shell.h"

namespace quorval {

static int g_signal_pipe[2] = { -1, -1 };

// What the pipe carries: a signal arrived, or the owner wants the reader to end.
static constexpr char kSignalled = 1;
static constexpr char kStop = 0;

static void on_exit_signal(int)
{
    // The write may change errno, which the interrupted code may be about to read.
    int const saved = errno;
    char const byte = kSignalled;
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

ExitSignals::~ExitSignals()
{
    if (!m_reader.joinable())
        return;
    char const byte = kStop;
    (void)!::write(g_signal_pipe[1], &byte, 1);
    m_reader.join();
}

ExitSignals exit_on_signals(shell::Shell& shell)
{
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return ExitSignals();
    std::thread reader([&shell] {
        set_current_thread_name("exit-signals");
        // Stays kStop if the read fails, so an error ends the thread without asking for an exit.
        char byte = kStop;
        while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) { }
        if (byte == kSignalled)
            shell.request_exit(0);
    });
    // Installed last, so the handler finds the pipe already open.
    struct sigaction action = {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return ExitSignals(std::move(reader));
}

} // namespace quorval
