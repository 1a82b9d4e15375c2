/*
 * Exercises the log from filter text to written line: filters decide which records pass,
 * format_line turns a record into text, and console, rolling-file and capture destinations receive
 * it. Records carry a fixed time, so whole output lines can be compared literally, while the
 * rolling file takes its day from a separate clock that the fixture sets. The rolling file queues
 * lines for a writer thread, so a test calls flush() or shutdown() before it reads what was
 * written. The install test runs in a child process.
 */
#include "base/log_output.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace quorval::log {
namespace {

namespace chrono = std::chrono;
namespace fs = std::filesystem;
using chrono::system_clock;

// Builds a UTC instant by adding the time of day to a calendar day. No time zone enters into it,
// so the day in an expected file name is the day passed here.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hour, int minute, int second, int micros = 0)
{
    return chrono::sys_days(chrono::year(y) / chrono::month(m) / chrono::day(d)) + chrono::hours(hour)
        + chrono::minutes(minute) + chrono::seconds(second) + chrono::microseconds(micros);
}

using quorval::test::read_text;

// Splits on '\n' without inventing an empty last line: "a\nb\n" gives two lines, empty text gives
// none, and a last line that lacks its newline still counts.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The time is the same for each record, whatever set_now() says. That is why expected lines can be
// spelled out, and why a line dated 2026-12-16 turns up in files of other days.
Record record(std::string message, Level level = Level::Info)
{
    return Record { utc(2026, 12, 16, 21, 24, 13, 123456), level, "orvantis_lib", std::move(message), {}, "main" };
}

// ---------------------------------------------------------------------------

struct EnvFilterCase {
    std::optional<std::string> variable; // Value of QUORVAL_LOG; nullopt: not set.
    Level level;
    bool want;
};

// An unset variable, an empty one and one that does not parse all fall back to info: Info passes
// and Debug does not. A bare level such as "debug" covers each target, and "Error" shows that case
// does not matter.
TEST(LogFilterFromEnv, UsesTheVariableOnlyWhenItParses)
{
    EnvFilterCase const cases[] = {
        { std::nullopt, Level::Info, true },
        { std::nullopt, Level::Warn, true },
        { std::nullopt, Level::Debug, false },
        { "debug", Level::Debug, true },
        { "debug", Level::Trace, false },
        { "Error", Level::Warn, false },
        { "orvantis_lib=trace", Level::Trace, true },
        { "loud", Level::Info, true }, // Unparsable: info.
        { "loud", Level::Debug, false },
        { "orvantis_lib=chatty", Level::Debug, false },
        { "", Level::Info, true },
        { "", Level::Debug, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.variable.value_or("<unset>") + " / " + std::string(level_name(c.level)));
        std::map<std::string, std::string> variables;
        // Left out of the map when there is no value, so that "not set" and "set to nothing" stay
        // two separate cases.
        if (c.variable)
            variables["QUORVAL_LOG"] = *c.variable;
        EXPECT_EQ(filter_from_env(fixed_environment(variables)).enabled(c.level, "orvantis_lib"), c.want);
    }
}

struct TargetCase {
    std::string_view target;
    Level level;
    bool want;
};

// Of the directives whose target is the record's own target or a parent module of it, the longest
// decides alone. "orvantis_lib::git::push" is under three of them and takes trace, although its
// parent is off; "orvantis_lib::git::fetch" stops at git=off, so even an error is dropped.
TEST(LogFilter, LongestTargetPrefixOnModuleBoundariesDecides)
{
    // The stray spaces and the upper-case level are deliberate: both must be accepted.
    auto const filter
        = Filter::parse("warn, orvantis_lib=DEBUG ,orvantis_lib::git=off,orvantis_lib::git::push=trace");
    // Stops the test here on a failed parse, since the loop below dereferences the filter.
    ASSERT_TRUE(filter.has_value()) << filter.error();
    TargetCase const cases[] = {
        { "orvantis_lib", Level::Debug, true },
        { "orvantis_lib", Level::Trace, false },
        { "orvantis_lib::library", Level::Debug, true },
        { "orvantis_library", Level::Info, false }, // Not a "::" boundary: the bare "warn" applies.
        { "orvantis_library", Level::Warn, true },
        { "orvantis_lib::git", Level::Error, false },
        { "orvantis_lib::git::fetch", Level::Error, false },
        { "orvantis_lib::git::push", Level::Trace, true },
        { "orvantis_lib::gitx", Level::Debug, true },
        { "quorval::db", Level::Info, false },
        { "", Level::Warn, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " / " + std::string(level_name(c.level)));
        EXPECT_EQ(filter->enabled(c.level, c.target), c.want);
    }
}

// With no bare level in the text there is nothing to fall back on, so a target outside the
// directives loses even its errors. Of the two directives for one target the later, error,
// replaces info, and Warn no longer passes.
TEST(LogFilter, DropsTargetsThatNoDirectiveCoversAndLetsTheLastDuplicateWin)
{
    auto const filter = Filter::parse("orvantis_lib=info,orvantis_lib=error");
    ASSERT_TRUE(filter.has_value()) << filter.error();
    EXPECT_FALSE(filter->enabled(Level::Error, "quorval::db"));
    EXPECT_TRUE(filter->enabled(Level::Error, "orvantis_lib"));
    EXPECT_FALSE(filter->enabled(Level::Warn, "orvantis_lib"));
}

TEST(LogFilter, RejectsNonsense)
{
    // Text with no directive at all is refused, and so is a list with one bad entry: "info,nope"
    // does not come through as "info". A target needs a level and a level needs a target on its
    // two sides of the "=", and an empty module name at either end of a target is an error.
    std::string_view const bad[] = {
        "", " , ", "verbose", "orvantis_lib", "orvantis_lib=", "=debug", "orvantis_lib::=info", "::a=info",
        "a b=info", "a=b=c", "info,nope",
    };
    for (auto const text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Filter::parse(text).has_value());
    }
    EXPECT_EQ(Filter::parse("verbose").error(),
        "\"verbose\" is not a log filter directive. Use a level (error, warn, info, debug, trace, off) or target=level.");
    // A trailing comma is harmless, although a text of nothing but commas and blanks is not a
    // filter. Two bare levels in one text are accepted as well.
    EXPECT_TRUE(Filter::parse("OFF,info,").has_value());
}

