/*
 * Keeps the managed folder of the browser extension up to date and tracks which copies of the
 * extension have been heard from. The carried files are written to the folder under one lock, with
 * the manifest last, because its version decides whether a later run has work to do. The start-up
 * update touches a folder that already has a manifest, while the set-up command and the HTTP route
 * also create a new one. Requests with the extension header are recorded as sightings, and the
 * status answer joins these with the carried version and the version in the folder.
 */
#include "commands/integration/browser_extension.h"

#include "areas/area_setup.h"
#include "commands/integration/integration_shared.h"

#include "base/json_write.h"
#include "base/log.h"
#include "base/read_file.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "server/http_router.h"
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quorval {

static constexpr std::string_view kBrowserExtensionLogTarget = "orvantis_lib::commands::browser_extension";

// The start-up thread, the command and the route may all write the folder at
// once, and they share the temporary file names: one run at a time.

void ExtensionSightings::record(ExtensionSighting sighting)
{
    // Keeps one entry for each pair of browser and managed flag: a new sighting replaces the
    // earlier one of its pair, whatever its version, so the list does not grow with each request.
    // The sort puts the newest first.
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sightings, [&](ExtensionSighting const& seen) {
        return seen.browser == sighting.browser && seen.managed == sighting.managed;
    });
    m_sightings.push_back(std::move(sighting));
    std::stable_sort(m_sightings.begin(), m_sightings.end(),
        [](ExtensionSighting const& a, ExtensionSighting const& b) { return a.seen_at_secs > b.seen_at_secs; });
}

bool ExtensionSightings::managed_copy_seen(std::string_view browser, std::uint32_t now, std::uint32_t window) const
{
    std::lock_guard lock(m_mutex);
    return std::ranges::any_of(m_sightings, [&](ExtensionSighting const& seen) {
        // A sighting later than now, as after the clock was set back, counts as age 0; plain
        // unsigned subtraction would wrap, 1000 - 1005 giving 4294967291. The window is inclusive:
        // seen at 940, now 1000 and window 60 still match.
        auto const age = seen.seen_at_secs > now ? 0u : now - seen.seen_at_secs;
        return seen.managed && seen.browser == browser && age <= window;
    });
}

std::vector<ExtensionSighting> ExtensionSightings::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_sightings;
}

std::uint32_t unix_seconds_32()
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A clock before 1970 gives 0 and one past the 32-bit range gives the largest value, so the
    // cast cannot wrap.
    return static_cast<std::uint32_t>(std::clamp<long long>(seconds, 0, UINT32_MAX));
}

// Gives nothing, and records nothing, both when the header is missing and when its text does not
// parse.
std::optional<ExtensionSighting> record_extension_header(ExtensionSightings& sightings, http::Request const& request)
{
    auto const value = request.header(kExtensionHeader);
    if (!value)
        return std::nullopt;
    auto sighting = parse_extension_header(*value, unix_seconds_32());
    if (sighting)
        sightings.record(*sighting);
    return sighting;
}

std::string const& carried_extension_version()
{
    // Worked out on the first call and kept, which is sound because the carried files are part of
    // the program. The text is empty when there is no manifest among them or no version can be
    // read from it.
    static std::string const version = [] {
        auto const files = carried_extension_files();
        auto const manifest = std::ranges::find(files, std::string_view("manifest.json"),
            &std::pair<std::string_view, std::string_view>::first);
        if (manifest == files.end())
            return std::string();
        return manifest_version_of(manifest->second).value_or(std::string());
    }();
    return version;
}

// The marker lists the files of this version, so that a later version can find and delete those it
// no longer carries.
std::string carried_marker_text()
{
    Json marker = Json::object();
    marker["managedBy"] = "quorval";
    marker["version"] = carried_extension_version();
    Json files = Json::array();
    for (auto const& [path, bytes] : carried_extension_files())
        files.push_back(std::string(path));
    marker["files"] = std::move(files);
    return json::to_pretty(marker);
}

std::optional<std::filesystem::path> extension_folder()
{
    auto const app_folder = roaming_app_folder();
    if (!app_folder)
        return std::nullopt;
    return *app_folder / "browser-extensions" / "chrome";
}

// A missing manifest, a failed read and a manifest without a readable version give the same empty
// result.
std::optional<std::string> read_folder_version(std::filesystem::path const& folder)
{
    auto const text = files::read_file(folder / "manifest.json");
    if (!text || !text->has_value())
        return std::nullopt;
    return manifest_version_of(**text);
}

