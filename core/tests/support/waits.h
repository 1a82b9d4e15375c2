// A bounded wait for a file that another process makes, woken by inotify
// when the file comes rather than on a timer's guess.
//
//     ASSERT_TRUE(test::wait_for_file(out / "waiting", 30s)) << "the program did not start";
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace quorval::test {

namespace waits_detail {

inline int milliseconds_left(std::chrono::steady_clock::time_point deadline)
{
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace waits_detail

/// Whether `path` exists within `limit`; its folder must exist already.
inline bool wait_for_file(std::filesystem::path const& path, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    int const watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0)
        return std::filesystem::exists(path);
    bool const watching
        = ::inotify_add_watch(watch, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0;
    // Looked for after the watch is in place, so a file made in between is not missed.
    while (!std::filesystem::exists(path) && watching) {
        pollfd ready { watch, POLLIN, 0 };
        int const left = waits_detail::milliseconds_left(deadline);
        if (left == 0 || ::poll(&ready, 1, left) <= 0)
            break;
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) { }
    }
    ::close(watch);
    return std::filesystem::exists(path);
}

} // namespace quorval::test
