#include "net/download.h"

#include "base/error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace quorval::net {

namespace fs = std::filesystem;

namespace {

files::UniqueFd download_create_partial(fs::path const& path)
{
    // O_NOFOLLOW: a link planted at the partial file's name is not written through.
    return files::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
}

} // namespace

std::expected<DownloadedFile, DownloadError> download_to_file(HttpClient const& client, HttpRequest request,
    DownloadOptions const& options, std::function<bool(DownloadError const&)> const& keep_partial)
{
    auto fail = [&](DownloadError error) -> std::expected<DownloadedFile, DownloadError> {
        if (!keep_partial || !keep_partial(error)) {
            std::error_code ignored;
            fs::remove(options.partial, ignored);
        }
        return std::unexpected(std::move(error));
    };

    auto hasher = Sha256Hasher::create();
    if (!hasher)
        return std::unexpected(DownloadError { DownloadErrorKind::ChecksumUnavailable, {}, {}, {} });

    std::optional<HttpResponseHead> head;
    std::optional<DownloadError> failure;
    files::UniqueFd file;
    std::uint64_t received = 0;

    // The digest is of the bytes as published, never of a decoded body.
    request.decoding = ContentDecoding::Off;
    if (options.max_bytes)
        request.max_body_bytes = options.max_bytes;
    if (options.speed_floor)
        request.low_speed = options.speed_floor;
    request.on_head = [&](HttpResponseHead const& answer) {
        head = answer;
        if (!answer.is_success())
            return false;
        file = download_create_partial(options.partial);
        if (!file.valid()) {
            failure = DownloadError { DownloadErrorKind::Write, os_errno_text(errno), {}, answer };
            return false;
        }
        if (options.on_partial_created)
            options.on_partial_created(answer);
        return true;
    };
    bool const hashing = options.expected_sha256 || options.digest == DigestWhen::Always;
    request.on_body = [&](std::string_view piece) {
        if (hashing && !hasher->update(piece)) {
            failure = DownloadError { DownloadErrorKind::ChecksumFailed, {}, {}, head };
            return false;
        }
        if (int const error = files::write_fully(file.get(), piece); error != 0) {
            failure = DownloadError { DownloadErrorKind::Write, os_errno_text(error), {}, head };
            return false;
        }
        received += piece.size();
        if (options.on_progress && !options.on_progress(received, head ? head->content_length : std::nullopt)) {
            failure = DownloadError { DownloadErrorKind::Stopped, {}, {}, head };
            return false;
        }
        return true;
    };

    auto const response = client.send(request);
    if (failure || !response || (head && !head->is_success()))
        file.reset();
    if (failure)
        return fail(std::move(*failure));
    if (head && !head->is_success())
        return fail(DownloadError { DownloadErrorKind::Status, {}, {}, head });
    if (!response) {
        auto kind = !head ? DownloadErrorKind::Unreached : DownloadErrorKind::Interrupted;
        if (response.error().kind == HttpErrorKind::Cancelled)
            kind = DownloadErrorKind::Cancelled;
        return fail(DownloadError { kind, response.error().message, response.error(), head });
    }
    if (!file.valid()) {
        // An answer without a body still makes an (empty) file.
        file = download_create_partial(options.partial);
        if (!file.valid())
            return fail(DownloadError { DownloadErrorKind::Write, os_errno_text(errno), {}, *response });
    }
    if (int const closed = file.close(); closed != 0)
        return fail(DownloadError { DownloadErrorKind::Close, os_errno_text(closed), {}, *response });

    std::string digest_text;
    if (hashing) {
        auto const digest = hasher->finish();
        if (digest)
            hex_encode_lower(*digest, digest_text);
        if (!digest || (options.expected_sha256 && digest_text != *options.expected_sha256))
            return fail(DownloadError { DownloadErrorKind::Mismatch, {}, {}, *response });
    }

    std::error_code renamed;
    fs::rename(options.partial, options.target, renamed);
    if (renamed)
        return fail(DownloadError { DownloadErrorKind::Rename, os_error_text(renamed), {}, *response });
    return DownloadedFile { options.target, received, std::move(digest_text), *response };
}

} // namespace quorval::net
