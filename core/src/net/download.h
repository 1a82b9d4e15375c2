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
    /// A longer body stops the download (DownloadErrorKind::Interrupted with
    /// the client's HttpErrorKind::TooLarge).
    std::optional<std::uint64_t> max_bytes;
    /// A transfer slower than this is given up.
    std::optional<LowSpeedLimit> speed_floor;
};

enum class DownloadErrorKind {
    Status,              // The answer was not a 2xx; no file was written.
    Unreached,           // No answer at all: `http` tells why.
    Interrupted,         // The body broke off after the answer began: `http` tells why.
    Cancelled,           // The request's token was cancelled.
    Stopped,             // on_progress asked to stop.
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

/// Sends `request` (its on_head and on_body are replaced) and streams a 2xx
/// body to `options.partial`, then renames it onto `options.target`. The body
/// is taken as sent, never decoded. On failure the partial file is removed
/// unless `keep_partial` says otherwise for that failure; the target is
/// never touched then.
[[nodiscard]] std::expected<DownloadedFile, DownloadError> download_to_file(HttpClient const& client,
    HttpRequest request, DownloadOptions const& options,
    std::function<bool(DownloadError const&)> const& keep_partial = {});

} // namespace quorval::net
