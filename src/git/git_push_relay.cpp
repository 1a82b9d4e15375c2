#include "git/git_push_relay.h"

#include "base/log.h"
#include "base/thread_name.h"
#include "base/text.h"
#include "base/uuid.h"
#include "git/git_config.h"
#include "git/git_runner.h"
#include "git/relay_request.h"
#include "server/loopback_socket.h"

#include <httplib.h>


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {

namespace {

constexpr std::string_view kRelayLog = "orvantis_lib::git_push_relay";
constexpr char const* kTextPlain = "text/plain; charset=utf-8";
// How much of the site's answer may wait for git to read it before the
// transfer from the site is held back.
constexpr std::size_t kAnswerBacklog = 256 * 1024;

using Headers = std::vector<net::HttpHeader>;

// The client for the site: a connection must be made within 30 s and the
// site may pause for up to 300 s between pieces of an answer; a whole push
// has no limit of its own.
net::HttpClient make_relay_client()
{
    net::HttpClientOptions options;
    options.timeout = std::chrono::hours(24 * 365);
    options.connect_timeout = std::chrono::seconds(30);
    options.low_speed_bytes = 1;
    options.low_speed_window = std::chrono::seconds(300);
    return net::HttpClient(std::move(options));
}

std::optional<std::string> draw_relay_token()
{
    auto id = random_uuid_v4();
    if (!id)
        return std::nullopt;
    std::erase(*id, '-');
    return id;
}

// Every value of each header passed on, in the fixed order.
Headers collect_request_headers(httplib::Request const& request)
{
    Headers collected;
    for (auto const name : git::relay_request_headers()) {
        auto const [begin, end] = request.headers.equal_range(std::string(name));
        for (auto it = begin; it != end; ++it)
            collected.push_back({ std::string(name), it->second });
    }
    return collected;
}

// The server library would inflate a gzip request body before handing it
// over and compress an answer for a client that accepts gzip: the relay
// passes both encodings through as the two ends chose them, so the request
// it sees must no longer name them. Their values were collected first; the
// library owns the request object and reads these headers only later.
void hide_encodings_from_the_server(httplib::Request const& request)
{
    auto& headers = const_cast<httplib::Request&>(request).headers;
    headers.erase("Content-Encoding");
    headers.erase("Accept-Encoding");
}

void answer_text(httplib::Response& response, int status, std::string const& text)
{
    response.status = status;
    response.set_content(text, kTextPlain);
}

// The site's answer on its way to git: the sending thread puts pieces in, the
// server's writer takes them out, and a full backlog holds the sender back.
struct AnswerPipe {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<net::HttpResponseHead> head;
    std::deque<std::string> pieces;
    std::size_t held = 0;
    bool finished = false;
    bool failed = false;
    bool abandoned = false;
    std::string error;
};

struct Body {
    enum class Kind { None, Held } kind = Kind::None;
    std::string bytes;
};

} // namespace

struct GitPushRelay::Impl {
    Options options;
    net::HttpClient client;
    std::string token;
    std::string base_url;
    httplib::Server server;
    std::thread thread;
    std::atomic<std::size_t> peak_held { 0 };

    explicit Impl(net::HttpClient relay_client) : client(std::move(relay_client)) { }

    void note_held(std::size_t held)
    {
        auto seen = peak_held.load();
        while (held > seen && !peak_held.compare_exchange_weak(seen, held)) { }
    }

    void handle(httplib::Request const& request, httplib::Response& response, httplib::ContentReader const* reader);
    Result<void> forward(std::string const& method, std::string const& url, Headers const& headers,
        git::AccountSession const& session, std::optional<std::string> body, httplib::Response& response);
    Result<void> push(std::string_view path, std::string_view query, Headers const& headers,
        git::AccountSession const& session, httplib::ContentReader const& reader, httplib::Response& response);
};

Result<void> GitPushRelay::Impl::forward(std::string const& method, std::string const& url, Headers const& headers,
    git::AccountSession const& session, std::optional<std::string> body, httplib::Response& response)
{
    auto sent = std::make_shared<net::HttpRequest>();
    sent->method = method;
    sent->url = url;
    sent->headers = headers;
    // The token travels only where it is safe: an https site (or loopback).
    if (git::site_accepts_bearer(session.site_url))
        sent->headers.push_back({ "Authorization", "Bearer " + session.token });
    sent->body = std::move(body);
    sent->decoding = net::ContentDecoding::Off;
    // A redirect would carry the bearer token wherever the site points.
    sent->redirects = net::FollowRedirects::No;

    auto pipe = std::make_shared<AnswerPipe>();
    sent->on_head = [pipe](net::HttpResponseHead const& head) {
        std::lock_guard lock(pipe->mutex);
        pipe->head = head;
        pipe->changed.notify_all();
        return !pipe->abandoned;
    };
    sent->on_body = [pipe](std::string_view piece) {
        std::unique_lock lock(pipe->mutex);
        pipe->changed.wait(lock, [&] { return pipe->held < kAnswerBacklog || pipe->abandoned; });
        if (pipe->abandoned)
            return false;
        pipe->pieces.emplace_back(piece);
        pipe->held += piece.size();
        pipe->changed.notify_all();
        return true;
    };
    std::thread([client = client, sent, pipe] {
        auto const result = client.send(*sent);
        std::lock_guard lock(pipe->mutex);
        pipe->finished = true;
        if (!result) {
            pipe->failed = true;
            pipe->error = result.error().message;
        }
        pipe->changed.notify_all();
    }).detach();

    std::unique_lock lock(pipe->mutex);
    pipe->changed.wait(lock, [&] { return pipe->head.has_value() || pipe->finished; });
    if (!pipe->head)
        return std::unexpected("backend unreachable: " + pipe->error);

    response.status = pipe->head->status;
    std::optional<std::string> content_type;
    for (auto const name : git::relay_response_headers()) {
        for (auto const& header : pipe->head->headers) {
            if (!text::equal_ignoring_ascii_case(header.name, name))
                continue;
            if (name == "content-type" && !content_type)
                content_type = header.value;
            else
                response.headers.emplace(std::string(name), header.value);
        }
    }
    lock.unlock();
    response.set_chunked_content_provider(
        content_type.value_or(""),
        [pipe](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(pipe->mutex);
            pipe->changed.wait(lock, [&] { return !pipe->pieces.empty() || pipe->finished; });
            if (!pipe->pieces.empty()) {
                auto piece = std::move(pipe->pieces.front());
                pipe->pieces.pop_front();
                pipe->held -= piece.size();
                pipe->changed.notify_all();
                lock.unlock();
                return sink.write(piece.data(), piece.size());
            }
            // An answer cut off on the way from the site must not reach git
            // as a shorter whole one: the connection is dropped instead.
            if (pipe->failed)
                return false;
            sink.done();
            return true;
        },
        [pipe](bool) {
            std::lock_guard lock(pipe->mutex);
            pipe->abandoned = true;
            pipe->changed.notify_all();
        });
    if (!content_type)
        response.headers.erase("Content-Type");
    return {};
}

Result<void> GitPushRelay::Impl::push(std::string_view path, std::string_view query, Headers const& headers,
    git::AccountSession const& session, httplib::ContentReader const& reader, httplib::Response& response)
{
    auto const site = git::relay_site_base(session.site_url);
    std::string held;
    std::uint64_t sent_bytes = 0;
    std::optional<git::ChunkedUpload> upload;
    std::optional<std::string> failure;

    auto const send_next_chunk = [&](std::size_t length) -> bool {
        auto delivered = upload->send_chunk(std::string_view(held).substr(0, length), sent_bytes);
        if (!delivered) {
            failure = std::move(delivered.error());
            return false;
        }
        held.erase(0, length);
        sent_bytes += length;
        return true;
    };

    auto const read = reader([&](char const* data, std::size_t size) {
        held.append(data, size);
        note_held(held.size());
        if (!upload) {
            // Up to 1 MiB goes to the site in one request, as git sent it.
            if (held.size() <= git::kUploadChunkSize)
                return true;
            auto const repository = git::push_repository_segment(path);
            if (!repository) {
                failure = "unexpected push path " + std::string(path);
                return false;
            }
            auto started = git::new_chunked_upload(git::relay_upload_base(site, *repository), client,
                git::site_accepts_bearer(session.site_url) ? std::optional(session.token) : std::nullopt,
                options.retry_wait);
            if (!started) {
                failure = std::move(started.error());
                return false;
            }
            upload.emplace(std::move(*started));
        }
        while (held.size() >= git::kUploadChunkSize) {
            if (!send_next_chunk(git::kUploadChunkSize))
                return false;
        }
        return true;
    });
    if (failure)
        return std::unexpected(std::move(*failure));
    if (!read)
        return std::unexpected(std::string("reading push: the connection from git ended before the push did"));

    if (!upload)
        return forward("POST", git::relay_ordinary_target(site, path, query), headers, session, std::move(held), response);
    if (!held.empty() && !send_next_chunk(held.size()))
        return std::unexpected(std::move(*failure));
    auto const repository = git::push_repository_segment(path);
    return forward("POST", git::relay_final_push_url(site, *repository, upload->upload_id(), sent_bytes), headers,
        session, std::string(), response);
}

void GitPushRelay::Impl::handle(
    httplib::Request const& request, httplib::Response& response, httplib::ContentReader const* reader)
{
    std::optional<std::string> presented;
    if (request.has_header(std::string(git::kRelayTokenHeader)))
        presented = request.get_header_value(std::string(git::kRelayTokenHeader));
    if (!git::relay_token_matches(presented ? std::optional<std::string_view>(*presented) : std::nullopt, token)) {
        response.status = 403;
        return;
    }
    // The raw target: the library's own path is already percent-decoded,
    // which would hide an encoded dot or slash from the check.
    std::string_view const target = request.target;
    auto const question = target.find('?');
    auto const path = target.substr(0, question);
    auto const query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (!git::is_relayable_git_path(path)) {
        answer_text(response, 404, "The relay forwards only git's requests for one repository.");
        return;
    }
    auto const session = options.session ? options.session() : std::nullopt;
    if (!session) {
        answer_text(response, 401, "Not signed in to Quorval.");
        return;
    }
    auto const headers = collect_request_headers(request);
    hide_encodings_from_the_server(request);

    Result<void> answered;
    if (request.method == "POST" && path.ends_with("/git-receive-pack") && reader != nullptr) {
        answered = push(path, query, headers, *session, *reader, response);
    } else {
        std::optional<std::string> body;
        bool too_large = false;
        if (reader != nullptr) {
            // git sends a body through the relay only with a push; any other
            // body is held, up to one chunk's size, rather than streamed.
            body.emplace();
            auto const read = (*reader)([&](char const* data, std::size_t size) {
                body->append(data, size);
                too_large = body->size() > git::kUploadChunkSize;
                return !too_large;
            });
            if (too_large) {
                answer_text(response, 413, "The relay passes on bodies of other requests up to 1 MiB.");
                return;
            }
            if (!read) {
                answered = std::unexpected(std::string("reading push: the connection from git ended early"));
            }
        }
        if (answered)
            answered = forward(request.method,
                git::relay_ordinary_target(git::relay_site_base(session->site_url), path, query), headers, *session,
                std::move(body), response);
    }
    if (!answered) {
        log::warn(kRelayLog, "git push relay: request failed",
            { { "error", answered.error() }, { "path", std::string(path) } });
        response.headers.clear();
        answer_text(response, 502, answered.error());
    }
}

GitPushRelay::GitPushRelay(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

GitPushRelay::~GitPushRelay()
{
    stop();
}

Result<std::unique_ptr<GitPushRelay>> GitPushRelay::start(Options options)
{
    auto client = options.client ? *options.client : make_relay_client();
    auto impl = std::make_unique<Impl>(std::move(client));
    impl->options = std::move(options);
    auto token = draw_relay_token();
    if (!token)
        return std::unexpected(std::string("the system's random source cannot be read"));
    impl->token = std::move(*token);

    auto& server = impl->server;
    use_loopback_socket_options(server);
    // A refused request leaves its body unread; a fresh connection for each
    // request keeps those bytes from being read as the next request.
    server.set_keep_alive_max_count(1);
    auto* raw = impl.get();
    auto const plain = [raw](httplib::Request const& request, httplib::Response& response) {
        raw->handle(request, response, nullptr);
    };
    auto const with_body = [raw](httplib::Request const& request, httplib::Response& response,
                               httplib::ContentReader const& reader) { raw->handle(request, response, &reader); };
    server.Get(".*", plain);
    server.Options(".*", plain);
    server.Post(".*", with_body);
    server.Put(".*", with_body);
    server.Patch(".*", with_body);
    server.Delete(".*", with_body);

    errno = 0;
    auto const port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return std::unexpected(fmt::format("bind: {}", errno != 0 ? std::strerror(errno) : "no free port"));
    impl->base_url = fmt::format("http://127.0.0.1:{}", port);
    impl->thread = std::thread([raw] {
        if (!raw->server.listen_after_bind())
            log::warn(kRelayLog, fmt::format("git push relay stopped: {}", "the listener failed"));
    });
    while (!server.is_running() && impl->thread.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<GitPushRelay>(new GitPushRelay(std::move(impl)));
}

std::string const& GitPushRelay::base_url() const
{
    return m_impl->base_url;
}

std::string const& GitPushRelay::token() const
{
    return m_impl->token;
}

std::size_t GitPushRelay::peak_held_bytes() const
{
    return m_impl->peak_held.load();
}

void GitPushRelay::stop()
{
    if (!m_impl || !m_impl->thread.joinable())
        return;
    m_impl->server.stop();
    m_impl->thread.join();
}

void GitPushRelay::wait()
{
    if (m_impl && m_impl->thread.joinable())
        m_impl->thread.join();
}

void start_git_push_relay(std::shared_ptr<git::GitContext> context)
{
    if (!context)
        return;
    // Not on the runtime: the relay's owner waits for as long as the process
    // runs, and the runtime's shutdown would wait for it in turn.
    auto serve = [context] {
        set_current_thread_name("git-push-relay");
        GitPushRelay::Options options;
        options.session = [context] { return context->sessions.current(); };
        auto relay = GitPushRelay::start(std::move(options));
        if (!relay) {
            log::warn(kRelayLog, fmt::format("git push relay failed to start: {}", relay.error()));
            return;
        }
        log::info(kRelayLog, fmt::format("git push relay listening on {}", (*relay)->base_url()));
        // The first relay's address stays for the whole run; a second one
        // stops again unannounced.
        if (context->relay.current())
            return;
        context->relay.publish({ (*relay)->base_url(), (*relay)->token() });
        (*relay)->wait();
    };
    try {
        std::thread(std::move(serve)).detach();
    } catch (std::system_error const& error) {
        log::warn(kRelayLog, std::string("git push relay failed to start: ") + error.what());
    }
}

} // namespace quorval
