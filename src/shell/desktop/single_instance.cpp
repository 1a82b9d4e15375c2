/*
 * Makes one process per user and name the primary, and lets later launches pass it their command
 * line over a Unix socket. acquire() decides the role under a file lock: whoever can connect is
 * secondary and may call hand_over() once with success, and whoever finds no listener binds the
 * socket and starts a listener thread. That thread takes one connection at a time, reads a JSON
 * message up to the end of the stream and gives the parsed launch to on_launch. The destructor
 * stops the thread through an eventfd and then removes the socket file if it is still its own.
 */
#include "shell/desktop/single_instance.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

static constexpr std::string_view kSingleInstanceLogTarget = "orvantis_lib::single_instance";
// A launch is a few hundred bytes written at once; a peer that has not sent
// its message by then is not a launch of ours and must not hold the listener.
static constexpr int kReadTimeoutMs = 2000;

static std::string errno_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

static std::string quoted(fs::path const& path)
{
    return "\"" + path.string() + "\"";
}

// Lives on the heap because the listener thread keeps a plain pointer to it, which stays valid
// while the owning unique_ptr is moved. device and inode identify the socket file that was bound,
// so that stop() can tell it from a successor's.
struct SingleInstance::Impl {
    Role role = Role::Secondary;
    fs::path socket_path;
    files::UniqueFd socket; // Listening (primary) or connected (secondary).
    files::UniqueFd wake;   // Primary: written once to stop the listener.
    dev_t device = 0;
    ino_t inode = 0;
    OnLaunch on_launch;
    std::thread listener;

    void listen_loop();
    void serve(files::UniqueFd connection);
    void stop();
};

// A runtime folder that is unset, empty or relative is ignored. The fallback carries the effective
// user id, so user 1000 gets "/tmp/quorval-1000" and users do not collide.
fs::path SingleInstance::default_folder(platform::EnvLookup const& env)
{
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute())
        return fs::path(*runtime) / "quorval";
    return fs::path("/tmp") / fmt::format("quorval-{}", ::geteuid());
}

// The folder is the only thing that keeps other users off the socket (a Unix
// socket's own mode is not honoured everywhere), so one we did not make for
// ourselves is refused rather than repaired.
static Result<void> prepare_folder(fs::path const& folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // mkdir applies the umask; make the mode exactly what the check expects.
        ::chmod(folder.c_str(), 0700);
    } else if (errno != EEXIST) {
        return std::unexpected(fmt::format("Could not create the folder {}: {}.", quoted(folder), errno_text(errno)));
    }
    struct stat info {};
    // lstat() rather than stat(), so that a symbolic link is judged as itself and refused below,
    // even when it points to a suitable folder.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Could not read the folder {}: {}.", quoted(folder), errno_text(errno)));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(fmt::format("{} is not a folder, so it cannot hold the single-instance socket.", quoted(folder)));
    if (info.st_uid != ::geteuid())
        return std::unexpected(fmt::format("The folder {} belongs to another user, so it cannot hold the single-instance socket.", quoted(folder)));
    // The mask takes in the setuid, setgid and sticky bits, so 01700 is refused just as 0755 is.
    if ((info.st_mode & 07777) != 0700) {
        return std::unexpected(fmt::format("The folder {} has mode {:04o} instead of 0700, so it cannot hold the single-instance socket.",
            quoted(folder), info.st_mode & 07777));
    }
    return {};
}