// Writes to a hidden neighbour, such as ".manifest.json.tmp" for "manifest.json", and renames it
// over the target, so a reader sees the old file or the new one but no half-written one. The
// neighbour is in the same directory because a rename cannot cross file systems. Its name is
// fixed, so two writers of one path must not overlap.
Result<void> write_file_via_temp(std::filesystem::path const& path, std::string_view bytes)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return std::unexpected(os_error_text(error));
    auto name = path.filename().string();
    if (name.empty())
        name = "file";
    auto const temp = path.parent_path() / ("." + name + ".tmp");

    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(os_errno_text(errno));
    while (!bytes.empty()) {
        auto const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may change errno.
            auto const failure = errno;
            ::close(fd);
            return std::unexpected(os_errno_text(failure));
        }
        // A write may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with
        // the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Checked because some file systems report a failed write only at close; the rename must not
    // follow then.
    if (::close(fd) != 0)
        return std::unexpected(os_errno_text(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return std::unexpected(os_errno_text(errno));
    return {};
}

// A stale entry of an old marker is deleted only when nothing on its way is
// a symbolic link, so an entry cannot reach outside the folder through one.
static bool stays_inside_extension_folder(std::filesystem::path const& folder, std::string_view relative)
{
    // Tests the directories on the way, not the last name: for "a/b/c.js" it looks at a and a/b.
    // The last name needs no test, since unlink removes a link itself and not its target. An empty
    // part, as in "a//b", is skipped.
    auto inside = folder;
    auto rest = relative;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        auto const component = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (component.empty())
            continue;
        inside /= std::string(component);
        std::error_code error;
        if (std::filesystem::symlink_status(inside, error).type() == std::filesystem::file_type::symlink)
            return false;
    }
    return true;
}

static FolderUpdate folder_write_failed(std::string error)
{
    return FolderUpdate { FolderUpdate::Kind::Failed, std::nullopt, std::move(error) };
}

// Without a manifest the folder is filled only with ForceWrite::Yes. With one, the force makes no
// difference: an equal or newer version in the folder is left alone, and an older or unreadable
// one is overwritten.
FolderUpdate write_extension_files(ExtensionFolderWrites& writes, std::filesystem::path const& folder, ForceWrite force)
{
    // Held until the function returns, so the version check and the writes that rest on it form
    // one step.
    auto const lock = writes.lock();
    auto const manifest_path = folder / "manifest.json";
    std::error_code error;
    auto const manifest_status = std::filesystem::status(manifest_path, error);
    bool const has_manifest = !error && manifest_status.type() != std::filesystem::file_type::not_found;
    std::optional<std::string> previous;
    if (has_manifest) {
        previous = read_folder_version(folder);
        if (previous && compare_extension_versions(carried_extension_version(), *previous) != std::strong_ordering::greater)
            return FolderUpdate { FolderUpdate::Kind::UpToDate, std::nullopt, {} };
    } else if (force == ForceWrite::No) {
        return FolderUpdate { FolderUpdate::Kind::NotInstalled, std::nullopt, {} };
    }

    std::filesystem::create_directories(folder, error);
    if (error)
        return folder_write_failed(os_error_text(error));

    // Read before the new marker replaces it. With no marker, or one that does not parse, the list
    // is empty and nothing is deleted.
    std::vector<std::string> old_files;
    if (auto const marker = files::read_file(folder / kExtensionMarkerName); marker && marker->has_value())
        old_files = marker_files_of(**marker).value_or(std::vector<std::string>());

    auto const carried = carried_extension_files();
    for (auto const& [path, bytes] : carried) {
        if (path == "manifest.json")
            continue;
        if (auto written = write_file_via_temp(folder / path, bytes); !written)
            return folder_write_failed(std::move(written).error());
    }

    // If the old marker lists a.js and b.js and this version carries only a.js, b.js is deleted.
    // The entries come from a file on the disk, so each must pass both path checks first.
    for (auto const& old : old_files) {
        bool const still_carried = std::ranges::any_of(carried, [&](auto const& entry) { return entry.first == old; });
        if (still_carried || !is_plain_relative_path(old) || !stays_inside_extension_folder(folder, old))
            continue;
        // A file that is already gone, or that cannot be deleted, stays as it is.
        (void)::unlink((folder / old).c_str());
    }

    // An update that fails here or earlier leaves the old manifest in place, so the next run still
    // finds the older version and does the work again.
    if (auto written = write_file_via_temp(folder / kExtensionMarkerName, carried_marker_text()); !written)
        return folder_write_failed(std::move(written).error());
    // Last: a copy loaded from the folder reloads when it sees a newer manifest,
    // which must not happen before the files beside it are in place.
    for (auto const& [path, bytes] : carried) {
        if (path != "manifest.json")
            continue;
        if (auto written = write_file_via_temp(folder / path, bytes); !written)
            return folder_write_failed(std::move(written).error());
    }
    return FolderUpdate { FolderUpdate::Kind::Written, std::move(previous), {} };
}

// A folder that is already up to date counts as success, so the caller gets its path whether or
// not anything was written.
Result<std::filesystem::path> ensure_extension_folder(ExtensionFolderWrites& writes)
{
    auto const folder = extension_folder();
    if (!folder)
        return std::unexpected(std::string("no user data folder on this system"));
    auto const update = write_extension_files(writes, *folder, ForceWrite::Yes);
    if (update.kind == FolderUpdate::Kind::Failed)
        return std::unexpected("couldn't write " + folder->string() + ": " + update.error);
    return *folder;
}

