/*
 * Sends share uploads with a bearer token, over HTTP clients that WebClients builds on first use
 * and then hands out again. A small blob goes out as one multipart POST; a larger one goes through
 * git's chunked upload, and a closing POST follows once the chunks are through. Both POSTs pass
 * through authorized_json_request, which turns the answer, or the lack of one, into an
 * HttpStatusResult. Each way of sending checks the address before the token is used.
 */
#include "commands/web/share_transfer.h"

#include <chrono>
#include <thread>

#include "net/url_checks.h"

namespace quorval {

namespace {

constexpr auto kShareConnectTimeout = std::chrono::seconds(30);
constexpr auto kShareRequestTimeout = std::chrono::seconds(900);
constexpr auto kFetchTimeout = std::chrono::seconds(60);

Result<net::HttpClient> build_client(std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect)
{
    net::HttpClientOptions options;
    options.user_agent.clear();
    options.timeout = timeout;
    // Without a connect limit the default of HttpClientOptions stays in force.
    if (connect)
        options.connect_timeout = *connect;
    return net::HttpClient::create(std::move(options));
}

} // namespace

Result<net::HttpClient> WebClients::share_http_client()
{
    // Threads that arrive together wait here until one has filled m_share, so the dereference
    // below finds a value. A failed build is stored as well and is not tried again.
    std::call_once(m_share_once, [this] { m_share = build_client(kShareRequestTimeout, kShareConnectTimeout); });
    return *m_share;
}

Result<net::HttpClient> WebClients::http_fetch_client()
{
    // The 60 s hold for the whole request, connecting included: no
    // shorter limit of its own on the connection.
    std::call_once(m_fetch_once, [this] { m_fetch = build_client(kFetchTimeout, kFetchTimeout); });
    return *m_fetch;
}

bool share_token_may_go_to(std::string_view url)
{
    return net::may_carry_secret(url, net::LocalNetwork::No);
}

HttpStatusResult authorized_json_request(net::HttpClient const& client, net::HttpRequest request, std::string const& token)
{
    // The check comes before the header is added, so the token does not even enter a request for a
    // refused address.
    if (!share_token_may_go_to(request.url))
        return { false, 0, std::string(kShareTokenOnlyOverHttps) };
    request.headers.push_back({ "Authorization", "Bearer " + token });
    request.headers.push_back({ "Accept", "application/json" });
    auto const answer = client.send(request);
    // Only a missing answer gives status 0. A 404 is an answer: ok is false, status is 404 and
    // body holds the server's text.
    if (!answer)
        return { false, 0, answer.error().message };
    return { answer->is_success(), answer->status, net::response_body_text(*answer, answer->body) };
}

HttpStatusResult upload_share_blob(net::HttpClient const& client, std::string const& url, std::string const& token,
    std::string_view bytes, net::RetryWaiting const& wait)
{
    // Checked here too because new_chunked_upload is given the token directly, without passing
    // through authorized_json_request.
    if (!share_token_may_go_to(url))
        return { false, 0, std::string(kShareTokenOnlyOverHttps) };
    // A blob of exactly the chunk size, or an empty one, still goes as a single POST.
    if (bytes.size() <= git::kUploadChunkSize) {
        auto form = git::multipart_blob_part(bytes);
        net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back({ "Content-Type", std::move(form.content_type) });
        request.body = std::move(form.body);
        return authorized_json_request(client, std::move(request), token);
    }
    auto upload = git::new_chunked_upload(url + "/chunks", client, token, wait);
    if (!upload)
        return { false, 0, upload.error() };
    if (auto sent = git::upload_chunks(*upload, bytes); !sent)
        return { false, 0, sent.error() };
    net::HttpRequest closing;
    closing.method = "POST";
    // Sent only after the chunks went through, as it names the upload they belong to. `url` must
    // have no query of its own, since "?upload=" is appended as it stands.
    closing.url = url + "?upload=" + upload->upload_id();
    return authorized_json_request(client, std::move(closing), token);
}

HttpStatusResult upload_share_blob_pieces(net::HttpClient const& client, std::string const& url, std::string const& token,
    std::uint64_t size, BlobPieces const& next, net::RetryWaiting const& wait)
{
    if (!share_token_may_go_to(url))
        return { false, 0, std::string(kShareTokenOnlyOverHttps) };
    // The last chunk is whatever remains: 2.5 MiB in 1 MiB chunks gives 1, 1 and 0.5 MiB. An
    // offset beyond `size` would wrap the unsigned subtraction, so callers stay at or below it.
    auto const chunk_of = [size](std::uint64_t offset) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(git::kUploadChunkSize, size - offset));
    };
    // The first piece is made before anything is sent, so a source that fails at once causes no
    // traffic. For size 0 `next` is called with an empty span.
    std::string current(chunk_of(0), '\0');
    if (auto made = next(current); !made)
        return { false, 0, made.error() };
    if (size <= git::kUploadChunkSize)
        return upload_share_blob(client, url, token, current, wait);

    auto upload = git::new_chunked_upload(url + "/chunks", client, token, wait);
    if (!upload)
        return { false, 0, upload.error() };
    std::uint64_t offset = 0;
    std::string following;
    for (;;) {
        auto const after = offset + current.size();
        Result<void> made;
        std::thread maker;
        // The helper thread writes only `following` and `made` while this thread sends `current`,
        // so the two share no buffer. `next` may therefore run on another thread, but one call at
        // a time.
        if (after < size) {
            following.resize(chunk_of(after));
            maker = std::thread([&] { made = next(following); });
        }
        auto const sent = upload->send_chunk(current, offset);
        // Joined before any return: the thread refers to locals of this round, `made` may be read
        // only after it ends, and destroying a joinable std::thread terminates the program.
        if (maker.joinable())
            maker.join();
        // When both the sending and the making fail, the sending error is the one reported.
        if (!sent)
            return { false, 0, sent.error() };
        if (after == size)
            break;
        if (!made)
            return { false, 0, made.error() };
        offset = after;
        // Swapping reuses both buffers, and the resize above gives `following` its new length in
        // the next round.
        current.swap(following);
    }
    net::HttpRequest closing;
    closing.method = "POST";
    closing.url = url + "?upload=" + upload->upload_id();
    return authorized_json_request(client, std::move(closing), token);
}

} // namespace quorval
