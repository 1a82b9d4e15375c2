#include "commands/system/updater_commands.h"

#include "areas/area_setup.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "commands/system/updater_facility.h"
#include "commands/system/updater_manifest.h"
#include "dispatch/dispatcher.h"
#include "net/service_urls.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "shell/facilities.h"
#include "shell/shell_config.h"
#include "state/app_state.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdaterPartialSuffix = ".partial";

UpdaterSettings updater_settings(shell::Shell& app)
{
    UpdaterSettings settings;
    settings.pubkey = app.updater().pubkey();
    settings.current_version = QV_VERSION;
    settings.env = process_environment();
    return settings;
}

std::optional<PendingUpdateContent> updater_take(PendingUpdate& pending)
{
    std::lock_guard const lock(pending.mutex);
    return std::exchange(pending.slot, std::nullopt);
}

void updater_put(PendingUpdate& pending, PendingUpdateContent content)
{
    std::lock_guard const lock(pending.mutex);
    pending.slot = std::move(content);
}

Json update_info_json(UpdateRelease const& release, bool downloaded)
{
    Json info = Json::object();
    info["version"] = release.version;
    info["currentVersion"] = release.current_version;
    if (release.notes)
        info["notes"] = *release.notes;
    if (release.date)
        info["date"] = *release.date;
    info["downloaded"] = downloaded;
    return info;
}

// The cached installer's path when the cache holds it as a regular file
// (a link is not followed).
std::optional<fs::path> updater_cached_file(shell::Shell& app, UpdateRelease const& release)
{
    auto const dir = updater_cache_dir(app);
    if (!dir)
        return std::nullopt;
    auto const path = *dir / installer_file_name(release.version, release.download_url);
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status))
        return std::nullopt;
    return path;
}

// The whole file, opened without following a link.
Result<std::string> updater_read_cached(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    while (true) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int const error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)));
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

Result<void> write_installer_cache(shell::Shell& app, UpdateRelease const& release, std::string const& bytes)
{
    auto const dir = QV_TRY(updater_cache_dir(app));
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        return std::unexpected("create cache dir: " + error.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, error);
    auto const name = installer_file_name(release.version, release.download_url);
    auto const partial = dir / (name + std::string(kUpdaterPartialSuffix));
    int const fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("write cache: {}", std::strerror(errno)));
    std::string_view rest = bytes;
    while (!rest.empty()) {
        auto const written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            int const failure = written < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(fmt::format("write cache: {}", std::strerror(failure)));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0)
        return std::unexpected(fmt::format("write cache: {}", std::strerror(errno)));
    fs::remove(dir / name, error);
    fs::rename(partial, dir / name, error);
    if (error) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return std::unexpected("finalize cache: " + error.message());
    }
    prune_installer_cache(app, name);
    return {};
}

void updater_cache_or_warn(shell::Shell& app, UpdateRelease const& release, std::string const& bytes)
{
    if (auto written = write_installer_cache(app, release, bytes); !written)
        log::warn(kUpdaterLogTarget, "updater: failed to cache installer: " + written.error());
}

// One progress event a received piece, with the size when one was announced.
Result<std::string> updater_download_with_progress(shell::Shell& app, LinuxUpdater const& updater,
    UpdateRelease const& release)
{
    std::uint64_t downloaded = 0;
    return updater.download(release, [&app, &downloaded](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded = length > std::numeric_limits<std::uint64_t>::max() - downloaded
            ? std::numeric_limits<std::uint64_t>::max()
            : downloaded + length;
        Json progress = Json::object();
        progress["downloaded"] = downloaded;
        if (total)
            progress["total"] = *total;
        (void)app.emit(std::string(kUpdaterProgressEvent), progress);
    });
}

Result<LinuxUpdater> updater_for(shell::Shell& app, PendingUpdate const& pending, std::string endpoint)
{
    if (auto refused = LinuxUpdater::check_endpoint(endpoint); !refused)
        return std::unexpected("updater builder rejected endpoint: " + refused.error());
    auto updater = LinuxUpdater::build(updater_settings(app), std::move(endpoint), pending.before_exit);
    if (!updater)
        return std::unexpected("failed to build updater: " + updater.error());
    return updater;
}

// Installs and starts the new image; returns only when either fails.
Reply updater_install_bytes(shell::Shell& app, LinuxUpdater const& updater, std::string const& bytes)
{
    if (auto installed = updater.install(bytes); !installed)
        return std::unexpected(Json("install failed: " + installed.error()));
    auto const why = restart_appimage(process_environment(), app.args());
    // The locks are released and the windows recorded: this run cannot go on.
    log::error(kUpdaterLogTarget, "updater: the new image could not be started: " + why);
    app.request_exit(0);
    return Json(nullptr);
}

Reply updater_check_body(std::shared_ptr<PendingUpdate> const& pending, CommandCall& call)
{
    auto& app = call.app();
    auto const raw = QV_TRY(call.arg<std::string>("endpoint"));
    auto const endpoint = expand_update_endpoint(trim_unicode_white_space(raw), QV_VERSION);
    auto const url = Url::parse(endpoint);
    if (!url)
        return std::unexpected(Json(std::string("invalid endpoint URL: relative URL without a base")));
    if ((url->scheme == "http" || url->scheme == "https") && (!url->host || url->host->empty()))
        return std::unexpected(Json(std::string("invalid endpoint URL: empty host")));
    auto const updater = updater_for(app, *pending, endpoint);
    if (!updater)
        return std::unexpected(Json(updater.error()));
    auto found = updater->check();
    if (!found)
        return std::unexpected(Json("update check failed: " + found.error()));
    if (!*found) {
        {
            std::lock_guard const lock(pending->mutex);
            pending->slot.reset();
        }
        prune_installer_cache(app, std::nullopt);
        return Json(nullptr);
    }
    auto release = std::move(**found);
    auto const name = installer_file_name(release.version, release.download_url);
    bool const cached = updater_cached_file(app, release).has_value();
    Json info;
    {
        std::lock_guard const lock(pending->mutex);
        bool const keep = pending->slot && pending->slot->release.version == release.version
            && pending->slot->installer.has_value();
        info = update_info_json(release, keep || cached);
        if (!keep)
            pending->slot = PendingUpdateContent { std::move(release), std::nullopt };
    }
    prune_installer_cache(app, name);
    return info;
}

