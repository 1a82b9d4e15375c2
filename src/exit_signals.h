// SIGINT and SIGTERM end the program through the same exit path as quitting.
#pragma once

#include <thread>

namespace quorval {

namespace shell {
class Shell;
}

/// Owns the thread that turns a signal into an exit request; destroying it
/// wakes and joins that thread. The signal handlers stay installed and only
/// write to a pipe nobody reads any more.
class ExitSignals {
public:
    explicit ExitSignals(std::thread reader)
        : m_reader(std::move(reader))
    {
    }
    ExitSignals() = default;
    ExitSignals(ExitSignals&&) = default;
    ExitSignals& operator=(ExitSignals&&) = delete;
    ~ExitSignals();

private:
    std::thread m_reader;
};

/// From now on SIGINT and SIGTERM ask `shell` to exit. The handler only
/// writes to a pipe (libraries may have started threads that receive the
/// signal); a thread of ours reads it and asks for the exit. Keep the result
/// until the shell has finished running, and drop it before the shell.
[[nodiscard]] ExitSignals exit_on_signals(shell::Shell& shell);

} // namespace quorval
