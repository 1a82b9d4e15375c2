#include "base/crash.h"

#include "base/log_output.h"
#include "base/thread_name.h"

#include <fmt/format.h>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace quorval {

namespace {
struct FatalSignal {
    int number;
    char const* name;
};

constexpr std::array<FatalSignal, 5> kFatalSignals { {
    { SIGSEGV, "SIGSEGV" },
    { SIGBUS, "SIGBUS" },
    { SIGFPE, "SIGFPE" },
    { SIGILL, "SIGILL" },
    { SIGABRT, "SIGABRT" },
} };

struct Hook {
    std::string panic_log;
    std::terminate_handler previous_terminate = nullptr;
    std::array<struct sigaction, kFatalSignals.size()> previous_actions {};
};
}

// Set once and never freed: a crash may come while static destructors run.
static Hook* g_hook = nullptr;

// Set when a thread starts reporting its crash. The same thread can come back
// into the hook (terminate ends in abort(), which raises SIGABRT; or the
// report itself crashes); it then only hands the crash on, so one crash makes
// one record.
static thread_local bool t_crashing = false;

// Enough for the report: formatting, symbol lookup and the log line. Only the
// thread that installs the hook gets it, which is the main thread at start-up.
constexpr std::size_t kAltStackSize = 256 * 1024;

// Long enough for the log writer to put the "panic" line on disk, short
// enough that a stuck disk does not keep a crashed process alive.
constexpr std::chrono::milliseconds kLogFlushTimeout { 1000 };

