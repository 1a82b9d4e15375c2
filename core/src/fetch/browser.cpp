/*
 * Finds a browser executable by probing file paths, without starting anything. The override from
 * the environment is tried first; after that one folder list is built and combined with the
 * program names of the header until a regular file turns up. The same place supplies the sentence
 * shown when a failed snapshot has no error text of its own.
 */
#include "fetch/browser.h"

#include <system_error>
#include <vector>

namespace quorval::fetch {

namespace {

constexpr std::string_view kBrowserNoEngineDetail = "no PDF rendering engine is available on this system \u2014 install "
                                             "Chrome, Edge, Chromium, or Brave to enable web\u2192PDF snapshots";

// The error_code overload turns a missing or unreadable path into false where the other overload
// would throw. A folder that carries a browser's name is refused.
bool browser_candidate_exists(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && !error;
}

// /usr/bin first, where distributions put these browsers, then the absolute
// folders of PATH in order. A relative entry (an empty one means the working
// folder) would make the answer depend on where the program was started.
std::vector<std::filesystem::path> browser_search_folders(EnvLookup const& env, std::filesystem::path const& system_bin)
{
    std::vector<std::filesystem::path> folders { system_bin };
    auto const path = env("PATH");
    if (!path)
        return folders;
    std::string_view rest = *path;
    while (true) {
        auto const colon = rest.find(':');
        auto const entry = rest.substr(0, colon);
        if (entry.starts_with('/')) {
            std::filesystem::path folder(entry);
            bool seen = false;
            // PATH usually lists /usr/bin again; without this check every program name would be
            // probed there twice.
            for (auto const& known : folders)
                seen = seen || known == folder;
            if (!seen)
                folders.push_back(std::move(folder));
        }
        // Tested after the entry was used, so the last one, with no colon behind it, still counts:
        // "/a:/b" gives "/a", then "/b". Without the break, npos + 1 would wrap to 0 and the loop
        // would never end.
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

} // namespace

std::optional<std::filesystem::path> find_headless_browser(EnvLookup const& env, std::filesystem::path const& system_bin)
{
    if (auto const chosen = env("OV_CHROME_PATH")) {
        std::filesystem::path path(*chosen);
        // A value that names no regular file does not end the search; the ordinary lookup below
        // still runs.
        if (browser_candidate_exists(path))
            return path;
    }
    auto const folders = browser_search_folders(env, system_bin);
    for (auto const name : kHeadlessBrowserNames) {
        for (auto const& folder : folders) {
            auto candidate = folder / name;
            if (browser_candidate_exists(candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_headless_browser()
{
    return find_headless_browser(process_environment());
}

std::string snapshot_failure_detail(std::optional<std::string_view> error)
{
    return std::string(error ? *error : kBrowserNoEngineDetail);
}

} // namespace quorval::fetch
