/*
 * Tests crash reporting in stages: the text of a record, the append to panic.log with its log
 * entry, then real crashes, and last the backtrace variable and thread names. For a real crash a
 * death-test child installs the hook and dies, and the parent reads the panic.log it left, so that
 * path is what links the two processes. The helpers at the top take the file apart into headers
 * and messages.
 */
#include "base/crash.h"

#include "base/log_output.h"
#include "base/thread_name.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorval {
namespace {

namespace fs = std::filesystem;

using test::read_text;

// The header lines of the records in a panic.log, in order.
std::vector<std::string> record_headers(std::string const& text)
{
    std::vector<std::string> headers;
    // The leading newline is part of each record, the first one included. Searching with it finds
    // headers only at the start of a line, and at + 1 then leaves it out of the result.
    std::string_view const start = "\n=== panic @ unix=";
    for (auto at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
        headers.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
    return headers;
}

// The line after a record's header: the crash message.
std::string message_after(std::string const& text, std::string_view header)
{
    // The first match wins, so records with equal headers would all give the message of the first.
    // Only the first line of a message is returned.
    auto const at = text.find(header);
    if (at == std::string::npos)
        return "<no such record>";
    auto const begin = text.find('\n', at) + 1;
    return text.substr(begin, text.find('\n', begin) - begin);
}

// Gives each test an empty folder of its own, with m_panic_log naming a file that does not exist
// yet.
class CrashFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The pid keeps test programs that run at once apart. The crash tests rely on gtest's fast
        // death-test style, where the child is forked after SetUp and inherits m_panic_log. The
        // threadsafe style runs the binary again, SetUp included, and the child's own pid would
        // then name a different folder from the one the parent reads.
        m_folder = fs::path(::testing::TempDir()) / ("quorval-crash-" + std::to_string(::getpid())) / test->name();
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        m_panic_log = m_folder / "panic.log";
    }
    // Removes the folder of the whole process, not just that of this test; the next SetUp builds
    // it again.
    void TearDown() override { fs::remove_all(m_folder.parent_path()); }

    fs::path m_folder;
    fs::path m_panic_log;
};

// ---------------------------------------------------------------------------

TEST(CrashRecord, HasTheHeaderMessageAndBacktraceLines)
{
    // The backtrace brings its own line ends: the record adds a newline after the message but none
    // after the last frame.
    CrashInfo const info { "core/src/db/index_db.cpp:42:7", "index row vanished", "   0: a\n   1: b\n", "main", 1765920253 };
    EXPECT_EQ(format_crash_record(info),
        "\n=== panic @ unix=1765920253 thread=main loc=core/src/db/index_db.cpp:42:7 ===\n"
        "index row vanished\n"
        "   0: a\n   1: b\n");
}

TEST(CrashRecord, CountsWholeSecondsAndNothingBefore1970)
{
    using std::chrono::system_clock;
    // 1999 ms is cut to 1, not rounded to 2, and a time one day before 1970 gives 0 instead of
    // -86400.
    EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::milliseconds(1999))), 1);
    EXPECT_EQ(unix_seconds(system_clock::time_point()), 0);
    EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(-86400))), 0);
}

TEST(CrashRecord, BacktraceHasOneFramePerLine)
{
    auto const backtrace = capture_backtrace();
    ASSERT_FALSE(backtrace.empty());
    EXPECT_TRUE(backtrace.starts_with("   0: "));
    EXPECT_EQ(backtrace.back(), '\n');
    EXPECT_NE(backtrace.find("\n   1: "), std::string::npos);
}

TEST_F(CrashFile, ReportLogsOneErrorRecordAndAppendsToPanicLog)
{
    // The capture must be in place before the first report, since its sink is what gets searched
    // below.
    log::ScopedCapture capture;
    CrashInfo const first { "a.cpp:1:2", "first", "   0: f\n", "indexer", 10 };
    CrashInfo const second { "<unknown>", "signal SIGSEGV", "   0: g\n", "<unnamed>", 11 };
    report_crash(m_panic_log, first);
    report_crash(m_panic_log, second);

    EXPECT_EQ(read_text(m_panic_log), format_crash_record(first) + format_crash_record(second));
    auto const records = capture.sink().find("panic", "orvantis_lib");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].fields,
        (std::vector<log::Field> { { "location", "a.cpp:1:2" }, { "thread", "indexer" }, { "payload", "first" } }));
}