// Failures are logged and not returned. A user who has not set up the extension gets no folder
// from this call.
void update_managed_extension_folder(ExtensionFolderWrites& writes)
{
    auto const folder = extension_folder();
    if (!folder)
        return;
    auto const update = write_extension_files(writes, *folder, ForceWrite::No);
    switch (update.kind) {
    case FolderUpdate::Kind::Written:
        log::info(kBrowserExtensionLogTarget, "browser extension: updated the managed folder",
            { { "from", update.previous.value_or("none") }, { "to", carried_extension_version() } });
        return;
    case FolderUpdate::Kind::Failed:
        log::warn(kBrowserExtensionLogTarget, "browser extension: couldn't update the managed folder: " + update.error);
        return;
    case FolderUpdate::Kind::UpToDate:
    case FolderUpdate::Kind::NotInstalled:
        return;
    }
    std::unreachable();
}

// The folder's version is read from the disk on each call. It is null when there is no folder or
// no readable version, while a missing folder path is given as empty text.
Json extension_status_json(ExtensionSightings const& sightings)
{
    auto const folder = extension_folder();
    std::optional<std::string> folder_version;
    if (folder)
        folder_version = read_folder_version(*folder);
    Json seen = Json::array();
    for (auto const& sighting : sightings.snapshot()) {
        Json entry = Json::object();
        entry["browser"] = sighting.browser;
        entry["version"] = sighting.version;
        entry["installType"] = sighting.install_type;
        entry["managed"] = sighting.managed;
        entry["seenAtSecs"] = sighting.seen_at_secs;
        seen.push_back(std::move(entry));
    }
    Json status = Json::object();
    status["bundledVersion"] = carried_extension_version();
    status["folder"] = folder ? folder->string() : std::string();
    status["folderVersion"] = folder_version ? Json(*folder_version) : Json(nullptr);
    status["seen"] = std::move(seen);
    return status;
}

// An extension's own pages and workers send their origin as
// "chrome-extension://<id>"; any web page sends its own.
static bool is_chrome_extension_origin(std::string_view origin)
{
    constexpr std::string_view scheme = "chrome-extension://";
    if (!origin.starts_with(scheme) || origin.size() == scheme.size())
        return false;
    return std::ranges::all_of(origin.substr(scheme.size()),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

static http::Response extension_setup_reply(int status, std::optional<std::string> folder, std::optional<std::string> error)
{
    Json reply = Json::object();
    reply["ok"] = !error.has_value();
    reply["folder"] = folder ? Json(*folder) : Json(nullptr);
    reply["version"] = carried_extension_version();
    reply["error"] = error ? Json(*error) : Json(nullptr);
    return http::json_response(status, reply);
}

http::Response extension_setup_route(shell::Shell& app, http::Request const& request)
{
    // Any web page can post a form to the loopback server without the
    // browser asking first; only the extension sends its header, and a page
    // that adds the header is held back by the browser's preflight. The origin
    // check refuses what is left: a page whose request still gets through.
    if (auto const origin = request.header("origin"); origin && !is_chrome_extension_origin(*origin)) {
        log::warn(kBrowserExtensionLogTarget, "browser extension: refused a set-up request from a page",
            { { "origin", *origin } });
        return extension_setup_reply(403, std::nullopt, "This page isn't allowed to set up the browser extension.");
    }
    // A request without an origin reaches this check too and is judged by the header alone. The
    // sighting is recorded before the folder is written, so it stays even if the set-up then
    // fails.
    if (!record_extension_header(app.state<ExtensionSightings>(), request)) {
        log::warn(kBrowserExtensionLogTarget, "browser extension: refused a set-up request without the extension header",
            { { "header", request.header(kExtensionHeader).value_or("") } });
        return extension_setup_reply(403, std::nullopt, "This request did not come from the Quorval browser extension.");
    }

    auto const folder = ensure_extension_folder(app.state<ExtensionFolderWrites>());
    if (!folder) {
        log::warn(kBrowserExtensionLogTarget, "browser extension: set-up failed: " + folder.error());
        return extension_setup_reply(500, std::nullopt, folder.error());
    }
    auto const path = folder->string();
    // The folder is in place by now, so a failed emit is logged and the reply still reports
    // success.
    if (auto emitted = app.emit("browser-extension:setup", Json(path)); !emitted)
        log::warn(kBrowserExtensionLogTarget, "browser extension: emit failed: " + emitted.error());
    focus_main_window(app);
    return extension_setup_reply(200, path, std::nullopt);
}

static Reply extension_status_command(CommandCall& call)
{
    return extension_status_json(call.state<ExtensionSightings>());
}

// A task: the write runs on the blocking pool, off the event loop.
static Reply extension_set_up_command(CommandCall& call)
{
    // The status is built after the write, so its folderVersion is read from the folder as the
    // set-up left it.
    if (auto folder = ensure_extension_folder(call.state<ExtensionFolderWrites>()); !folder)
        return std::unexpected(Json(std::move(folder).error()));
    return extension_status_json(call.state<ExtensionSightings>());
}

void register_browser_extension_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::browser_extension_status, extension_status_command);
    dispatcher.set_handler(CommandId::browser_extension_set_up, extension_set_up_command);
}

} // namespace quorval
