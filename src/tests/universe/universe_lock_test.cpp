#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "areas/area_setup.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_home.h"
#include "commands/universe/lock_commands.h"
#include "universe/lock_table.h"
#include "universe/universe_lock.h"
#include "support/temp_folder.h"

using namespace quorval;
using namespace quorval::universe;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kOurPid = 4242;
constexpr std::uint64_t kOurStart = 1'700'000'000'000;
// ManualClock's wall clock starts at 2024-01-01 00:00:00 UTC.
constexpr std::uint64_t kStartMs = 1'704'067'200'000;

using test::read_text;
using test::write_text;

ProcessIdentity our_identity()
{
    return ProcessIdentity { kOurPid, "here", "1.1.117", "machine-a", kOurStart };
}

// One process's locks over a manual clock, a table of their own and a
// process list the test fills in. The one blocking thread runs jobs in the
// order they were queued, so a test can tell that background work was never queued.
class UniverseLockTest : public ::testing::Test {
protected:
    UniverseLockTest()
        : clock(std::make_shared<rt::ManualClock>())
        , runtime(rt::Runtime::Options { .workers = 1, .max_blocking_threads = 1, .clock = clock })
        , locks(UniverseLocks::Options {
              .runtime = &runtime,
              .table = &table,
              .self = our_identity(),
              .lookup = [this](std::uint32_t pid) {
                  auto it = processes.find(pid);
                  return it == processes.end() ? ProcessStatus { ProcessStatus::State::Missing, {} } : it->second;
              },
          })
    {
        root = (folder / "universe").string();
    }
    ~UniverseLockTest() override
    {
        // Background work of the commands ends before its folders go.
        runtime.shutdown();
    }

    std::filesystem::path lock_path() const { return lock_file_path(root); }
    std::optional<LockInfo> lock() const { return read_lock_file(lock_path()); }

    std::shared_ptr<rt::ManualClock> clock;
    rt::Runtime runtime;
    LockTable table;
    std::map<std::uint32_t, ProcessStatus> processes;
    UniverseLocks locks;
    test::TempFolder temp { "quorval-lock" };
    std::filesystem::path folder = temp.path();
    std::string root;

    // The program's services with this test's locks.
    AppServices services_with(UniverseLocks& test_locks)
    {
        auto services = test::make_test_services(runtime);
        services.locks = [&test_locks]() -> UniverseLocks& { return test_locks; };
        return services;
    }
};

LockInfo holder(std::uint32_t pid, std::string host, std::optional<std::string> machine, std::int64_t heartbeat_age,
    std::optional<std::uint64_t> started = std::nullopt)
{
    LockInfo info;
    info.pid = pid;
    info.hostname = std::move(host);
    info.app_version = "1.1.100";
    info.acquired_at_ms = kStartMs - 3'600'000;
    info.heartbeat_at_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(kStartMs) - heartbeat_age);
    info.machine_id = std::move(machine);
    info.process_started_at_ms = started;
    return info;
}

struct TakeOverCase {
    char const* name;
    LockInfo existing;
    std::optional<ProcessStatus> process; // Of existing.pid; unset: no such process.
    ForceTakeOver force;
    std::optional<std::int64_t> kept_with_age; // Unset: taken over.
};

using State = ProcessStatus::State;

