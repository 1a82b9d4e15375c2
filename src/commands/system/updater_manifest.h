// The pure parts of the updater: the update server's manifest, the order of
// release versions, the text of a publication date, the expansion of the
// endpoint template and the name an installer is cached under. Nothing here
// touches the network or the disk.
#pragma once

#include "base/error.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

/// What the updater is built for; the manifest's platform key is
/// "<target>-<arch>".
inline constexpr std::string_view kUpdaterTarget = "linux";
inline constexpr std::string_view kUpdaterArch = "x86_64";
inline constexpr std::string_view kUpdaterPlatform = "linux-x86_64";
/// The path of the manifest below the update server's address.
inline constexpr std::string_view kUpdateManifestPath = "/updates/app/{{target}}-{{arch}}/latest.json";
/// The longest installer file name, in characters.
inline constexpr std::size_t kInstallerNameLimit = 180;

/// A SemVer 2.0 version ("1.2.3-beta.1+build"; a leading "v" is allowed).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease; // Empty for a release.

    [[nodiscard]] static Result<SemVer> parse(std::string_view text);
    /// SemVer precedence: build metadata never counts, a pre-release comes
    /// before its release, numeric identifiers before others.
    friend std::strong_ordering operator<=>(SemVer const& a, SemVer const& b);
    friend bool operator==(SemVer const& a, SemVer const& b) { return (a <=> b) == 0; }
};

/// One release as the manifest offers it for this platform.
struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    /// The publication time in the text UpdateInfo carries (see update_date_text).
    std::optional<std::string> date;
    std::string url;
    /// The base64 of the installer's .minisig file.
    std::string signature;
};

/// Reads `{"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64":
/// {"url", "signature"}}}`. The version must be SemVer and the date RFC 3339.
[[nodiscard]] Result<UpdateManifest> read_update_manifest(std::string_view text);

/// An RFC 3339 date-time ("2025-03-01T09:05:00Z") written as
/// "2025-03-01 9:05:00.0 +00:00:00": the hour unpadded, the fraction without
/// trailing zeros but with at least one digit, the offset as written with
/// seconds added.
[[nodiscard]] Result<std::string> update_date_text(std::string_view rfc3339);

/// Every "{{target}}", then "{{arch}}", then "{{current_version}}" replaced.
[[nodiscard]] std::string expand_update_endpoint(std::string_view endpoint, std::string_view current_version);

/// The cache name of an installer: the last segment of its address's path,
/// or "installer-<version>-linux-x86_64", with characters file systems
/// refuse replaced by "_", dots and blanks trimmed, at most 180 characters,
/// "update-installer" when nothing is left.
[[nodiscard]] std::string installer_file_name(std::string_view version, std::string_view download_url);

} // namespace quorval
