// What web shares and organisation shares send through: the web area's two
// HTTP clients (share transfers, and the front end's generic fetch), each
// built on first use, the bearer-authorised request that always answers an
// HttpStatusResult, and a blob's upload in one request or in 1 MiB chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record_fields.h"
#include "git/chunked_upload.h"
#include "net/http_client.h"
#include "net/retry.h"

namespace quorval {

/// The reply of every share upload: `ok` for a 2xx status; status 0 when no
/// answer came or a chunk could not be delivered, `body` then being the
/// error text or the chunk's message.
struct HttpStatusResult {
    bool ok = false;
    int status = 0;
    std::string body;
    friend bool operator==(HttpStatusResult const&, HttpStatusResult const&) = default;
};

/// The web area's clients. Each is built once, on its first use; a build
/// that fails keeps its reason, which every later use answers.
class WebClients {
public:
    /// Share transfers: 30 s to connect, 900 s a request, no user agent.
    [[nodiscard]] Result<net::HttpClient> share_http_client();
    /// The generic fetch: 60 s a request, no user agent.
    [[nodiscard]] Result<net::HttpClient> http_fetch_client();

    /// How a chunk waits before it is sent again; tests put an instant one here.
    net::RetryWaiting chunk_wait;

private:
    std::once_flag m_share_once;
    std::optional<Result<net::HttpClient>> m_share;
    std::once_flag m_fetch_once;
    std::optional<Result<net::HttpClient>> m_fetch;
};

/// The bearer token of the share service travels only where a secret may:
/// https, or plain http to this computer. Elsewhere a transfer answers this.
inline constexpr std::string_view kShareTokenOnlyOverHttps = "the share service's token is sent only over https";
[[nodiscard]] bool share_token_may_go_to(std::string_view url);

/// Sends `request` with "Authorization: Bearer <token>" and "Accept:
/// application/json" added; no answer gives status 0 and the error text, and
/// so does an address the token may not go to, unsent.
[[nodiscard]] HttpStatusResult authorized_json_request(net::HttpClient const& client, net::HttpRequest request,
    std::string const& token);

/// Uploads `bytes` to `url`: up to 1 MiB as one multipart POST; more in
/// chunks to "<url>/chunks/<id>", strictly in order, then a POST to
/// "<url>?upload=<id>". The first chunk that fails ends it with status 0
/// and the chunk's message; an address the token may not go to is refused
/// before anything is sent.
[[nodiscard]] HttpStatusResult upload_share_blob(net::HttpClient const& client, std::string const& url,
    std::string const& token, std::string_view bytes, net::RetryWaiting const& wait = {});

/// Writes the next `out.size()` bytes of a body into `out`.
using BlobPieces = std::function<Result<void>(std::span<char> out)>;

/// upload_share_blob for a body of `size` bytes that `next` produces in
/// order, a chunk at a time: while one chunk is on its way the next is
/// made, and no more than two are held. A piece that cannot be made ends
/// the upload with status 0 and its message.
[[nodiscard]] HttpStatusResult upload_share_blob_pieces(net::HttpClient const& client, std::string const& url,
    std::string const& token, std::uint64_t size, BlobPieces const& next, net::RetryWaiting const& wait = {});

} // namespace quorval

template <>
struct quorval::json::Record<quorval::HttpStatusResult> {
    static constexpr auto description = json::describe<HttpStatusResult>("HttpStatusResult", json::ArrayForm::Allowed,
        json::field("ok", &HttpStatusResult::ok), json::field("status", &HttpStatusResult::status),
        json::field("body", &HttpStatusResult::body));
};
