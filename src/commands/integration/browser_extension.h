// The program's own browser extension: the files it carries, the unpacked
// copy it keeps in a folder of the user's data for loading into a browser,
// and the copies of the extension that have announced themselves to the
// import server.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval {

class Dispatcher;
namespace http {
struct Request;
struct Response;
}
namespace shell {
class Shell;
}

/// One announcement of an extension copy, read from its request header.
struct ExtensionSighting {
    std::string browser;
    std::string version;
    std::string install_type = "unknown";
    bool managed = false;
    std::uint32_t seen_at_secs = 0; ///< Whole Unix seconds, clamped to 32 bits.

    friend bool operator==(ExtensionSighting const&, ExtensionSighting const&) = default;
};

/// The request header the extension sends with its status and set-up requests.
inline constexpr std::string_view kExtensionHeader = "x-quorval-extension";

/// Reads the header's value ("chrome/0.3.0; install=normal; managed=1");
/// nullopt when it is not well formed and must be ignored whole.
[[nodiscard]] std::optional<ExtensionSighting> parse_extension_header(std::string_view value, std::uint32_t now_secs);

/// The sightings of this run, one per (browser, managed) pair, newest first.
/// Managed state of the application; in memory only.
class ExtensionSightings {
public:
    static constexpr std::string_view kStateName = "ExtensionSightings";

    void record(ExtensionSighting sighting);
    /// Whether a managed copy of `browser` announced itself at most `window`
    /// seconds before `now`.
    [[nodiscard]] bool managed_copy_seen(std::string_view browser, std::uint32_t now, std::uint32_t window) const;
    [[nodiscard]] std::vector<ExtensionSighting> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::vector<ExtensionSighting> m_sightings;
};

/// Now in whole Unix seconds, clamped to 32 bits (0 before 1970).
[[nodiscard]] std::uint32_t unix_seconds_32();

/// Reads the extension header of `request` and, when it is well formed,
/// records it in `sightings` and returns it.
std::optional<ExtensionSighting> record_extension_header(ExtensionSightings& sightings, http::Request const& request);

/// The version of the extension the program carries ("0.3.0").
[[nodiscard]] std::string const& carried_extension_version();
/// The carried files, (relative path, bytes), manifest first.
[[nodiscard]] std::span<std::pair<std::string_view, std::string_view> const> carried_extension_files();
/// <roaming data>/orvantis/browser-extensions/chrome; nullopt when the user's
/// data folder cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> extension_folder();
/// The "version" of the folder's manifest.json.
[[nodiscard]] std::optional<std::string> read_folder_version(std::filesystem::path const& folder);

/// POST /extension/setup: writes the managed folder and tells the window.
[[nodiscard]] http::Response extension_setup_route(shell::Shell& app, http::Request const& request);

/// The start-up update of an existing managed folder (never creates one).
void update_managed_extension_folder();

void register_browser_extension_commands(Dispatcher& dispatcher);

} // namespace quorval
