// Named pipes for tests of readers that must refuse them instead of waiting
// on them, and a bound on how long such a reader may take.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace quorval::test {

/// Makes a named pipe at `path` with no writer: a blocking open of it for
/// reading waits for ever.
inline void make_named_pipe(std::filesystem::path const& path)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

/// Runs `work` on a thread of its own and fails the test when it has not
/// finished after `limit`. A reader stuck in open() on `pipe` is then set
/// free by a writer that comes and goes, so the test ends instead of hanging
/// the run; one stuck anywhere else ends the process, with a message.
inline void finishes_within(std::chrono::seconds limit, std::filesystem::path const& pipe, std::function<void()> work)
{
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) == std::future_status::ready) {
        runner.join();
        done.get();
        return;
    }
    ADD_FAILURE() << "still waiting after " << limit.count() << " s on " << pipe;
    int const writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        ::close(writer);
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "a reader of %s never returned\n", pipe.c_str());
        std::abort();
    }
    runner.join();
}

} // namespace quorval::test
