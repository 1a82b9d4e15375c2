// What the writers of the Zotero files (a paper's zotero.json, the universe's
// zotero-sync.json) share: reading a file that may be damaged, and keeping a
// damaged one beside itself before a write replaces it.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::rt {
class Clock;
}

namespace quorval::zotero::detail {

/// Larger files are not read at all: no record of either file comes near it,
/// and a hostile universe must not make a reader hold gigabytes.
inline constexpr std::size_t kZoteroFileMaxBytes = 64 * 1024 * 1024;

/// What stands at a file's path for a reader.
struct StoredZoteroFile {
    /// Nothing is there at all.
    bool missing = true;
    /// The bytes, when something readable of at most kZoteroFileMaxBytes is
    /// there; nullopt when something is there that cannot be read that way.
    std::optional<std::string> bytes;
};

/// Reads a regular file without ever blocking on a pipe or a device.
[[nodiscard]] StoredZoteroFile read_stored_zotero_file(std::filesystem::path const& file);

/// Keeps the file at `file`, which its writer found damaged, under
/// "<name>.corrupt-<milliseconds since 1970 by `clock`>" beside it ("-<n>"
/// added when that name is taken), and logs where under `log_target`. Done
/// once per damaged content: an earlier copy of the same file or bytes
/// counts. A folder or a pipe in the file's place holds nothing a rename
/// could lose and is left as it is. Fails with the system's reason.
[[nodiscard]] Result<void> keep_damaged_zotero_file_aside(std::filesystem::path const& file, rt::Clock const& clock,
    std::string_view log_target);

} // namespace quorval::zotero::detail
