// A private PulseAudio for a test: a pulseaudio of the test's own, listening
// on a socket in a runtime folder of its own (never the user's server), with
// null sinks and pipe sources loaded through pactl, stopped by its pid.
#pragma once

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quorval::testing {

// Gives tests a PulseAudio server in a child process, reached through a socket in a temporary
// folder. SetUp builds the environment string, forks the server and polls it with pactl until it
// answers; the helpers then load virtual devices through the same string. Tests pass that string
// on to the programs they start, and TearDown stops the server and reaps it.
inline bool pulse_program_installed(char const* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PrivatePulseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pulse_program_installed("pulseaudio") || !pulse_program_installed("pactl"))
            GTEST_SKIP() << "pulseaudio and pactl are not installed";
        std::filesystem::create_directories(folder.path() / "pulse");
        socket = (folder.path() / "pulse" / "native").string();
        // Written as assignments to go in front of a shell command; the quotes keep each path in
        // one piece.
        environment = "XDG_RUNTIME_DIR='" + folder.path().string() + "' HOME='" + folder.path().string()
            + "' PULSE_SERVER='unix:" + socket + "'";
        pid = ::fork();
        // The child must never return into the test runner. If exec fails it leaves through _exit,
        // which skips the exit handlers and stdio buffers copied from the parent.
        if (pid == 0) {
            ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
            ::setenv("HOME", folder.path().c_str(), 1);
            int const quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDERR_FILENO);
            ::dup2(quiet, STDOUT_FILENO);
            // With -n the server loads no default script, so this module has to provide the socket
            // clients connect to.
            std::string const module = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
            ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-L", module.c_str(),
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The server needs a moment to open its socket. If it never started, the loop runs out its
        // ten seconds and the check below fails.
        while (!pactl("info") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(pactl("info")) << "the private sound server did not start";
    }
    void TearDown() override { stop_server(); }

    void stop_server()
    {
        // A test may stop the server itself before TearDown does so again. The guard matters
        // because kill with pid -1 would signal every process the user may signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    bool pactl(std::string const& arguments) const
    {
        return std::system((environment + " pactl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }
    void null_sink(std::string const& name, std::string const& description, std::string const& format = "s16le",
        int rate = 44100, int channels = 2)
    {
        // The shell strips the outer double quotes and passes on
        // sink_properties='device.description="HDMI Output"', whose inner quotes hold the words
        // together. A description must therefore contain no quotes or other characters special to
        // the shell.
        ASSERT_TRUE(pactl("load-module module-null-sink sink_name=" + name + " format=" + format + " rate="
            + std::to_string(rate) + " channels=" + std::to_string(channels)
            + " \"sink_properties='device.description=\\\"" + description + "\\\"'\""))
            << description;
    }
    // Load the source before opening the fifo: tests open the path for writing only afterwards.
    void pipe_source(std::string const& name, std::string const& description, std::filesystem::path const& fifo)
    {
        ASSERT_TRUE(pactl("load-module module-pipe-source source_name=" + name + " file='" + fifo.string()
            + "' format=s16le rate=44100 channels=2 \"source_properties='device.description=\\\"" + description
            + "\\\"'\""))
            << description;
    }

    // Declared first and so destroyed last, after TearDown has stopped the server using it.
    test::TempFolder folder { "quorval-pulse" };
    std::string socket;
    /// The variables that point a child (pactl, quorval-cli) at this server.
    std::string environment;
    pid_t pid = -1;
};

} // namespace quorval::testing
