// The voice area's background threads: dictations, warm-ups and voice
// sessions' loops. None is detached: each is joined on the way once it has
// finished, and all of them at exit.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval::voice {

class BackgroundThreads {
public:
    /// Set by the thread as its very last step.
    using Finished = std::shared_ptr<std::atomic<bool> const>;

    BackgroundThreads() = default;
    ~BackgroundThreads();
    BackgroundThreads(BackgroundThreads const&) = delete;
    BackgroundThreads& operator=(BackgroundThreads const&) = delete;

    /// Starts `body` on a new thread. Fails once closed, or with the
    /// system's text when it refuses a thread.
    [[nodiscard]] std::expected<Finished, std::string> start(std::function<void()> body);
    /// Refuses new threads and joins every one started. Idempotent; never
    /// call it from one of these threads.
    void close();
    /// Threads started whose body has not returned yet.
    [[nodiscard]] std::size_t running() const;

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    mutable std::mutex m_mutex;
    std::vector<Running> m_threads;
    bool m_closed = false;
};

} // namespace quorval::voice
