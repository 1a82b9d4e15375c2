// The end of terminal sessions on the in-memory shell, with short waits: the
// events go to every page, a shell that outlives its output is ended by
// SIGHUP and then SIGKILL, the end of the main window (and only that window)
// ends every session without "pty:exit", and stopping the table
// at exit cuts every wait short.
#include "terminal/terminals.h"

#include "state/app_state.h"
#include "tests/support/command_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// Runs real /bin/sh processes through TerminalSessions and judges how each session ends by the
// emitted events and by whether /proc still lists the shell. The fixture hands one session table
// to the command areas and keeps a pointer to it, so commands sent through call() and direct calls
// on `sessions` act on the same entries. Output and exits arrive while a test runs on, so tests
// poll with a limit before they read events or pids. The stop test builds a table of its own,
// since it needs a long linger and its own event callback.
template <class Check>
bool pty_life_within(std::chrono::milliseconds limit, Check const& check)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // The check runs before the clock is read, so it is tried at least once even when the limit is
    // zero.
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool pty_life_gone(pid_t pid)
{
    // A zombie keeps its /proc entry, so this turns true only once the shell has been reaped, not
    // merely killed.
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

class TerminalLifetime : public test::CommandFixture {
protected:
    TerminalLifetime()
    {
        // The default initializer of `sessions` has run before this body, so the pointer given to
        // the areas is already set.
        bind(test::make_test_services(runtime), [this](AreaSetup& setup) { setup.provide(sessions); });
        areas->install_shell_state(app);
        // What start-up keeps for the window hooks of the other areas.
        app.manage(std::make_shared<LastFocusedWindow>());
    }

    // Runs `script` with /bin/sh -c and returns the session's id. A refused call is recorded as a
    // failure and gives 0, so the test goes on to its own checks.
    std::uint64_t create(std::string const& script)
    {
        // A folder of its own: HOME may name a test's home that has gone.
        Json const opts = { { "shell", "/bin/sh" }, { "args", { "-c", script } },
            { "cwd", std::filesystem::temp_directory_path().string() } };
        auto [ok, value] = call("pty_create", Json { { "opts", opts } });
        EXPECT_TRUE(ok) << value.dump();
        return ok ? value.get<std::uint64_t>() : 0;
    }
    std::vector<shell::EmittedEvent> events_of(std::uint64_t id) const
    {
        std::vector<shell::EmittedEvent> found;
        for (auto const& e : app.events()) {
            // The name is tested first because `payload` is const here, and operator[] on a const
            // JSON object needs the key to exist.
            if (e.event.starts_with("pty:") && e.payload["id"] == id)
                found.push_back(e);
        }
        return found;
    }
    // Empty until the exit has been emitted, which lets the tests use it as a condition to wait
    // for.
    std::optional<Json> exit_of(std::uint64_t id) const
    {
        for (auto const& e : events_of(id)) {
            if (e.event == "pty:exit")
                return e.payload;
        }
        return std::nullopt;
    }
    // Joins the data in the order of emission, so a search also finds text that was split over two
    // events.
    std::string text_of(std::uint64_t id) const
    {
        std::string text;
        for (auto const& e : events_of(id)) {
            if (e.event == "pty:data")
                text += e.payload["data"].get<std::string>();
        }
        return text;
    }

    // A shell that ignores SIGHUP costs about 400 ms after its output ends: 200 ms of linger, then
    // 200 ms between the two signals.
    std::shared_ptr<TerminalSessions> sessions = std::make_shared<TerminalSessions>(rt::system_clock(),
        PtyEndTimes { .hangup_grace = 200ms, .linger = 200ms, .reap_limit = 5s });
};

TEST_F(TerminalLifetime, EventsGoToEveryPageNumberedWithTheExitLast)
{
    auto const id = create("echo one; echo two; exit 5");
    // The list is read only after the exit is there; read earlier, it could lack the last data.
    ASSERT_TRUE(pty_life_within(10s, [&] { return exit_of(id).has_value(); }));
    auto const events = events_of(id);
    ASSERT_GE(events.size(), 2u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_FALSE(events[i].target.has_value()) << events[i].event;
        // The last event is the exit and carries no number to check. Numbers start at 1, so the
        // event at index 0 has seq 1.
        if (i + 1 < events.size()) {
            EXPECT_EQ(events[i].event, "pty:data");
            EXPECT_EQ(events[i].payload["seq"], i + 1);
        }
    }
    // Comparing the dumped text also tells 5 from 5.0, which JSON equality treats as the same.
    EXPECT_EQ(events.back().payload.dump(), Json({ { "id", id }, { "code", 5 }, { "signal", nullptr } }).dump());
    // The script prints plain newlines; the terminal turns each into "\r\n".
    EXPECT_EQ(text_of(id), "one\r\ntwo\r\n");
}

TEST_F(TerminalLifetime, AShellAliveAfterItsOutputEndedIsHungUpThenKilled)
{
    struct Case {
        char const* name;
        // Closing descriptors 0 to 2 ends the output while the shell stays in sleep. A shell that
        // got past sleep would report 0, so another code shows that a signal ended the shell
        // itself.
        std::string script;
        // A death by signal is reported as 128 plus its number: 129 for SIGHUP, 137 for SIGKILL.
        int code;
    };
    // Closing the terminal hangs the session up already; a shell that ignores
    // that lingers until SIGHUP is followed by SIGKILL.
    for (auto const& c : { Case { "hung_up", "exec 0<&- 1>&- 2>&-; sleep 1000; exit 0", 128 + 1 },
             Case { "ignores_hangup", "trap '' HUP; exec 0<&- 1>&- 2>&-; sleep 1000; exit 0", 128 + 9 } }) {
        SCOPED_TRACE(c.name);
        auto const id = create(c.script);
        ASSERT_TRUE(pty_life_within(10s, [&] { return exit_of(id).has_value(); }));
        EXPECT_EQ((*exit_of(id))["code"], c.code);
    }
}

TEST_F(TerminalLifetime, TheMainWindowsEndKillsEverySessionWithoutAnExit)
{
    std::vector<std::uint64_t> ids;
    std::vector<pid_t> shells;
    for (int i = 0; i < 2; ++i) {
        auto const id = create("echo pid $$; sleep 1000");
        ids.push_back(id);
        // Waiting for the line's end keeps a pid that has only partly arrived from being parsed.
        ASSERT_TRUE(pty_life_within(10s, [&] { return text_of(id).find("\r\n") != std::string::npos; }));
        // Skips "pid "; stoi stops at the carriage return, so "pid 4321\r\n" gives 4321.
        shells.push_back(std::stoi(text_of(id).substr(4)));
    }
    // Start-up's window hook: another window's end leaves the sessions be.
    areas->window_destroyed(app, "main-2");
    EXPECT_TRUE(sessions->attach(ids[0]).has_value());
    areas->window_destroyed(app, "main");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The entry must be gone as soon as the hook returns, while the process gets up to 5 s to
        // disappear.
        EXPECT_FALSE(sessions->attach(ids[i]).has_value());
        EXPECT_TRUE(pty_life_within(5s, [&] { return pty_life_gone(shells[i]); })) << shells[i];
    }
    // A later session's exit comes; the killed ones have none.
    auto const later = create("exit 0");
    // Waiting for this exit gives a wrongly sent exit of the killed sessions time to show up
    // before the check below.
    ASSERT_TRUE(pty_life_within(10s, [&] { return exit_of(later).has_value(); }));
    for (auto const id : ids)
        EXPECT_FALSE(exit_of(id).has_value());
}