TEST_F(UniverseLockTest, TakesOverExactlyStaleGoneOwnOrForcedLocks)
{
    ProcessStatus const running { State::Running, 5'000'000 };
    TakeOverCase const cases[] = {
        { "stale at the limit", holder(7, "elsewhere", std::nullopt, 120000), running, ForceTakeOver::No, {} },
        { "just fresh", holder(7, "elsewhere", std::nullopt, 119999), running, ForceTakeOver::No, 119999 },
        { "heartbeat in the future", holder(7, "elsewhere", "machine-b", -5000), running, ForceTakeOver::No, 0 },
        { "forced", holder(7, "elsewhere", "machine-b", 1000), running, ForceTakeOver::Yes, {} },
        { "dead pid here", holder(7, "here", "machine-a", 1000, 5'000'000), std::nullopt, ForceTakeOver::No, {} },
        { "ended pid here", holder(7, "here", "machine-a", 1000), ProcessStatus { State::Ended, {} }, ForceTakeOver::No, {} },
        { "pid reused here", holder(7, "here", "machine-a", 1000, 5'003'000), running, ForceTakeOver::No, {} },
        { "start within a second", holder(7, "here", "machine-a", 1000, 5'000'900), running, ForceTakeOver::No, 1000 },
        { "no start time, alive", holder(7, "here", "machine-a", 1000), running, ForceTakeOver::No, 1000 },
        { "unreadable process", holder(7, "here", "machine-a", 1000, 1), ProcessStatus {}, ForceTakeOver::No, 1000 },
        { "dead pid, other machine", holder(7, "here", "machine-b", 1000), std::nullopt, ForceTakeOver::No, 1000 },
        { "dead pid, no machine id", holder(7, "here", std::nullopt, 1000), std::nullopt, ForceTakeOver::No, 1000 },
        { "our own leftover", holder(kOurPid, "here", "machine-a", 1000), running, ForceTakeOver::No, {} },
        { "our pid on another machine", holder(kOurPid, "here", "machine-b", 1000), running, ForceTakeOver::No, 1000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        processes.clear();
        if (c.process)
            processes[c.existing.pid] = *c.process;
        auto const before = lock_file_text(c.existing);
        write_text(lock_path(), before);

        auto const status = locks.acquire(root, c.force);
        ASSERT_TRUE(status.has_value()) << status.error();
        if (c.kept_with_age) {
            EXPECT_FALSE(status->acquired);
            EXPECT_EQ(status->holder, static_cast<LockFile const&>(c.existing));
            EXPECT_EQ(status->heartbeat_age_ms, c.kept_with_age);
            EXPECT_EQ(read_text(lock_path()), before) << "a kept lock is left as it was";
            EXPECT_FALSE(table.contains(root));
            continue;
        }
        EXPECT_TRUE(status->acquired);
        EXPECT_EQ(status->holder, std::nullopt);
        EXPECT_EQ(status->heartbeat_age_ms, std::nullopt);
        auto const written = lock();
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->pid, kOurPid);
        EXPECT_EQ(written->acquired_at_ms, kStartMs) << "a take-over starts a new acquisition";
        EXPECT_TRUE(table.contains(root));
        locks.release(root);
    }
}

TEST_F(UniverseLockTest, AFileThatIsNoLockIsOverwritten)
{
    auto const valid = lock_file_text(holder(7, "elsewhere", std::nullopt, 10));
    std::string const not_locks[] = {
        "",
        "{}",
        "not json",
        "[]",
        valid + " trailing",
        R"({"pid":7,"hostname":"elsewhere","appVersion":"1","acquiredAtMs":1})",
        R"({"pid":-7,"hostname":"elsewhere","appVersion":"1","acquiredAtMs":1,"heartbeatAtMs":1})",
        R"({"pid":7,"pid":7,"hostname":"x","appVersion":"1","acquiredAtMs":1,"heartbeatAtMs":1})",
    };
    for (auto const& text : not_locks) {
        SCOPED_TRACE(text);
        write_text(lock_path(), text);
        auto const status = locks.acquire(root, ForceTakeOver::No);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_TRUE(status->acquired);
        ASSERT_TRUE(lock().has_value());
        EXPECT_EQ(lock()->pid, kOurPid);
        locks.release(root);
    }
}

TEST(LockFileFormat, WritesDeclaredOrderAndReadsWhatOthersWrite)
{
    LockInfo info;
    info.pid = 12;
    info.hostname = "desk";
    info.app_version = "1.1.117";
    info.acquired_at_ms = 100;
    info.heartbeat_at_ms = 200;
    EXPECT_EQ(lock_file_text(info),
        "{\n  \"pid\": 12,\n  \"hostname\": \"desk\",\n  \"appVersion\": \"1.1.117\",\n  \"acquiredAtMs\": 100,\n"
        "  \"heartbeatAtMs\": 200\n}");
    info.machine_id = "m-1";
    info.process_started_at_ms = 50;
    auto const full = lock_file_text(info);
    EXPECT_TRUE(full.ends_with(",\n  \"machineId\": \"m-1\",\n  \"processStartedAtMs\": 50\n}")) << full;
    EXPECT_EQ(parse_lock_file(full), info);
    EXPECT_EQ(parse_lock_file(" \n" + full + "\r\n\t "), info) << "whitespace around the object is allowed";

    auto const with_nulls = parse_lock_file(R"({"heartbeatAtMs":2,"extra":[1],"machineId":null,
        "processStartedAtMs":null,"pid":1,"hostname":"h","appVersion":"v","acquiredAtMs":1})");
    ASSERT_TRUE(with_nulls.has_value());
    EXPECT_EQ(with_nulls->machine_id, std::nullopt);
    EXPECT_EQ(with_nulls->heartbeat_at_ms, 2u);
}

