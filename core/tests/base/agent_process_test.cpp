// The streaming child process: input fed while output is read, lines split
// and decoded, standard error drained on its own, waits that end at the
// clock's deadline or a wake-up, and a stop that takes the whole process
// group down. The fixtures are small /bin/sh scripts of the test's own.
#include "base/agent_process.h"

#include "base/child_process.h"
#include "base/utf8.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgentProcessTest : public ::testing::Test {
protected:
    // A script of the test's own, executable, run without a shell in front.
    fs::path script(std::string_view name, std::string_view body)
    {
        auto const path = folder / name;
        test::write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        return path;
    }

    std::unique_ptr<AgentProcess> start(fs::path const& program, std::string input = {},
        KeepInputOpen keep = KeepInputOpen::No, std::shared_ptr<rt::Clock> clock = {})
    {
        AgentProcessRequest request;
        request.program = program.string();
        request.argv = { program.filename().string() };
        request.input = std::move(input);
        request.keep_input_open = keep;
        request.clock = std::move(clock);
        auto started = AgentProcess::start(std::move(request));
        EXPECT_TRUE(started.has_value()) << (started ? 0 : started.error());
        return started ? std::move(*started) : nullptr;
    }

    // Every item up to the end of output, the End or Failed item last.
    static std::vector<AgentOutput> read_all(AgentProcess& process)
    {
        std::vector<AgentOutput> items;
        auto const give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            process.wait_output(rt::deadline_after(process.clock().now(), 250ms));
            if (auto item = process.take_output()) {
                items.push_back(*item);
                if (item->kind != AgentOutput::Kind::Line)
                    return items;
            }
        }
        ADD_FAILURE() << "the output did not end";
        return items;
    }

    static std::vector<std::string> texts(std::vector<AgentOutput> const& items)
    {
        std::vector<std::string> lines;
        for (auto const& item : items) {
            if (item.kind == AgentOutput::Kind::Line)
                lines.push_back(item.text);
        }
        return lines;
    }

    // Gone, or a zombie no one has reaped yet (a container's first process
    // may not reap what is handed to it).
    static bool process_gone(pid_t pid)
    {
        if (::kill(pid, 0) != 0)
            return errno == ESRCH;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto const close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }

    // A signal is delivered after kill() returns, so a process another one
    // killed is given a moment to end.
    static bool process_gone_soon(pid_t pid)
    {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!process_gone(pid)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    test::TempFolder folder;
};

TEST_F(AgentProcessTest, SplitsLinesAndDecodesBadBytesAsReplacementCharacters)
{
    auto process = start(script("lines", R"(printf 'one\r\ntwo\n\nbad \377 byte\nlast'; exit 3)"));
    ASSERT_TRUE(process);
    auto const items = read_all(*process);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, AgentOutput::Kind::End);
    EXPECT_EQ(texts(items), (std::vector<std::string> { "one", "two", "", "bad \xEF\xBF\xBD byte", "last" }));
    // The end is given again to a caller that asks once more.
    ASSERT_TRUE(process->take_output().has_value());
    EXPECT_EQ(process->take_output()->kind, AgentOutput::Kind::End);
    ASSERT_TRUE(process->wait_exit(rt::SteadyTime::max()));
    EXPECT_EQ(process->exit_status()->exit_code, 3);
}

// Lines are checked for UTF-8 a word at a time where they are ASCII; a bad
// byte anywhere, also just after a run of ASCII words or cut off at the end,
// must still come out as the whole-line decoding gives it.
TEST(AgentLineSplitter, DecodesEveryLineAsTheWholeLineDecodingDoes)
{
    std::string const words = "sixteen ascii ch"; // Two whole words.
    std::string_view const cases[] = {
        "plain ascii that is longer than a word",
        "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
        "\xC3\xA9 starts the line",
        "a stray continuation \x80 byte",
        "an overlong \xC0\x80 and \xE0\x80\xAF",
        "an encoded surrogate \xED\xA0\x80",
        "past the last character \xF4\x90\x80\x80 and \xF5\x80",
        "cut off at the end \xE2\x80",
        "\xFF",
    };
    for (auto const tail : cases) {
        for (auto const& line : { std::string(tail), words + std::string(tail), words + "abc" + std::string(tail) }) {
            SCOPED_TRACE(line);
            AgentLineSplitter splitter(1024);
            std::vector<std::string> lines;
            ASSERT_TRUE(splitter.feed(line + "\n", lines));
            EXPECT_EQ(lines, std::vector<std::string> { utf8_lossy(line) });
        }
    }
}