TEST_F(TerminalLifetime, KeyFocusRecordsTheCallingWindow)
{
    // The arguments name no window, so "main" in the set can only come from the caller of the
    // command.
    EXPECT_EQ(call("pty_key_focus", Json { { "focused", true } }), answer(nullptr));
    EXPECT_EQ(sessions->focused_windows(), std::set<std::string> { "main" });
    EXPECT_EQ(call("pty_key_focus", Json { { "focused", false } }), answer(nullptr));
    EXPECT_TRUE(sessions->focused_windows().empty());
}

TEST(TerminalStop, StoppingEndsALingeringShellAtOnceAndJoinsEverything)
{
    // The linger of 60 s is longer than any wait in this test, so the shell can only end in time
    // if stop() cuts it short.
    TerminalSessions sessions(rt::system_clock(),
        PtyEndTimes { .hangup_grace = 200ms, .linger = 60s, .reap_limit = 5s });
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    // The pid goes out before the descriptors close. With SIGHUP ignored, neither the closed
    // terminal nor a hangup ends this shell.
    std::vector<std::string> const args { "-c", "trap '' HUP; echo pid $$; exec 0<&- 1>&- 2>&-; sleep 1000" };
    auto const id = sessions.create(
        PtyCreateOptions { .shell = "/bin/sh", .args = args, .cwd = std::filesystem::temp_directory_path().string() },
        [&](std::string const& event, Json const& payload) {
            std::lock_guard lock(mutex);
            if (event == "pty:data")
                text += payload["data"].get<std::string>();
            changed.notify_all();
        });
    ASSERT_TRUE(id.has_value()) << id.error();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return text.find("\r\n") != std::string::npos; }));
    }
    pid_t const shell = std::stoi(text.substr(4));
    // The output has ended and the entry is gone; the shell lingers.
    ASSERT_TRUE(pty_life_within(10s, [&] { return !sessions.attach(*id).has_value(); }));
    EXPECT_FALSE(pty_life_gone(shell));

    auto const started = std::chrono::steady_clock::now();
    sessions.stop();
    // Far below the linger, yet enough for the 200 ms between SIGHUP and SIGKILL and for reaping.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Checked without polling: the shell must already be reaped when stop() returns.
    EXPECT_TRUE(pty_life_gone(shell));
    // A stopped table refuses new sessions with an error, so no shell can start after the others
    // were ended.
    auto const late = sessions.create(
        PtyCreateOptions { .shell = "/bin/sh", .cwd = std::filesystem::temp_directory_path().string() },
        [](auto const&, auto const&) {});
    EXPECT_EQ(late, std::unexpected(std::string("Unable to open a terminal: the program is ending")));
}

} // namespace
} // namespace quorval
