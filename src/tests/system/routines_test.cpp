// The routines' wake rules, the wake thread on a manual clock, and the
// keep-awake hold against a fake logind on a private dbus-daemon.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/clock.h"
#include "platform/sleep_inhibitor.h"
#include "services/routines.h"
#include "support/private_dbus.h"
#include "support/temp_folder.h"

namespace quorval {
namespace {

using namespace std::chrono_literals;

// Waits (at most `limit`) until `ready()` holds.
template <class Ready>
bool routines_wait_for(Ready const& ready, std::chrono::milliseconds limit = 5000ms)
{
    // The limit runs on real time, even in tests whose routines use a manual clock.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        // The deadline is looked at after ready() has failed, so the condition is tried at least
        // once even with a limit of zero. ready() runs repeatedly on the calling thread and must
        // therefore be free of lasting effects.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Whether the other end of a pipe has been closed everywhere, within `limit`.
bool routines_pipe_closed(int read_end, std::chrono::milliseconds limit)
{
    // poll reports a hang-up even though POLLIN alone is asked for. A result of 0 means that the
    // limit passed with the pipe still open; a limit of 0 ms just asks for the state at this
    // moment.
    pollfd entry { read_end, POLLIN, 0 };
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char byte = 0;
    // read returns 0 when the last copy of the write end is closed. A byte of data gives 1 and a
    // failure gives -1, and neither counts as closed.
    return ::read(read_end, &byte, 1) == 0;
}

TEST(RoutinesWakeTime, AtMsConversion)
{
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Zero stands for "no wake time", so null, negative values and NaN all end there, and
    // fractions are cut off: 1.9 becomes 1. Values from 2^64 up must be clamped before the cast,
    // because converting an out-of-range double to an integer is undefined. 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so the literal itself is already 9007199254740992.
    std::pair<std::optional<double>, std::uint64_t> const cases[] = {
        { std::nullopt, 0 },
        { 0.0, 0 },
        { -5.0, 0 },
        { -std::numeric_limits<double>::infinity(), 0 },
        { std::nan(""), 0 },
        { 1.9, 1 },
        { 0.5, 0 },
        { 1735689600000.0, 1735689600000 },
        { 9007199254740993.0, 9007199254740992 },
        { 18446744073709549568.0, 18446744073709549568u }, // the largest double below 2^64
        { 18446744073709551616.0, kMax },                  // 2^64
        { 1e30, kMax },
        { std::numeric_limits<double>::infinity(), kMax },
    };
    for (auto const& [at_ms, stored] : cases)
        EXPECT_EQ(routines_wake_time_from(at_ms), stored) << (at_ms ? std::to_string(*at_ms) : "null");
}

// A keep-awake that hands out one end of a pipe as the hold and keeps the
// other, so a test sees when the hold is let go.
class RoutinesFakeHold {
public:
    // The returned function keeps a pointer to this object, so the object has to outlive the
    // Routines that was given the function.
    Routines::KeepAwake keep_awake()
    {
        return [this](rt::CancellationToken const&) -> Result<files::UniqueFd> {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                return std::unexpected(std::string("pipe failed"));
            // The function is called from the keep-awake thread while the test asks taken() and
            // read_end(), hence the lock.
            std::lock_guard lock(m_mutex);
            // The read end is stored before the write end is handed over, so once taken() has
            // reached 1, read_end(0) is valid.
            m_read_ends.emplace_back(ends[0]);
            // The write end passes to the caller and no copy stays here. A copy would keep the
            // pipe open, and the end of the hold could not be seen.
            return files::UniqueFd(ends[1]);
        };
    }
    std::size_t taken() const
    {
        std::lock_guard lock(m_mutex);
        return m_read_ends.size();
    }
    // The descriptor stays owned by this object and must not be closed by the caller. An index not
    // yet taken makes at() throw.
    int read_end(std::size_t i) const
    {
        std::lock_guard lock(m_mutex);
        return m_read_ends.at(i).get();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<files::UniqueFd> m_read_ends;
};

class RoutinesChecks : public ::testing::Test {
protected:
    // No wake thread is started here. Tests call check() themselves with the wall times they want,
    // which makes each decision repeatable.
    void SetUp() override
    {
        Routines::Options options;
        options.clock = clock;
        options.keep_awake = hold.keep_awake();
        routines.configure(std::move(options));
    }

    // The clock is shared with the routines, so advancing it in a test ages the hold.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    // Declared before routines and therefore destroyed after it, because the routines keep a
    // function that points into this object.
    RoutinesFakeHold hold;
    Routines routines;
};

TEST_F(RoutinesChecks, DueTimeWakesOnceAndIsConsumed)
{
    routines.set_next_wake(1'000'000);
    routines.set_next_wake(2'000'000); // the later call counts
    // The arguments are the wall times of the previous check and of this one, in milliseconds.
    // Here the time is 1 ms short of the wake time, and the gap of 14,999 ms is too small to count
    // as a sleep.
    EXPECT_FALSE(routines.check(1'985'000, 1'999'999));
    EXPECT_EQ(routines.next_wake_at(), 2'000'000u);
    // A wake time equal to the current time is already due.
    EXPECT_TRUE(routines.check(1'999'999, 2'000'000));
    EXPECT_EQ(routines.next_wake_at(), 0u);
    EXPECT_TRUE(routines.hold_active()) << "a wake takes the hold";
    EXPECT_FALSE(routines.check(2'000'000, 2'015'000));

    routines.set_next_wake(5);
    routines.set_next_wake(0); // clears the pending time
    // The time 5 would be long past at 2,030,000, so no wake here shows that the zero cleared it.
    EXPECT_FALSE(routines.check(2'015'000, 2'030'000));
}

TEST_F(RoutinesChecks, GapBeyondSixtySecondsWakesAndKeepsAFutureTime)
{
    struct Case {
        std::uint64_t previous;
        std::uint64_t now;
        bool wakes;
    };
    // A gap of 60,000 ms is still allowed and 60,001 ms is a wake. In the last row the difference
    // is negative; subtracted as unsigned numbers it would wrap to a huge gap and wake by mistake.
    Case const cases[] = {
        { 100'000, 160'000, false }, // exactly 60 s
        { 100'000, 160'001, true },
        { 100'000, 115'000, false },
        { 200'000, 100'000, false }, // the clock went back: no gap
    };
    // Later than every time in the table, so the wakes below come from the gap alone.
    routines.set_next_wake(10'000'000);
    for (auto const& c : cases)
        EXPECT_EQ(routines.check(c.previous, c.now), c.wakes) << c.previous << " → " << c.now;
    EXPECT_EQ(routines.next_wake_at(), 10'000'000u) << "a resume consumed a time not yet due";
}

TEST_F(RoutinesChecks, HoldRenewsAndEndsAfterThirtyMinutesUnrenewed)
{
    routines.hold_awake();
    routines.hold_awake();
    // The hold is taken on another thread, so the test has to wait for it. Two calls to hold_awake
    // are expected to lead to one hold.
    ASSERT_TRUE(routines_wait_for([&] { return hold.taken() == 1; }));
    // One second short of the 1800 s limit. The age of the hold follows the manual clock, not the
    // wall times passed to check().
    clock->advance(1799s);
    EXPECT_FALSE(routines.check(0, 15'000));
    EXPECT_TRUE(routines.hold_active());
    // Due at once, so the next check wakes and restarts the 30 minutes.
    routines.set_next_wake(1);
    EXPECT_TRUE(routines.check(15'000, 30'000)); // the wake renews the hold
    // The hold was first taken 2799 s ago but renewed 1000 s ago. Without the renewal it would
    // have ended by now.
    clock->advance(1000s);
    EXPECT_FALSE(routines.check(30'000, 45'000));
    EXPECT_TRUE(routines.hold_active()) << "the renewal did not count";
    EXPECT_FALSE(routines_pipe_closed(hold.read_end(0), 0ms));
    // That makes 1801 s since the renewal, just over the limit. The next check() is what ends the
    // hold.
    clock->advance(801s);
    EXPECT_FALSE(routines.check(45'000, 60'000));
    EXPECT_FALSE(routines.hold_active());
    EXPECT_TRUE(routines_pipe_closed(hold.read_end(0), 5000ms)) << "the hold outlived its limit";
    EXPECT_EQ(hold.taken(), 1u) << "one hold, one keep-awake thread";
}

TEST_F(RoutinesChecks, ReleaseEndsTheHoldAndANewHoldTakesANewOne)
{
    routines.release_awake(); // nothing held: nothing happens
    EXPECT_EQ(hold.taken(), 0u);
    routines.hold_awake();
    ASSERT_TRUE(routines_wait_for([&] { return hold.taken() == 1; }));
    routines.release_awake();
    EXPECT_FALSE(routines.hold_active());
    EXPECT_TRUE(routines_pipe_closed(hold.read_end(0), 5000ms));
    routines.hold_awake();
    ASSERT_TRUE(routines_wait_for([&] { return hold.taken() == 2; }));
    // shut_down must have closed the hold by the time it returns, so the pipe is checked without
    // waiting. After release_awake the closing may follow a little later, and the test allows it 5
    // s.
    routines.shut_down();
    EXPECT_TRUE(routines_pipe_closed(hold.read_end(1), 0ms)) << "shut_down left the hold";
}

// The wake thread checks once a tick: nothing before the 15 s are up, the
// check at 15 s, and a sleep of the machine seen as a wall-clock jump.
TEST_F(RoutinesChecks, WakeThreadChecksOncePerTick)
{
    // The callback uses these locals by reference from another thread, so shut_down at the end of
    // the test has to stop that thread before they go out of scope.
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    routines.start_wake_thread([&] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    });
    auto const wakes_now = [&] {
        std::lock_guard lock(mutex);
        return wakes;
    };
    // One pending wakeup means that the thread sits in its wait on the manual clock. The test
    // waits for this before it moves the clock, so that the advance meets a wait already begun.
    auto const armed = [&] { return routines_wait_for([&] { return clock->pending_wakeups() == 1; }); };
    ASSERT_TRUE(armed());
    // Due 10 s from now, inside the first tick. At 14,999 ms the time has long passed, yet nothing
    // may happen until the tick ends.
    routines.set_next_wake(Routines::wall_ms(*clock) + 10'000);
    clock->advance(14'999ms);
    EXPECT_EQ(clock->pending_wakeups(), 1u) << "checked before the tick was up";
    EXPECT_EQ(wakes_now(), 0);
    clock->advance(1ms);
    ASSERT_TRUE(routines_wait_for([&] { return wakes_now() == 1; })) << "no wake at the first tick";
    EXPECT_EQ(routines.next_wake_at(), 0u);

    ASSERT_TRUE(armed());
    clock->advance(15s);
    ASSERT_TRUE(armed()); // the second check has run
    EXPECT_EQ(wakes_now(), 1) << "a consumed time woke again";

    // Suspended for two minutes: the wall clock moves, the monotonic one does not.
    clock->set_system_time(clock->system_now() + 120s);
    // The wall clock is now 120 + 15 = 135 s past the previous check, beyond the 60 s allowed. No
    // wake time is pending, so this wake comes from the gap alone.
    clock->advance(15s);
    ASSERT_TRUE(routines_wait_for([&] { return wakes_now() == 2; })) << "no wake after the resume";
    ASSERT_TRUE(armed());

    auto const started = std::chrono::steady_clock::now();
    // The thread is waiting on a clock that nobody advances, so shut_down has to break that wait
    // itself to finish in time.
    routines.shut_down();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    routines.start_wake_thread([] {});
    EXPECT_EQ(clock->pending_wakeups(), 0u) << "a wake thread started after shut_down";
}

// ---- A fake logind on a private bus ----

constexpr char const* kRoutinesLogindXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/><arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/><arg type="s" name="mode" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
  </interface>
</node>)";

// dbus-daemon on a socket of its own, with a login1 Manager whose Inhibit
// answers with the write end of a pipe (as logind does) or, when told, never.
class RoutinesFakeLogind {
public:
    // Leaves the object not ready if the daemon gives no address; the thread is then not started.
    // Otherwise it returns once serve() has reported success or failure, or after the 5 s limit,
    // so callers check ready() first.
    explicit RoutinesFakeLogind(std::filesystem::path const& folder)
    {
        m_socket = folder / "system_bus";
        m_daemon.emplace(m_socket);
        if (m_daemon->address().empty())
            return;
        m_thread = std::thread([this] { serve(); });
        routines_wait_for([&] { return m_ready.load() || m_failed.load(); });
    }
    ~RoutinesFakeLogind()
    {
        if (m_thread.joinable()) {
            // The flag is set before the wakeup, because the serving thread sleeps inside the
            // context and looks at the flag when it comes out. The join must come before the
            // context and the members are released, since the thread uses both.
            m_stop = true;
            g_main_context_wakeup(m_context);
            m_thread.join();
        }
        // The context is created with the object, so it is released even when no thread was
        // started.
        g_main_context_unref(m_context);
    }
    RoutinesFakeLogind(RoutinesFakeLogind const&) = delete;
    RoutinesFakeLogind& operator=(RoutinesFakeLogind const&) = delete;

    bool ready() const { return m_ready.load(); }
    std::string address() const { return "unix:path=" + m_socket.string(); }
    // Takes effect for calls that arrive later, so it has to be set before the client makes its
    // call.
    void never_answer() { m_silent = true; }

    std::vector<std::string> last_call() const
    {
        std::lock_guard lock(m_mutex);
        return m_last_call;
    }
    /// The read end kept of the i-th hold handed out; -1 before it.
    int hold_read_end(std::size_t i) const
    {
        std::lock_guard lock(m_mutex);
        return i < m_read_ends.size() ? m_read_ends[i].get() : -1;
    }

private:
    // Runs on the serving thread, inside the iteration of its context. The data pointer is the
    // object given at registration. Each path either answers the invocation, which gives it up to
    // GDBus, or keeps it to be answered later.
    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<RoutinesFakeLogind*>(data);
        if (std::string_view(method) != "Inhibit")
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
        char const* what = nullptr;
        char const* who = nullptr;
        char const* why = nullptr;
        char const* mode = nullptr;
        // The "&s" format lends pointers into the parameters instead of copying, so there is
        // nothing to free, and the strings are copied into m_last_call while the parameters still
        // live.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_last_call = { what, who, why, mode };
        }
        if (self->m_silent) {
            self->m_unanswered.push_back(invocation); // answered (with an error) at the end
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
        GUnixFDList* list = g_unix_fd_list_new();
        // The list stores a duplicate of the descriptor, so the original is closed right after. If
        // it stayed open here, the pipe would not show as closed when the client lets its hold go.
        gint const index = g_unix_fd_list_append(list, ends[1], nullptr);
        ::close(ends[1]);
        {
            std::lock_guard lock(self->m_mutex);
            // Kept before the answer is sent, so a client that has its hold can already be matched
            // with a read end.
            self->m_read_ends.emplace_back(ends[0]);
        }
        // The "h" value in the reply is an index into the descriptor list, not a descriptor
        // number. The call does not take over the list, so the reference held here is dropped
        // afterwards.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
        g_object_unref(list);
    }

    void serve()
    {
        // Must come before the connection is made and the object registered. GDBus delivers method
        // calls to the context that is the thread's default at registration; without this they
        // would go to the global one, which nothing here runs.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        // The second flag makes GDBus introduce itself to the daemon and get a unique name,
        // without which the daemon would not accept the name request below.
        auto const flags = static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address().c_str(), flags, nullptr, nullptr, &error);
        // From here each step runs only if the one before it succeeded. A failure leaves null or 0
        // in the later variables, and the cleanup below tests each one.
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kRoutinesLogindXml, &error) : nullptr;
        static GDBusInterfaceVTable const vtable { on_call, nullptr, nullptr, {} };
        guint registration = node ? g_dbus_connection_register_object(connection, "/org/freedesktop/login1",
                                       node->interfaces[0], &vtable, this, nullptr, &error)
                                  : 0;
        // The name is asked for after the object is registered, so a client that finds the name
        // also finds the object behind it.
        GVariant* owned = registration ? g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                             G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                                       : nullptr;
        if (owned != nullptr) {
            g_variant_unref(owned);
            m_ready = true;
            // Each iteration blocks until there is work or the destructor wakes the context, so
            // the loop uses no processor time while idle.
            while (!m_stop)
                g_main_context_iteration(m_context, TRUE);
        } else {
            m_failed = true;
        }
        // Held-back calls are answered while the connection is still open. Answering also releases
        // the invocations, which would leak otherwise.
        for (auto* invocation : m_unanswered)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "stopped");
        if (error != nullptr)
            g_error_free(error);
        if (registration != 0)
            g_dbus_connection_unregister_object(connection, registration);
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(m_context);
    }

    std::filesystem::path m_socket;
    // Optional because the socket path is computed first. As a member it is destroyed after the
    // destructor's body, so the daemon outlasts the thread that is connected to it.
    std::optional<test::PrivateDbus> m_daemon;
    GMainContext* m_context = g_main_context_new();
    std::thread m_thread;
    // These flags are atomic because the serving thread and the test's thread both use them
    // without the mutex, which guards the last call and the read ends.
    std::atomic<bool> m_ready { false };
    std::atomic<bool> m_failed { false };
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_silent { false };
    std::vector<GDBusMethodInvocation*> m_unanswered; // the serving thread's
    mutable std::mutex m_mutex;
    std::vector<std::string> m_last_call;
    std::vector<files::UniqueFd> m_read_ends;
};

// Points the system bus at `address` for one test.
class RoutinesSystemBus {
public:
    // The variable belongs to the whole process, so this object has to exist before the code that
    // looks for the bus, and it must be destroyed after that code is done.
    explicit RoutinesSystemBus(std::string const& address)
    {
        // The old value is copied because setenv may invalidate the pointer that getenv returned.
        if (char const* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            m_old = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~RoutinesSystemBus()
    {
        if (m_old)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_old->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    RoutinesSystemBus(RoutinesSystemBus const&) = delete;
    RoutinesSystemBus& operator=(RoutinesSystemBus const&) = delete;

private:
    // Empty when the variable was not set before, which differs from set to an empty text: the
    // destructor then removes it instead of restoring it.
    std::optional<std::string> m_old;
};

bool routines_have_dbus_daemon()
{
    // A result of 0 means that the shell ran and found the program. Failure to start a shell gives
    // another value and counts as not installed.
    return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0;
}

TEST(RoutinesKeepAwake, HoldIsLogindsDescriptorUntilReleased)
{
    if (!routines_have_dbus_daemon())
        GTEST_SKIP() << "dbus-daemon is not installed (package dbus): no private bus for a fake logind";
    test::TempFolder folder("quorval-routines-bus");
    RoutinesFakeLogind logind(folder.path());
    ASSERT_TRUE(logind.ready()) << "the fake logind did not come up";
    // Declared after logind and before routines, so the routines are destroyed while the address
    // still points at a running bus.
    RoutinesSystemBus const bus(logind.address());

    Routines routines;
    routines.hold_awake();
    // hold_awake returns before logind has been asked, so the test waits until the read end
    // changes from -1 to a real descriptor.
    ASSERT_TRUE(routines_wait_for([&] { return logind.hold_read_end(0) >= 0; })) << "no Inhibit call came";
    EXPECT_EQ(logind.last_call(), (std::vector<std::string> { "sleep", "Quorval", "A routine is running", "block" }));
    // No closing is expected, so a passing test spends the full 300 ms here.
    EXPECT_FALSE(routines_pipe_closed(logind.hold_read_end(0), 300ms)) << "the hold did not live";
    routines.release_awake();
    EXPECT_TRUE(routines_pipe_closed(logind.hold_read_end(0), 5000ms)) << "releasing left a copy of the descriptor open";
}

TEST(RoutinesKeepAwake, SilentLogindIsGivenUpWithinTheLimitAndOnCancel)
{
    if (!routines_have_dbus_daemon())
        GTEST_SKIP() << "dbus-daemon is not installed (package dbus): no private bus for a fake logind";
    test::TempFolder folder("quorval-routines-bus");
    RoutinesFakeLogind logind(folder.path());
    ASSERT_TRUE(logind.ready()) << "the fake logind did not come up";
    logind.never_answer();
    RoutinesSystemBus const bus(logind.address());

    platform::SleepInhibit inhibit { "sleep", "Quorval", "A routine is running", "block" };
    // The time is taken to show that the 300 ms limit ends the call; 3 s leaves room for a slow
    // machine.
    auto started = std::chrono::steady_clock::now();
    auto const timed_out = platform::inhibit_sleep(inhibit, 300ms, rt::CancellationToken());
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), "logind refused the hold: no answer within 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    rt::CancellationToken cancel;
    // The thread cancels its own copy of the token, and the call below watches the original, so
    // copies must share one state.
    std::thread canceller([cancel]() mutable {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    started = std::chrono::steady_clock::now();
    // With a limit of 60 s, a return within 3 s can come from the cancel but not from the timeout.
    auto const cancelled = platform::inhibit_sleep(inhibit, 60s, cancel);
    // A thread has to be joined before its object is destroyed, or the program is terminated.
    canceller.join();
    EXPECT_FALSE(cancelled.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the cancel did not end the call";
}

TEST(RoutinesKeepAwake, WithoutABusTheHoldIsOnlyRecorded)
{
    test::TempFolder folder("quorval-routines-nobus");
    // Nothing listens on this path in a fresh folder, so connecting fails instead of reaching the
    // machine's real system bus.
    RoutinesSystemBus const bus("unix:path=" + (folder.path() / "absent").string());
    auto const failed = platform::inhibit_sleep({ "sleep", "Quorval", "A routine is running", "block" }, 5000ms,
        rt::CancellationToken());
    ASSERT_FALSE(failed.has_value());
    // Only the start of the message is compared; what follows is the reason given for the failed
    // connection.
    EXPECT_TRUE(failed.error().starts_with("no system bus: ")) << failed.error();

    Routines routines;
    auto const started = std::chrono::steady_clock::now();
    routines.hold_awake();
    // The hold counts as active as soon as it is asked for, whatever becomes of the attempt to
    // reach logind.
    EXPECT_TRUE(routines.hold_active());
    routines.release_awake();
    EXPECT_FALSE(routines.hold_active());
    // The pair of calls must not wait for the connection attempt, which runs apart from the
    // caller.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
}

} // namespace
} // namespace quorval