// The reading thread reads straight into the splitter's block and hands the
// block on once it holds a line, carrying the start of an unfinished line
// into the next (a block used before, as the reader gives them back): however
// the reads cut the bytes, the lines are the ones the whole bytes give.
TEST(AgentLineSplitter, LinesReadInPlaceAreTheLinesOfTheWholeBytes)
{
    std::string const long_line(3000, 'x');
    struct Case {
        std::string_view name;
        std::string bytes;
        std::vector<std::size_t> reads; // Sizes, the last repeated to the end.
    };
    Case const cases[] = {
        { "a line cut across reads", "first line\nsecond line\nthird", { 3, 5 } },
        { "a \\r and its \\n in two reads", "one\r\ntwo\r\n", { 4 } },
        { "a character cut across reads", "caf\xC3\xA9 \xE2\x80\x94 ok\nbad \xFF here\n", { 4, 1 } },
        { "a line over several reads", long_line + "\nshort\n" + long_line, { 700 } },
        { "lines ended exactly at a read", "ab\ncd\n", { 3 } },
        { "empty lines", "\n\n\r\n", { 1 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> want;
        AgentLineSplitter whole(1 << 20);
        ASSERT_TRUE(whole.feed(c.bytes, want));
        if (auto last = whole.finish())
            want.push_back(*last);

        AgentLineSplitter splitter(1 << 20);
        AgentLineBlock spare;
        std::vector<std::string> got;
        std::size_t blocks = 0;
        auto const hand_on = [&] {
            if (!splitter.has_lines())
                return;
            auto block = splitter.take_block(std::move(spare));
            ++blocks;
            for (std::size_t i = 0; i < block.size(); ++i)
                got.emplace_back(block.line(i));
            block.clear();
            spare = std::move(block);
        };
        std::size_t at = 0;
        for (std::size_t i = 0; at < c.bytes.size(); ++i) {
            auto const piece = std::string_view(c.bytes).substr(at, c.reads[std::min(i, c.reads.size() - 1)]);
            auto const space = splitter.read_space(piece.size());
            ASSERT_EQ(space.size(), piece.size());
            std::copy(piece.begin(), piece.end(), space.begin());
            ASSERT_TRUE(splitter.commit(piece.size()));
            hand_on();
            at += piece.size();
        }
        splitter.finish_in_place();
        hand_on();
        EXPECT_EQ(got, want);
        EXPECT_GT(blocks, 1u);
    }
}

// A program that writes more than a pipe holds before it reads its input
// would never get to read it if the input were written whole first; its
// standard error, filled at the same time, must not stall it either.
TEST_F(AgentProcessTest, FeedsInputWhileAProgramTalksBeforeItReads)
{
    auto program = script("talker",
        "head -c 300000 /dev/zero >&2\n"
        "head -c 200000 /dev/zero | tr '\\0' a | fold -w 1000; echo\n"
        "wc -c | tr -d ' '");
    std::string const input(2 * 1024 * 1024, 'x');
    auto process = start(program, input);
    ASSERT_TRUE(process);
    auto const lines = texts(read_all(*process));
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines.front(), std::string(1000, 'a'));
    EXPECT_EQ(lines.back(), std::to_string(input.size()));
    ASSERT_TRUE(process->wait_error_end(5000ms));
    EXPECT_EQ(process->error_text().size(), AgentProcess::kErrorTailBytes);
}

// More lines than one read holds and than the reading thread queues ahead
// of the caller: they come in many blocks, lines cut between reads, and the
// reading thread stops and goes on as the caller takes them.
TEST_F(AgentProcessTest, LinesPastOneReadAndTheQueueComeWholeAndInOrder)
{
    auto process = start(script("counter", "awk 'BEGIN { for (i = 1; i <= 5000; i++) printf \"%099d\\n\", i }'"));
    ASSERT_TRUE(process);
    auto const items = read_all(*process);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, AgentOutput::Kind::End);
    auto const lines = texts(items);
    ASSERT_EQ(lines.size(), 5000u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const number = std::to_string(i + 1);
        ASSERT_EQ(lines[i], std::string(99 - number.size(), '0') + number) << "line " << i + 1;
    }
}

TEST_F(AgentProcessTest, KeepsTheLastOfStandardErrorFromAWholeCharacterOn)
{
    // One byte, then two-byte characters: the kept tail starts inside one.
    auto process = start(script("noisy",
        "printf x >&2\n"
        "i=0; while [ $i -lt 50000 ]; do printf '\\303\\251'; i=$((i+1)); done >&2\n"
        "printf '\\nbad \\377\\nlast line\\n' >&2"));
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait_error_end(20000ms));
    auto const text = process->error_text();
    // The bad byte grew by two in its replacement; the cut took one byte.
    EXPECT_EQ(text.size(), AgentProcess::kErrorTailBytes + 2 - 1);
    EXPECT_TRUE(text.starts_with("\xC3\xA9"));
    EXPECT_TRUE(text.ends_with("\nbad \xEF\xBF\xBD\nlast line\n"));
    EXPECT_TRUE(is_valid_utf8(text));
}

TEST_F(AgentProcessTest, ALineLongerThanTheLimitFailsTheReading)
{
    auto process = start(script("long", "head -c 17000000 /dev/zero | tr '\\0' a; echo; echo after"));
    ASSERT_TRUE(process);
    auto const items = read_all(*process);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.back().kind, AgentOutput::Kind::Failed);
    EXPECT_EQ(items.back().text, "a line of the program's output is longer than 16 MiB");
}

