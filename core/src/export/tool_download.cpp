#include "export/tool_download.h"

#include "base/log.h"
#include "export/tool_archive.h"
#include "net/download.h"
#include "net/http_client.h"
#include "net/pinned_download.h"
#include "net/service_urls.h"

#include <fmt/core.h>

#include <optional>
#include <system_error>
#include <utility>

namespace quorval::exporting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolDownloadLogTarget = "export";
// The whole transfer has no limit of its own (a slow line may take long for
// 40 MB); a transfer that stalls is given up by this speed floor instead.
constexpr net::LowSpeedLimit kToolDownloadSpeedFloor { 1, std::chrono::seconds(120) };

void tool_download_remove(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

// A copy already installed is moved aside rather than deleted first, so a
// failed rename leaves the old copy working.
Result<void> install_unpacked_tool(ExportToolLayout const& paths, ExportTool tool)
{
    auto const word = export_tool_word(tool);
    auto install_failed = [word](std::error_code const& error) {
        return std::unexpected(fmt::format("Couldn't install {}: {}", word, os_error_text(error)));
    };
    std::error_code error;
    bool const reinstall = fs::exists(fs::symlink_status(paths.install_dir, error));
    error.clear();
    if (reinstall) {
        std::error_code ignored;
        fs::remove_all(paths.aside_dir, ignored);
        fs::rename(paths.install_dir, paths.aside_dir, error);
        if (error)
            return install_failed(error);
    }
    fs::rename(paths.unpack_dir, paths.install_dir, error);
    if (error) {
        if (reinstall) {
            std::error_code ignored;
            fs::rename(paths.aside_dir, paths.install_dir, ignored);
        }
        return install_failed(error);
    }
    if (reinstall) {
        std::error_code ignored;
        fs::remove_all(paths.aside_dir, ignored);
    }
    return {};
}

namespace {

Result<void> run_tool_download(ExportToolsContext const& context, net::ServiceUrls const& urls, ExportTool tool,
    std::atomic<bool> const& cancelled, net::DownloadEventSink const& send)
{
    auto const word = export_tool_word(tool);
    auto const& row = export_tool_row(tool);
    auto const tools = QV_TRY(export_tools_dir(context));
    auto const paths = export_tool_layout(tools, tool);

    log::info(kToolDownloadLogTarget, "downloading", { { "tool", word }, { "version", row.pinned_version } });

    net::HttpClient const client(net::pinned_download_client_options());

    auto const asset = urls.tool_asset(word).value_or(net::ToolAsset {});
    net::PinnedFile file;
    file.url = asset.url;
    file.redirects = net::RedirectSchemes::HttpsOnly;
    file.target = paths.download;
    file.partial = paths.download;
    file.partial += ".part";
    // An empty published digest is one nobody could confirm: it matches nothing.
    file.sha256 = asset.sha256;
    file.max_bytes = 2 * row.expected_size;
    file.speed_floor = kToolDownloadSpeedFloor;
    file.stop_requested = [&cancelled] { return cancelled.load(); };
    file.assumed_total = row.expected_size;

    auto const fetched = net::download_pinned_file(client, file, send);
    if (!fetched) {
        auto const& error = fetched.error().error;
        switch (error.kind) {
        case net::DownloadErrorKind::Status:
            return std::unexpected(fmt::format("GitHub answered HTTP {} for the {} download.", error.head->status, word));
        case net::DownloadErrorKind::Unreached:
            return std::unexpected(fmt::format("Couldn't reach GitHub to download {}: {}", word, error.message));
        case net::DownloadErrorKind::Interrupted:
        case net::DownloadErrorKind::Cancelled:
            return std::unexpected("The download stopped: " + error.message);
        case net::DownloadErrorKind::Stopped:
            return std::unexpected(std::string("Download cancelled."));
        case net::DownloadErrorKind::Write:
        case net::DownloadErrorKind::Rename:
            return std::unexpected("Couldn't write the download: " + error.message);
        case net::DownloadErrorKind::Close:
            return std::unexpected(error.message);
        case net::DownloadErrorKind::ChecksumUnavailable:
            return std::unexpected(std::string("Couldn't start the download's checksum."));
        case net::DownloadErrorKind::ChecksumFailed:
            return std::unexpected(std::string("Couldn't compute the download's checksum."));
        case net::DownloadErrorKind::Mismatch:
            return std::unexpected(
                fmt::format("The {} download didn't match its published checksum, so it wasn't installed.", word));
        }
        std::unreachable();
    }

    QV_TRY(unpack_tool_archive(paths.download, paths.unpack_dir, export_tool_executable_name(tool)));
    tool_download_remove(paths.download);
    QV_TRY(install_unpacked_tool(paths, tool));
    sweep_tool_entries(tools, tool, paths.install_dir);

    if (!probe_tool_version(paths.executable, tool)) {
        std::error_code ignored;
        fs::remove_all(paths.install_dir, ignored);
        return std::unexpected(fmt::format("The downloaded {} didn't run on this computer.", word));
    }

    std::error_code size_error;
    auto const size = fs::file_size(paths.executable, size_error);
    send(net::DownloadDone { std::string(export_tool_executable_name(tool)), size_error ? 0 : size });
    return {};
}

} // namespace

Result<ExportToolStatus> download_export_tool(ExportToolsContext const& context, net::ServiceUrls const& urls,
    ExportTool tool, std::string const& id, net::DownloadEventSink const& send)
{
    auto const emit = net::sink_or_drop(send);
    auto const state = context.state ? context.state : std::make_shared<ExportToolState>();
    auto const flag = state->begin_download(tool, id);
    if (!flag) {
        auto sentence = fmt::format("A {} download is already running.", export_tool_word(tool));
        emit(net::DownloadFailed { sentence });
        return std::unexpected(std::move(sentence));
    }

    auto outcome = run_tool_download(context, urls, tool, **flag, emit);
    state->end_download(tool, id, *flag);
    state->forget(tool);
    if (!outcome) {
        emit(net::DownloadFailed { outcome.error() });
        return std::unexpected(std::move(outcome).error());
    }
    return build_export_tool_status(context, tool, true);
}

} // namespace quorval::exporting
