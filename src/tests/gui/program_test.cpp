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

#include "support/temp_home.h"

using namespace std::chrono_literals;

namespace {

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Program, StartsHeadlessLogsAndExitsInOrderOnSigterm)
{
    quorval::test::TempHome home;
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int const null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(QV_PROGRAM_PATH, QV_PROGRAM_PATH, "--headless", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto const logs = home.data() / "orvantis" / "logs";
    auto started = [&] {
        if (!std::filesystem::exists(logs))
            return false;
        for (auto const& entry : std::filesystem::directory_iterator(logs)) {
            if (read_file(entry.path()).find("backend starting") != std::string::npos)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 100 && !started(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(started());

    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 100 && waited == 0; ++i) {
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0)
            std::this_thread::sleep_for(50ms);
    }
    if (waited == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the program did not exit within 5 s of SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // windows.json is written on the way out.
    EXPECT_EQ(read_file(home.data() / "orvantis" / "windows.json"), "[]");
}

} // namespace