// ---------------------------------------------------------------------------

TEST(LogLine, HasTimeLevelTargetMessageAndFields)
{
    auto r = record("opened universe");
    // One field for each way of writing a value: numbers and booleans stand bare, strings with a
    // space are quoted, and so is the empty string, which would otherwise vanish after its "=".
    // Quotes and newlines inside a value are escaped, which keeps a record on one line.
    r.fields = { { "root", "/data/my papers" }, { "count", 3 }, { "ok", true }, { "ratio", 0.25 }, { "empty", "" },
        { "quote", "say \"hi\"\n" } };
    EXPECT_EQ(format_line(r, Colour::Off),
        "2026-12-16T21:24:13.123456Z  INFO orvantis_lib: opened universe root=\"/data/my papers\" count=3 ok=true "
        "ratio=0.25 empty=\"\" quote=\"say \\\"hi\\\"\\n\"");
    // The level is padded on the left to five characters: INFO follows two spaces, ERROR only one.
    // Without fields the line ends right after the message.
    r.level = Level::Error;
    r.fields.clear();
    EXPECT_EQ(format_line(r, Colour::Off), "2026-12-16T21:24:13.123456Z ERROR orvantis_lib: opened universe");
}

TEST(LogLine, ColoursOnlyTheLevelAndOnlyWhenAsked)
{
    auto const r = record("m", Level::Warn);
    // The colour codes enclose the padded level, its leading space included, and the reset comes
    // before the target.
    EXPECT_EQ(format_line(r, Colour::On), "2026-12-16T21:24:13.123456Z \x1b[33m WARN\x1b[0m orvantis_lib: m");
    EXPECT_EQ(format_line(r, Colour::Off).find('\x1b'), std::string::npos);
}

