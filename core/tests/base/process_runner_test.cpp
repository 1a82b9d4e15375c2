#include "base/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessRequest shell(std::string script, std::chrono::milliseconds limit = 10s)
{
    ProcessRequest request;
    request.argv = { "/bin/sh", "-c", std::move(script) };
    request.limit = limit;
    return request;
}

TEST(ProcessRunner, KeepsBothOutputsAndTheExitCode)
{
    auto ran = run_process(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_EQ(ran->out, "out");
    EXPECT_EQ(ran->err, "err");
}

// A child that fills standard error before it reads its input or writes its
// output would stall a runner that drains one pipe at a time.
TEST(ProcessRunner, FeedsInputWhileDrainingLargeOutputs)
{
    std::string input(3 * 1024 * 1024, 'x');
    auto request = shell("head -c 2000000 /dev/zero >&2; cat; head -c 1000000 /dev/zero >&2");
    request.input = input;
    auto ran = run_process(request);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(ran->out.size(), input.size());
    EXPECT_EQ(ran->err.size(), 3'000'000u);
}

TEST(ProcessRunner, AChildThatStopsReadingIsNotAnErrorOfTheRun)
{
    auto request = shell("head -c 10; exit 0");
    request.input = std::string(8 * 1024 * 1024, 'y');
    auto ran = run_process(request);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, std::string(10, 'y'));
}

TEST(ProcessRunner, WithoutInputTheChildReadsTheNullDevice)
{
    auto ran = run_process(shell("cat; echo end"));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, "end\n");
}

TEST(ProcessRunner, TheLimitKillsTheWholeProcessGroup)
{
    auto const marker = fs::temp_directory_path() / ("runner-group-" + std::to_string(::getpid()));
    fs::remove(marker);
    // The grandchild would write the marker after the limit if it survived.
    auto request = shell("(sleep 1; touch '" + marker.string() + "') & sleep 30", 300ms);
    auto const start = std::chrono::steady_clock::now();
    auto ran = run_process(request);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, ProcessFailureKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessRunner, SilenceLongerThanItsLimitStopsTheRun)
{
    auto request = shell("echo started; sleep 30", 20s);
    request.silence_limit = 300ms;
    auto const start = std::chrono::steady_clock::now();
    auto ran = run_process(request);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, ProcessFailureKind::Silent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    auto chatty = shell("for i in 1 2 3 4 5; do echo $i; sleep 0.1; done", 20s);
    chatty.silence_limit = 400ms;
    auto finished = run_process(chatty);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->out, "1\n2\n3\n4\n5\n");
}

// A helper left behind with the child's pipes open must not hold the call
// until the whole limit passes.
TEST(ProcessRunner, OutputsAreReadOnlyBrieflyAfterTheChildExits)
{
    auto request = shell("echo done; sleep 30 & exit 0", 20s);
    request.drain_after_exit = 200ms;
    auto const start = std::chrono::steady_clock::now();
    auto ran = run_process(request);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(ran->out, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessRunner, CancellingStopsTheRun)
{
    rt::CancellationToken token;
    auto request = shell("sleep 30");
    request.cancel = token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto ran = run_process(request);
    canceller.join();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, ProcessFailureKind::Cancelled);
}

TEST(ProcessRunner, LooksTheProgramUpOnTheChildsPath)
{
    auto const folder = fs::temp_directory_path() / ("runner-path-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        std::ofstream script(folder / "only-here");
        script << "#!/bin/sh\necho \"$PWD\"\n";
    }
    fs::permissions(folder / "only-here", fs::perms::owner_all);

    ProcessRequest request;
    request.argv = { "only-here" };
    request.limit = 10s;
    auto missing = run_process(request);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ProcessFailureKind::Start);
    EXPECT_EQ(missing.error().error, ENOENT);
    EXPECT_EQ(missing.error().message, "No such file or directory");

    request.env = { { "PATH", folder.string() + ":/usr/bin:/bin" } };
    request.working_dir = "/";
    auto found = run_process(request);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->out, "/\n");
    fs::remove_all(folder);
}

TEST(ProcessRunner, ASignalEndingTheChildIsReported)
{
    auto ran = run_process(shell("kill -TERM $$"));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exit_code, -1);
    EXPECT_EQ(ran->signal, SIGTERM);
}

TEST(ProcessRunner, EnvironmentChangesSetAndRemove)
{
    ::setenv("QV_RUNNER_TEST_GONE", "1", 1);
    auto request = shell("echo \"${QV_RUNNER_TEST_GONE:-unset} $QV_RUNNER_TEST_NEW\"");
    request.env = { { "QV_RUNNER_TEST_GONE", std::nullopt }, { "QV_RUNNER_TEST_NEW", "set" } };
    auto ran = run_process(request);
    ::unsetenv("QV_RUNNER_TEST_GONE");
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, "unset set\n");
}

TEST(ProcessRunner, FileArgumentsNeverReadAsOptions)
{
    EXPECT_EQ(non_option_path_argument("-main.tex"), "./-main.tex");
    EXPECT_EQ(non_option_path_argument("main.tex"), "main.tex");
    EXPECT_EQ(non_option_path_argument("/abs/-x"), "/abs/-x");
}

} // namespace
} // namespace quorval
