// Downloading the program's own copy of an export tool: the pinned release
// archive is streamed to the tools folder while its SHA-256 digest is
// computed, checked against the published digest, unpacked, installed in the
// tool's install folder and run once to prove it works.
#pragma once

#include "base/error.h"
#include "export/export_tools.h"
#include "net/download_event.h"

#include <chrono>
#include <functional>
#include <string>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::exporting {

/// Receives the download's progress, done and error events; a receiver that
/// can no longer be reached is not the download's problem.
using DownloadEventSink = std::function<void(net::DownloadEvent const&)>;

/// The HTTP client's settings for a tool download: user agent "Quorval", a
/// 20-second connect limit and no limit on the whole transfer, only on one
/// that stalls.
inline constexpr std::string_view kToolDownloadUserAgent = "Quorval";
inline constexpr std::chrono::seconds kToolDownloadConnectTimeout { 20 };

/// Moves the unpack folder into the install folder's place. An installed copy
/// is first moved aside and deleted only once the new one is in place; when
/// the move fails it is put back. Error: "Couldn't install {}: {}".
[[nodiscard]] Result<void> install_unpacked_tool(ExportToolLayout const& paths, ExportTool tool);

/// Downloads and installs `tool` from the address and digest the service
/// table holds for it, registered under `id` so cancel_download(id) can stop
/// it at its next chunk. A second download of a tool that is downloading
/// already is refused ("A pandoc download is already running.") without
/// touching the running one. Every failure is also sent as an error event.
/// The answer is the tool's status after the installation.
[[nodiscard]] Result<ExportToolStatus> download_export_tool(ExportToolsContext const& context,
    net::ServiceUrls const& urls, ExportTool tool, std::string const& id, DownloadEventSink const& send);

} // namespace quorval::exporting