TEST_F(CrashFile, WritingIntoAMissingFolderFailsAndTheLogRecordStays)
{
    log::ScopedCapture capture;
    auto const missing = m_folder / "gone" / "panic.log";
    CrashInfo const info { "a.cpp:1:2", "lost", "", "main", 1 };
    // The missing folder must lead to an error, not be created. This direct call logs no "panic"
    // record: the single one counted at the end comes from report_crash, which logs even though
    // its write fails as well.
    auto const written = write_crash_record(missing, info);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("could not be opened"), std::string::npos) << written.error();
    report_crash(missing, info);
    EXPECT_EQ(capture.sink().find("panic").size(), 1u);
}

TEST_F(CrashFile, RecordsWrittenAtOnceByManyThreadsStayApart)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 50;
    // Forty numbered lines make a record of roughly 1,000 bytes, and each line names its thread,
    // so a piece of another thread's record in the middle would show.
    auto const frames = [](int t) {
        std::string text;
        for (int i = 0; i < 40; ++i)
            text += "   " + std::to_string(i) + ": frame of thread " + std::to_string(t) + "\n";
        return text;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are starting.
        threads.emplace_back([&, t] {
            CrashInfo const info { "x.cpp:1:1", "crash " + std::to_string(t), frames(t), "t" + std::to_string(t), 5 };
            for (int i = 0; i < kRecords; ++i)
                ASSERT_TRUE(write_crash_record(m_panic_log, info).has_value());
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto text = read_text(m_panic_log);
    int count = 0;
    // Takes one whole record off the front per round, so a split, mixed or cut record fails at the
    // place where it occurs. The order in which the threads got their turns does not matter.
    while (!text.empty()) {
        // " thread=t" is 9 characters long, so this is the position of the thread's digit. Reading
        // a single digit works for up to 10 threads.
        auto const thread_at = text.find(" thread=t") + 9;
        int const t = text[thread_at] - '0';
        auto const expected = format_crash_record({ "x.cpp:1:1", "crash " + std::to_string(t), frames(t), "t" + std::to_string(t), 5 });
        ASSERT_TRUE(text.starts_with(expected)) << "record " << count << " is broken";
        text.erase(0, expected.size());
        ++count;
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

// ---------------------------------------------------------------------------
// Real crashes, each in a child process, then the panic.log it left.

using CrashHookDeathTest = CrashFile;

TEST_F(CrashHookDeathTest, UncaughtExceptionOnAnUnnamedThreadIsRecordedThenHandedOn)
{
    // "terminate called after throwing" is printed by the C++ runtime's own terminate handler, so
    // the match shows that the hook passes control on to it after writing the record.
    EXPECT_EXIT(
        {
            install_crash_hook(m_panic_log);
            std::thread([] { throw std::runtime_error("index row vanished"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "terminate called after throwing.*index row vanished");

    auto const text = read_text(m_panic_log);
    auto const headers = record_headers(text);
    ASSERT_EQ(headers.size(), 1u) << text;
    EXPECT_TRUE(headers[0].ends_with(" thread=<unnamed> loc=<unknown> ===")) << headers[0];
    EXPECT_EQ(message_after(text, headers[0]), "index row vanished");
    EXPECT_NE(text.find("\n   1: "), std::string::npos) << "no backtrace in\n" << text;
}

[[noreturn]] void throw_a_number()
{
    // An int is no std::exception and has no what() to record, so a fixed placeholder is expected
    // as the message.
    throw 42;
}

// A death test's statement runs inside a catch-all; noexcept keeps the throw uncaught.
void throw_a_number_uncaught() noexcept
{
    throw_a_number();
}

TEST_F(CrashHookDeathTest, ThrowingANonExceptionOnTheMainThreadHasNoText)
{
    EXPECT_EXIT(
        {
            install_crash_hook(m_panic_log);
            throw_a_number_uncaught();
        },
        ::testing::KilledBySignal(SIGABRT), "");

    auto const text = read_text(m_panic_log);
    auto const headers = record_headers(text);
    ASSERT_EQ(headers.size(), 1u) << text;
    EXPECT_TRUE(headers[0].ends_with(" thread=main loc=<unknown> ===")) << headers[0];
    EXPECT_EQ(message_after(text, headers[0]), "<non-string panic payload>");
}

// The function must stay on one line directly below this constant. A line put between them would
// make kPanicLine differ from the location that QV_PANIC records.
constexpr int kPanicLine = __LINE__ + 1;
[[noreturn]] void panic_about_folders() { QV_PANIC("two papers claim one folder"); }

TEST_F(CrashHookDeathTest, PanicRecordsItsSourceLocationAndTheThreadName)
{
    EXPECT_EXIT(
        {
            install_crash_hook(m_panic_log);
            std::thread([] {
                // The name belongs to the calling thread, so it is set inside the lambda and
                // before the panic.
                set_current_thread_name("indexer");
                panic_about_folders();
            }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "thread 'indexer' panicked at .*crash_test.cpp:[0-9]+:[0-9]+:\ntwo papers claim one folder");

    auto const text = read_text(m_panic_log);
    auto const headers = record_headers(text);
    ASSERT_EQ(headers.size(), 1u) << text;
    EXPECT_NE(headers[0].find(" thread=indexer loc="), std::string::npos) << headers[0];
    EXPECT_NE(headers[0].find("crash_test.cpp:" + std::to_string(kPanicLine) + ":"), std::string::npos) << headers[0];
    EXPECT_EQ(message_after(text, headers[0]), "two papers claim one folder");
}

TEST_F(CrashHookDeathTest, FaultingThreadIsRecordedAndStillDiesOfItsSignal)
{
    EXPECT_EXIT(
        {
            // A sanitizer runtime keeps a SIGSEGV handler of its own, which
            // ends the process with an exit code; the default action is the
            // one this test expects the hook to hand the signal on to.
            ::signal(SIGSEGV, SIG_DFL);
            install_crash_hook(m_panic_log);
            // A store to a page that may not be touched faults like one
            // through a null pointer, which the undefined-behaviour sanitizer
            // would stop before it reached the hardware.
            void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<int volatile*>(page) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");

    auto const text = read_text(m_panic_log);
    auto const headers = record_headers(text);
    ASSERT_EQ(headers.size(), 1u) << text;
    EXPECT_TRUE(headers[0].ends_with(" thread=main loc=<unknown> ===")) << headers[0];
    EXPECT_EQ(message_after(text, headers[0]), "signal SIGSEGV");
}

TEST_F(CrashHookDeathTest, TwoCrashesLeaveTwoRecords)
{
    // Each child installs the hook for itself, because handlers set in a child end with it. Both
    // use the same path, so a hook that emptied panic.log on install or on writing would lose the
    // first record.
    EXPECT_EXIT(
        {
            install_crash_hook(m_panic_log);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            install_crash_hook(m_panic_log);
            QV_PANIC("second");
        },
        ::testing::KilledBySignal(SIGABRT), "second");

    auto const text = read_text(m_panic_log);
    ASSERT_TRUE(text.starts_with("\n=== panic @ unix=")) << text;
    auto const headers = record_headers(text);
    // QV_PANIC also ends the process with SIGABRT, as a plain abort() does. A total of two
    // therefore shows that the abort behind a panic does not add a record of its own.
    ASSERT_EQ(headers.size(), 2u) << text;
    EXPECT_EQ(message_after(text, headers[0]), "signal SIGABRT");
    EXPECT_EQ(message_after(text, headers[1]), "second");
}

void previous_segv_handler(int)
{
    // A signal handler may only call async-signal-safe functions, hence write and _exit in place
    // of stdio and exit. The size less one leaves out the closing NUL.
    static char const kText[] = "previous handler ran\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
    ::_exit(3);
}

TEST_F(CrashHookDeathTest, SignalHandlerFoundAtInstallRunsAfterTheRecord)
{
    // The handler must be set before install_crash_hook, which can only hand on to what it finds
    // then. Exit code 3 comes from that handler alone, and the record checked afterwards shows
    // that the hook ran first.
    EXPECT_EXIT(
        {
            ::signal(SIGSEGV, previous_segv_handler);
            install_crash_hook(m_panic_log);
            ::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(3), "previous handler ran");
    EXPECT_EQ(record_headers(read_text(m_panic_log)).size(), 1u);
}

// ---------------------------------------------------------------------------

class BacktraceEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (char const* value = std::getenv("QUORVAL_BACKTRACE"))
            m_saved = value;
    }
    void TearDown() override
    {
        if (m_saved)
            ::setenv("QUORVAL_BACKTRACE", m_saved->c_str(), 1);
        else
            ::unsetenv("QUORVAL_BACKTRACE");
    }

    // Reads the variable through a shell, which shows that the change reached the environment that
    // child processes inherit.
    static std::string seen_by_child()
    {
        // "-" without a colon puts in <unset> only when the variable is absent, so one that is set
        // but empty prints nothing and the two stay distinct.
        std::FILE* child = ::popen("printf '%s' \"${QUORVAL_BACKTRACE-<unset>}\"", "r");
        if (!child)
            return "<popen failed>";
        char buffer[64] = {};
        auto const n = std::fread(buffer, 1, sizeof buffer - 1, child);
        ::pclose(child);
        return std::string(buffer, n);
    }

    // Empty optional means the variable was absent before the test, and TearDown removes it again
    // instead of setting it to an empty text.
    std::optional<std::string> m_saved;
};

TEST_F(BacktraceEnv, SetsOneOnlyWhenTheVariableIsAbsent)
{
    struct Case {
        std::optional<std::string> before;
        std::string want;
    };
    Case const cases[] = { { std::nullopt, "1" }, { "0", "0" }, { "", "" }, { "full", "full" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.before.value_or("<unset>"));
        // ensure_backtrace_env() leaves the variable set after the first case, so each case puts
        // its own starting state in place.
        if (c.before)
            ::setenv("QUORVAL_BACKTRACE", c.before->c_str(), 1);
        else
            ::unsetenv("QUORVAL_BACKTRACE");
        ensure_backtrace_env();
        EXPECT_EQ(seen_by_child(), c.want);
    }
}

// ---------------------------------------------------------------------------

TEST(ThreadName, IsMainUnnamedOrTheNameGiven)
{
    EXPECT_EQ(current_thread_name(), "main");
    std::string unnamed;
    std::string named;
    // The strings are written on other threads and read only after join(), so they need no lock.
    std::thread([&] { unnamed = current_thread_name(); }).join();
    std::thread([&] {
        set_current_thread_name("routines-wake");
        named = current_thread_name();
    }).join();
    EXPECT_EQ(unnamed, "<unnamed>");
    EXPECT_EQ(named, "routines-wake");
}

TEST(ThreadName, OsNameIsCutToFifteenBytesOnACharacterBoundary)
{
    struct Case {
        std::string name;
        std::string os_name;
    };
    // Linux keeps 16 bytes for a thread name, the closing NUL included, which leaves 15. The last
    // name is eight two-byte characters, 16 bytes in all: a cut at 15 would split the eighth, so
    // seven remain, 14 bytes.
    Case const cases[] = {
        { "log-writer", "log-writer" },
        { "browser-extension-refresh", "browser-extensi" },
        { "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ours;
        std::string os;
        std::thread([&] {
            set_current_thread_name(c.name);
            ours = current_thread_name();
            // pthread_getname_np fails with a buffer under 16 bytes. The full name is still
            // expected from current_thread_name(), so only the system's copy is shortened.
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            os = buffer;
        }).join();
        EXPECT_EQ(ours, c.name);
        EXPECT_EQ(os, c.os_name);
    }
}

} // namespace
} // namespace quorval