static Result<sockaddr_un> socket_address(fs::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const& text = path.native();
    // The terminating NUL must fit too: with the 108 bytes Linux has for sun_path, a path may be
    // 107 bytes long.
    if (text.size() >= sizeof(address.sun_path))
        return std::unexpected(fmt::format("The socket path {} is too long for a Unix socket.", quoted(path)));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Asks the kernel who is at the other end, so the peer cannot claim another user. Callers compare
// the optional with their own id directly; nullopt is unequal to every id, so an unreadable peer
// is refused.
static std::optional<uid_t> peer_uid(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    std::string_view name, fs::path const& folder, OnLaunch on_launch)
{
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos)
        return std::unexpected(fmt::format("\"{}\" cannot name a single-instance socket.", name));
    QV_TRY(prepare_folder(folder));

    auto impl = std::make_unique<Impl>();
    impl->socket_path = folder / (std::string(name) + ".sock");
    // Built before the lock is taken, so a path that is too long fails without touching the lock
    // or an existing socket.
    auto const address = QV_TRY(socket_address(impl->socket_path));

    // Two launches at the same moment must not both find the socket dead and
    // both listen: the lock makes "connect, else take over" one step.
    auto const lock_path = folder / (std::string(name) + ".lock");
    // Held until acquire() returns, by which time the socket is listening, so a launch waiting
    // here then connects instead of taking over. The lock file is left in place: if it were
    // removed, two launches could each lock a different file of that name.
    files::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid())
        return std::unexpected(fmt::format("Could not open {}: {}.", quoted(lock_path), errno_text(errno)));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("Could not lock {}: {}.", quoted(lock_path), errno_text(errno)));
    }

    files::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid())
        return std::unexpected(fmt::format("Could not create a Unix socket: {}.", errno_text(errno)));
    // A successful connect means that a primary is running. Its user is checked before the
    // connection is kept, because hand_over() will send the command line and working folder over
    // it.
    if (::connect(client.get(), reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0) {
        if (peer_uid(client.get()) != ::geteuid()) {
            return std::unexpected(fmt::format("The process listening on {} belongs to another user.", quoted(impl->socket_path)));
        }
        impl->role = Role::Secondary;
        impl->socket = std::move(client);
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // Saved because later calls overwrite errno. ECONNREFUSED and ENOENT are the two results that
    // lead on to becoming primary; any other error ends the attempt and leaves the socket file
    // alone.
    int const connect_error = errno;
    if (connect_error == ECONNREFUSED) {
        // A socket file nobody listens on is left by an instance that crashed.
        if (::unlink(impl->socket_path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(fmt::format("Could not remove the stale socket {}: {}.", quoted(impl->socket_path), errno_text(errno)));
        }
        log::info(kSingleInstanceLogTarget, "took over a stale single-instance socket", { { "path", impl->socket_path.string() } });
    } else if (connect_error != ENOENT) {
        return std::unexpected(fmt::format("Could not connect to {}: {}.", quoted(impl->socket_path), errno_text(connect_error)));
    }

    files::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server.valid())
        return std::unexpected(fmt::format("Could not create a Unix socket: {}.", errno_text(errno)));
    // On Linux the socket file takes the mode of the socket at bind time; the
    // chmod after bind covers systems where it does not.
    ::fchmod(server.get(), 0600);
    if (::bind(server.get(), reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0)
        return std::unexpected(fmt::format("Could not listen on {}: {}.", quoted(impl->socket_path), errno_text(errno)));
    ::chmod(impl->socket_path.c_str(), 0600);
    struct stat info {};
    // If this fails, device and inode stay zero, stop() finds no match and the file is left
    // behind.
    if (::stat(impl->socket_path.c_str(), &info) == 0) {
        impl->device = info.st_dev;
        impl->inode = info.st_ino;
    }
    if (::listen(server.get(), 16) != 0) {
        // Kept before unlink(), which may change errno.
        int const error = errno;
        ::unlink(impl->socket_path.c_str());
        return std::unexpected(fmt::format("Could not listen on {}: {}.", quoted(impl->socket_path), errno_text(error)));
    }
    files::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        int const error = errno;
        ::unlink(impl->socket_path.c_str());
        return std::unexpected(fmt::format("Could not create an event file descriptor: {}.", errno_text(error)));
    }

    impl->role = Role::Primary;
    impl->socket = std::move(server);
    impl->wake = std::move(wake);
    impl->on_launch = std::move(on_launch);
    // The thread starts last, since it reads the socket, wake and on_launch without a lock.
    // on_launch runs on that thread, so it must not destroy the SingleInstance: the destructor
    // joins the thread, and a thread cannot join itself.
    auto* raw = impl.get();
    impl->listener = std::thread([raw] { raw->listen_loop(); });
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::Impl::listen_loop()
{
    for (;;) {
        pollfd fds[2] = { { socket.get(), POLLIN, 0 }, { wake.get(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            log::error(kSingleInstanceLogTarget, "the single-instance listener stopped", { { "error", errno_text(errno) } });
            return;
        }
        // Looked at before the socket, so a stop wins over connections that are still queued. The
        // event is never read and therefore stays readable: a stop noticed inside serve() is seen
        // here again.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        files::UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid())
            continue; // The peer went away first (ECONNABORTED), or a signal (EINTR).
        serve(std::move(connection));
    }
}

// Runs on the listener thread, so the next connection waits until this one, including its
// on_launch call, is finished.
void SingleInstance::Impl::serve(files::UniqueFd connection)
{
    auto const uid = peer_uid(connection.get());
    if (uid != ::geteuid()) {
        log::warn(kSingleInstanceLogTarget, "refused a single-instance connection from another user",
            { { "uid", uid ? std::to_string(*uid) : std::string("unknown") } });
        return;
    }
    std::string message;
    char buffer[4096];
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    for (;;) {
        // Worked out anew for each round from one fixed deadline, so a peer cannot gain time by
        // sending in small pieces: after 1500 ms, the next poll waits 500 ms at most.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            log::warn(kSingleInstanceLogTarget, "dropped a second launch that did not finish its message in time");
            return;
        }
        pollfd fds[2] = { { connection.get(), POLLIN, 0 }, { wake.get(), POLLIN, 0 } };
        if (::poll(fds, 2, static_cast<int>(left)) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        // The poll timed out; the next round finds no time left and drops the connection.
        if (fds[0].revents == 0)
            continue;
        auto const got = ::read(connection.get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            log::warn(kSingleInstanceLogTarget, "could not read a second launch", { { "error", errno_text(errno) } });
            return;
        }
        // The end of the stream is what ends a message, as it carries no length. hand_over()
        // brings this about by shutting down its sending side.
        if (got == 0)
            break;
        message.append(buffer, static_cast<std::size_t>(got));
        // Checked after each piece, so the buffer grows past the limit by 4096 bytes at most.
        if (message.size() > kMaxLaunchMessage) {
            log::warn(kSingleInstanceLogTarget, "dropped a second launch whose message is too long", { { "limit", kMaxLaunchMessage } });
            return;
        }
    }
    if (message.empty())
        return; // A launch that found us and changed its mind, or a probe.
    auto launch = parse_launch_message(message);
    if (!launch) {
        log::warn(kSingleInstanceLogTarget, "dropped a second launch that is not readable", { { "error", launch.error() } });
        return;
    }
    // Closed first, so the descriptor is not held open for as long as the callback takes.
    connection.reset();
    if (on_launch)
        on_launch(std::move(*launch));
}

void SingleInstance::Impl::stop()
{
    // A secondary has no listener and skips this. The join comes before the members are destroyed,
    // since the thread still uses them.
    if (listener.joinable()) {
        std::uint64_t const one = 1;
        [[maybe_unused]] auto const written = ::write(wake.get(), &one, sizeof(one));
        listener.join();
    }
    if (role == Role::Primary && socket.valid()) {
        // A later instance may have taken the path over (after a stale check);
        // its socket is not ours to remove.
        struct stat info {};
        if (::stat(socket_path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode)
            ::unlink(socket_path.c_str());
    }
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

SingleInstance::~SingleInstance()
{
    m_impl->stop();
}

SingleInstance::Role SingleInstance::role() const
{
    return m_impl->role;
}

fs::path const& SingleInstance::socket_path() const
{
    return m_impl->socket_path;
}

// Works once: a completed hand-over closes the socket, and a further call gets the error below.
// Success means that the bytes were sent, not that the primary has read or accepted them.
Result<void> SingleInstance::hand_over(SecondLaunch const& launch)
{
    if (m_impl->role != Role::Secondary || !m_impl->socket.valid())
        return std::unexpected(std::string("Only a second launch can hand its command line over."));
    auto const message = launch_message(launch);
    // The same limit as in serve(), so an oversized launch fails here with a reason instead of
    // being dropped at the other end.
    if (message.size() > kMaxLaunchMessage)
        return std::unexpected(std::string("The command line is too long to hand over to the running Quorval."));
    std::size_t sent = 0;
    while (sent < message.size()) {
        // May take only part of the message, hence the loop. MSG_NOSIGNAL turns a vanished primary
        // into an EPIPE error instead of a SIGPIPE that would end this process.
        auto const n = ::send(m_impl->socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(fmt::format("Could not reach the running Quorval: {}.", errno_text(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(m_impl->socket.get(), SHUT_WR);
    m_impl->socket.reset();
    return {};
}

// args includes the program name in argv[0]. cwd stays empty when the current folder cannot be
// determined, for instance because it was deleted; the message is still readable then.
SecondLaunch this_launch(int argc, char const* const* argv)
{
    SecondLaunch launch;
    for (int i = 0; i < argc; ++i)
        launch.args.emplace_back(argv[i]);
    std::error_code error;
    auto cwd = fs::current_path(error);
    if (!error)
        launch.cwd = cwd.string();
    return launch;
}

std::string launch_message(SecondLaunch const& launch)
{
    Json message = Json::object();
    // Set even when there are no arguments, because parse_launch_message() insists on an array.
    message["args"] = Json::array();
    for (auto const& arg : launch.args)
        message["args"].push_back(arg);
    message["cwd"] = launch.cwd;
    return json::to_compact(message);
}

Result<SecondLaunch> parse_launch_message(std::string_view text)
{
    auto const value = QV_TRY(json::parse_strict(text, json::DuplicateKeys::LastWins));
    auto const malformed = [] { return std::unexpected(std::string("The launch message is not an object with `args` and `cwd`.")); };
    if (!value.is_object())
        return malformed();
    auto const args = value.find("args");
    auto const cwd = value.find("cwd");
    // Both members are required and must have the right type; other members are ignored.
    if (args == value.end() || !args->is_array() || cwd == value.end() || !cwd->is_string())
        return malformed();
    SecondLaunch launch;
    for (auto const& arg : *args) {
        // One argument that is not a string rejects the whole message, so no launch arrives with
        // arguments missing.
        if (!arg.is_string())
            return malformed();
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

} // namespace quorval::shell::desktop
