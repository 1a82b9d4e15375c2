// Taking one executable out of a downloaded release archive (ZIP, tar.gz or
// tar.xz). The archive is outside input: only a regular member with a safe
// relative name is considered, and only the one whose last name component is
// the executable's name is written, size-capped, as an executable file.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorval::exporting {

/// The largest executable taken from an archive.
inline constexpr std::uint64_t kToolExecutableCap = std::uint64_t(1) << 30;

/// Empties (or creates) `unpack_dir`, creates `unpack_dir/<executable_name>`
/// with mode 0755 and copies into it the first regular member of `archive`
/// whose last name component is `executable_name`, byte for byte. Members
/// that are folders or links, or whose names are absolute, hold a NUL or
/// climb above the archive's root, are passed over.
/// Errors: "Bad archive: {}", "The download doesn't contain {}.", and the
/// system's or the archive reader's text alone for the other failures.
[[nodiscard]] Result<void> unpack_tool_archive(std::filesystem::path const& archive,
    std::filesystem::path const& unpack_dir, std::string_view executable_name,
    std::uint64_t size_cap = kToolExecutableCap);

/// Whether an archive member's stored name stays inside the archive's root.
[[nodiscard]] bool is_safe_member_name(std::string_view name);

} // namespace quorval::exporting
