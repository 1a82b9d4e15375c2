/*
 * Cuts a body into chunks and sends them one after another, each as a multipart POST with its byte
 * offset in the query. new_chunked_upload fixes the id and the chunk address, upload_chunks walks
 * the body, and send_chunk builds the request for each try and sorts the final answer into
 * delivered or failed. The upload object keeps no progress, so the offset always comes from the
 * caller.
 */
#include "git/chunked_upload.h"

#include "base/text.h"
#include "base/uuid.h"
#include "net/retry.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

namespace quorval::git {

namespace {

constexpr int kChunkAttempts = 3;

// The size a 409 answer reports, when its body is a JSON object whose "size"
// is a non-negative integer.
std::optional<std::uint64_t> conflict_size(std::string const& body)
{
    // A body that is not JSON gives a discarded value instead of throwing, and that is no object,
    // so it ends as nullopt.
    auto const parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return std::nullopt;
    auto const size = parsed.find("size");
    if (size == parsed.end())
        return std::nullopt;
    // The parser stores a number without a minus sign as unsigned. One too big for 64 bits becomes
    // floating point and falls through to nullopt, as 5.0 does.
    if (size->is_number_unsigned())
        return size->get<std::uint64_t>();
    if (size->is_number_integer() && size->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(size->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

MultipartBody multipart_blob_part(std::string_view bytes)
{
    std::string boundary;
    // With no ids the candidates run "quorval-x", "quorval-quorval-xx" and so on, nine characters
    // longer each round, so the loop ends at the latest when the boundary outgrows the bytes.
    do {
        auto const id = random_uuid_v4();
        // Without the random source the boundary is still unique to these
        // bytes: it is lengthened until they do not hold it.
        boundary = "quorval-" + id.value_or(boundary + "x");
    } while (bytes.find(boundary) != std::string_view::npos);

    MultipartBody form;
    form.content_type = "multipart/form-data; boundary=" + boundary;
    // The fixed text around the chunk is 116 bytes, so 160 is enough to avoid a reallocation that
    // would copy the chunk again.
    form.body.reserve(bytes.size() + 2 * boundary.size() + 160);
    form.body += "--" + boundary + "\r\n";
    form.body += "Content-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n";
    form.body += "Content-Type: application/octet-stream\r\n\r\n";
    form.body += bytes;
    // The leading line break belongs to the boundary, not to the part, so the chunk's own bytes
    // arrive unchanged.
    form.body += "\r\n--" + boundary + "--\r\n";
    return form;
}

ChunkedUpload::ChunkedUpload(std::string upload_id, std::string chunk_url_base, net::HttpClient client,
    std::optional<std::string> bearer_token, net::RetryWaiting waiting)
    : m_upload_id(std::move(upload_id))
    , m_chunk_url_base(std::move(chunk_url_base))
    , m_client(std::move(client))
    , m_bearer_token(std::move(bearer_token))
    , m_waiting(std::move(waiting))
{
}

Result<ChunkedUpload> new_chunked_upload(std::string_view upload_url, net::HttpClient client,
    std::optional<std::string> bearer_token, net::RetryWaiting waiting)
{
    auto id = random_uuid_v4();
    if (!id)
        return std::unexpected(std::string("Could not start an upload: the system's random source cannot be read."));
    while (upload_url.ends_with('/'))
        upload_url.remove_suffix(1);
    // Built before the return moves the id away.
    auto base = std::string(upload_url) + "/" + *id;
    return ChunkedUpload(std::move(*id), std::move(base), std::move(client), std::move(bearer_token), std::move(waiting));
}

Result<void> ChunkedUpload::send_chunk(
    std::string_view chunk, std::uint64_t offset, std::optional<rt::CancellationToken> const& cancel) const
{
    // What the server holds once this chunk is stored; a 409 is measured against it.
    auto const end = offset + chunk.size();
    net::RetryPolicy policy;
    policy.attempts = kChunkAttempts;
    // One second after the first try, two after the second.
    policy.base_backoff = std::chrono::seconds(1);
    policy.multiplier = 2;
    policy.max_backoff = std::chrono::seconds(kChunkAttempts - 1);
    policy.retry_status = [](int status) { return status >= 500 && status <= 599; };
    policy.retry_error = [](net::HttpError const&) { return true; };
    policy.retry_after = net::RetryAfter::Ignore;
    auto const make_request = [&](int) {
        // Each try copies the chunk once into a fresh form; nothing of an
        // earlier try is kept.
        auto form = multipart_blob_part(chunk);
        net::HttpRequest request;
        request.method = "POST";
        request.url = fmt::format("{}?offset={}", m_chunk_url_base, offset);
        if (m_bearer_token)
            request.headers.push_back({ "Authorization", "Bearer " + *m_bearer_token });
        request.headers.push_back({ "X-Upload-Chunk-Size", std::to_string(chunk.size()) });
        request.headers.push_back({ "Content-Type", std::move(form.content_type) });
        request.body = std::move(form.body);
        // A redirect is not followed, so token and chunk go only to the chunk address.
        request.redirects = net::FollowRedirects::No;
        request.decoding = net::ContentDecoding::Off;
        return request;
    };

    auto const sent = net::send_with_retry(m_client, make_request, policy, m_waiting, cancel);
    auto const& answer = sent.result;
    if (!answer)
        return std::unexpected(fmt::format("chunk at byte {} failed: {}", offset, answer.error().message));
    if (answer->is_success())
        return {};
    if (answer->status == 409) {
        auto const size = conflict_size(answer->body);
        if (!size)
            return std::unexpected(fmt::format("upload out of step at byte {}: server has an unknown size", offset));
        // A try may be stored although its answer was lost. If the first chunk of 1048576 bytes is
        // then sent again and the 409 reports 1048576, nothing is missing.
        if (*size == end)
            return {};
        return std::unexpected(fmt::format("upload out of step at byte {}: server has {} bytes", offset, *size));
    }
    // A 5xx that outlasted the last try ends here too.
    return std::unexpected(
        fmt::format("chunk at byte {} failed: HTTP {} {}", offset, answer->status, text::trim_ascii_space(answer->body)));
}

Result<void> upload_chunks(ChunkedUpload const& upload, std::string_view body)
{
    // substr shortens the last piece: 2.5 MiB goes out at offsets 0, 1048576 and 2097152, the last
    // with 524288 bytes.
    for (std::size_t offset = 0; offset < body.size(); offset += kUploadChunkSize)
        QV_TRY(upload.send_chunk(body.substr(offset, kUploadChunkSize), offset));
    return {};
}

} // namespace quorval::git