TEST_F(UniverseLockTest, AHeldRootAnswersAtOnceAndAMissingRootIsCreated)
{
    ASSERT_FALSE(std::filesystem::exists(root));
    auto const first = locks.acquire(root, ForceTakeOver::No);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->acquired);
    ASSERT_TRUE(lock().has_value());
    EXPECT_EQ(*lock(), locks.new_lock_info());

    auto const foreign = lock_file_text(holder(7, "elsewhere", std::nullopt, 0));
    write_text(lock_path(), foreign);
    auto const again = locks.acquire(root, ForceTakeOver::No);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->acquired);
    EXPECT_EQ(read_text(lock_path()), foreign) << "a held root is answered without touching its file";
}

TEST_F(UniverseLockTest, AFailedWriteIsTheCommandsError)
{
    write_text(folder / "plain-file", "x");
    auto const status = locks.acquire((folder / "plain-file" / "universe").string(), ForceTakeOver::No);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().ends_with("(os error 20)")) << status.error();
    EXPECT_TRUE(table.take_all().empty());
}

TEST_F(UniverseLockTest, HeartbeatRewritesEveryThirtySecondsUntilTakenOver)
{
    log::ScopedCapture capture;
    ASSERT_TRUE(locks.acquire(root, ForceTakeOver::No)->acquired);
    auto const first = read_text(lock_path());

    clock->advance(29'999ms);
    EXPECT_EQ(read_text(lock_path()), first);
    clock->advance(1ms);
    ASSERT_TRUE(lock().has_value());
    EXPECT_EQ(lock()->heartbeat_at_ms, kStartMs + 30'000);
    EXPECT_EQ(lock()->acquired_at_ms, kStartMs);
    clock->advance(30s);
    EXPECT_EQ(lock()->heartbeat_at_ms, kStartMs + 60'000);
    EXPECT_EQ(lock()->acquired_at_ms, kStartMs);

    // Another instance forces its way in; our next beat must not throw it out.
    auto const theirs = lock_file_text(holder(7, "elsewhere", "machine-b", 0));
    write_text(lock_path(), theirs);
    clock->advance(30s);
    EXPECT_EQ(read_text(lock_path()), theirs);
    EXPECT_FALSE(table.contains(root));
    EXPECT_EQ(clock->pending_wakeups(), 0u) << "the heartbeat ended";
    log::flush();
    auto const warnings = capture.sink().find("universe lock taken over by another holder; heartbeat stopped");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(*warnings[0].field("root"), root);

    locks.release(root);
    EXPECT_EQ(read_text(lock_path()), theirs);
}

TEST_F(UniverseLockTest, AFailedBeatIsLoggedAndTheNextOneTriesAgain)
{
    log::ScopedCapture capture;
    ASSERT_TRUE(locks.acquire(root, ForceTakeOver::No)->acquired);
    auto const dot_folder = std::filesystem::path(root) / ".orvantis";
    std::filesystem::remove_all(dot_folder);
    write_text(dot_folder, "in the way");

    clock->advance(30s);
    log::flush();
    auto const failures = capture.sink().find("universe lock heartbeat failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(*failures[0].field("root"), root);
    EXPECT_TRUE(failures[0].field("error")->ends_with("(os error 20)")) << *failures[0].field("error");
    EXPECT_TRUE(table.contains(root));

    std::filesystem::remove(dot_folder);
    clock->advance(30s);
    ASSERT_TRUE(lock().has_value());
    EXPECT_EQ(lock()->heartbeat_at_ms, kStartMs + 60'000);
    locks.release(root);
}

TEST_F(UniverseLockTest, ReleaseStopsTheHeartbeatAndDeletesOnlyOurFile)
{
    ASSERT_TRUE(locks.acquire(root, ForceTakeOver::No)->acquired);
    locks.release(root);
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
    EXPECT_EQ(clock->pending_wakeups(), 0u);
    clock->advance(90s);
    EXPECT_FALSE(std::filesystem::exists(lock_path())) << "no beat brings the file back";

    // Not held: even a file of ours stays.
    write_text(lock_path(), lock_file_text(locks.new_lock_info()));
    locks.release(root);
    EXPECT_TRUE(std::filesystem::exists(lock_path()));

    // Held, but rewritten by someone else meanwhile.
    ASSERT_TRUE(locks.acquire(root, ForceTakeOver::No)->acquired);
    auto const theirs = lock_file_text(holder(7, "elsewhere", std::nullopt, 0));
    write_text(lock_path(), theirs);
    locks.release(root);
    EXPECT_EQ(read_text(lock_path()), theirs);
}

TEST_F(UniverseLockTest, OverlappingAcquisitionsKeepOneHeartbeat)
{
    std::vector<std::jthread> threads;
    std::atomic<int> acquired = 0;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto status = locks.acquire(root, ForceTakeOver::No);
            if (status && status->acquired)
                ++acquired;
        });
    }
    threads.clear();
    EXPECT_EQ(acquired, 8);
    EXPECT_TRUE(table.contains(root));
    EXPECT_EQ(clock->pending_wakeups(), 1u) << "every loser ended its own heartbeat";
    locks.release(root);
    EXPECT_EQ(clock->pending_wakeups(), 0u);
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

TEST_F(UniverseLockTest, ReleaseAtExitDeletesOnlyOurFilesAndStopsTheHeartbeats)
{
    std::string const roots[] = { (folder / "a").string(), (folder / "b").string(), (folder / "c").string() };
    for (auto const& r : roots)
        ASSERT_TRUE(locks.acquire(r, ForceTakeOver::No)->acquired);
    auto const theirs = lock_file_text(holder(7, "elsewhere", std::nullopt, 0));
    write_text(lock_file_path(roots[2]), theirs);
    auto const same_pid_other_machine = lock_file_text(holder(kOurPid, "here", "machine-b", 0));
    write_text(lock_file_path(roots[1]), same_pid_other_machine);

    auto const self = our_identity();
    release_all_universe_locks(table, LockOwner { self.pid, self.hostname, self.machine_id });

    EXPECT_FALSE(std::filesystem::exists(lock_file_path(roots[0])));
    EXPECT_EQ(read_text(lock_file_path(roots[1])), same_pid_other_machine);
    EXPECT_EQ(read_text(lock_file_path(roots[2])), theirs);
    EXPECT_TRUE(table.take_all().empty());
    EXPECT_EQ(clock->pending_wakeups(), 0u);
    clock->advance(60s);
    EXPECT_FALSE(std::filesystem::exists(lock_file_path(roots[0])));
}

TEST_F(UniverseLockTest, CommandsAnswerWithTheStatusRecord)
{
    auto dispatcher = std::make_shared<Dispatcher>(runtime);
    AreaSetup setup { *dispatcher, std::make_shared<AppServices const>(services_with(locks)) };
    register_universe_lock_commands(setup);
    shell::MemoryShell app;
    test::route_invokes(app, dispatcher);
    auto call = [&](std::string const& command, Json payload) {
        auto result = app.invoke("main", command, std::move(payload));
        EXPECT_TRUE(result.wait_for(5s)) << command;
        return std::make_pair(result.ok(), result.value().dump());
    };

    write_text(lock_path(), lock_file_text(holder(7, "elsewhere", std::nullopt, 500)));
    EXPECT_EQ(call("universe_lock_acquire", Json { { "rootPath", root }, { "force", false } }),
        std::make_pair(true,
            std::string(R"({"acquired":false,"holder":{"pid":7,"hostname":"elsewhere","appVersion":"1.1.100",)"
                        R"("acquiredAtMs":1704063600000,"heartbeatAtMs":1704067199500},"heartbeatAgeMs":500})")));
    EXPECT_EQ(call("universe_lock_acquire", Json { { "rootPath", root }, { "force", true } }),
        std::make_pair(true, std::string(R"({"acquired":true,"holder":null,"heartbeatAgeMs":null})")));
    EXPECT_EQ(call("universe_lock_release", Json { { "rootPath", root } }), std::make_pair(true, std::string("null")));
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
    EXPECT_FALSE(call("universe_lock_acquire", Json { { "rootPath", root } }).first);
}

// A child that starts saving `file` the way the atomic write does, with a
// temporary file of its own pid beside it, and is killed (SIGKILL) before the
// rename. Returns the temporary file it left behind.
std::filesystem::path killed_while_saving(std::filesystem::path const& file)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return {};
    pid_t const child = ::fork();
    if (child == 0) {
        auto const temp = file.parent_path() / files::temp_file_name(file.filename(), files::next_temp_sequence());
        int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        [[maybe_unused]] auto written = ::write(fd, "{\"half\":", 8);
        // One write of less than PIPE_BUF arrives whole.
        written = ::write(ready[1], temp.c_str(), temp.string().size());
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    std::array<char, 4096> name {};
    auto const got = ::read(ready[0], name.data(), name.size());
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::string(name.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
}

TEST_F(UniverseLockTest, OpeningAUniverseSweepsWhatAKilledSaveLeftBehind)
{
    auto dispatcher = std::make_shared<Dispatcher>(runtime);
    AreaSetup setup { *dispatcher, std::make_shared<AppServices const>(services_with(locks)) };
    register_universe_lock_commands(setup);
    shell::MemoryShell app;
    test::route_invokes(app, dispatcher);
    auto acquire = [&](std::string const& universe) {
        auto result = app.invoke("main", "universe_lock_acquire", Json { { "rootPath", universe }, { "force", false } });
        EXPECT_TRUE(result.wait_for(5s));
        EXPECT_TRUE(result.ok()) << result.value().dump();
        return result.value()["acquired"] == true;
    };

    std::filesystem::create_directories(std::filesystem::path(root) / "paper");
    auto const leftover = killed_while_saving(std::filesystem::path(root) / "paper" / "notes.md");
    ASSERT_TRUE(std::filesystem::exists(leftover)) << leftover;
    auto const ours = std::filesystem::path(root) / "paper" / files::temp_file_name("notes.md", 7);
    write_text(ours, "a save of this process, maybe in flight");

    // A universe whose lock another live holder keeps is not swept.
    auto const other = (folder / "other").string();
    auto const other_leftover = std::filesystem::path(other) / leftover.filename();
    write_text(other_leftover, "left by the killed save");
    write_text(lock_file_path(other), lock_file_text(holder(7, "elsewhere", std::nullopt, 1000)));
    EXPECT_FALSE(acquire(other));
    std::promise<void> queue_drained;
    runtime.spawn_blocking([&] { queue_drained.set_value(); });
    ASSERT_EQ(queue_drained.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(std::filesystem::exists(other_leftover));

    EXPECT_TRUE(acquire(root));
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(leftover) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists(leftover)) << "the sweep did not remove it in time";
    EXPECT_TRUE(std::filesystem::exists(ours));
    locks.release(root);
}

TEST(MachineId, IsMadeOnceAndKeptAcrossRuns)
{
    test::TempHome home;
    platform::AppDirs dirs;
    dirs.local_data = home.data();
    auto const id = load_machine_id(dirs);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[8], '-');
    EXPECT_EQ((*id)[14], '4') << "a version 4 UUID";
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos);
    auto const file = home.data() / "orvantis" / "machine-id";
    EXPECT_EQ(read_text(file), *id);
    EXPECT_EQ(load_machine_id(dirs), id);

    write_text(file, "  given-id \n");
    EXPECT_EQ(load_machine_id(dirs), "given-id");
    write_text(file, " \n");
    auto const renewed = load_machine_id(dirs);
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(renewed->size(), 36u);

    EXPECT_EQ(load_machine_id(platform::AppDirs {}), std::nullopt);
}

TEST(ProcessLookup, SeesRunningEndedAndMissingProcesses)
{
    auto const now_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    auto const before = now_ms();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[1]);
        char byte;
        [[maybe_unused]] auto ignored = ::read(pipe_fds[0], &byte, 1);
        ::_exit(0);
    }
    auto const running = look_up_process(static_cast<std::uint32_t>(child));
    EXPECT_EQ(running.state, ProcessStatus::State::Running);
    ASSERT_TRUE(running.started_at_ms.has_value());
    EXPECT_LE(*running.started_at_ms, now_ms() + 1000);
    EXPECT_GE(*running.started_at_ms + 1000, before);

    ::close(pipe_fds[1]); // The child reads end of file and exits.
    ::close(pipe_fds[0]);
    ProcessStatus ended;
    for (int i = 0; i < 500 && ended.state != ProcessStatus::State::Ended; ++i) {
        std::this_thread::sleep_for(10ms);
        ended = look_up_process(static_cast<std::uint32_t>(child));
    }
    EXPECT_EQ(ended.state, ProcessStatus::State::Ended) << "an unreaped child has ended";
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(look_up_process(static_cast<std::uint32_t>(child)).state, ProcessStatus::State::Missing);
}

} // namespace
