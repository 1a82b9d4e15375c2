// The program itself, started headless in a private home: it logs its start
// and leaves in order on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_folder.h"

#include <string_view>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs the built program in a child process and judges it from outside, by its log, its exit
// status and the file it leaves behind. The test first makes the folders and the environment, then
// forks, polls the log until the back end reports its start, sends SIGTERM and polls for the exit.
// A missing or unreadable file reads as an empty string.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Program, StartsHeadlessLogsAndExitsInOrderOnSigterm)
{
    // The program gets folders of its own through its environment; this
    // process's stay as they are for the GUI tests that follow.
    quorval::test::TempFolder home("quorval-program");
    std::vector<std::string> environment;
    for (auto const& [variable, folder] : { std::pair { "XDG_DATA_HOME", "data" }, std::pair { "XDG_CONFIG_HOME", "config" },
             std::pair { "XDG_CACHE_HOME", "cache" }, std::pair { "HOME", "home" }, std::pair { "XDG_RUNTIME_DIR", "run" } }) {
        std::filesystem::create_directories(home / folder);
        environment.push_back(std::string(variable) + "=" + (home / folder).string());
    }
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // Inherited values of the five variables are dropped, so each name stands once, with the
    // private folder.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view const text = *entry;
        auto const name = text.substr(0, text.find('='));
        if (name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_CACHE_HOME" && name != "HOME"
            && name != "XDG_RUNTIME_DIR")
            environment.emplace_back(text);
    }
    // The pointers lead into the strings of `environment`, which must not change before execve.
    // All of this is built before the fork, so the child allocates nothing.
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    char* const argv[] = { const_cast<char*>(QV_PROGRAM_PATH), const_cast<char*>("--headless"), nullptr };

    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int const null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execve(QV_PROGRAM_PATH, argv, envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    auto const logs = home / "data" / "orvantis" / "logs";
    auto started = [&] {
        if (!std::filesystem::exists(logs))
            return false;
        for (auto const& entry : std::filesystem::directory_iterator(logs)) {
            if (read_file(entry.path()).find("backend starting") != std::string::npos)
                return true;
        }
        return false;
    };
    // At most 100 waits of 50 ms, about 5 s.
    for (int i = 0; i < 100 && !started(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(started());

    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 100 && waited == 0; ++i) {
        // With WNOHANG the result is 0 while the child still runs and its pid once it is reaped.
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0)
            std::this_thread::sleep_for(50ms);
    }
    if (waited == 0) {
        // SIGKILL cannot be ignored, so the blocking wait after it ends and no child is left over.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the program did not exit within 5 s of SIGTERM";
    }
    // A program killed by the signal itself fails here, as only a normal exit counts.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // windows.json is written on the way out.
    EXPECT_EQ(read_file(home / "data" / "orvantis" / "windows.json"), "[]");
}

} // namespace
