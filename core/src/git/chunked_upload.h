// Large bodies go to the account's own server in pieces of 1 MiB, each its
// own POST with its own retries, so a dropped connection costs one piece and
// not the whole body. The uploader owns the wire form of one upload (its id,
// the chunk requests and the answers the server may give); the request that
// names the finished upload belongs to the caller.
//
//     auto upload = QV_TRY(new_chunked_upload(site + "/git/notes.git/uploads", client, token));
//     QV_TRY(upload_chunks(upload, body));
//     ... POST <site>/git/notes.git/git-receive-pack?upload=<upload.upload_id()>&size=<n>
#pragma once

#include "base/error.h"
#include "net/http_client.h"
#include "net/retry.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::git {

/// Every chunk but an upload's last has exactly this many bytes.
inline constexpr std::size_t kUploadChunkSize = 1'048'576;

/// The bytes and content type of a multipart/form-data form with one part:
/// the field "file", file name "blob", type application/octet-stream.
struct MultipartBody {
    std::string content_type; ///< "multipart/form-data; boundary=..."
    std::string body;
};

/// Wraps `bytes` as the form a chunk travels in, under a fresh random
/// boundary that does not occur in the bytes.
[[nodiscard]] MultipartBody multipart_blob_part(std::string_view bytes);

class ChunkedUpload {
public:
    /// The random version-4 id the server files this upload's pieces under.
    std::string const& upload_id() const { return m_upload_id; }
    /// The upload URL without trailing "/", then "/" and the id.
    std::string const& chunk_url_base() const { return m_chunk_url_base; }

    /// Sends the chunk that starts at byte `offset` of the body: up to three
    /// tries, waiting 1 s and then 2 s after a 5xx answer or a failed
    /// connection. A 409 counts as delivered only when the server says it
    /// holds exactly offset + the chunk's length bytes, and is never retried.
    /// The error is "chunk at byte <offset> failed: ..." or "upload out of
    /// step at byte <offset>: server has ...". A cancel ends the send and
    /// its retries at once.
    [[nodiscard]] Result<void> send_chunk(std::string_view chunk, std::uint64_t offset,
        std::optional<rt::CancellationToken> const& cancel = std::nullopt) const;

private:
    friend Result<ChunkedUpload> new_chunked_upload(
        std::string_view, net::HttpClient, std::optional<std::string>, net::RetryWaiting);
    ChunkedUpload(std::string upload_id, std::string chunk_url_base, net::HttpClient client,
        std::optional<std::string> bearer_token, net::RetryWaiting waiting);

    std::string m_upload_id;
    std::string m_chunk_url_base;
    net::HttpClient m_client;
    std::optional<std::string> m_bearer_token;
    net::RetryWaiting m_waiting;
};

/// Starts an upload to `upload_url` with a fresh id. Without a bearer token
/// the chunks carry no Authorization header (a site the token may not travel
/// to). `waiting` is how a chunk waits before it is sent again after a 5xx
/// answer or a failed connection: without a sleeper in real time, cut short
/// by the send's cancel; tests pass one that records the wait and returns at
/// once. Fails only when the system's random source cannot be read.
[[nodiscard]] Result<ChunkedUpload> new_chunked_upload(std::string_view upload_url, net::HttpClient client,
    std::optional<std::string> bearer_token, net::RetryWaiting waiting = {});

/// Sends a body held whole, chunk after chunk from offset 0, stopping at the
/// first chunk that fails with its message. An empty body sends nothing.
[[nodiscard]] Result<void> upload_chunks(ChunkedUpload const& upload, std::string_view body);

} // namespace quorval::git
