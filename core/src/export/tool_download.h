// Downloading the program's own copy of an export tool: the pinned release
// archive is streamed to the tools folder while its SHA-256 digest is
// computed, checked against the published digest, unpacked, installed in the
// tool's install folder and run once to prove it works.
#pragma once

#include "base/error.h"
#include "export/export_tools.h"
#include "net/pinned_download.h"

#include <string>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::exporting {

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
    net::ServiceUrls const& urls, ExportTool tool, std::string const& id, net::DownloadEventSink const& send);

} // namespace quorval::exporting
