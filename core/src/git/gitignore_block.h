// The managed block of a universe's .gitignore: the application-private
// folder, the files file browsers leave behind and the atomic writer's
// temporary files must never reach a commit. The upkeep only appends what is
// missing under a fixed comment line; the user's own lines are never
// rewritten or reordered.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

inline constexpr std::string_view kGitignoreFile = ".gitignore";
inline constexpr std::string_view kGitignoreHeader
    = "# Kept out of sync by Quorval: the local index, file-browser files, temp files.\n";

struct GitignoreEntry {
    std::string_view line;                        ///< What is appended.
    std::array<std::string_view, 3> also_present; ///< Other spellings that count; empty slots unused.
    std::string_view untrack;                     ///< Pathspec that untracks files the line newly covers.
};

inline constexpr std::array<GitignoreEntry, 5> kGitignoreEntries { {
    { ".orvantis/", { ".orvantis", "/.orvantis", "/.orvantis/" }, ".orvantis" },
    { ".DS_Store", { "/.DS_Store", "**/.DS_Store", "" }, ":(glob)**/.DS_Store" },
    { "Thumbs.db", { "/Thumbs.db", "**/Thumbs.db", "" }, ":(glob)**/Thumbs.db" },
    { "desktop.ini", { "/desktop.ini", "**/desktop.ini", "" }, ":(glob)**/desktop.ini" },
    // The atomic writer's temporary names: digits follow ".tmp.".
    { "*.tmp.[0-9]*", {}, ":(glob)**/*.tmp.[0-9]*" },
} };

/// The entries of kGitignoreEntries that no line of `text` names (lines
/// compared after trimming white space, letter case included), in table order.
[[nodiscard]] std::vector<GitignoreEntry> missing_gitignore_entries(std::string_view text);

/// `text` with the header and the lines of `missing` appended; a text that
/// does not end its last line gets one line feed first.
[[nodiscard]] std::string append_gitignore_block(std::string_view text, std::vector<GitignoreEntry> const& missing);

/// What an upkeep appended, for the caller to untrack and log.
struct GitignoreUpdate {
    std::size_t added = 0;
    /// The pathspecs of the appended entries, in table order, for
    /// "git rm -r -q --cached --ignore-unmatch --".
    std::vector<std::string> untrack;
};

/// Appends the missing entries to <root>/.gitignore (created when missing),
/// written atomically. nullopt when nothing was missing or nothing could be
/// written; a file that cannot be read as UTF-8 text is left alone. Failures
/// are logged, never returned: the sync goes on without the block.
[[nodiscard]] std::optional<GitignoreUpdate> update_universe_gitignore(std::filesystem::path const& root);

/// The info line for an update, written once its untracking has run.
void log_universe_gitignore_updated(GitignoreUpdate const& update);

} // namespace quorval::git
