// What `git status --porcelain` prints, read in one place: the entries of
// the line form (v1, as people read it), and the paths of the NUL form
// (-z), whose paths are never quoted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

/// Lines of a porcelain status that name a change: not blank, not the "## "
/// branch line; a line may end in CR. Stops at the largest 32-bit count.
[[nodiscard]] std::uint32_t count_porcelain_entries(std::string_view text);

/// Every path that `status --porcelain -z` names, as valid UTF-8 (bytes that
/// are not UTF-8 are replaced): an entry's path, and after a rename or a copy
/// the path it came from. Entries too short to hold a path are skipped.
[[nodiscard]] std::vector<std::string> porcelain_z_paths(std::string_view text);

} // namespace quorval::git
