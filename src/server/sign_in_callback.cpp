#include "server/sign_in_callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "base/url.h"
#include "base/utf8.h"

namespace quorval {

namespace {

constexpr std::size_t kSignInRequestLimit = 16384;
// More connections than a browser ever opens at once. One more closes the
// oldest that has sent nothing (or else the oldest), so connections that
// send nothing never keep the reply waiting.
constexpr std::size_t kSignInConnectionsAtOnce = 32;

constexpr std::string_view kStateMismatch = "The sign-in reply didn't match this sign-in. Try again.";

std::string sign_in_escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::string sign_in_errno_text(int error) { return std::strerror(error); }

bool sign_in_is_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

SignInReplyCheck check_sign_in_reply(
    std::string_view target, std::string_view expected_state, SignInReplyTexts const& texts)
{
    using Kind = SignInReplyCheck::Kind;
    auto const url = Url::parse("http://127.0.0.1" + std::string(target));
    if (!url || url->path != "/callback")
        return {};
    SignInQuery query;
    for (auto& [name, value] : form_pairs(url->query.value_or(""))) {
        auto text = utf8_lossy(value);
        if (name == "code")
            query.code = std::move(text);
        else if (name == "state")
            query.state = std::move(text);
        else if (name == "error")
            query.error = std::move(text);
        else if (name == "error_description")
            query.error_description = std::move(text);
    }
    // The state comes first: without it nothing else in the reply can be
    // trusted to belong to this sign-in, an error report included.
    if (!query.state || *query.state != expected_state)
        return { Kind::Failure, std::string(kStateMismatch) };
    if (query.error) {
        if (*query.error == "access_denied")
            return { Kind::Failure, "Sign-in cancelled." };
        return { Kind::Failure, texts.error_sentence(query) };
    }
    if (!query.code || query.code->empty())
        return { Kind::Failure, texts.no_code };
    return { Kind::Code, std::move(*query.code) };
}

std::string sign_in_reply_page(std::string_view title, std::string_view message)
{
    auto const escaped_title = sign_in_escape_html(title);
    return "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\"><title>"
        + escaped_title
        + "</title><style>body{font:15px/1.5 -apple-system,system-ui,sans-serif;max-width:28rem;margin:18vh auto;"
          "padding:0 1rem;color:#222}@media(prefers-color-scheme:dark){body{background:#161616;color:#ddd}}"
          "h1{font-size:1.2rem}</style><h1>"
        + escaped_title + "</h1><p>" + sign_in_escape_html(message) + "</p>";
}

std::string sign_in_request_target(std::string_view head)
{
    auto const text = utf8_lossy(head.substr(0, head.find('\n')));
    std::vector<std::string_view> words;
    std::string_view rest = text;
    while (words.size() < 2) {
        auto const start = std::find_if_not(rest.begin(), rest.end(), sign_in_is_white_space);
        if (start == rest.end())
            break;
        auto const end = std::find_if(start, rest.end(), sign_in_is_white_space);
        words.emplace_back(start, end);
        rest = std::string_view(end, rest.end());
    }
    if (words.size() < 2 || words[0] != "GET")
        return {};
    return std::string(words[1]);
}

std::string sign_in_answer(SignInReplyCheck const& check, SignInReplyTexts const& texts)
{
    using Kind = SignInReplyCheck::Kind;
    std::string status = "200 OK";
    std::string body;
    switch (check.kind) {
    case Kind::NotForThisListener:
        status = "404 Not Found";
        break;
    case Kind::Code:
        body = sign_in_reply_page(texts.signed_in_title, texts.signed_in_message);
        break;
    case Kind::Failure:
        body = sign_in_reply_page(texts.failed_title, check.text);
        break;
    }
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\nCache-Control: no-store\r\n\r\n{}",
        status, body.size(), body);
}

// WakeAllSignal.

WakeAllSignal::Registration::Registration(WakeAllSignal* signal, std::uint64_t id)
    : m_signal(signal)
    , m_id(id)
{
}

WakeAllSignal::Registration::Registration(Registration&& other) noexcept
    : m_signal(std::exchange(other.m_signal, nullptr))
    , m_id(other.m_id)
{
}

WakeAllSignal::Registration& WakeAllSignal::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        reset();
        m_signal = std::exchange(other.m_signal, nullptr);
        m_id = other.m_id;
    }
    return *this;
}

WakeAllSignal::Registration::~Registration() { reset(); }

