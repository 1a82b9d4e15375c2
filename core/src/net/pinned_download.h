// The program's own downloads of a pinned file (an export tool's archive, a
// speech model): net's streamed download from a client with the product's
// user agent, with the digest checked, progress sent to the caller's channel
// as DownloadEvents and a cancel read at each piece. Which failures keep the
// partial file and every sentence stay the caller's.
#pragma once

#include "base/cancel.h"
#include "net/download.h"
#include "net/download_event.h"
#include "net/http_client.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::net {

/// Where a download's messages go; a message that cannot be delivered is the
/// receiver's loss, never the download's.
using DownloadEventSink = std::function<void(DownloadEvent const&)>;

/// `send` itself, or a sink that drops every message when `send` is empty.
[[nodiscard]] DownloadEventSink sink_or_drop(DownloadEventSink send);

/// The user agent of the program's own downloads, exactly the product's name.
inline constexpr std::string_view kPinnedDownloadUserAgent = "Quorval";
inline constexpr std::chrono::seconds kPinnedDownloadConnectTimeout { 20 };

/// The client settings of those downloads: user agent "Quorval", 20 s to
/// connect and no limit on the whole transfer (a slow line may take long for
/// a large file; a stalled one is given up by a speed floor instead).
[[nodiscard]] HttpClientOptions pinned_download_client_options();

/// Yes: a "progress" of 0 bytes goes out once the partial file exists,
/// before the first piece.
enum class ReportStart : bool { No, Yes };

/// One pinned file and how its download reports.
struct PinnedFile {
    std::string url;
    RedirectSchemes redirects = RedirectSchemes::HttpsOnly;
    std::filesystem::path target;
    /// Where the bytes go until they are whole and checked, beside the target.
    std::filesystem::path partial;
    /// Lowercase hexadecimal. When set, only a body with this digest becomes
    /// the target; an empty text matches nothing.
    std::optional<std::string> sha256;
    DigestWhen digest = DigestWhen::Always;
    std::optional<std::uint64_t> max_bytes;
    std::optional<LowSpeedLimit> speed_floor;
    /// Set: carried by the request, so a cancel wakes even a silent transfer.
    std::optional<rt::CancellationToken> cancel;
    /// Read at each piece (with `cancel`) before it is reported; true stops
    /// the download (DownloadErrorKind::Stopped).
    std::function<bool()> stop_requested;
    /// A "progress" goes out each time this many more bytes are written; 0:
    /// after every piece.
    std::uint64_t progress_step = 0;
    /// The total a "progress" names when the server announced none.
    std::optional<std::uint64_t> assumed_total;
    ReportStart report_start = ReportStart::No;
};

/// How far a download got: whether its partial file was made, and the bytes
/// written to it.
struct PinnedTransfer {
    bool partial_created = false;
    std::uint64_t received = 0;
};

struct PinnedDownloadFailure {
    DownloadError error;
    PinnedTransfer transfer;
};

/// Which failures leave the partial file behind; empty: none do.
using KeepPartial = std::function<bool(DownloadError const&, PinnedTransfer const&)>;

/// Sends one request for `file` on `client` and streams it to its target
/// through download_to_file, sending progress on `emit` (never "done" or
/// "error": what ends a download is the caller's to say).
[[nodiscard]] std::expected<DownloadedFile, PinnedDownloadFailure> download_pinned_file(HttpClient const& client,
    PinnedFile const& file, DownloadEventSink const& emit, KeepPartial const& keep_partial = {});

} // namespace quorval::net
