#include "git/git_push_relay.h"

#include "base/log.h"
#include "base/thread_name.h"
#include "base/text.h"
#include "base/uuid.h"
#include "git/git_config.h"
#include "git/git_runner.h"
#include "git/relay_request.h"
#include "server/local_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {

namespace {

constexpr std::string_view kRelayLog = "orvantis_lib::git_push_relay";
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
Headers collect_request_headers(http::Request const& request)
{
    Headers collected;
    for (auto const name : git::relay_request_headers()) {
        for (auto const& [seen, value] : request.headers) {
            if (text::equal_ignoring_ascii_case(seen, name))
                collected.push_back({ std::string(name), value });
        }
    }
    return collected;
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

// One request's send to the site, on a thread the request owns, so the
// answer can stream back to git while it arrives. It ends with the answer:
// once git has it (or the relay gives it up) the send is cancelled and its
// thread joined; the server's stop cancels it too.
class UpstreamSend {
public:
    UpstreamSend(net::HttpClient client, net::HttpRequest request, rt::CancellationToken const& stopping)
        : m_pipe(std::make_shared<AnswerPipe>())
        , m_on_stop(stopping.on_cancel([cancel = m_cancel]() mutable { cancel.cancel(); }))
    {
        request.cancel = m_cancel;
        auto pipe = m_pipe;
        request.on_head = [pipe](net::HttpResponseHead const& head) {
            std::lock_guard lock(pipe->mutex);
            pipe->head = head;
            pipe->changed.notify_all();
            return !pipe->abandoned;
        };
        request.on_body = [pipe](std::string_view piece) {
            std::unique_lock lock(pipe->mutex);
            pipe->changed.wait(lock, [&] { return pipe->held < kAnswerBacklog || pipe->abandoned; });
            if (pipe->abandoned)
                return false;
            pipe->pieces.emplace_back(piece);
            pipe->held += piece.size();
            pipe->changed.notify_all();
            return true;
        };
        m_thread = std::thread([client = std::move(client), request = std::move(request), pipe] {
            auto const result = client.send(request);
            std::lock_guard lock(pipe->mutex);
            pipe->finished = true;
            if (!result) {
                pipe->failed = true;
                pipe->error = result.error().message;
            }
            pipe->changed.notify_all();
        });
    }
    UpstreamSend(UpstreamSend const&) = delete;
    UpstreamSend& operator=(UpstreamSend const&) = delete;
    ~UpstreamSend()
    {
        {
            std::lock_guard lock(m_pipe->mutex);
            m_pipe->abandoned = true;
            m_pipe->changed.notify_all();
        }
        m_cancel.cancel();
        if (m_thread.joinable())
            m_thread.join();
    }

    AnswerPipe& pipe() { return *m_pipe; }

private:
    std::shared_ptr<AnswerPipe> m_pipe;
    rt::CancellationToken m_cancel;
    rt::CancelRegistration m_on_stop;
    std::thread m_thread;
};

// The next piece of the site's answer for the server to write to git.
http::BodyPiece next_answer_piece(AnswerPipe& pipe)
{
    std::unique_lock lock(pipe.mutex);
    pipe.changed.wait(lock, [&] { return !pipe.pieces.empty() || pipe.finished; });
    if (!pipe.pieces.empty()) {
        auto piece = std::move(pipe.pieces.front());
        pipe.pieces.pop_front();
        pipe.held -= piece.size();
        pipe.changed.notify_all();
        return { http::BodyPiece::Kind::Data, std::move(piece) };
    }
    // An answer cut off on the way from the site must not reach git as a
    // shorter whole one: the connection is dropped instead.
    if (pipe.failed)
        return { http::BodyPiece::Kind::Abort, {} };
    return { http::BodyPiece::Kind::End, {} };
}

} // namespace

struct GitPushRelay::Impl {
    Options options;
    net::HttpClient client;
    std::string token;
    std::string base_url;
    std::unique_ptr<http::LocalServer> server;
    std::thread thread;
    std::mutex stop_mutex;
    std::atomic<std::size_t> peak_held { 0 };