std::int64_t unix_seconds(std::chrono::system_clock::time_point time)
{
    auto const seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string format_crash_record(CrashInfo const& info)
{
    return fmt::format("\n=== panic @ unix={} thread={} loc={} ===\n{}\n{}", info.unix_seconds, info.thread,
        info.location, info.message, info.backtrace);
}

Result<void> write_crash_record(std::filesystem::path const& panic_log, CrashInfo const& info)
{
    auto const record = format_crash_record(info);
    int const fd = ::open(panic_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(fmt::format("\"{}\" could not be opened: {}.", panic_log.string(), std::strerror(errno)));
    // One write() per record: with O_APPEND the kernel places it whole at the
    // end, so two threads crashing at once leave two intact records. The loop
    // only matters for a short write, such as on a full disk.
    std::size_t written = 0;
    int write_errno = 0;
    while (written < record.size()) {
        auto const n = ::write(fd, record.data() + written, record.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            write_errno = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (write_errno != 0)
        return std::unexpected(fmt::format("\"{}\" could not be written: {}.", panic_log.string(), std::strerror(write_errno)));
    return {};
}

void report_crash(std::filesystem::path const& panic_log, CrashInfo const& info)
{
    log::error("orvantis_lib", "panic",
        { { "location", info.location }, { "thread", info.thread }, { "payload", info.message } });
    // On failure the record is lost; the log line above and the default report remain.
    static_cast<void>(write_crash_record(panic_log, info));
}

// backtrace_symbols gives "module(mangled+0x1f) [0x55d0c0ffee]"; the mangled
// part is replaced by its C++ spelling when it has one.
static std::string readable_frame(char const* symbol)
{
    std::string_view text(symbol);
    auto const open = text.find('(');
    auto const end = text.find_first_of("+)", open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || end == std::string_view::npos || end == open + 1)
        return std::string(text);
    std::string const mangled(text.substr(open + 1, end - open - 1));
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !demangled)
        return std::string(text);
    std::string frame;
    frame.append(text.substr(0, open + 1)).append(demangled).append(text.substr(end));
    std::free(demangled);
    return frame;
}

// Frame counting below assumes these helpers keep their own frames.
[[gnu::noinline]] std::string capture_backtrace(int skip)
{
    std::array<void*, 128> frames {};
    int const count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    int const first = std::min(count, std::max(skip, 0) + 1); // Also leaves out this function.
    char** symbols = ::backtrace_symbols(frames.data(), count);
    std::string text;
    for (int i = first; i < count; ++i) {
        auto const frame = symbols ? readable_frame(symbols[i]) : fmt::format("{}", frames[static_cast<std::size_t>(i)]);
        fmt::format_to(std::back_inserter(text), "{:>4}: {}\n", i - first, frame);
    }
    std::free(symbols);
    return text;
}

[[gnu::noinline]] static CrashInfo collect_crash(std::string location, std::string message, int skip)
{
    CrashInfo info;
    info.location = std::move(location);
    info.message = std::move(message);
    info.backtrace = capture_backtrace(skip + 1);
    info.thread = current_thread_name();
    info.unix_seconds = unix_seconds(std::chrono::system_clock::now());
    return info;
}

// Threads reporting a crash right now. A thread that is done waits a little
// for the others before it hands its crash on, since that usually ends the
// process and would cut their records short; the short minimum gives a thread
// that crashed at the same moment time to get into the hook.
static std::atomic<int> g_reports_in_progress { 0 };

static void record_crash(CrashInfo const& info)
{
    report_crash(g_hook->panic_log, info);
    static_cast<void>(log::flush(kLogFlushTimeout));
}

static void wait_for_other_reports()
{
    constexpr int kMinimumPolls = 5; // 50 ms.
    constexpr int kMaximumPolls = 100; // 1 s.
    for (int i = 0; i < kMaximumPolls && (i < kMinimumPolls || g_reports_in_progress.load() > 0); ++i) {
        timespec const pause { 0, 10'000'000 };
        ::nanosleep(&pause, nullptr);
    }
}

// Reports this thread's crash once; see t_crashing.
[[gnu::noinline]] static void report_once(std::string location, std::string message)
{
    if (t_crashing)
        return;
    t_crashing = true;
    ++g_reports_in_progress;
    // Leaves out collect_crash, this function and the hook that called it.
    record_crash(collect_crash(std::move(location), std::move(message), 2));
    --g_reports_in_progress;
}

static std::string current_exception_text()
{
    auto const exception = std::current_exception();
    if (!exception)
        return "terminate called without an active exception";
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return e.what();
    } catch (std::string const& text) {
        return text;
    } catch (char const* text) {
        return text ? text : std::string(kNonStringPayload);
    } catch (...) {
        return std::string(kNonStringPayload);
    }
}

static void on_terminate()
{
    report_once(std::string(kUnknownLocation), current_exception_text());
    wait_for_other_reports();
    if (g_hook->previous_terminate)
        g_hook->previous_terminate();
    std::abort();
}

static void on_fatal_signal(int number, siginfo_t*, void*)
{
    int const saved_errno = errno;
    std::size_t index = 0;
    while (index < kFatalSignals.size() && kFatalSignals[index].number != number)
        ++index;
    if (index == kFatalSignals.size())
        return;
    report_once(std::string(kUnknownLocation), fmt::format("signal {}", kFatalSignals[index].name));
    wait_for_other_reports();
    // Hand the signal on: put back the action found at install (an ignored
    // fatal signal would loop, so that becomes the default) and raise it
    // again. It stays blocked until this handler returns, then the previous
    // action runs, which by default ends the process with this signal.
    struct sigaction previous = g_hook->previous_actions[index];
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
        previous.sa_handler = SIG_DFL;
    ::sigaction(number, &previous, nullptr);
    ::raise(number);
    errno = saved_errno;
}

static void install_alternate_signal_stack()
{
    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    stack_t alternate {};
    alternate.ss_sp = std::malloc(kAltStackSize); // Lives as long as the thread: never freed.
    alternate.ss_size = kAltStackSize;
    if (alternate.ss_sp)
        ::sigaltstack(&alternate, nullptr);
}

void install_crash_hook(std::filesystem::path panic_log)
{
    if (g_hook) {
        g_hook->panic_log = panic_log.string();
        return;
    }
    auto* hook = new Hook();
    hook->panic_log = panic_log.string();
    // The first backtrace() loads the unwinder, which allocates; do that now
    // rather than inside a signal handler. Only the walk: naming the frames
    // looks each one up among every exported symbol, which start-up need not
    // wait for.
    std::array<void*, 1> frame {};
    (void)::backtrace(frame.data(), static_cast<int>(frame.size()));
    install_alternate_signal_stack();
    g_hook = hook;

    hook->previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
        ::sigaction(kFatalSignals[i].number, &action, &hook->previous_actions[i]);
}

void ensure_backtrace_env()
{
    constexpr char const* kVariable = "QUORVAL_BACKTRACE";
    if (std::getenv(kVariable))
        return;
    if (::setenv(kVariable, "1", /*overwrite=*/0) != 0)
        QV_PANIC(fmt::format("QUORVAL_BACKTRACE could not be set: {}", std::strerror(errno)));
}

static bool backtrace_wanted()
{
    char const* value = std::getenv("QUORVAL_BACKTRACE");
    return value && *value && std::string_view(value) != "0";
}

void panic(std::string_view message, std::source_location location)
{
    auto const where = fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
    auto const thread = current_thread_name();
    if (g_hook) {
        report_once(where, std::string(message));
        wait_for_other_reports();
    }
    t_crashing = true; // The abort() below must not make a second record.

    // What a process without the hook shows, and what the hook hands on to.
    auto report = fmt::format("thread '{}' panicked at {}:\n{}\n", thread, where, message);
    if (backtrace_wanted())
        report += "stack backtrace:\n" + capture_backtrace(1);
    else
        report += "note: run with `QUORVAL_BACKTRACE=1` to display a backtrace\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace quorval
