// The main of every unit test program: runs the tests, then stops the
// process-wide threads the code under test may have started (the index
// connections, the file watch reader, the shared runtime's pools and the
// real-time wake-ups), so that no thread is still running, or just ending,
// when the leak checker looks at the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "platform/fs_watcher.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int const code = RUN_ALL_TESTS();
    quorval::db::close_all_index_dbs();
    if (!quorval::platform::stop_watcher_threads(std::chrono::seconds(5)))
        std::fprintf(stderr, "test main: a file watch thread still runs\n");
    quorval::rt::Runtime::shared().shutdown();
    quorval::rt::stop_timer_thread();
    return code;
}
