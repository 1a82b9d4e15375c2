/*
 * Checks how the per-user folders are worked out from environment variables, using a fixed set of
 * variables so that the machine's own settings play no part. Each table row pairs an environment
 * with the folders it must give, and the text() overloads turn optional and failed paths into
 * plain strings so that one comparison fits them all. The second test covers an object for which
 * nothing was resolved.
 */
#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include <map>

namespace quorval::platform {
namespace {

std::string text(std::optional<std::filesystem::path> const& path)
{
    return path ? path->string() : "";
}

std::string text(Result<std::filesystem::path> const& path)
{
    return path ? path->string() : "";
}

// An empty string is expected only for folders that may stay unresolved. The temporary folder and
// the log folder have a path in each row, because they have a last fallback.
struct DirsCase {
    std::string_view name;
    std::map<std::string, std::string> env;
    // Empty: cannot be resolved.
    std::string local_data;
    std::string roaming_data;
    std::string cache;
    std::string temp;
    std::string log_dir;
    std::string shell_data;
    std::string shell_config;
};

TEST(AppDirs, FollowsTheXdgVariablesWithHomeDefaultsAndFallbacks)
{
    // The log folder tries local data, then roaming data, then the temporary folder: with
    // XDG_CONFIG_HOME=/x/config and no HOME it is /x/config/orvantis/logs. The shell's data folder
    // has no such chain and stays unresolved in that row.
    DirsCase const cases[] = {
        { "every variable set",
            { { "HOME", "/home/ada" }, { "XDG_DATA_HOME", "/x/data" }, { "XDG_CONFIG_HOME", "/x/config" },
                { "XDG_CACHE_HOME", "/x/cache" }, { "TMPDIR", "/x/tmp" } },
            "/x/data", "/x/config", "/x/cache", "/x/tmp", "/x/data/orvantis/logs", "/x/data/com.orvantis",
            "/x/config/com.orvantis" },
        { "only HOME", { { "HOME", "/home/ada" } }, "/home/ada/.local/share", "/home/ada/.config", "/home/ada/.cache",
            "/tmp", "/home/ada/.local/share/orvantis/logs", "/home/ada/.local/share/com.orvantis",
            "/home/ada/.config/com.orvantis" },
        { "relative and empty values are ignored",
            { { "HOME", "/home/ada" }, { "XDG_DATA_HOME", "data" }, { "XDG_CONFIG_HOME", "" },
                { "XDG_CACHE_HOME", "./cache" }, { "TMPDIR", "tmp" } },
            "/home/ada/.local/share", "/home/ada/.config", "/home/ada/.cache", "/tmp",
            "/home/ada/.local/share/orvantis/logs", "/home/ada/.local/share/com.orvantis",
            "/home/ada/.config/com.orvantis" },
        { "no HOME: roaming data is the fallback", { { "XDG_CONFIG_HOME", "/x/config" } }, "", "/x/config", "", "/tmp",
            "/x/config/orvantis/logs", "", "/x/config/com.orvantis" },
        { "relative HOME and nothing else: the temporary folder", { { "HOME", "ada" }, { "TMPDIR", "/x/tmp" } }, "", "",
            "", "/x/tmp", "/x/tmp/orvantis/logs", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const dirs = AppDirs::from_env(fixed_environment(c.env));
        EXPECT_EQ(text(dirs.local_data), c.local_data);
        EXPECT_EQ(text(dirs.roaming_data), c.roaming_data);
        EXPECT_EQ(text(dirs.cache), c.cache);
        EXPECT_EQ(dirs.temp.string(), c.temp);
        EXPECT_EQ(dirs.log_dir().string(), c.log_dir);
        EXPECT_EQ(dirs.log_dir(), dirs.program_dir() / "logs");
        EXPECT_EQ(text(dirs.shell_data_dir(kShellIdentifier)), c.shell_data);
        // Data and local data are the same folder here, as both follow XDG_DATA_HOME.
        EXPECT_EQ(text(dirs.shell_local_data_dir(kShellIdentifier)), c.shell_data);
        EXPECT_EQ(text(dirs.shell_config_dir(kShellIdentifier)), c.shell_config);
    }
}

TEST(AppDirs, UnresolvedShellFolderSaysWhatToSet)
{
    // Built without an environment, so no per-user folder is known. The program folder still has a
    // path, under /tmp.
    AppDirs const dirs;
    EXPECT_EQ(dirs.shell_config_dir(kShellIdentifier).error(),
        "The per-user folder could not be found. Set HOME or XDG_CONFIG_HOME to an absolute path.");
    EXPECT_EQ(dirs.program_dir(), "/tmp/orvantis");
}

} // namespace
} // namespace quorval::platform
