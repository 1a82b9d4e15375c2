/*
 * Carries a log call from the caller to the sinks. The level functions end in write(), which
 * fetches the current Destination, drops the call when no output's filter wants it, and otherwise
 * builds one Record for the sinks whose filter passes. Console and capture sinks finish on the
 * calling thread; the rolling file sink formats the line there and queues it for a writer thread
 * that owns the open file. The destination is shared by the whole process: install() sets it once,
 * and a ScopedCapture swaps it for a while. A rolling sink is opened, started and finally shut
 * down, which writes out what is still queued.
 */
#include "base/log_output.h"

#include "base/text.h"
#include "base/thread_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

namespace quorval::log {

namespace chrono = std::chrono;

// ---------------------------------------------------------------------------
// Levels, fields, records

std::string_view level_name(Level level)
{
    // A value outside the enumeration would reach std::unreachable(), which is undefined
    // behaviour, so a new level needs a case here and in level_colour(), and a row in
    // parse_level()'s table.
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    std::unreachable();
}

std::optional<Level> parse_level(std::string_view text)
{
    constexpr std::pair<std::string_view, Level> kLevels[] = {
        { "error", Level::Error },
        { "warn", Level::Warn },
        { "info", Level::Info },
        { "debug", Level::Debug },
        { "trace", Level::Trace },
    };
    for (auto const& [name, level] : kLevels) {
        if (text::equal_ignoring_ascii_case(text, name))
            return level;
    }
    return std::nullopt;
}

Field::Field(std::string_view field_name, std::string_view field_value)
    : name(field_name)
    , value(field_value)
{
}

// Without this overload a string literal would pick the bool constructor, since a pointer converts
// to bool ahead of a class conversion to string_view. A null pointer becomes an empty value,
// because a string cannot be built from one.
Field::Field(std::string_view field_name, char const* field_value)
    : name(field_name)
    , value(field_value ? field_value : "")
{
}

Field::Field(std::string_view field_name, bool field_value)
    : name(field_name)
    , value(field_value ? "true" : "false")
{
}

Field::Field(std::string_view field_name, double field_value)
    : name(field_name)
    , value(fmt::format("{}", field_value))
{
}

std::string const* Record::field(std::string_view name) const
{
    for (auto const& f : fields) {
        if (f.name == name)
            return &f.value;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Filter

// Targets are module paths: segments of letters, digits, '_' and '-' joined by "::".
static bool is_valid_target(std::string_view target)
{
    // Each round checks one segment and cuts it off with its separator. "net::http" passes in two
    // rounds; "net::" leaves an empty last segment and fails, and so does "net:http", whose single
    // colon is not an allowed character.
    while (true) {
        auto const end = target.find("::");
        auto const segment = target.substr(0, end);
        if (segment.empty())
            return false;
        for (char c : segment) {
            bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!ok)
                return false;
        }
        if (end == std::string_view::npos)
            return true;
        target.remove_prefix(end + 2);
    }
}

static bool target_covers(std::string_view directive_target, std::string_view target)
{
    if (directive_target.empty())
        return true;
    if (!target.starts_with(directive_target))
        return false;
    // A plain prefix is not enough: "net" covers "net" and "net::http" but not "network", whose
    // rest "work" does not begin a new segment.
    auto const rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

Result<Filter> Filter::parse(std::string_view text)
{
    auto const bad_directive = [](std::string_view directive) {
        return std::unexpected(fmt::format(
            "\"{}\" is not a log filter directive. Use a level (error, warn, info, debug, trace, off) or target=level.",
            directive));
    };
    Filter filter;
    while (true) {
        auto const comma = text.find(',');
        auto const directive = text::trim_ascii_space(text.substr(0, comma));
        if (!directive.empty()) {
            std::string_view target;
            std::string_view level_text = directive;
            if (auto const equals = directive.find('='); equals != std::string_view::npos) {
                target = text::trim_ascii_space(directive.substr(0, equals));
                level_text = text::trim_ascii_space(directive.substr(equals + 1));
                // "=info" is refused here, since an empty target, which covers everything, may
                // come only from a directive without an equals sign.
                if (!is_valid_target(target))
                    return bad_directive(directive);
            }
            Directive parsed { std::string(target), parse_level(level_text) };
            // parse_level() gives nullopt for both "off" and nonsense. Only "off" may keep it: a
            // directive without a level silences its target.
            if (!parsed.most_verbose && !text::equal_ignoring_ascii_case(level_text, "off"))
                return bad_directive(directive);
            // A later directive for the same target replaces the earlier one.
            auto const same = std::ranges::find(filter.m_directives, parsed.target, &Directive::target);
            if (same != filter.m_directives.end())
                *same = std::move(parsed);
            else
                filter.m_directives.push_back(std::move(parsed));
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    if (filter.m_directives.empty())
        return std::unexpected(std::string("The log filter is empty."));
    return filter;
}

Filter Filter::info()
{
    Filter filter;
    filter.m_directives.push_back({ std::string(), Level::Info });
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const
{
    // The longest covering target wins, whatever the order in the text. With
    // "info,net=off,net::http=debug", target "net::http::client" matches all three and gets debug,
    // "net::dns" gets nothing, and "ui" falls back to info.
    Directive const* best = nullptr;
    for (auto const& directive : m_directives) {
        if (target_covers(directive.target, target) && (!best || directive.target.size() > best->target.size()))
            best = &directive;
    }
    // The comparison relies on Level values rising from Error to Trace. A target that no directive
    // covers is disabled.
    return best && best->most_verbose && level <= *best->most_verbose;
}

Filter filter_from_env(EnvLookup const& env)
{
    // A filter that does not parse is treated like a missing one: its error text is discarded and
    // info applies.
    if (auto const text = env(kFilterVariable)) {
        if (auto filter = Filter::parse(*text))
            return std::move(*filter);
    }
    return Filter::info();
}

Colour console_colour(EnvLookup const& env, std::FILE* stream)
{
    // The null test comes first because fileno() needs a real stream. A pipe or file gets no
    // colour, so escape codes stay out of redirected output.
    if (stream == nullptr || ::isatty(::fileno(stream)) != 1)
        return Colour::Off;
    auto const no_color = env("NO_COLOR");
    // NO_COLOR counts only when it holds something; set but empty leaves colour on.
    return (no_color && !no_color->empty()) ? Colour::Off : Colour::On;
}

// ---------------------------------------------------------------------------
// Line layout

static void append_utc_time(std::string& out, chrono::system_clock::time_point time)
{
    // floor, unlike a truncating cast, rounds towards the past, so the time of day stays between 0
    // and 24 hours even before 1970. 120 microseconds past 07:08:09 print as "07:08:09.000120Z".
    auto const micros = chrono::floor<chrono::microseconds>(time);
    auto const day = chrono::floor<chrono::days>(micros);
    chrono::year_month_day const date { day };
    chrono::hh_mm_ss const clock { micros - day };
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

static std::string day_text(chrono::sys_days day)
{
    chrono::year_month_day const date { day };
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()));
}

static bool needs_quotes(std::string_view value)
{
    if (value.empty())
        return true;
    return std::ranges::any_of(value, [](char c) {
        // Plain char may be signed; without the cast the bytes of a non-ASCII letter would be
        // negative, compare below the space and force quotes.
        auto const u = static_cast<unsigned char>(c);
        // A backslash alone does not call for quotes, so C:\logs stays as it is, while C:\my logs
        // is quoted and its backslash doubled.
        return u <= ' ' || u == 0x7f || c == '"' || c == '=';
    });
}

static void append_field_value(std::string& out, std::string_view value)
{
    if (!needs_quotes(value)) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    out += '"';
}

static std::string_view level_colour(Level level)
{
    switch (level) {
    case Level::Error:
        return "\x1b[31m";
    case Level::Warn:
        return "\x1b[33m";
    case Level::Info:
        return "\x1b[32m";
    case Level::Debug:
        return "\x1b[34m";
    case Level::Trace:
        return "\x1b[35m";
    }
    std::unreachable();
}

std::string format_line(Record const& record, Colour colour)
{
    std::string line;
    line.reserve(64 + record.target.size() + record.message.size());
    append_utc_time(line, record.time);
    line += ' ';
    if (colour == Colour::On)
        line += level_colour(record.level);
    // Padding to five columns lines up the targets: INFO becomes " INFO". The colour codes are
    // added outside the padding, since they would count towards its width.
    fmt::format_to(std::back_inserter(line), "{:>5}", level_name(record.level));
    if (colour == Colour::On)
        line += "\x1b[0m";
    line += ' ';
    line += record.target;
    line += ": ";
    line += record.message;
    for (auto const& field : record.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        append_field_value(line, field.value);
    }
    return line;
}

// ---------------------------------------------------------------------------
// Sinks

Sink::~Sink() = default;

bool Sink::flush(chrono::milliseconds)
{
    return true;
}

void Sink::shutdown() { }

ConsoleSink::ConsoleSink(Colour colour, std::FILE* stream)
    : m_colour(colour)
    , m_stream(stream)
{
}

void ConsoleSink::write(Record const& record)
{
    auto line = format_line(record, m_colour);
    line += '\n';
    // Flushed per line: standard output is block-buffered when redirected,
    // which is the only time anyone sees it, and a crash would lose the tail.
    flockfile(m_stream);
    std::fwrite(line.data(), 1, line.size(), m_stream);
    std::fflush(m_stream);
    funlockfile(m_stream);
}

bool ConsoleSink::flush(chrono::milliseconds)
{
    std::fflush(m_stream);
    return true;
}

void CaptureSink::write(Record const& record)
{
    std::lock_guard lock(m_mutex);
    m_records.push_back(record);
}

std::vector<Record> CaptureSink::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::vector<Record> CaptureSink::find(std::string_view message, std::string_view target) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Record> found;
    for (auto const& record : m_records) {
        if (record.message == message && (target.empty() || record.target == target))
            found.push_back(record);
    }
    return found;
}

void CaptureSink::clear()
{
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

// ---------------------------------------------------------------------------
// Rolling file

struct RollingFileSink::State {
    // The day travels with the text, so the writer picks the file by when the line was logged, not
    // by when it is written.
    struct Line {
        chrono::sys_days day;
        std::string text;
    };

    RollingFileOptions options;

    // Guards the queue, the counters, stopping and file_path. It is not held during file output,
    // so a slow disk does not stall callers of write().
    std::mutex mutex;
    std::condition_variable wake_writer;
    std::condition_variable lines_written;
    std::vector<Line> queue;
    // Accepted lines were queued, finished ones have been dealt with by the writer; the difference
    // is what is still waiting or being written. Both only grow, which lets flush() wait for a
    // fixed count.
    std::uint64_t accepted = 0;
    std::uint64_t finished = 0;
    std::uint64_t dropped = 0;
    bool stopping = false; // Set by shutdown(); from then on lines are dropped.
    std::filesystem::path file_path;
    std::thread writer;

    // Owned by the writer thread once it runs.
    std::FILE* file = nullptr;
    chrono::sys_days file_day {};

    ~State()
    {
        if (file)
            std::fclose(file);
    }

    chrono::sys_days today() const { return chrono::floor<chrono::days>(options.now()); }

    std::filesystem::path path_for(chrono::sys_days day) const
    {
        return options.folder / (options.prefix + "." + day_text(day));
    }

    void run_writer();
    void open_day(chrono::sys_days day);
    void prune(std::filesystem::path const& keep) const;
};

static std::FILE* open_for_append(std::filesystem::path const& path, std::string& reason)
{
    // "e": the descriptor must not leak into git, pandoc and the other children.
    if (auto* file = std::fopen(path.c_str(), "ae"))
        return file;
    reason = fmt::format("{}: {}", path.string(), std::strerror(errno));
    return nullptr;
}

// When the folder is missing (or was removed while running), creating it and
// trying once more is all it takes; anything else fails again at once.
static std::FILE* open_creating_folder(std::filesystem::path const& path, std::string& reason)
{
    if (auto* file = open_for_append(path, reason))
        return file;
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    return open_for_append(path, reason);
}

static std::optional<chrono::sys_days> parse_day(std::string_view text)
{
    // The name must end right after the day: "2024-03-05" passes, "2024-03-05.gz" is too long, so
    // prune() leaves such a file alone.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto number = [&](std::size_t from, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + length; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto const y = number(0, 4);
    auto const m = number(5, 2);
    auto const d = number(8, 2);
    if (!y || !m || !d)
        return std::nullopt;
    chrono::year_month_day const date { chrono::year(*y), chrono::month(static_cast<unsigned>(*m)),
        chrono::day(static_cast<unsigned>(*d)) };
    // Digits alone do not make a date: 2024-02-30 gets this far and is refused here.
    if (!date.ok())
        return std::nullopt;
    return chrono::sys_days(date);
}

// The age of a file is the day in its name; files whose name holds no day
// are left alone, as there is no telling how old they are.
void RollingFileSink::State::prune(std::filesystem::path const& keep) const
{
    auto const dated_prefix = options.prefix + ".";
    std::vector<std::pair<chrono::sys_days, std::filesystem::path>> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(options.folder, error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        if (!name.starts_with(dated_prefix) || it->path() == keep)
            continue;
        std::error_code type_error;
        if (!it->is_regular_file(type_error))
            continue;
        if (auto const day = parse_day(std::string_view(name).substr(dated_prefix.size())))
            files.emplace_back(*day, it->path());
    }
    // The minus one stands for `keep`, which the loop passed over. open() raises max_files to at
    // least 1, without which this unsigned subtraction would wrap round to a huge number.
    auto const keep_others = options.max_files - 1;
    if (files.size() <= keep_others)
        return;
    // Newest first, so the tail is the oldest. With max_files 3 two others may stay: of files for
    // 1, 2, 3 and 4 March, 4 and 3 stay while 2 and 1 are removed.
    std::ranges::sort(files, std::greater<>());
    for (auto it = files.begin() + static_cast<std::ptrdiff_t>(keep_others); it != files.end(); ++it) {
        std::error_code ignored;
        std::filesystem::remove(it->second, ignored);
    }
}

void RollingFileSink::State::open_day(chrono::sys_days day)
{
    // Whatever happens, this day is settled: a file that cannot be opened is
    // not retried for every line, and lines keep going to the previous file.
    file_day = day;
    auto const path = path_for(day);
    std::string reason;
    auto* next = open_creating_folder(path, reason);
    if (!next) {
        auto const message = fmt::format("log: cannot open the log file for a new day: {}\n", reason);
        std::fwrite(message.data(), 1, message.size(), stderr);
        return;
    }
    // The old file is closed only once the new one is open, so a failure above leaves a usable
    // stream.
    if (file)
        std::fclose(file);
    file = next;
    {
        // Only file_path needs the lock, as current_file() reads it from other threads; file and
        // file_day belong to the writer.
        std::lock_guard lock(mutex);
        file_path = path;
    }
    prune(path);
}

void RollingFileSink::State::run_writer()
{
    std::vector<Line> batch;
    while (true) {
        {
            std::unique_lock lock(mutex);
            // The predicate also covers a wake-up sent before the wait began. A stop does not end
            // the loop while lines are queued: they are written first and the next round returns.
            wake_writer.wait(lock, [&] { return !queue.empty() || stopping; });
            if (queue.empty())
                return;
            // Swapping takes all waiting lines in one step, keeps the lock short and hands the
            // batch's old storage back to the queue.
            batch.swap(queue);
        }
        for (auto const& line : batch) {
            if (line.day != file_day)
                open_day(line.day);
            if (file)
                std::fwrite(line.text.data(), 1, line.text.size(), file);
        }
        if (file)
            std::fflush(file);
        {
            // Counted after fflush, so flush() does not report lines still sitting in the stream's
            // buffer. Lines count even when no file took them, or flush() would wait in vain.
            std::lock_guard lock(mutex);
            finished += batch.size();
        }
        lines_written.notify_all();
        // Must be empty before the next swap, which would otherwise put written lines back into
        // the queue.
        batch.clear();
    }
}

RollingFileSink::RollingFileSink(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

RollingFileSink::~RollingFileSink()
{
    shutdown();
}

Result<std::unique_ptr<RollingFileSink>> RollingFileSink::open(RollingFileOptions options)
{
    if (!options.now)
        options.now = [] { return chrono::system_clock::now(); };
    // Zero would break both limits: prune() subtracts one from max_files, and a queue of capacity
    // zero would drop every line.
    options.max_files = std::max<std::size_t>(options.max_files, 1);
    options.queue_capacity = std::max<std::size_t>(options.queue_capacity, 1);

    auto state = std::make_unique<State>();
    state->options = std::move(options);
    auto const day = state->today();
    auto const path = state->path_for(day);
    std::string reason;
    state->file = open_creating_folder(path, reason);
    if (!state->file)
        return std::unexpected("initializing rolling file appender failed: " + reason);
    state->file_day = day;
    state->file_path = path;
    state->prune(path);
    return std::unique_ptr<RollingFileSink>(new RollingFileSink(std::move(state)));
}

Result<void> RollingFileSink::start()
{
    std::lock_guard lock(m_state->mutex);
    // Starting twice, or after shutdown(), does nothing and still reports success. The lock also
    // keeps flush() from reading the thread object while it is assigned.
    if (m_state->writer.joinable() || m_state->stopping)
        return {};
    try {
        // The raw pointer stays good because the sink's destructor joins the thread before the
        // state goes.
        m_state->writer = std::thread([state = m_state.get()] {
            set_current_thread_name("log-writer");
            state->run_writer();
        });
    } catch (std::system_error const& error) {
        return std::unexpected(fmt::format("The log writer thread could not be started: {}", error.what()));
    }
    return {};
}

void RollingFileSink::write(Record const& record)
{
    auto& state = *m_state;
    // The clock is read here, not by the writer, so a line logged just before
    // midnight still lands in that day's file.
    auto const day = state.today();
    auto text = format_line(record, Colour::Off);
    text += '\n';
    {
        std::lock_guard lock(state.mutex);
        // A full queue drops the new line rather than block the caller. The limit counts waiting
        // lines only, not the batch the writer has already taken.
        if (state.stopping || state.queue.size() >= state.options.queue_capacity) {
            ++state.dropped;
            return;
        }
        state.queue.push_back({ day, std::move(text) });
        ++state.accepted;
    }
    state.wake_writer.notify_one();
}

bool RollingFileSink::flush(chrono::milliseconds timeout)
{
    auto& state = *m_state;
    std::unique_lock lock(state.mutex);
    // The writer cannot wait for itself, which happens when it crashes.
    if (!state.writer.joinable() || state.writer.get_id() == std::this_thread::get_id())
        return state.finished == state.accepted;
    // The target is fixed on entry, so lines logged meanwhile cannot prolong the wait. With 120
    // accepted and 100 finished it waits for 120, even if accepted has grown to 150 by then.
    auto const target = state.accepted;
    return state.lines_written.wait_for(lock, timeout, [&] { return state.finished >= target; });
}

void RollingFileSink::shutdown()
{
    auto& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        if (state.stopping)
            return;
        // Set under the lock so the waiting writer cannot miss it. The lock is then let go,
        // because the writer needs it to drain the queue while join() waits.
        state.stopping = true;
    }
    state.wake_writer.notify_one();
    if (state.writer.joinable())
        state.writer.join();
    else
        state.run_writer(); // Never started: write what was queued on this thread.
}

std::uint64_t RollingFileSink::dropped_lines() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->dropped;
}

std::filesystem::path RollingFileSink::current_file() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->file_path;
}

// ---------------------------------------------------------------------------
// The process-wide destination

class Destination {
public:
    explicit Destination(std::vector<Output> outputs)
        : m_outputs(std::move(outputs))
    {
    }

    bool enabled(Level level, std::string_view target) const
    {
        return std::ranges::any_of(m_outputs, [&](Output const& o) { return o.filter.enabled(level, target); });
    }

    void dispatch(Record const& record) const
    {
        for (auto const& output : m_outputs) {
            if (output.filter.enabled(record.level, record.target))
                output.sink->write(record);
        }
    }

    bool flush(chrono::milliseconds timeout) const
    {
        // flush() stands left of && so that a sink is flushed even after an earlier one failed.
        // The timeout applies to each sink in turn, not to the whole.
        bool all = true;
        for (auto const& output : m_outputs)
            all = output.sink->flush(timeout) && all;
        return all;
    }

    void shutdown() const
    {
        for (auto const& output : m_outputs)
            output.sink->shutdown();
    }

private:
    // Not changed after construction, so the const methods can run on many threads without a lock
    // here; the sinks do their own locking.
    std::vector<Output> m_outputs;
};

namespace {
struct Global {
    std::mutex mutex;
    std::shared_ptr<Destination> current;
    // Kept apart from `current` because a ScopedCapture also sets `current`, which must not use up
    // the single install.
    bool installed = false;
};
}

// Never destroyed: threads may still log while static destructors run at exit.
static Global& global()
{
    static auto* instance = new Global();
    return *instance;
}

static std::shared_ptr<Destination> current_destination()
{
    auto& g = global();
    std::lock_guard lock(g.mutex);
    // The copied pointer keeps the destination alive while the caller uses it outside the lock,
    // even if a ScopedCapture ends meanwhile.
    return g.current;
}

// Set while this thread is inside a sink. Logging again from there can only
// come from a crash inside the logger, whose report would wait on a lock this
// thread already holds; such a record is dropped.
static thread_local bool t_inside_logger = false;

namespace {
struct InsideLogger {
    InsideLogger() { t_inside_logger = true; }
    ~InsideLogger() { t_inside_logger = false; }
    InsideLogger(InsideLogger const&) = delete;
    InsideLogger& operator=(InsideLogger const&) = delete;
};
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    if (t_inside_logger)
        return;
    auto const destination = current_destination();
    if (!destination || !destination->enabled(level, target))
        return;
    // Target, message and fields are copied because a sink may keep the record after the caller's
    // views are gone, as CaptureSink does.
    Record record {
        chrono::system_clock::now(),
        level,
        std::string(target),
        std::string(message),
        std::vector<Field>(fields),
        current_thread_name(),
    };
    InsideLogger const inside;
    destination->dispatch(record);
}

void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    write(Level::Error, target, message, fields);
}

void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    write(Level::Warn, target, message, fields);
}

void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    write(Level::Info, target, message, fields);
}