void WakeAllSignal::Registration::reset()
{
    if (auto* signal = std::exchange(m_signal, nullptr))
        signal->unsubscribe(m_id);
}

WakeAllSignal::Registration WakeAllSignal::subscribe(std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    auto const id = ++m_next_id;
    m_waiters.emplace_back(id, std::move(wake));
    return Registration(this, id);
}

void WakeAllSignal::notify_all()
{
    std::lock_guard lock(m_mutex);
    auto const waiters = m_waiters;
    for (auto const& [id, wake] : waiters)
        wake();
}

void WakeAllSignal::unsubscribe(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_waiters, [id](auto const& waiter) { return waiter.first == id; });
}

// SignInCallbackListener.

struct SignInCallbackListener::Impl {
    int listen_fd = -1;
    int wake_fd = -1;
    std::uint16_t port = 0;
    std::thread thread;

    ~Impl()
    {
        stop();
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // Closing the listening socket too refuses every later connection, so a
    // browser that retries learns at once that this sign-in is over.
    void stop()
    {
        if (thread.joinable()) {
            std::uint64_t const one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
            thread.join();
        }
        if (listen_fd >= 0)
            ::close(std::exchange(listen_fd, -1));
    }

    struct Connection {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
        std::string head;
    };

    // Reads what has arrived; true once the request line is complete (a
    // line feed, the size limit or the end of the stream), false while
    // more may come. `failed` is set on a read error.
    static bool read_head(Connection& connection, bool& failed)
    {
        char buffer[4096];
        for (;;) {
            auto const room = kSignInRequestLimit - connection.head.size();
            auto const got = ::recv(connection.fd, buffer, std::min(room, sizeof buffer), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            if (got < 0) {
                failed = true;
                return false;
            }
            if (got == 0)
                return true;
            auto const before = connection.head.size();
            connection.head.append(buffer, static_cast<std::size_t>(got));
            if (connection.head.find('\n', before) != std::string::npos
                || connection.head.size() >= kSignInRequestLimit)
                return true;
        }
    }

    static void answer(int fd, std::string const& bytes)
    {
        // The answer is small; a blocking write with a time limit sends it
        // whole unless the browser has stopped reading.
        int const flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval limit { .tv_sec = std::chrono::seconds(kSignInConnectionLimit).count(), .tv_usec = 0 };
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto const wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                break;
            sent += static_cast<std::size_t>(wrote);
        }
        ::shutdown(fd, SHUT_WR);
    }

    static bool accept_failure_is_passing(int error)
    {
        return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED
            || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN
            || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
    }

    void serve(std::string const& expected_state, SignInReplyTexts const& texts,
        std::function<void(Result<std::string>)> const& settled)
    {
        std::vector<Connection> connections;
        auto close_all = [&connections] {
            for (auto& connection : connections)
                ::close(connection.fd);
            connections.clear();
        };
        for (;;) {
            auto const now = std::chrono::steady_clock::now();
            std::erase_if(connections, [now](Connection const& connection) {
                if (connection.deadline > now)
                    return false;
                ::close(connection.fd); // Silent: it sent no request line in time.
                return true;
            });
            std::vector<pollfd> fds;
            fds.push_back({ wake_fd, POLLIN, 0 });
            fds.push_back({ listen_fd, POLLIN, 0 });
            auto timeout = std::chrono::milliseconds(-1);
            for (auto const& connection : connections) {
                fds.push_back({ connection.fd, POLLIN, 0 });
                auto const left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now);
                if (timeout.count() < 0 || left < timeout)
                    timeout = left;
            }
            auto const ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
            if (ready < 0 && errno != EINTR) {
                close_all();
                settled(std::unexpected("The sign-in reply didn't arrive: " + sign_in_errno_text(errno)));
                return;
            }
            if (ready <= 0)
                continue;
            if (fds[0].revents != 0) {
                close_all();
                return;
            }
            // Connections first, in the order they came: the reply may be on one
            // that is already open.
            std::vector<int> finished;
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (fds[i + 2].revents == 0)
                    continue;
                auto& connection = connections[i];
                bool failed = false;
                bool const complete = read_head(connection, failed);
                if (failed) {
                    finished.push_back(connection.fd);
                    ::close(connection.fd);
                    continue;
                }
                if (!complete)
                    continue;
                auto const check = check_sign_in_reply(sign_in_request_target(connection.head), expected_state, texts);
                answer(connection.fd, sign_in_answer(check, texts));
                ::close(connection.fd);
                finished.push_back(connection.fd);
                if (check.kind == SignInReplyCheck::Kind::NotForThisListener)
                    continue;
                std::erase_if(connections, [&finished](Connection const& c) {
                    return std::find(finished.begin(), finished.end(), c.fd) != finished.end();
                });
                close_all();
                if (check.kind == SignInReplyCheck::Kind::Code)
                    settled(check.text);
                else
                    settled(std::unexpected(check.text));
                return;
            }
            std::erase_if(connections, [&finished](Connection const& c) {
                return std::find(finished.begin(), finished.end(), c.fd) != finished.end();
            });
            if (fds[1].revents != 0) {
                int const fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (connections.size() >= kSignInConnectionsAtOnce) {
                        // The oldest that has sent nothing, else the oldest.
                        auto victim = std::find_if(connections.begin(), connections.end(),
                            [](Connection const& c) { return c.head.empty(); });
                        if (victim == connections.end())
                            victim = connections.begin();
                        ::close(victim->fd);
                        connections.erase(victim);
                    }
                    connections.push_back({ fd, std::chrono::steady_clock::now() + kSignInConnectionLimit, {} });
                } else if (!accept_failure_is_passing(errno)) {
                    auto const error = errno;
                    close_all();
                    settled(std::unexpected("The sign-in reply didn't arrive: " + sign_in_errno_text(error)));
                    return;
                }
            }
        }
    }
};