Reply updater_download_body(std::shared_ptr<PendingUpdate> const& pending, CommandCall& call)
{
    auto& app = call.app();
    auto content = updater_take(*pending);
    if (!content)
        return std::unexpected(Json(std::string(kNoPendingUpdate)));
    if (content->installer || updater_cached_file(app, content->release)) {
        updater_put(*pending, std::move(*content));
        return Json(nullptr);
    }
    auto const updater = updater_for(app, *pending, content->release.endpoint);
    auto bytes = updater ? updater_download_with_progress(app, *updater, content->release)
                         : Result<std::string>(std::unexpected(updater.error()));
    if (!bytes) {
        updater_put(*pending, PendingUpdateContent { std::move(content->release), std::nullopt });
        return std::unexpected(Json("download failed: " + bytes.error()));
    }
    updater_cache_or_warn(app, content->release, *bytes);
    updater_put(*pending, PendingUpdateContent { std::move(content->release), std::move(bytes).value() });
    return Json(nullptr);
}

Reply updater_install_body(std::shared_ptr<PendingUpdate> const& pending, CommandCall& call)
{
    auto& app = call.app();
    // Taken for good: a failed install leaves the slot empty.
    auto content = updater_take(*pending);
    if (!content)
        return std::unexpected(Json(std::string(kNoPendingUpdate)));
    auto const& release = content->release;
    auto const updater = updater_for(app, *pending, release.endpoint);
    if (!updater)
        return std::unexpected(Json("install failed: " + updater.error()));
    if (content->installer)
        return updater_install_bytes(app, *updater, *content->installer);
    if (auto const cached = updater_cached_file(app, release)) {
        // Read once: the bytes checked here are the bytes installed.
        auto bytes = updater_read_cached(*cached);
        std::error_code ignored;
        if (!bytes) {
            log::warn(kUpdaterLogTarget, "updater: could not read cached installer: " + bytes.error());
            fs::remove(*cached, ignored);
        } else if (auto verified = verify_installer_signature(*bytes, release.signature,
                       updater_key_for(updater_settings(app), release.endpoint, release.download_url));
                   !verified) {
            log::warn(kUpdaterLogTarget, "updater: cached installer failed verification: " + verified.error());
            fs::remove(*cached, ignored);
        } else {
            return updater_install_bytes(app, *updater, *bytes);
        }
    }
    auto const bytes = updater_download_with_progress(app, *updater, release);
    if (!bytes)
        return std::unexpected(Json("download/install failed: " + bytes.error()));
    updater_cache_or_warn(app, release, *bytes);
    return updater_install_bytes(app, *updater, *bytes);
}

Reply updater_clear_cache_body(std::shared_ptr<PendingUpdate> const& pending, CommandCall& call)
{
    {
        std::lock_guard const lock(pending->mutex);
        if (pending->slot)
            pending->slot->installer.reset();
    }
    prune_installer_cache(call.app(), std::nullopt);
    return Json(nullptr);
}

Reply update_server_default_url_body(AppServices const& services, CommandCall&)
{
    return Json(services.service_urls->url(net::Service::Updates,
        expand_update_endpoint(kUpdateManifestPath, QV_VERSION)));
}

} // namespace

Result<fs::path> updater_cache_dir(shell::Shell& app)
{
    auto const dirs = platform::AppDirs::current();
    if (!dirs.cache)
        return std::unexpected(std::string("no cache dir: neither XDG_CACHE_HOME nor HOME names an absolute folder"));
    auto dir = *dirs.cache / app.context().identifier / "updates";
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(dir, error)))
        return std::unexpected(fmt::format("no cache dir: {} is a symbolic link", dir.string()));
    return dir;
}

void prune_installer_cache(shell::Shell& app, std::optional<std::string> const& keep)
{
    auto const dir = updater_cache_dir(app);
    if (!dir)
        return;
    std::error_code error;
    fs::directory_iterator entries(*dir, error);
    if (error)
        return;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        auto const name = entries->path().filename().string();
        if (keep && (name == *keep || name == *keep + std::string(kUpdaterPartialSuffix)))
            continue;
        // unlink leaves folders (and what a link points to) alone.
        (void)::unlink(entries->path().c_str());
    }
}

void register_updater_commands(AreaSetup& setup, std::shared_ptr<PendingUpdate> pending)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::updater_check,
        [pending](CommandCall& call) { return updater_check_body(pending, call); });
    dispatcher.set_handler(CommandId::updater_download,
        [pending](CommandCall& call) { return updater_download_body(pending, call); });
    dispatcher.set_handler(CommandId::updater_install,
        [pending](CommandCall& call) { return updater_install_body(pending, call); });
    dispatcher.set_handler(CommandId::updater_clear_cache,
        [pending](CommandCall& call) { return updater_clear_cache_body(pending, call); });
    dispatcher.set_handler(CommandId::update_server_default_url,
        with_services(setup.services(), update_server_default_url_body));
}

} // namespace quorval
