// What every test that runs the real git shares, in both test trees: whether
// git is there at all, and the settings that keep git's own housekeeping out
// of a test's repositories.
#pragma once

#include "support/text_files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::test {

/// Whether a git program answers on the search path. Asked once per test
/// program: the answer cannot change while the tests run.
inline bool git_is_installed()
{
    static bool const installed = std::system("git --version > /dev/null 2>&1") == 0;
    return installed;
}

/// Configuration that stops git from starting upkeep of its own: the
/// automatic maintenance (and the gc behind it) that a commit, merge or fetch
/// starts, and the gc that a push starts in the repository it lands in. A
/// test's repositories never grow large enough to need either, and each is
/// one or two more processes after nearly every step a test takes. A test of
/// how the program itself meets git's upkeep must not use it.
inline constexpr std::string_view kNoGitUpkeep = "[maintenance]\n\tauto = false\n"
                                                 "[gc]\n\tauto = 0\n"
                                                 "[receive]\n\tautogc = false\n";

/// The same settings as GIT_CONFIG_COUNT variables, for a git that reads no
/// configuration file of the test's.
inline std::vector<std::pair<std::string, std::optional<std::string>>> no_git_upkeep_env()
{
    return { { "GIT_CONFIG_COUNT", "3" }, { "GIT_CONFIG_KEY_0", "maintenance.auto" },
        { "GIT_CONFIG_VALUE_0", "false" }, { "GIT_CONFIG_KEY_1", "gc.auto" }, { "GIT_CONFIG_VALUE_1", "0" },
        { "GIT_CONFIG_KEY_2", "receive.autogc" }, { "GIT_CONFIG_VALUE_2", "false" } };
}

/// Writes `file` as a test's global git configuration: `settings` (git's
/// configuration syntax), then the upkeep switches above.
inline void write_test_git_config(std::filesystem::path const& file, std::string_view settings = {})
{
    write_text(file, std::string(settings) + std::string(kNoGitUpkeep));
}

/// Dates a work tree's files (not its .git folder) a minute back. A file
/// written in the index's own second makes every status rewrite the index
/// until that second has passed (git's guard against racy stat data); after
/// this and one `update-index --refresh`, a status leaves the index alone.
inline void backdate_work_tree(std::filesystem::path const& root)
{
    namespace fs = std::filesystem;
    auto const past = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            fs::last_write_time(it->path(), past);
    }
}

} // namespace quorval::test