void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    write(Level::Debug, target, message, fields);
}

void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    write(Level::Trace, target, message, fields);
}

bool enabled(Level level, std::string_view target)
{
    auto const destination = current_destination();
    return destination && destination->enabled(level, target);
}

Result<void> install_outputs(std::vector<Output> outputs)
{
    // Declared ahead of the lock, so when an earlier install wins, the refused destination is
    // released after the lock. A rolling file sink that nobody else holds then stops its writer in
    // its destructor.
    auto destination = std::make_shared<Destination>(std::move(outputs));
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (g.installed)
        return std::unexpected(std::string("failed to set global default subscriber"));
    g.installed = true;
    g.current = std::move(destination);
    return {};
}

Result<void> install(std::filesystem::path const& folder, EnvLookup const& env)
{
    RollingFileOptions options;
    options.folder = folder;
    // Opened and started before anything is installed, so a failure here leaves the current
    // destination untouched.
    auto file = QV_TRY(RollingFileSink::open(std::move(options)));
    QV_TRY(file->start());

    auto const filter = filter_from_env(env);
    std::vector<Output> outputs;
    outputs.push_back({ filter, std::make_shared<ConsoleSink>(console_colour(env, stdout)) });
    outputs.push_back({ filter, std::shared_ptr<Sink>(std::move(file)) });
    return install_outputs(std::move(outputs));
}

