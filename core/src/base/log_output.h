// Where log records go: the filter, the line layout, the console, the daily
// rolling file and the in-memory capture for tests, and the process-wide
// destination that install() sets up once at start-up.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::log {

/// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level);

/// Reads "error", "warn", "info", "debug" or "trace" in any letter case.
std::optional<Level> parse_level(std::string_view text);

/// One log record, as the outputs receive it.
struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string thread;

    /// The value of the first field with this name, or nullptr.
    std::string const* field(std::string_view name) const;
};

using quorval::EnvLookup;
using quorval::process_environment;

/// The variable whose value, when set and valid, replaces the "info" filter.
inline constexpr std::string_view kFilterVariable = "QUORVAL_LOG";

/// Which records pass. The text is a comma-separated list of directives, each
/// a level ("debug") or a target and a level ("orvantis_lib::git=trace");
/// levels are error, warn, info, debug, trace and off, in any letter case. A
/// target directive covers that module and the modules under it (split at
/// "::"); the directive with the longest matching target decides, a bare level
/// covers every target, and a record that no directive covers is dropped.
class Filter {
public:
    /// Fails on an empty text, an unknown level or a malformed target.
    [[nodiscard]] static Result<Filter> parse(std::string_view text);

    /// Records of level info and more severe, from every target.
    static Filter info();

    bool enabled(Level, std::string_view target) const;

private:
    struct Directive {
        std::string target; // Empty: every target.
        std::optional<Level> most_verbose; // nullopt: off.
    };
    std::vector<Directive> m_directives;
};

/// The value of QUORVAL_LOG when it is set and parses, otherwise "info".
Filter filter_from_env(EnvLookup const& env);

enum class Colour : bool { Off, On };

/// On only when `stream` is a terminal and NO_COLOR is unset or empty: colour
/// codes in a file or a pipe are noise to whoever reads it.
Colour console_colour(EnvLookup const& env, std::FILE* stream);

/// One line of text without its line break:
/// "2026-12-16T21:24:13.123456Z  INFO orvantis_lib: message name=value".
/// A field value that is empty or holds spaces, quotes, '=' or control
/// characters is quoted, with '"', '\' and control characters escaped.
std::string format_line(Record const&, Colour);

/// One output of the destination. write() is called from any thread, only for
/// records that the output's filter allows.
class Sink {
public:
    virtual ~Sink();
    virtual void write(Record const&) = 0;
    /// Waits until every record written so far has reached its medium; false
    /// when that did not happen within the timeout.
    virtual bool flush(std::chrono::milliseconds timeout);
    /// Ends background work before the process exits.
    virtual void shutdown();
};

/// Lines to a stdio stream (standard output in the program), flushed per line.
class ConsoleSink final : public Sink {
public:
    explicit ConsoleSink(Colour colour, std::FILE* stream = stdout);
    void write(Record const&) override;
    bool flush(std::chrono::milliseconds timeout) override;

private:
    Colour m_colour;
    std::FILE* m_stream;
};

struct RollingFileOptions {
    std::filesystem::path folder;
    std::string prefix = "orvantis.log"; // Files are named prefix + "." + UTC day "YYYY-MM-DD".
    std::size_t max_files = 14; // Counting the file being written.
    std::size_t queue_capacity = 128'000; // Lines waiting for the writer; more are dropped.
    std::function<std::chrono::system_clock::time_point()> now; // Empty: the system clock.
};

/// Plain-text lines in a file per UTC day, written by one background thread.
/// write() only formats and queues; a line that finds the queue full is
/// dropped. The clock is read when a line is queued, so a line goes to the
/// file of the day on which it was logged.
class RollingFileSink final : public Sink {
public:
    /// Prunes old files and opens (appends to) today's file, creating the
    /// folder when the first attempt fails. The writer does not run until start().
    [[nodiscard]] static Result<std::unique_ptr<RollingFileSink>> open(RollingFileOptions options);
    ~RollingFileSink() override;

    /// Starts the writer thread; lines queued before then are written first.
    [[nodiscard]] Result<void> start();
    void write(Record const&) override;
    bool flush(std::chrono::milliseconds timeout) override;
    /// Writes what is queued and stops the writer; later lines are dropped.
    void shutdown() override;

    std::uint64_t dropped_lines() const;
    /// The file that lines are currently written to.
    std::filesystem::path current_file() const;

private:
    struct State;
    explicit RollingFileSink(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

/// Keeps records in memory for tests to inspect.
class CaptureSink final : public Sink {
public:
    void write(Record const&) override;
    std::vector<Record> records() const;
    /// Records with this message and, when given, this target.
    std::vector<Record> find(std::string_view message, std::string_view target = {}) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

/// An output of the destination: a sink and the filter in front of it.
struct Output {
    Filter filter;
    std::shared_ptr<Sink> sink;
};

/// Opens the rolling file in `folder` (14 files, "orvantis.log"), starts its
/// writer, and installs it together with the console on standard output as
/// the process-wide destination, both filtered by QUORVAL_LOG (else "info");
/// NO_COLOR turns the console's colours off. Fails with "initializing rolling
/// file appender failed: " and the reason, or, when a destination is already
/// installed, with "failed to set global default subscriber".
[[nodiscard]] Result<void> install(std::filesystem::path const& folder, EnvLookup const& env = process_environment());

/// The installed outputs; defined in log.cpp.
class Destination;

/// Installs these outputs as the process-wide destination; fails when one is
/// already installed.
[[nodiscard]] Result<void> install_outputs(std::vector<Output> outputs);

/// Waits until the installed outputs have written everything logged so far.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Flushes and stops the file writer before the process exits; later records
/// still reach the console.
void shutdown();

/// For tests: makes a capture sink the process-wide destination (whatever was
/// installed) until the object goes away, then puts the previous one back.
class ScopedCapture {
public:
    /// Captures records of every level and target.
    ScopedCapture();
    explicit ScopedCapture(Filter filter);
    ~ScopedCapture();
    ScopedCapture(ScopedCapture const&) = delete;
    ScopedCapture& operator=(ScopedCapture const&) = delete;

    CaptureSink& sink() { return *m_sink; }

private:
    std::shared_ptr<CaptureSink> m_sink;
    std::shared_ptr<Destination> m_own;
    std::shared_ptr<Destination> m_previous;
};

} // namespace quorval::log