TEST_F(AgentProcessTest, InputKeptOpenTakesLaterWritesUntilClosed)
{
    auto process = start(script("echoer", "while read -r line; do echo \"got $line\"; done; echo closed"), "first\n",
        KeepInputOpen::Yes);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait_output(rt::deadline_after(process->clock().now(), 10s)));
    EXPECT_EQ(process->take_output()->text, "got first");
    process->write_input("second\n");
    ASSERT_TRUE(process->wait_output(rt::deadline_after(process->clock().now(), 10s)));
    EXPECT_EQ(process->take_output()->text, "got second");
    process->close_input();
    EXPECT_EQ(texts(read_all(*process)), (std::vector<std::string> { "closed" }));
}

TEST_F(AgentProcessTest, StopEndsTheWholeGroupOfASilentProgram)
{
    struct Case {
        std::string_view name;
        std::string_view body;
        int signal;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
    };
    Case const cases[] = {
        { "ends on SIGTERM", "sleep 1000 & echo $!; wait", SIGTERM, 0ms, 1500ms },
        // An ignored signal stays ignored in the children too.
        { "ignores SIGTERM", "trap '' TERM; sleep 1000 & echo $!; wait; wait", SIGKILL, 1900ms, 4000ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = start(script("silent", c.body));
        ASSERT_TRUE(process);
        ASSERT_TRUE(process->wait_output(rt::deadline_after(process->clock().now(), 10s)));
        pid_t const helper = std::stoi(process->take_output()->text);
        EXPECT_FALSE(process->exit_status().has_value());

        auto const started = std::chrono::steady_clock::now();
        process->stop();
        auto const took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.at_most);
        ASSERT_TRUE(process->exit_status().has_value());
        EXPECT_EQ(process->exit_status()->signal, c.signal);
        EXPECT_TRUE(process_gone(process->pid()));
        EXPECT_TRUE(process_gone_soon(helper));
    }
}

// A program of ours that crashes or is killed never reaps or stops its agent
// program: the kernel ends the program instead.
TEST_F(AgentProcessTest, AProgramEndsWhenTheProcessThatStartedItIsKilled)
{
    auto const program = script("agent", "echo $$; exec sleep 1000");
    // The agent's output comes here, so the test reads its pid as it is written.
    auto output = make_child_pipe();
    ASSERT_TRUE(output.has_value());
    pid_t const parent = ::fork();
    if (parent == 0) {
        // Stands for this program: starts the agent program, then waits to be killed.
        auto started = spawn_with_streams(program.string(), { "agent" }, {},
            ChildStreams { .input = -1, .output = output->write.get(), .error = output->write.get() }, {},
            EndWithParent::Yes);
        if (!started)
            ::_exit(2);
        for (;;)
            ::pause();
    }
    ASSERT_GT(parent, 0);
    output->write.reset();
    pollfd said { output->read.get(), POLLIN, 0 };
    ASSERT_EQ(::poll(&said, 1, 30'000), 1) << "the agent program did not start";
    char text[32] = {};
    ASSERT_GT(::read(output->read.get(), text, sizeof text - 1), 0);
    pid_t const agent = std::atoi(text);
    ASSERT_GT(agent, 0) << text;
    files::UniqueFd agent_end(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
    ASSERT_TRUE(agent_end.valid());

    ::kill(parent, SIGKILL);
    int status = 0;
    ::waitpid(parent, &status, 0);
    pollfd ended { agent_end.get(), POLLIN, 0 };
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "the agent program runs on";
    if (!process_gone(agent))
        ::kill(agent, SIGKILL);
}

TEST_F(AgentProcessTest, DroppingARunningProgramStopsAndReapsIt)
{
    auto process = start(script("silent", "echo ready; exec sleep 1000"));
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait_output(rt::deadline_after(process->clock().now(), 10s)));
    pid_t const pid = process->pid();
    process.reset();
    // Reaped: the pid is no child of ours any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(AgentProcessTest, WaitsEndAtTheClocksDeadlineOrWhenWoken)
{
    auto clock = std::make_shared<rt::ManualClock>();
    auto process = start(script("silent", "exec sleep 1000"), {}, KeepInputOpen::No, clock);
    ASSERT_TRUE(process);

    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        EXPECT_FALSE(process->wait_output(clock->now() + 250ms));
        returned = true;
    });
    while (clock->pending_wakeups() == 0)
        std::this_thread::sleep_for(1ms);
    clock->advance(249ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    clock->advance(1ms);
    waiter.join();

    std::atomic<bool> give_up = false;
    std::thread woken([&] { EXPECT_FALSE(process->wait_output(rt::SteadyTime::max(), [&] { return give_up.load(); })); });
    give_up = true;
    process->wake();
    woken.join();
}

TEST_F(AgentProcessTest, StartFailuresGiveTheSystemsError)
{
    test::write_text(folder / "plain", "not a program");
    struct Case {
        std::string_view name;
        fs::path program;
        int error;
    };
    Case const cases[] = {
        { "missing", folder / "none", ENOENT },
        { "not executable", folder / "plain", EACCES },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcessRequest request;
        request.program = c.program.string();
        request.argv = { "x" };
        auto started = AgentProcess::start(std::move(request));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), c.error);
    }
}

} // namespace
} // namespace quorval