bool flush(chrono::milliseconds timeout)
{
    // Waiting from inside a sink could block on a lock this thread already holds, so the answer is
    // simply false. Without a destination there is nothing to flush and the answer is true.
    if (t_inside_logger)
        return false;
    auto const destination = current_destination();
    return !destination || destination->flush(timeout);
}

void shutdown()
{
    if (auto const destination = current_destination())
        destination->shutdown();
}

// "trace" parses as a bare level, so the result always holds a filter, and that filter lets
// everything through.
ScopedCapture::ScopedCapture()
    : ScopedCapture(*Filter::parse("trace"))
{
}

ScopedCapture::ScopedCapture(Filter filter)
    : m_sink(std::make_shared<CaptureSink>())
{
    m_own = std::make_shared<Destination>(std::vector<Output> { Output { std::move(filter), m_sink } });
    auto& g = global();
    std::lock_guard lock(g.mutex);
    m_previous = std::exchange(g.current, m_own);
}

ScopedCapture::~ScopedCapture()
{
    auto& g = global();
    // m_own keeps the capture's destination alive until the members are destroyed, which happens
    // after this lock is released.
    std::lock_guard lock(g.mutex);
    // Only undo our own change: nested captures must end in reverse order.
    if (g.current == m_own)
        g.current = std::move(m_previous);
}

} // namespace quorval::log