// A pseudo-terminal stands in for the screen, so the terminal case is tested even when the test's
// own output goes to a file or a pipe.
TEST(LogConsole, ColoursOnlyATerminalAndOnlyWithoutNoColor)
{
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    // From here on the stream owns the descriptor: fclose(tty) closes it, and only the controller
    // end needs its own close().
    std::FILE* const tty = ::fdopen(terminal, "w");
    std::FILE* const file = std::tmpfile();
    ASSERT_NE(tty, nullptr);
    ASSERT_NE(file, nullptr);
    struct Case {
        std::optional<std::string> no_color;
        Colour on_terminal;
    };
    // An empty NO_COLOR counts as not set. What a non-empty value says does not matter, so "0"
    // turns the colours off just as "1" does.
    Case const cases[] = { { std::nullopt, Colour::On }, { "", Colour::On }, { "1", Colour::Off }, { "0", Colour::Off } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.no_color.value_or("<unset>"));
        std::map<std::string, std::string> variables;
        if (c.no_color)
            variables["NO_COLOR"] = *c.no_color;
        EXPECT_EQ(console_colour(fixed_environment(variables), tty), c.on_terminal);
        EXPECT_EQ(console_colour(fixed_environment(variables), file), Colour::Off);
    }
    std::fclose(file);
    std::fclose(tty);
    ::close(controller);

    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    ConsoleSink sink(console_colour(fixed_environment({}), stream), stream);
    sink.write(record("plain"));
    // A stream open for both reading and writing must be repositioned between the two; this also
    // goes back to the start, where the line was written.
    std::rewind(stream);
    char buffer[256] = {};
    auto const n = std::fread(buffer, 1, sizeof buffer - 1, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, n), "2026-12-16T21:24:13.123456Z  INFO orvantis_lib: plain\n");
}

// ---------------------------------------------------------------------------

