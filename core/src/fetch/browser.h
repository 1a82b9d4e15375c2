// Finding a Chromium-family browser on this machine for rendering web pages
// to PDF in headless mode. The program ships none, so the search asks afresh
// each time and a browser installed while the program runs is found.
#pragma once

#include "base/env.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::fetch {

/// Program names tried in every folder, in this order: Chrome, Edge,
/// Chromium, Brave, each under the names distributions install it as.
inline constexpr std::string_view kHeadlessBrowserNames[] = {
    "google-chrome",
    "google-chrome-stable",
    "microsoft-edge",
    "microsoft-edge-stable",
    "chromium",
    "chromium-browser",
    "brave-browser",
    "brave-browser-stable",
};

/// The browser to run, or nullopt. `OV_CHROME_PATH` wins when it names an
/// existing file; then each program name is looked for in /usr/bin and in the
/// absolute folders of `PATH` (relative entries are skipped), so an earlier
/// name in a later folder beats a later name in an earlier one. A candidate is
/// an existing file once links are followed; any error passes it over.
/// `system_bin` stands in for /usr/bin.
[[nodiscard]] std::optional<std::filesystem::path> find_headless_browser(
    EnvLookup const& env, std::filesystem::path const& system_bin = "/usr/bin");
/// The same with this process's environment.
[[nodiscard]] std::optional<std::filesystem::path> find_headless_browser();

/// The renderer's error text when there is one (even an empty one), else the
/// sentence that says no browser was found.
[[nodiscard]] std::string snapshot_failure_detail(std::optional<std::string_view> error);

} // namespace quorval::fetch
