// The one streamed download to a file: the body goes to a partial file beside
// the target while its SHA-256 digest is computed, and the target appears
// only by renaming a whole, checked file into place. Names, limits, which
// failures keep the partial file and every sentence stay the caller's.
#pragma once

#include "net/http_client.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorval::net {

/// Whether the body's digest is computed when none is expected.
enum class DigestWhen : bool { Always, Expected };

/// Yes: the file is flushed to stable storage before the rename and its
/// folder after, as the atomic write routine does.
enum class FlushToDisk : bool { No, Yes };

/// What becomes of a whole, checked body.
enum class BodyVerdict {
    Rename, // The partial file is renamed onto the target.
    Placed, // The caller wrote the target from it; the partial file is removed.
    Refuse, // The download stops (DownloadErrorKind::Stopped); the target is untouched.
};

/// Puts the download's hooks and limits on one attempt's request and starts
/// its file afresh.
using PrepareDownload = std::function<void(HttpRequest&)>;

/// Sends a download's request, and again as its caller's rules say (through
/// send_with_retry, or a service's own primitive), passing every attempt's
/// request through `prepare` last; gives the last outcome.
using RetriedSender = std::function<HttpResult(PrepareDownload const& prepare)>;

struct DownloadOptions {
    std::filesystem::path target;
    /// Where the bytes go until they are whole and checked; beside the
    /// target, so the final rename stays on one file system.
    std::filesystem::path partial;
    /// Lowercase hexadecimal. When set, only a body with this digest becomes
    /// the target; an empty text matches nothing.
    std::optional<std::string> expected_sha256;
    /// Expected: without an expected digest none is computed (the hash costs
    /// about as much as a loopback transfer), and DownloadedFile::sha256 is empty.
    DigestWhen digest = DigestWhen::Always;
    /// After each piece is written, with the announced length when there was
    /// one; false stops the download (DownloadErrorKind::Stopped).
    std::function<bool(std::uint64_t received, std::optional<std::uint64_t> announced)> on_progress;
    /// Once the partial file is made, before the first piece is written.
    std::function<void(HttpResponseHead const&)> on_partial_created;
    /// A longer body, or one announced longer, stops the download
    /// (DownloadErrorKind::Interrupted with the client's HttpErrorKind::TooLarge).
    std::optional<std::uint64_t> max_bytes;
    /// A transfer slower than this is given up.
    std::optional<LowSpeedLimit> speed_floor;
    FlushToDisk flush = FlushToDisk::No;
    /// On: a Content-Encoding is undone and the file holds the decoded body
    /// (the digest too is of it), for a caller that wants the file rather
    /// than the bytes as published.
    ContentDecoding decoding = ContentDecoding::Off;
    /// When set, called with the whole, checked partial file, still open for
    /// reading, before it is renamed; its verdict says what happens next. A
    /// caller that refuses keeps its own reason.
    std::function<BodyVerdict(int fd, HttpResponseHead const&)> judge_body;
};

enum class DownloadErrorKind {
    Status,              // The answer was not a 2xx; no file was written.
    Unreached,           // No answer at all: `http` tells why.
    Interrupted,         // The body broke off after the answer began: `http` tells why.
    Cancelled,           // The request's token was cancelled.
    Stopped,             // on_progress or judge_body asked to stop.
    Write,               // The partial file could not be made or written: `message` is the system's reason.
    Close,               // Closing it failed: `message` is the system's reason.
    Rename,              // The rename into place failed: `message` is the system's reason.
    ChecksumUnavailable, // The digest could not be started.
    ChecksumFailed,      // The digest could not take a piece.
    Mismatch,            // The digest differs from the expected one (or could not be finished).
};

struct DownloadError {
    DownloadErrorKind kind = DownloadErrorKind::Write;
    std::string message;
    std::optional<HttpError> http;
    /// The final answer's head, when one arrived.
    std::optional<HttpResponseHead> head;
};

struct DownloadedFile {
    std::filesystem::path path; // The target.
    std::uint64_t size = 0;
    std::string sha256; // Lowercase hexadecimal; empty when it was not computed.
    HttpResponseHead head;
};

/// Sends the request through `send` and streams a 2xx body to
/// `options.partial`, then renames it onto `options.target`. Each attempt
/// starts the partial file afresh; an error answer is read to its end
/// (within `max_bytes`) and dropped, so that the sender sees its status. The
/// body is taken as sent unless `options.decoding` says otherwise. On failure the partial file is
/// removed unless `keep_partial` says otherwise for that failure; the target
/// is never touched then.
[[nodiscard]] std::expected<DownloadedFile, DownloadError> download_to_file(RetriedSender const& send,
    DownloadOptions const& options, std::function<bool(DownloadError const&)> const& keep_partial = {});

/// Sends `request` once (its on_head and on_body are replaced); an error
/// answer ends the transfer at its head.
[[nodiscard]] std::expected<DownloadedFile, DownloadError> download_to_file(HttpClient const& client,
    HttpRequest request, DownloadOptions const& options,
    std::function<bool(DownloadError const&)> const& keep_partial = {});

} // namespace quorval::net