class RollingFile : public ::testing::Test {
protected:
    // The process id and the test's name keep parallel runs apart. The folder is emptied first in
    // case an earlier process with the same id left files, and created at once because several
    // tests put files in it before they open a sink.
    void SetUp() override
    {
        auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = fs::path(::testing::TempDir()) / ("quorval-log-" + std::to_string(::getpid())) / test->name();
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    // Removes the folder named after the process, one level above the test's own, so that no empty
    // parent stays behind.
    void TearDown() override { fs::remove_all(m_folder.parent_path()); }

    // The clock handed to the sink reads m_now through `this`, so a sink must not outlive the
    // fixture. The sinks here are locals of the test bodies and are gone before that.
    RollingFileOptions options(std::size_t queue_capacity = 128'000)
    {
        RollingFileOptions o;
        o.folder = m_folder;
        o.queue_capacity = queue_capacity;
        o.now = [this] { return system_clock::time_point(system_clock::duration(m_now.load())); };
        return o;
    }
    // Time stands still between calls; a test moves it to choose the day of the next line.
    void set_now(system_clock::time_point t) { m_now = t.time_since_epoch().count(); }
    fs::path file(std::string_view day) const { return m_folder / ("orvantis.log." + std::string(day)); }
    // Sorted, because a directory is listed in no particular order and a test looks at the first
    // and last name.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (auto const& entry : fs::directory_iterator(m_folder))
            found.push_back(entry.path().filename().string());
        std::ranges::sort(found);
        return found;
    }

    fs::path m_folder;
    // Ticks of system_clock since its epoch. Atomic, since the sink's clock may be read on the
    // writer thread while the test sets it.
    std::atomic<system_clock::rep> m_now { 0 };
};

TEST_F(RollingFile, FirstLineAfterMidnightUtcOpensTheNewDaysFile)
{
    // The last microsecond of the day, so that the next set_now() crosses midnight by the smallest
    // step.
    set_now(utc(2026, 12, 16, 23, 59, 59, 999999));
    auto sink = RollingFileSink::open(options());
    ASSERT_TRUE(sink.has_value()) << sink.error();
    ASSERT_TRUE((*sink)->start().has_value());
    EXPECT_EQ((*sink)->current_file(), file("2026-12-16"));

    (*sink)->write(record("before midnight"));
    // The first line must be in its file before the clock moves. Still queued, it could be written
    // after the change and land in the new day's file.
    ASSERT_TRUE((*sink)->flush(chrono::seconds(10)));
    set_now(utc(2026, 12, 17, 0, 0, 0));
    (*sink)->write(record("after midnight"));
    (*sink)->shutdown();

    // The day is changed by the sink's clock and not by the record's time: both lines carry the
    // same 2026-12-16 stamp, yet they end up in two files.
    EXPECT_EQ((*sink)->current_file(), file("2026-12-17"));
    EXPECT_EQ(read_text(file("2026-12-16")), "2026-12-16T21:24:13.123456Z  INFO orvantis_lib: before midnight\n");
    EXPECT_EQ(read_text(file("2026-12-17")), "2026-12-16T21:24:13.123456Z  INFO orvantis_lib: after midnight\n");
}

TEST_F(RollingFile, AppendsToTheFileOfTheDayAndCreatesAMissingFolder)
{
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // sink opens the same file.
    std::ofstream(file("2026-03-01")) << "earlier line\n";
    set_now(utc(2026, 3, 1, 8, 0, 0));
    auto sink = RollingFileSink::open(options());
    ASSERT_TRUE(sink.has_value()) << sink.error();
    (*sink)->write(record("later line"));
    (*sink)->shutdown(); // Never started: shutdown still writes what was queued.
    EXPECT_EQ(lines_of(read_text(file("2026-03-01"))),
        (std::vector<std::string> { "earlier line", "2026-12-16T21:24:13.123456Z  INFO orvantis_lib: later line" }));

    // Two missing levels at once. Opening alone must create both folders and the day's file, with
    // no start() and no line written.
    auto nested = options();
    nested.folder = m_folder / "a" / "b";
    EXPECT_TRUE(RollingFileSink::open(nested).has_value());
    EXPECT_TRUE(fs::exists(nested.folder / "orvantis.log.2026-03-01"));
}

TEST_F(RollingFile, OpeningFailsWhenTheFolderCannotExist)
{
    // A plain file where a parent folder would have to be; no folder can be created below it.
    std::ofstream(m_folder / "not-a-folder") << "x";
    auto o = options();
    o.folder = m_folder / "not-a-folder" / "logs";
    auto const sink = RollingFileSink::open(o);
    ASSERT_FALSE(sink.has_value());
    EXPECT_TRUE(sink.error().starts_with("initializing rolling file appender failed")) << sink.error();
}

// The limit is applied on opening and again when the day changes. Fourteen old files, 2025-12-27
// to 2026-01-09, and the new one of 2026-01-10 make fifteen, so the oldest goes. The next day adds
// 2026-01-11, and 2025-12-28 goes.
TEST_F(RollingFile, KeepsFourteenFilesCountingTheNewOne)
{
    auto const day_name = [](chrono::sys_days day) {
        chrono::year_month_day const ymd { day };
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        return std::string(text);
    };
    chrono::sys_days const today = chrono::year(2026) / 1 / 10;
    for (int back = 1; back <= 14; ++back)
        std::ofstream(file(day_name(today - chrono::days(back)))) << "old\n";
    // These three neither count towards the fourteen nor get deleted, because their names do not
    // end in a day.
    std::ofstream(m_folder / "orvantis.log") << "no day in the name\n";
    std::ofstream(m_folder / "orvantis.log.backup") << "no day in the name\n";
    std::ofstream(m_folder / "notes.txt") << "not ours\n";

    set_now(today + chrono::hours(1));
    auto sink = RollingFileSink::open(options());
    ASSERT_TRUE(sink.has_value()) << sink.error();
    ASSERT_TRUE((*sink)->start().has_value());
    EXPECT_FALSE(fs::exists(file(day_name(today - chrono::days(14)))));
    EXPECT_TRUE(fs::exists(file(day_name(today - chrono::days(13)))));
    EXPECT_TRUE(fs::exists(file(day_name(today))));

    set_now(today + chrono::days(1) + chrono::hours(1));
    (*sink)->write(record("next day"));
    // Waits until the writer has handled the line: the new file and the deletion it brings are
    // looked for right after.
    ASSERT_TRUE((*sink)->flush(chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(file(day_name(today - chrono::days(13)))));

    auto const left = names();
    // The prefix with "20" matches the dated files and leaves out "orvantis.log" and
    // "orvantis.log.backup". The fourteen left run from 2025-12-29 to 2026-01-11.
    EXPECT_EQ(std::ranges::count_if(left, [](auto const& n) { return n.starts_with("orvantis.log.20"); }), 14);
    EXPECT_EQ(left.front(), "notes.txt");
    EXPECT_NE(std::ranges::find(left, "orvantis.log"), left.end());
    EXPECT_NE(std::ranges::find(left, "orvantis.log.backup"), left.end());
    // Digits sort before letters, so the backup comes after the dated files.
    EXPECT_EQ(left.back(), "orvantis.log.backup");
}

TEST_F(RollingFile, DropsLinesThatFindTheQueueFull)
{
    set_now(utc(2026, 5, 5, 12, 0, 0));
    auto sink = RollingFileSink::open(options(/*queue_capacity=*/3));
    ASSERT_TRUE(sink.has_value()) << sink.error();
    // The writer is not running yet, so nothing leaves the queue.
    for (int i = 1; i <= 5; ++i)
        (*sink)->write(record("line " + std::to_string(i)));
    EXPECT_EQ((*sink)->dropped_lines(), 2u);
    ASSERT_TRUE((*sink)->start().has_value());
    ASSERT_TRUE((*sink)->flush(chrono::seconds(10)));
    auto const lines = lines_of(read_text(file("2026-05-05")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].ends_with("line 3"));
}

// Lines of different threads may mix in any order, but none may be lost, cut up or overtaken by a
// later line of its own thread. The 8 times 500 lines stay far below the default queue capacity,
// so none is dropped for want of room.
TEST_F(RollingFile, LinesFromManyThreadsArriveWholeAndInOrderPerThread)
{
    set_now(utc(2026, 5, 5, 12, 0, 0));
    auto sink = RollingFileSink::open(options());
    ASSERT_TRUE(sink.has_value()) << sink.error();
    ASSERT_TRUE((*sink)->start().has_value());
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it; the other locals are used by
        // reference, which holds because the threads are joined before they go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                auto r = record("tick");
                r.fields = { { "thread", t }, { "i", i } };
                (*sink)->write(r);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    (*sink)->shutdown();

    // next[t] is the number the next line of thread t must carry. Each match raises it by one, so
    // a gap, a repeat or a swap fails at the first line concerned.
    std::vector<int> next(kThreads, 0);
    auto const lines = lines_of(read_text(file("2026-05-05")));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (auto const& line : lines) {
        int t = -1;
        int i = -1;
        // Two numbers are read only if the text before them is intact, so a line with another one
        // written into it fails here.
        ASSERT_EQ(std::sscanf(line.c_str(), "2026-12-16T21:24:13.123456Z  INFO orvantis_lib: tick thread=%d i=%d", &t, &i), 2)
            << line;
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++);
    }
}

// ---------------------------------------------------------------------------

TEST(LogCapture, KeepsRecordsWithFieldsAndThreadWhileInstalled)
{
    ScopedCapture outer;
    {
        // The inner capture takes over from the outer one until its scope ends, and its filter
        // decides what enabled() answers meanwhile.
        ScopedCapture inner(*Filter::parse("orvantis_lib=info"));
        EXPECT_TRUE(enabled(Level::Info, "orvantis_lib::menu"));
        EXPECT_FALSE(enabled(Level::Debug, "orvantis_lib"));
        info("orvantis_lib::menu", "rebuilt", { { "items", std::size_t { 12 } }, { "recent", std::string("a b") } });
        debug("orvantis_lib", "hidden");
        // Joined within the statement, so the record has arrived before find() looks for it.
        std::thread([] { warn("orvantis_lib", "from a thread"); }).join();

        auto const found = inner.sink().find("rebuilt", "orvantis_lib::menu");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, Level::Info);
        EXPECT_EQ(found[0].thread, "main");
        ASSERT_NE(found[0].field("items"), nullptr);
        // Field values are kept as text, here the number 12. They carry no quotes, unlike in a
        // formatted line: "a b" below is found as it was given.
        EXPECT_EQ(*found[0].field("items"), "12");
        EXPECT_EQ(*found[0].field("recent"), "a b");
        EXPECT_EQ(found[0].field("missing"), nullptr);
        EXPECT_TRUE(inner.sink().find("hidden").empty());
        auto const threaded = inner.sink().find("from a thread");
        ASSERT_EQ(threaded.size(), 1u);
        EXPECT_EQ(threaded[0].thread, "<unnamed>");
    }
    trace("quorval::db", "after the inner capture");
    // Exactly one record: nothing logged during the inner capture reached the outer one, and
    // logging came back to it afterwards.
    EXPECT_EQ(outer.sink().records().size(), 1u);
    EXPECT_EQ(outer.sink().find("after the inner capture", "quorval::db").size(), 1u);
}

