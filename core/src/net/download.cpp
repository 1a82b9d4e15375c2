/*
 * Downloads a response body into a partial file and renames it onto the target only once its
 * checks have passed. Both public overloads end in one shared routine, which hands the sender a
 * prepare step that installs head and body callbacks on the request. Those callbacks open, hash
 * and write the file, and record why they stopped in variables read after the send. Each run of
 * prepare resets that state, so a sender may retry.
 */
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
    // O_NOFOLLOW: a link planted at the partial file's name is not written
    // through. Readable too, for a caller's judge_body.
    return files::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
}

// Asks the disk to keep the rename itself, since syncing the file doesn't cover its directory
// entry. Failures are ignored because the file is already in place.
void download_flush_folder(fs::path const& file)
{
    auto folder = file.parent_path();
    // A bare name such as a.bin has an empty parent, which means the current directory.
    if (folder.empty())
        folder = ".";
    files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        (void)::fsync(dir.get());
}

/// Whether an error answer ends the transfer at its head, or is read to its
/// end so that a retrying sender sees its status.
enum class ErrorAnswers : bool { StopAtHead, ReadWhole };

std::expected<DownloadedFile, DownloadError> download_through(RetriedSender const& send, DownloadOptions const& options,
    std::function<bool(DownloadError const&)> const& keep_partial, ErrorAnswers error_answers)
{
    // Removes the partial unless keep_partial is set and accepts the error; a failed removal never
    // replaces the error reported.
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
    int attempts = 0;
    bool const hashing = options.expected_sha256 || options.digest == DigestWhen::Always;

    // The callbacks installed here refer to this function's locals, so send must be done with them
    // when it returns.
    auto const prepare = [&](HttpRequest& request) {
        // An attempt starts from nothing: a retried body is not appended to
        // the one before.
        head.reset();
        failure.reset();
        file.reset();
        // The first attempt uses the hasher made above. Later ones need a new one, because the old
        // one may have taken in part of an abandoned body.
        if (attempts++ != 0) {
            hasher = Sha256Hasher::create();
            if (!hasher)
                failure = DownloadError { DownloadErrorKind::ChecksumUnavailable, {}, {}, {} };
        }
        received = 0;
        // The digest is of the bytes as published unless the caller asks
        // for the decoded file.
        request.decoding = options.decoding;
        if (options.max_bytes)
            request.max_body_bytes = options.max_bytes;
        if (options.speed_floor)
            request.low_speed = options.speed_floor;
        request.on_head = [&, url = request.url](HttpResponseHead const& answer) {
            head = answer;
            if (failure)
                return false;
            if (!answer.is_success())
                return error_answers == ErrorAnswers::ReadWhole;
            // Refuses on the declared length before a file is created: with a limit of 100, a
            // length of 101 fails and 100 passes.
            if (options.max_bytes && answer.content_length && *answer.content_length > *options.max_bytes) {
                auto const text = "response body larger than " + std::to_string(*options.max_bytes) + " bytes";
                failure = DownloadError { DownloadErrorKind::Interrupted, text, HttpError { HttpErrorKind::TooLarge, text, url },
                    answer };
                return false;
            }
            file = download_create_partial(options.partial);
            if (!file.valid()) {
                failure = DownloadError { DownloadErrorKind::Write, os_errno_text(errno), {}, answer };
                return false;
            }
            if (options.on_partial_created)
                options.on_partial_created(answer);
            return true;
        };
        request.on_body = [&](std::string_view piece) {
            // An error answer's body is not the file; only its status counts.
            if (head && !head->is_success())
                return true;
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
    };

    auto const response = send(prepare);
    if (failure || !response || (head && !head->is_success()))
        file.reset();
    // The callbacks' own reason comes first: returning false can also make the send fail, and that
    // error would hide it. An error status is checked before the send's result for the same
    // reason.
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

    std::string digest_text;
    if (hashing) {
        auto const digest = hasher->finish();
        if (digest)
            hex_encode_lower(*digest, digest_text);
        // The comparison is of exact text, so the expected digest must be lower-case hex. A digest
        // that can't be finished counts as a mismatch too.
        if (!digest || (options.expected_sha256 && digest_text != *options.expected_sha256)) {
            file.reset();
            return fail(DownloadError { DownloadErrorKind::Mismatch, {}, {}, *response });
        }
    }

    // The judge sees the complete file before it gets its final name. Nothing here rewinds the
    // descriptor after writing, so a judge that reads must set its own position.
    auto const verdict = options.judge_body ? options.judge_body(file.get(), *response) : BodyVerdict::Rename;
    // Other verdicts delete the partial without asking keep_partial. Refuse becomes a Stopped
    // error; otherwise the call succeeds and names the target, although nothing was renamed onto
    // it.
    if (verdict != BodyVerdict::Rename) {
        file.reset();
        std::error_code ignored;
        fs::remove(options.partial, ignored);
        if (verdict == BodyVerdict::Refuse)
            return std::unexpected(DownloadError { DownloadErrorKind::Stopped, {}, {}, *response });
        return DownloadedFile { options.target, received, std::move(digest_text), *response };
    }
    // Data is synced before the rename, so that after a crash the target name doesn't point at
    // contents that never reached the disk.
    if (options.flush == FlushToDisk::Yes && ::fsync(file.get()) != 0)
        return fail(DownloadError { DownloadErrorKind::Write, os_errno_text(errno), {}, *response });
    // Closing can report a delayed write error, so it has to succeed before the rename.
    if (int const closed = file.close(); closed != 0)
        return fail(DownloadError { DownloadErrorKind::Close, os_errno_text(closed), {}, *response });

    std::error_code renamed;
    fs::rename(options.partial, options.target, renamed);
    if (renamed)
        return fail(DownloadError { DownloadErrorKind::Rename, os_error_text(renamed), {}, *response });
    if (options.flush == FlushToDisk::Yes)
        download_flush_folder(options.target);
    return DownloadedFile { options.target, received, std::move(digest_text), *response };
}

} // namespace

std::expected<DownloadedFile, DownloadError> download_to_file(RetriedSender const& send, DownloadOptions const& options,
    std::function<bool(DownloadError const&)> const& keep_partial)
{
    return download_through(send, options, keep_partial, ErrorAnswers::ReadWhole);
}

std::expected<DownloadedFile, DownloadError> download_to_file(HttpClient const& client, HttpRequest request,
    DownloadOptions const& options, std::function<bool(DownloadError const&)> const& keep_partial)
{
    // Runs prepare just once, so no later attempt depends on an error answer being read to its
    // end.
    auto const send_once = [&](PrepareDownload const& prepare) {
        prepare(request);
        return client.send(request);
    };
    return download_through(send_once, options, keep_partial, ErrorAnswers::StopAtHead);
}

} // namespace quorval::net
