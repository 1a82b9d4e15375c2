/*
 * Base folders are worked out once from an environment lookup, and the program, log and shell
 * paths are then built on top of them by joining names. The lookup is a parameter, so
 * AppDirs::current() differs from a test only in handing user_environment() to from_env. An
 * unresolved base stays empty until a path is asked for: program_dir() then moves on to the next
 * base, while the shell folders return an error.
 */
#include "platform/app_dirs.h"

#include "base/check.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorval::platform {

namespace fs = std::filesystem;

static std::optional<fs::path> absolute_path(std::optional<std::string> const& value)
{
    if (!value || value->empty() || !fs::path(*value).is_absolute())
        return std::nullopt;
    return fs::path(*value);
}

static std::optional<fs::path> xdg_folder(EnvLookup const& env, std::string_view variable,
    std::optional<fs::path> const& home, std::string_view default_under_home)
{
    // The variable wins only when absolute: with XDG_CACHE_HOME set to "cache" and HOME to
    // "/home/u", the result is "/home/u/.cache".
    if (auto folder = absolute_path(env(variable)))
        return folder;
    if (home)
        return *home / default_under_home;
    return std::nullopt;
}

AppDirs AppDirs::from_env(EnvLookup const& env)
{
    auto const home = absolute_path(env("HOME"));
    AppDirs dirs;
    dirs.local_data = xdg_folder(env, "XDG_DATA_HOME", home, ".local/share");
    dirs.roaming_data = xdg_folder(env, "XDG_CONFIG_HOME", home, ".config");
    dirs.cache = xdg_folder(env, "XDG_CACHE_HOME", home, ".cache");
    dirs.temp = absolute_path(env("TMPDIR")).value_or(fs::path("/tmp"));
    return dirs;
}

std::optional<std::string> account_home()
{
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system suggests no size, so a fixed size stands in.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
    // checked. The strings of `entry` point into `buffer`, hence the copy on return.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

EnvLookup user_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        auto value = process_environment()(name);
        // An empty path is not absolute, so this test covers an empty HOME too.
        if (name == "HOME" && (!value || !fs::path(*value).is_absolute()))
            return account_home();
        return value;
    };
}

AppDirs AppDirs::current()
{
    return from_env(user_environment());
}

fs::path AppDirs::program_dir() const
{
    constexpr std::string_view kProgramFolder = "orvantis";
    if (local_data)
        return *local_data / kProgramFolder;
    if (roaming_data)
        return *roaming_data / kProgramFolder;
    return temp / kProgramFolder;
}

fs::path AppDirs::log_dir() const
{
    return program_dir() / "logs";
}

static Result<fs::path> shell_folder(std::optional<fs::path> const& base, std::string_view identifier,
    std::string_view variable)
{
    // Joining an absolute path would replace the base altogether, and ".." would climb out of it.
    QV_CHECK(!identifier.empty() && identifier.find('/') == std::string_view::npos && identifier != "."
        && identifier != "..", "the identifier is one folder name");
    if (!base)
        return std::unexpected("The per-user folder could not be found. Set HOME or " + std::string(variable)
            + " to an absolute path.");
    return *base / identifier;
}

Result<fs::path> AppDirs::shell_data_dir(std::string_view identifier) const
{
    return shell_folder(local_data, identifier, "XDG_DATA_HOME");
}

Result<fs::path> AppDirs::shell_config_dir(std::string_view identifier) const
{
    return shell_folder(roaming_data, identifier, "XDG_CONFIG_HOME");
}

// Linux has no separate machine-local data folder: the local one is the data folder.
Result<fs::path> AppDirs::shell_local_data_dir(std::string_view identifier) const
{
    return shell_folder(local_data, identifier, "XDG_DATA_HOME");
}

fs::path log_dir_path()
{
    return AppDirs::current().log_dir();
}

} // namespace quorval::platform
