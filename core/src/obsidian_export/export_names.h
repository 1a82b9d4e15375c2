// Where the Obsidian export puts a paper's note and under which file name:
// the vault folder check, readable Windows-safe note names, the keys that
// match a vault note to a paper, and the run's registry of names in use.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorval::records {
struct PaperMetadata;
}

namespace quorval::obsidian {

/// A note name never exceeds this many bytes before its ".md" and number
/// suffix, so a long title in a script of three or four bytes a character
/// still leaves a name the file system accepts (255 bytes).
inline constexpr std::size_t kMaxNoteNameBytes = 200;

/// The vault folder joined with the subfolder's pieces (cut at "/" and "\",
/// each trimmed, empty ones skipped). Fails with "the Obsidian vault path must
/// be absolute", "Obsidian vault folder not found: <vault>", "invalid folder
/// name in vault subfolder: \"<piece>\"". A leading "/" or "\" is an empty
/// piece, so "/Papers" is the vault's Papers. The subfolder need not exist.
[[nodiscard]] Result<std::filesystem::path> resolve_vault_folder(std::filesystem::path const& vault,
    std::string_view subfolder);

/// One ordinary path component: not empty, no "/" or "\", not "." or "..",
/// no drive prefix ("C:").
[[nodiscard]] bool is_plain_folder_name(std::string_view name);

/// `text` in double quotes with quotes, backslashes and control characters
/// escaped, as messages quote a name.
[[nodiscard]] std::string quoted_name(std::string_view text);

/// A Windows-safe file name from `text` (possibly empty): no reserved or
/// control characters, single spaces, no leading dots, at most 100 characters
/// and kMaxNoteNameBytes bytes (cut at a space when one falls late enough), no
/// trailing ".,-;", and "_" after a device name such as "CON".
[[nodiscard]] std::string sanitize_note_name(std::string_view text);

/// Whether a word is a generational suffix ("Jr.", "sr", "III").
[[nodiscard]] bool is_name_suffix(std::string_view word);

/// The note's file name without ".md": "<Surname> <Year> - <Title>" with the
/// parts the paper has, the title alone, or the fallback (the citation key)
/// or "paper" when the title sanitizes to nothing.
[[nodiscard]] std::string obsidian_note_stem(records::PaperMetadata const& metadata, std::string_view fallback);

/// "doi:<doi>" and "arxiv:<id without version>", lowercase, for the values
/// that are present and not blank, DOI first.
[[nodiscard]] std::vector<std::string> paper_match_keys(std::optional<std::string> const& doi,
    std::optional<std::string> const& arxiv_id);

/// The names the run knows in one target folder. Names in the sets are
/// Unicode-lowercase, so every check ignores case.
struct VaultNameIndex {
    struct KeyedNote {
        std::string name;
        std::string id;
    };
    std::map<std::string, std::string> notes_by_id;
    /// Note files present in the folder and names handed out during the run.
    std::unordered_set<std::string> known;
    /// Names that belong to some paper.
    std::unordered_set<std::string> claimed;
    /// Notes carrying a match key, in scan order.
    std::map<std::string, std::vector<KeyedNote>> notes_by_match_key;
};

[[nodiscard]] bool vault_name_known(VaultNameIndex const& index, std::string_view name);
[[nodiscard]] bool vault_name_claimed(VaultNameIndex const& index, std::string_view name);
/// Maps the paper to the name (replacing an earlier one) and marks the name
/// known and claimed.
void register_vault_note(VaultNameIndex& index, std::string const& id, std::string const& name);

/// The first of "<stem>.md", "<stem>-2.md", "<stem>-3.md", ... whose
/// lowercase form is not known to the index and that names nothing in
/// `folder`.
[[nodiscard]] std::string unique_note_name(std::string_view stem, VaultNameIndex const& index,
    std::filesystem::path const& folder);

} // namespace quorval::obsidian