SignInCallbackListener::SignInCallbackListener(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

SignInCallbackListener::SignInCallbackListener(SignInCallbackListener&&) noexcept = default;
SignInCallbackListener& SignInCallbackListener::operator=(SignInCallbackListener&&) noexcept = default;
SignInCallbackListener::~SignInCallbackListener() = default;

Result<SignInCallbackListener> SignInCallbackListener::bind()
{
    auto impl = std::make_unique<Impl>();
    auto const listen_failure = [] { return "Couldn't listen for the sign-in reply: " + sign_in_errno_text(errno); };
    impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0)
        return std::unexpected(listen_failure());
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || ::listen(impl->listen_fd, SOMAXCONN) != 0)
        return std::unexpected(listen_failure());
    socklen_t length = sizeof address;
    if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(sign_in_errno_text(errno));
    impl->port = ntohs(address.sin_port);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0)
        return std::unexpected(listen_failure());
    return SignInCallbackListener(std::move(impl));
}

std::uint16_t SignInCallbackListener::port() const { return m_impl->port; }

std::string SignInCallbackListener::redirect_uri() const
{
    return fmt::format("http://127.0.0.1:{}/callback", m_impl->port);
}

void SignInCallbackListener::start(
    std::string expected_state, SignInReplyTexts texts, std::function<void(Result<std::string>)> settled)
{
    auto* impl = m_impl.get();
    impl->thread = std::thread(
        [impl, state = std::move(expected_state), texts = std::move(texts), settled = std::move(settled)] {
            set_current_thread_name("sign-in reply");
            impl->serve(state, texts, settled);
        });
}

void SignInCallbackListener::stop()
{
    if (m_impl)
        m_impl->stop();
}

Result<std::string> wait_for_sign_in_reply(SignInCallbackListener& listener, std::string expected_state,
    SignInReplyTexts texts, rt::Clock& clock, std::chrono::steady_clock::duration limit, WakeAllSignal& cancel)
{
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result<std::string>> result;
        void settle(Result<std::string> value)
        {
            {
                std::lock_guard lock(mutex);
                if (result)
                    return;
                result = std::move(value);
            }
            changed.notify_all();
        }
    };
    auto outcome = std::make_shared<Outcome>();
    Result<std::string> result;
    {
        auto const registration
            = cancel.subscribe([outcome] { outcome->settle(std::unexpected(std::string("Sign-in cancelled."))); });
        auto timer = clock.wake_at(rt::deadline_after(clock.now(), limit), [outcome] {
            outcome->settle(std::unexpected(std::string("The sign-in took too long. Try again.")));
        });
        listener.start(std::move(expected_state), std::move(texts),
            [outcome](Result<std::string> settled) { outcome->settle(std::move(settled)); });
        {
            // Bounded by the timer above, which settles the outcome.
            std::unique_lock lock(outcome->mutex);
            outcome->changed.wait(lock, [&outcome] { return outcome->result.has_value(); });
            result = std::move(*outcome->result);
        }
        timer.cancel();
    }
    listener.stop();
    return result;
}

} // namespace quorval
