// Running an outside program (Pandoc, latexmk, synctex, git, a tool's
// "--version") to its end: by argument list, never through a shell; in a
// process group of its own, so a time limit or a cancel stops everything it
// started; with standard output and standard error drained together, so a
// full pipe never stalls it, and its input fed at the same time.
//
//     ProcessRequest request;
//     request.argv = { "pandoc", "-f", "markdown", "-t", "json" };
//     request.input = "# Title";
//     request.limit = std::chrono::seconds(180);
//     auto ran = run_process(request);
//     if (!ran) ... ran.error().kind == ProcessFailureKind::TimedOut
//     else if (ran->exit_code == 0) ... ran->out
#pragma once

#include "base/cancel.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace rt {
class Runtime;
}

struct ProcessRequest {
    /// The program first, then its arguments, each passed as it stands.
    std::vector<std::string> argv;
    /// The child's current folder; empty keeps this process's.
    std::filesystem::path working_dir;
    /// Changes to the child's copy of this process's environment: a value
    /// sets the variable, nullopt removes it. Applied in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    /// Written to standard input, which is then closed; nullopt gives the
    /// child the null device. A child that stops reading early is not an
    /// error: its exit code decides.
    std::optional<std::string> input;
    /// Bound on the whole run, from the start until the child has exited and
    /// both outputs have ended.
    std::chrono::milliseconds limit { std::chrono::seconds(60) };
    /// Longest stretch without output on either pipe before the child is
    /// killed; nullopt: no such check.
    std::optional<std::chrono::milliseconds> silence_limit;
    /// How long the outputs are still read once the child has exited: a
    /// helper it left running (a credential or ssh helper) may hold the pipes
    /// open, and is killed with its group when this passes.
    std::chrono::milliseconds drain_after_exit { std::chrono::seconds(5) };
    /// A program without "/" is looked up on the PATH the child is given
    /// (after `env`), not on this process's.
    bool search_path = true;
    /// Cancelling ends the run as the limit does.
    std::optional<rt::CancellationToken> cancel;
};

struct ProcessExit {
    /// The exit code; -1 when a signal ended the child (see `signal`).
    int exit_code = 0;
    int signal = 0;
    std::string out; ///< Standard output, bytes as written.
    std::string err; ///< Standard error, bytes as written.
};

enum class ProcessFailureKind {
    Start,     ///< The program could not be started (errno in `error`).
    Wait,      ///< Reading the pipes or waiting for the exit failed.
    TimedOut,  ///< The limit passed; the child's process group was killed.
    Silent,    ///< The silence limit passed; the process group was killed.
    Cancelled, ///< The token was cancelled; the process group was killed.
};

struct ProcessFailure {
    ProcessFailureKind kind = ProcessFailureKind::Start;
    int error = 0;       ///< errno for Start and Wait, else 0.
    std::string message; ///< The system's text for `error` ("No such file or directory"), else empty.
};

using ProcessResult = std::expected<ProcessExit, ProcessFailure>;

/// Runs the request on the calling thread and returns when the child has
/// ended (or was killed and reaped). Outputs are kept whole in memory.
[[nodiscard]] ProcessResult run_process(ProcessRequest const& request);

/// Runs the request on `runtime`'s blocking pool and hands the result to
/// `done` there.
void run_process_async(rt::Runtime& runtime, ProcessRequest request, std::move_only_function<void(ProcessResult)> done);

/// `argument` as a command-line argument that no program reads as an option:
/// a relative path beginning with "-" gets "./" in front.
[[nodiscard]] std::string non_option_path_argument(std::string argument);

} // namespace quorval
