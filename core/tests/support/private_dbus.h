// A D-Bus daemon of a test's own, listening on a socket at a path the test
// gives, or in a temporary folder of its own. It counts as started once it has printed its address, which
// dbus-daemon does only after it listens: the socket's file alone appears a
// moment earlier, when the daemon binds it, and a connection made then is
// refused. The daemon's process group is stopped and reaped with the object.
//
//     test::PrivateDbus bus;
//     test::PrivateDbus system_bus(folder.path() / "system_bus");
//     ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
#pragma once

#include "base/child_process.h"
#include "support/temp_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorval::test {

class PrivateDbus {
public:
    PrivateDbus()
        : m_folder(std::in_place, "private-dbus")
    {
        start(m_folder->path() / "bus");
    }
    explicit PrivateDbus(std::filesystem::path const& socket) { start(socket); }
    ~PrivateDbus()
    {
        if (m_pid > 0)
            kill_group_and_reap(m_pid);
    }
    PrivateDbus(PrivateDbus const&) = delete;
    PrivateDbus& operator=(PrivateDbus const&) = delete;

    /// The bus's address, empty when the daemon did not start in time.
    [[nodiscard]] std::string const& address() const { return m_address; }

private:
    void start(std::filesystem::path const& socket)
    {
        auto const program = find_daemon();
        auto pipe = make_child_pipe();
        int const null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (program.empty() || !pipe || null < 0) {
            if (null >= 0)
                ::close(null);
            return;
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        auto started = spawn_with_streams(program,
            { "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                "--address=unix:path=" + socket.string() },
            std::move(environment), ChildStreams { .output = pipe->write.get(), .error = null }, {});
        ::close(null);
        pipe->write.reset();
        if (!started)
            return;
        m_pid = *started;
        // The address line, or the daemon's end, within ten seconds.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string line;
        while (line.find('\n') == std::string::npos) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait { .fd = pipe->read.get(), .events = POLLIN, .revents = 0 };
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return;
            char buffer[512];
            auto const n = ::read(pipe->read.get(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        m_address = line.substr(0, line.find('\n'));
    }

    static std::string find_daemon()
    {
        char const* path = std::getenv("PATH");
        std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
        while (!folders.empty()) {
            auto const end = folders.find(':');
            auto const folder = folders.substr(0, end);
            folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
            if (folder.empty())
                continue;
            auto candidate = std::filesystem::path(folder) / "dbus-daemon";
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
        return {};
    }

    std::optional<TempFolder> m_folder;
    pid_t m_pid = -1;
    std::string m_address;
};

} // namespace quorval::test
