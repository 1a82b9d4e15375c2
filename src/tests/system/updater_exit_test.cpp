// The work done before an installed update takes over: start-up gives the
// updater its hook, and the hook records the open windows before the exit
// clean-up releases the universe locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "areas/area_setup.h"
#include "base/runtime.h"
#include "commands/universe/session_commands.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "startup.h"
#include "state/app_state.h"
#include "support/temp_home.h"
#include "tests/support/test_services.h"
#include "universe/lock_table.h"
#include "windows/app_windows.h"

namespace quorval {
namespace {

// Tests the two halves apart: first that start-up installs a hook, then, on a second shell, what
// the exit work does and in which order.
TEST(UpdaterBeforeExit, RecordsTheWindowsThenReleasesTheLocks)
{
    test::TempHome home;
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    {
        shell::MemoryShell app;
        (void)prepare_shell(app, runtime);
        EXPECT_TRUE(static_cast<bool>(app.state<PendingUpdate>().before_exit)) << "start-up hands the updater its hook";
    }

    auto const root = home.root() / "Library";
    std::filesystem::create_directories(root / ".orvantis");
    // The lock file is written by hand with this process's pid and host name, so it reads as a
    // lock of our own.
    auto const me = universe::this_process();
    std::ofstream(universe::lock_file_path(root))
        << R"({"pid":)" << me.pid << R"(,"hostname":")" << me.hostname << R"("})";
    auto const services = test::make_test_services(runtime);
    // Three outcomes: empty if the lock's callback never ran, false if it ran before the windows
    // file existed, true for the right order.
    std::optional<bool> windows_recorded_first;
    // The callback looks for the windows file at the moment the lock is given up, which records
    // the order without any timing.
    services.lock_table->insert(universe::HeldLock { root,
        [&] { windows_recorded_first = std::filesystem::exists(windows_json_path()); } });

    Dispatcher dispatcher(runtime);
    AreaSetup areas { dispatcher, std::make_shared<AppServices const>(services) };
    universe::register_universe_session_commands(areas);

    shell::MemoryShell app;
    run_before_update_exit(app, areas);
    ASSERT_TRUE(windows_recorded_first.has_value()) << "the lock's heartbeat was stopped";
    EXPECT_TRUE(*windows_recorded_first);
    // The lock must be gone from the disk and, as checked next, from the table as well.
    EXPECT_FALSE(std::filesystem::exists(universe::lock_file_path(root)));
    EXPECT_TRUE(services.lock_table->take_all().empty());
}

} // namespace
} // namespace quorval
