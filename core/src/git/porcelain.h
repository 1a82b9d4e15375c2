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

/// What one `status --porcelain -z` listing tells a commit.
struct PorcelainSummary {
    /// Entries, a rename or copy counted once, as the line form lists it.
    std::uint32_t entries = 0;
    /// Some path has unmerged index entries (DD, AU, UD, UA, DU, AA, UU).
    bool unmerged = false;
    /// Untracked entries that are folders ("?? sub/"), without the slash:
    /// even listing every untracked file, git shows a repository nested in
    /// the work tree that way instead of descending into it.
    std::vector<std::string> untracked_folders;
    friend bool operator==(PorcelainSummary const&, PorcelainSummary const&) = default;
};

/// Reads a NUL-form listing as git printed it; pieces too short to be an
/// entry are skipped. Paths are taken as printed.
[[nodiscard]] PorcelainSummary summarize_porcelain_z(std::string_view text);

} // namespace quorval::git
