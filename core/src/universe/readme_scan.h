// Gathering the README index's facts from a universe folder: its paper
// folders, the tree of its `notes` folder and the lists of its workspace file.
// Every step goes through the caches of the universe's ReadmeIndexState, so an
// unchanged universe costs stamps and listings, not file reads. Nothing here
// writes; a broken sidecar only thins the index.
#pragma once

#include "base/error.h"
#include "universe/readme_index_types.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::universe {

/// One entry of a folder listing.
struct DirEntry {
    std::string name;
    bool is_folder = false; ///< Links followed: a link to a folder is a folder, a broken link a file.
    bool is_link = false;   ///< The entry itself is a symbolic link.
};

/// The entries of `folder` in the order the system gives them. Names that are
/// not valid UTF-8 are left out. The error is the system's sentence.
[[nodiscard]] Result<std::vector<DirEntry>> list_dir_entries(std::filesystem::path const& folder);

/// The stamp of `path`, links followed; absent when it cannot be described.
[[nodiscard]] FileStamp file_stamp(std::filesystem::path const& path);

/// The kind of a note file from its ending (".md", ".excalidraw", ".space",
/// ".paperlink", ".kanban", ".graph", any ASCII letter case); none otherwise.
[[nodiscard]] std::optional<NoteKind> note_kind_from_name(std::string_view name);

/// The ending that names a file kind (".md" for Note ...); empty for folder kinds.
[[nodiscard]] std::string_view note_kind_extension(NoteKind kind);

/// "Smith", "Smith & Jones", "Smith et al.": the surnames of the authors
/// (before a comma, else the last word), blank ones dropped.
[[nodiscard]] std::string authors_label(std::vector<std::string> const& authors);

/// The year of `published`, or of `updated` when `published` is absent: the
/// first four characters when they are ASCII digits ending a character.
[[nodiscard]] std::optional<std::string> year_from_dates(std::optional<std::string> const& published,
    std::optional<std::string> const& updated);

/// A `.paperlink` file's record; the error is the decode message.
[[nodiscard]] Result<PaperLinkData> parse_paper_link(std::string_view text);

/// The string names of a `.universe-order.json` text: an array, or an object
/// whose `order` member is one. Anything else gives none.
[[nodiscard]] std::vector<std::string> parse_order_names(std::string_view text);

/// The `lists` of a workspace file, unsorted; the error is the decode message.
[[nodiscard]] Result<std::vector<DocumentList>> parse_state_lists(std::string_view text);

/// Pinned first, then by `order`, then by name; stable.
void sort_document_lists(std::vector<DocumentList>& lists);

/// The papers of one build, in ascending byte order of folder name.
using PaperEntries = std::map<std::string, PaperEntry>;

/// The paper folders among the root's subfolders (those holding
/// `metadata.yaml`), from the cache where their stamps are unchanged. Records
/// each in the snapshot and drops cache entries of folders that vanished.
[[nodiscard]] PaperEntries gather_papers(ReadmeIndexState& state, std::filesystem::path const& root,
    std::vector<DirEntry> const& root_listing, ReadmeIndexSnapshot& snapshot);

/// The node of one note folder at `relative_path` with its ordered children.
/// `consulted` collects the `.paperlink` and `.universe-order.json` files read.
[[nodiscard]] NoteNode scan_notes_folder(ReadmeIndexState& state, std::filesystem::path const& folder,
    std::string const& relative_path, std::size_t depth, ReadmeIndexSnapshot& snapshot,
    std::set<std::filesystem::path>& consulted);

/// The `notes` folder's node, or none when the root holds no such folder.
/// Drops link and order cache entries this build did not consult.
[[nodiscard]] std::optional<NoteNode> gather_note_tree(ReadmeIndexState& state, std::filesystem::path const& root,
    std::vector<DirEntry> const& root_listing, ReadmeIndexSnapshot& snapshot);

/// The workspace lists in display order; none when `orvantis.json` is
/// missing or unusable.
[[nodiscard]] std::vector<DocumentList> gather_lists(ReadmeIndexState& state, std::filesystem::path const& root);

} // namespace quorval::universe
