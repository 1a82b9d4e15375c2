// A crowd of clients on this computer that connect to one loopback port and
// hold their connections without finishing a request, as any local program
// can: for tests that a listener keeps answering the one request that
// matters meanwhile.
//
//     test::expect_answered_before_a_silent_client_is_dropped(port, LocalServer::Options {}.read_timeout,
//         { { "silent", "" }, { "a slow body", "POST /mcp HTTP/1.1\r\nContent-Length: 900\r\n\r\n", test::Pace::Drip } },
//         [&] { EXPECT_EQ(test::http_request("GET", status_url).status, 200); });
#pragma once

#include "tests/support/loopback_socket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval::test {

/// How the crowd's clients go on after their opening bytes.
enum class Pace {
    Silent, ///< They send nothing more.
    Drip, ///< Each sends one more byte every tenth of a second, for as long as it is let.
};

class ClientCrowd {
public:
    static constexpr int kDefaultSize = 1000;

    /// Connects `size` clients to 127.0.0.1:`port`, each sending `opening`
    /// (which may be empty) at once.
    ClientCrowd(int port, std::string opening, Pace pace, int size = kDefaultSize)
        : m_opening(std::move(opening))
    {
        if (!room_for(size + 256))
            return;
        for (int i = 0; i < size; ++i) {
            int const fd = connect_loopback(port);
            if (fd < 0) {
                m_error = "connect, client " + std::to_string(i) + ": " + std::strerror(errno);
                return;
            }
            m_clients.push_back(fd);
            // Sent whole or not at all: a client the server has already
            // closed to make room counts as held off, not as a failure.
            if (!m_opening.empty())
                (void)::send(fd, m_opening.data(), m_opening.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        m_ready = true;
        if (pace == Pace::Drip)
            m_dripping = std::thread([this] { drip(); });
    }

    ClientCrowd(ClientCrowd const&) = delete;
    ClientCrowd& operator=(ClientCrowd const&) = delete;

    ~ClientCrowd()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_dripping.joinable())
            m_dripping.join();
        for (int fd : m_clients)
            ::close(fd);
    }

    /// Whether every client connected (and sent its opening).
    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] std::string const& error() const { return m_error; }

    /// How many clients the server has not closed yet.
    [[nodiscard]] int still_open() const
    {
        int open = 0;
        for (int fd : m_clients) {
            pollfd probe { fd, POLLIN | POLLRDHUP, 0 };
            if (::poll(&probe, 1, 0) == 0)
                ++open;
        }
        return open;
    }

private:
    // Each client needs a descriptor here, and an in-process server one more.
    bool room_for(int descriptors)
    {
        rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return fail("getrlimit: " + std::string(std::strerror(errno)));
        auto const wanted = static_cast<rlim_t>(2 * descriptors);
        if (limit.rlim_cur >= wanted)
            return true;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
            return fail("the open-file limit " + std::to_string(limit.rlim_max) + " is below "
                + std::to_string(wanted) + ", which the crowd needs");
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return fail("setrlimit: " + std::string(std::strerror(errno)));
        return true;
    }

    bool fail(std::string why)
    {
        m_error = std::move(why);
        return false;
    }

    void drip()
    {
        std::vector<bool> gone(m_clients.size(), false);
        std::unique_lock lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_stop; })) {
            for (std::size_t i = 0; i < m_clients.size(); ++i) {
                if (gone[i])
                    continue;
                char const byte = 'x';
                if (::send(m_clients[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                    gone[i] = true;
            }
        }
    }

    std::string m_opening;
    std::vector<int> m_clients;
    bool m_ready = false;
    std::string m_error;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_dripping;
};

/// How long `work` took.
template <typename Work>
std::chrono::steady_clock::duration time_taken(Work&& work)
{
    auto const start = std::chrono::steady_clock::now();
    std::forward<Work>(work)();
    return std::chrono::steady_clock::now() - start;
}

/// One crowd a listener must stand.
struct Crowd {
    std::string name;
    std::string opening; ///< What each client sends first.
    Pace pace = Pace::Silent;
};

/// For each crowd in turn: connects it to `port`, runs `ask` (which checks
/// its own answer) while the crowd holds on, and fails the test when `ask`
/// took `silent_limit` or more. That is the time the server gives a silent
/// client before it drops it: a server that waits on any client of the
/// crowd answers no sooner, however fast the machine, while a loaded
/// machine that is merely slow stays well inside it.
template <typename Ask>
void expect_answered_before_a_silent_client_is_dropped(
    int port, std::chrono::steady_clock::duration silent_limit, std::vector<Crowd> const& crowds, Ask const& ask)
{
    for (auto const& kind : crowds) {
        SCOPED_TRACE(kind.name);
        ClientCrowd crowd(port, kind.opening, kind.pace);
        ASSERT_TRUE(crowd.ready()) << crowd.error();
        EXPECT_LT(time_taken(ask), silent_limit);
    }
}

} // namespace quorval::test
