/*
 * Turns a pinned file's description into one request and a set of download options, then lets
 * download_to_file do the transfer. The callbacks given to it share one local record of progress,
 * which feeds the reports, the keep-partial decision and the returned failure. `emit` is called
 * without a test for empty, so a sink that may be empty has to go through sink_or_drop first.
 */
#include "net/pinned_download.h"

#include <utility>

namespace quorval::net {

DownloadEventSink sink_or_drop(DownloadEventSink send)
{
    if (send)
        return send;
    return [](DownloadEvent const&) {};
}

HttpClientOptions pinned_download_client_options()
{
    HttpClientOptions options;
    options.user_agent = std::string(kPinnedDownloadUserAgent);
    options.connect_timeout = kPinnedDownloadConnectTimeout;
    options.timeout = kNoHttpTimeout;
    return options;
}

std::expected<DownloadedFile, PinnedDownloadFailure> download_pinned_file(HttpClient const& client,
    PinnedFile const& file, DownloadEventSink const& emit, KeepPartial const& keep_partial)
{
    HttpRequest request;
    request.url = file.url;
    request.cancel = file.cancel;
    request.redirect_schemes = file.redirects;

    PinnedTransfer transfer;
    std::uint64_t reported = 0;
    auto const total = [&file](std::optional<std::uint64_t> announced) {
        return announced ? announced : file.assumed_total;
    };
    DownloadOptions options;
    options.target = file.target;
    options.partial = file.partial;
    options.expected_sha256 = file.sha256;
    options.digest = file.digest;
    options.max_bytes = file.max_bytes;
    options.speed_floor = file.speed_floor;
    options.on_partial_created = [&](HttpResponseHead const& head) {
        transfer.partial_created = true;
        if (file.report_start == ReportStart::Yes)
            emit(DownloadProgress { 0, total(head.content_length) });
    };
    options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
        // Stored before the stop check, so a stopped download's failure still counts this piece.
        transfer.received = received;
        // The cancel is read at each piece, before it is reported.
        if ((file.cancel && file.cancel->is_cancelled()) || (file.stop_requested && file.stop_requested()))
            return false;
        // With a step of 100 and pieces of 60, reports go out at 120 and 240. A remainder below
        // the step at the end is not reported.
        if (received - reported >= file.progress_step) {
            reported = received;
            emit(DownloadProgress { received, total(announced) });
        }
        return true;
    };

    // Stays empty without a caller's rule; wrapping an empty `keep_partial` would throw
    // std::bad_function_call when called.
    std::function<bool(DownloadError const&)> keep;
    if (keep_partial)
        keep = [&](DownloadError const& failure) { return keep_partial(failure, transfer); };
    auto fetched = download_to_file(client, std::move(request), options, keep);
    if (!fetched)
        return std::unexpected(PinnedDownloadFailure { std::move(fetched).error(), transfer });
    return std::move(*fetched);
}

} // namespace quorval::net
