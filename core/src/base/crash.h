// The crash record. A crash is a fatal error that ends the process: an
// uncaught exception (std::terminate), a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) or QV_PANIC. The hook logs each crash at error
// level, appends a record to panic.log, and then lets the process end as it
// would have without the hook.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace quorval {

/// What a crash record says.
struct CrashInfo {
    std::string location; // "file:line:column", or "<unknown>" when the crash has none.
    std::string message; // "<non-string panic payload>" when the crash carries no text.
    std::string backtrace; // One frame per line, each ending with a line break.
    std::string thread;
    std::int64_t unix_seconds = 0;
};

inline constexpr std::string_view kUnknownLocation = "<unknown>";
inline constexpr std::string_view kNonStringPayload = "<non-string panic payload>";

/// "\n=== panic @ unix=<secs> thread=<name> loc=<location> ===\n<message>\n<backtrace>".
std::string format_crash_record(CrashInfo const&);

/// Appends one record to `panic_log` (created when missing) with a single
/// write, so records of threads that crash together do not interleave.
[[nodiscard]] Result<void> write_crash_record(std::filesystem::path const& panic_log, CrashInfo const&);

/// Logs the crash (error, target "orvantis_lib", message "panic", fields
/// location, thread and payload), then appends its record to `panic_log`.
/// An error opening or writing the file loses that record and nothing else.
void report_crash(std::filesystem::path const& panic_log, CrashInfo const&);

/// The calling thread's stack, one frame per line, innermost first, leaving
/// out `skip` frames above the caller.
std::string capture_backtrace(int skip = 0);

/// Whole seconds since 1970-01-01 UTC; 0 for earlier times.
std::int64_t unix_seconds(std::chrono::system_clock::time_point);

/// Installs the crash hook for every thread of the process, keeping the
/// terminate handler and the signal actions found in place to hand each crash
/// on to. Calling it again only changes the file.
void install_crash_hook(std::filesystem::path panic_log);

/// Sets QUORVAL_BACKTRACE to "1" when it is not set at all (child processes
/// inherit it); any value already set, even "0", stays. QUORVAL_BACKTRACE
/// decides whether the report on standard error after a QV_PANIC has a
/// backtrace; panic.log always has one.
void ensure_backtrace_env();

/// Ends the process for a state the program cannot be in: records the crash
/// when the hook is installed, reports it on standard error and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

} // namespace quorval

#define QV_PANIC(message) ::quorval::panic((message), std::source_location::current())