TEST(LogInstallDeathTest, InstallsConsoleAndFileOnceFilteredByTheEnvironment)
{
    auto const folder = fs::path(::testing::TempDir()) / ("quorval-install-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    // In a child process: the destination stays installed for the life of the process.
    EXPECT_EXIT(
        {
            auto const fail = [](std::string const& why) {
                // The child can't report through the test's own checks, so it explains itself on
                // stderr and leaves with 1, which the parent sees as the wrong exit code.
                std::fprintf(stderr, "%s\n", why.c_str());
                std::exit(1);
            };
            if (!std::freopen((folder.string() + ".stdout").c_str(), "w", stdout))
                fail("no stdout");
            auto const env = fixed_environment({ { "QUORVAL_LOG", "orvantis_lib=debug" }, { "NO_COLOR", "1" } });
            if (auto const installed = install(folder / "logs", env); !installed)
                fail(installed.error());
            debug("orvantis_lib", "debug shown");
            trace("orvantis_lib", "trace hidden");
            info("quorval::db", "other target hidden");
            if (!flush())
                fail("flush timed out");
            std::string text;
            for (auto const& entry : fs::directory_iterator(folder / "logs"))
                text += read_text(entry.path());
            if (text.find("DEBUG orvantis_lib: debug shown\n") == std::string::npos || text.find("hidden") != std::string::npos)
                fail("file: " + text);
            auto const console = read_text(folder.string() + ".stdout");
            if (console.find("DEBUG orvantis_lib: debug shown\n") == std::string::npos || console.find('\x1b') != std::string::npos)
                fail("console: " + console);
            auto const again = install(folder / "logs", env);
            if (again.has_value() || again.error() != "failed to set global default subscriber")
                fail("second install");
            shutdown();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The captured console output lies beside the folder and not in it, so it has to be removed
    // separately.
    fs::remove_all(folder);
    fs::remove(folder.string() + ".stdout");
}

} // namespace
} // namespace quorval::log
