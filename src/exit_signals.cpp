#include "exit_signals.h"

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "base/thread_name.h"
#include "shell/shell.h"

namespace quorval {

static int g_signal_pipe[2] = { -1, -1 };

static void on_exit_signal(int)
{
    int const saved = errno;
    char const byte = 1;
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

void exit_on_signals(shell::Shell& shell)
{
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return;
    std::thread([&shell] {
        set_current_thread_name("exit-signals");
        char byte = 0;
        while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) { }
        shell.request_exit(0);
    }).detach();
    struct sigaction action = {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace quorval