    explicit Impl(net::HttpClient relay_client) : client(std::move(relay_client)) { }

    void note_held(std::size_t held)
    {
        auto seen = peak_held.load();
        while (held > seen && !peak_held.compare_exchange_weak(seen, held)) { }
    }

    http::StreamedResponse handle(http::StreamedRequest& request);
    Result<http::StreamedResponse> forward(std::string const& method, std::string const& url, Headers const& headers,
        git::AccountSession const& session, std::optional<std::string> body, rt::CancellationToken const& stopping);
    Result<http::StreamedResponse> push(std::string_view path, std::string_view query, Headers const& headers,
        git::AccountSession const& session, http::StreamedRequest& request);
};

Result<http::StreamedResponse> GitPushRelay::Impl::forward(std::string const& method, std::string const& url,
    Headers const& headers, git::AccountSession const& session, std::optional<std::string> body,
    rt::CancellationToken const& stopping)
{
    net::HttpRequest sent;
    sent.method = method;
    sent.url = url;
    sent.headers = headers;
    // The token travels only where it is safe: an https site (or loopback).
    if (git::site_accepts_bearer(session.site_url))
        sent.headers.push_back({ "Authorization", "Bearer " + session.token });
    sent.body = std::move(body);
    sent.decoding = net::ContentDecoding::Off;
    // A redirect would carry the bearer token wherever the site points.
    sent.redirects = net::FollowRedirects::No;

    auto send = std::make_shared<UpstreamSend>(client, std::move(sent), stopping);
    auto& pipe = send->pipe();
    std::unique_lock lock(pipe.mutex);
    pipe.changed.wait(lock, [&] { return pipe.head.has_value() || pipe.finished; });
    if (!pipe.head)
        return std::unexpected("backend unreachable: " + pipe.error);

    http::StreamedResponse answer;
    answer.head.status = pipe.head->status;
    bool typed = false;
    for (auto const name : git::relay_response_headers()) {
        for (auto const& header : pipe.head->headers) {
            if (!text::equal_ignoring_ascii_case(header.name, name))
                continue;
            // The first Content-Type is the answer's; an empty one is still sent.
            if (name == "content-type" && !typed && !header.value.empty())
                answer.head.content_type = header.value;
            else if (!(name == "content-type" && typed))
                answer.head.headers.emplace_back(std::string(name), header.value);
            if (name == "content-type")
                typed = true;
        }
    }
    lock.unlock();
    answer.next_piece = [send] { return next_answer_piece(send->pipe()); };
    return answer;
}

Result<http::StreamedResponse> GitPushRelay::Impl::push(std::string_view path, std::string_view query,
    Headers const& headers, git::AccountSession const& session, http::StreamedRequest& request)
{
    auto const site = git::relay_site_base(session.site_url);
    auto const& stopping = request.stopping;
    std::string held;
    std::uint64_t sent_bytes = 0;
    std::optional<git::ChunkedUpload> upload;
    std::optional<std::string> failure;

    auto const send_next_chunk = [&](std::size_t length) -> bool {
        auto delivered = upload->send_chunk(std::string_view(held).substr(0, length), sent_bytes, stopping);
        if (!delivered) {
            failure = std::move(delivered.error());
            return false;
        }
        held.erase(0, length);
        sent_bytes += length;
        return true;
    };

    auto const read = request.read_body([&](std::string_view piece) {
        held.append(piece);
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
        return forward(
            "POST", git::relay_ordinary_target(site, path, query), headers, session, std::move(held), stopping);
    if (!held.empty() && !send_next_chunk(held.size()))
        return std::unexpected(std::move(*failure));
    auto const repository = git::push_repository_segment(path);
    return forward("POST", git::relay_final_push_url(site, *repository, upload->upload_id(), sent_bytes), headers,
        session, std::string(), stopping);
}

http::StreamedResponse GitPushRelay::Impl::handle(http::StreamedRequest& streamed)
{
    auto const& request = streamed.request;
    if (!git::relay_token_matches(request.header(git::kRelayTokenHeader), token))
        return { http::empty_response(403), {} };
    // The raw target: a percent-decoded path would hide an encoded dot or
    // slash from the check.
    std::string_view const path = request.path;
    std::string_view const query = request.query;
    if (!git::is_relayable_git_path(path))
        return { http::text_response(404, "The relay forwards only git's requests for one repository."), {} };
    auto const session = options.session ? options.session() : std::nullopt;
    if (!session)
        return { http::text_response(401, "Not signed in to Quorval."), {} };
    auto const headers = collect_request_headers(request);

    Result<http::StreamedResponse> answered;
    if (request.method == "POST" && path.ends_with("/git-receive-pack") && streamed.read_body) {
        answered = push(path, query, headers, *session, streamed);
    } else {
        std::optional<std::string> body;
        bool too_large = false;
        if (streamed.read_body) {
            // git sends a body through the relay only with a push; any other
            // body is held, up to one chunk's size, rather than streamed.
            body.emplace();
            auto const read = streamed.read_body([&](std::string_view piece) {
                body->append(piece);
                too_large = body->size() > git::kUploadChunkSize;
                return !too_large;
            });
            if (too_large)
                return { http::text_response(413, "The relay passes on bodies of other requests up to 1 MiB."), {} };
            if (!read)
                answered = std::unexpected(std::string("reading push: the connection from git ended early"));
        }
        if (answered)
            answered = forward(request.method,
                git::relay_ordinary_target(git::relay_site_base(session->site_url), path, query), headers, *session,
                std::move(body), streamed.stopping);
    }
    if (!answered) {
        log::warn(kRelayLog, "git push relay: request failed",
            { { "error", answered.error() }, { "path", std::string(path) } });
        return { http::text_response(502, answered.error()), {} };
    }
    return std::move(*answered);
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

    http::LocalServer::Options server_options;
    // A push has no size limit of its own: it streams through in chunks.
    server_options.max_body = std::numeric_limits<std::size_t>::max();
    server_options.read_timeout = git::kPushRelayReadTimeout;
    // A refused request leaves its body unread; a fresh connection for each
    // request keeps those bytes from being read as the next request.
    server_options.requests_per_connection = 1;
    auto* raw = impl.get();
    auto server = http::LocalServer::bind(
        std::move(server_options), [raw](http::StreamedRequest& request) { return raw->handle(request); });
    if (!server) {
        auto reason = std::string_view(server.error());
        reason.remove_prefix(std::min(reason.find(": ") + 2, reason.size()));
        return std::unexpected(fmt::format("bind: {}", reason));
    }
    impl->server = std::move(*server);
    impl->base_url = fmt::format("http://127.0.0.1:{}", impl->server->port());
    impl->thread = std::thread([raw] {
        set_current_thread_name("git-push-relay");
        if (!raw->server->serve())
            log::warn(kRelayLog, fmt::format("git push relay stopped: {}", "the listener failed"));
    });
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
    if (!m_impl)
        return;
    std::lock_guard lock(m_impl->stop_mutex);
    if (m_impl->server)
        m_impl->server->stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

std::unique_ptr<GitPushRelay> start_git_push_relay(std::shared_ptr<git::GitContext> context)
{
    if (!context)
        return nullptr;
    GitPushRelay::Options options;
    options.session = [context] { return context->sessions.current(); };
    auto relay = GitPushRelay::start(std::move(options));
    if (!relay) {
        log::warn(kRelayLog, fmt::format("git push relay failed to start: {}", relay.error()));
        return nullptr;
    }
    log::info(kRelayLog, fmt::format("git push relay listening on {}", (*relay)->base_url()));
    // The first relay's address stays for the whole run; a second one stops
    // again unannounced.
    if (context->relay.current())
        return nullptr;
    context->relay.publish({ (*relay)->base_url(), (*relay)->token() });
    return std::move(*relay);
}

} // namespace quorval
