/*
 * Keeps a mutex-guarded list of threads, each paired with a shared flag that its thread sets after
 * the body returns. start() reads those flags to drop ended threads before it adds a new one,
 * while close(), which the destructor also runs, takes over the whole list and joins it.
 */
#include "voice/background_threads.h"

#include <algorithm>
#include <system_error>

namespace quorval::voice {

BackgroundThreads::~BackgroundThreads() { close(); }

std::expected<BackgroundThreads::Finished, std::string> BackgroundThreads::start(std::function<void()> body)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return std::unexpected(std::string("The application is shutting down."));
    // Threads that have ended are joined on the way; joining them is immediate.
    std::erase_if(m_threads, [](Running& running) {
        if (!running.finished->load())
            return false;
        running.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([body = std::move(body), finished] {
            body();
            finished->store(true);
        });
        m_threads.push_back(Running { std::move(thread), finished });
    } catch (std::system_error const& e) {
        return std::unexpected(std::string(e.what()));
    }
    return finished;
}

void BackgroundThreads::close()
{
    std::vector<Running> threads;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // The list is moved out so that the joins run without the mutex; a body that calls start()
        // or running() meanwhile would otherwise block on it and never end.
        threads = std::move(m_threads);
    }
    for (auto& running : threads)
        if (running.thread.joinable())
            running.thread.join();
}

std::size_t BackgroundThreads::running() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(m_threads, [](Running const& running) { return !running.finished->load(); }));
}

} // namespace quorval::voice
