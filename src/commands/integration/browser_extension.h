// The program's own browser extension: the files it carries, the unpacked
// copy it keeps in a folder of the user's data for loading into a browser,
// and the copies of the extension that have announced themselves to the
// import server.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <compare>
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

class AreaSetup;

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

/// Keeps writes of the managed folder from overlapping: the start-up update,
/// the set-up command and the import server's set-up route may all run at
/// once. Managed state of the application, kept by the integration area.
class ExtensionFolderWrites {
public:
    static constexpr std::string_view kStateName = "ExtensionFolderWrites";

    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

private:
    std::mutex m_mutex;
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

/// The marker file the program writes into the folder it manages; a copy of
/// the extension that finds it in its own package knows it is managed.
inline constexpr std::string_view kExtensionMarkerName = "quorval-managed.json";

/// Dotted versions compared part by part from the left ("0.10.0" > "0.3.0",
/// "1.2" == "1.2.0"); a missing part, or one that is not an unsigned decimal
/// number (a leading "+" allowed) fitting 64 bits, counts as 0.
[[nodiscard]] std::strong_ordering compare_extension_versions(std::string_view left, std::string_view right);

/// The string member "version" of manifest text; nullopt when the text is not
/// JSON, not an object, or has no string "version".
[[nodiscard]] std::optional<std::string> manifest_version_of(std::string_view manifest_text);

/// The `files` of marker text, read from the object form (all three keys
/// required, others ignored) or the array form [managedBy, version, files];
/// nullopt when the text is not such a marker.
[[nodiscard]] std::optional<std::vector<std::string>> marker_files_of(std::string_view marker_text);

/// The marker written for the carried extension: two-space JSON with
/// managedBy, version and the carried paths, no line break at the end.
[[nodiscard]] std::string carried_marker_text();

/// Whether `relative` may be joined to the managed folder and deleted: only
/// name components, no root, no drive, no "." or "..", not empty.
[[nodiscard]] bool is_plain_relative_path(std::string_view relative);

/// What a write of the managed folder did.
struct FolderUpdate {
    enum class Kind { Written, UpToDate, NotInstalled, Failed };
    Kind kind = Kind::UpToDate;
    std::optional<std::string> previous; ///< Written: the folder's version before, if it had one.
    std::string error;                   ///< Failed: the file-system error text.
};

enum class ForceWrite : bool { No, Yes };

/// Brings `folder` to the carried version. Without force, a folder without a
/// manifest is left alone (NotInstalled); with or without it, a folder whose
/// version is the carried one or newer is left alone (UpToDate). The manifest
/// is written last, so a failed run never leaves a manifest newer than the
/// files beside it. Runs of this function on one `writes` never overlap.
[[nodiscard]] FolderUpdate write_extension_files(ExtensionFolderWrites& writes, std::filesystem::path const& folder,
    ForceWrite force);

/// Replaces the file at `path` with `bytes` through ".<name>.tmp" beside it,
/// creating the missing parent folders; the error is the system's text.
[[nodiscard]] Result<void> write_file_via_temp(std::filesystem::path const& path, std::string_view bytes);

/// The forced write of the managed folder; its path, or "no user data folder
/// on this system", or "couldn't write <folder>: <error>".
[[nodiscard]] Result<std::filesystem::path> ensure_extension_folder(ExtensionFolderWrites& writes);

/// The answer of browser_extension_status: bundledVersion, folder (empty
/// text when there is none), folderVersion (null when none) and the
/// sightings, newest first.
[[nodiscard]] Json extension_status_json(ExtensionSightings const& sightings);

/// POST /extension/setup: writes the managed folder and tells the window.
/// Only the extension may ask: a request without a well-formed extension
/// header, or from an "Origin" that is not a "chrome-extension://" origin,
/// is refused with 403 and nothing is written.
[[nodiscard]] http::Response extension_setup_route(shell::Shell& app, http::Request const& request);

/// The start-up update of an existing managed folder (never creates one).
void update_managed_extension_folder(ExtensionFolderWrites& writes);

void register_browser_extension_commands(AreaSetup& setup);

} // namespace quorval
