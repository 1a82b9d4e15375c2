// One Zotero item into the universe: matched to a paper the universe holds
// (its extras added there), imported from arXiv when it names an arXiv
// paper, or made into a new paper from its own fields. Also the Zotero notes
// block of a paper's notes.md.
//
// Blocking: run on the blocking pool, one item at a time.
#pragma once

#include "base/error.h"
#include "zotero/files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::imports {
struct PaperImportResult;
struct ImportServices;
}

namespace quorval::zotero {

struct ZoteroDedupIndex;
struct ZoteroItem;

/// New papers are put together in "<root>/<prefix><paper id>" and renamed
/// into place whole.
inline constexpr std::string_view kZoteroStagingPrefix = ".zotero-import-";

enum class LinkNewPaper : bool { No, Yes };

/// What importing one item needs besides the item.
struct ZoteroItemImportEnv {
    /// The arXiv import of the arXiv route, and the table of paper folder
    /// locks the attachment lists are written under. Required.
    imports::ImportServices const* imports = nullptr;
    /// Downloads of files only the Web API holds; absent for the local source.
    std::optional<ZoteroFileAccess> files;
    /// Whether a new paper gets its Zotero link before it is put in place
    /// (the import); the sync writes links of its own afterwards.
    LinkNewPaper link_new_papers = LinkNewPaper::No;
    /// For tests: called with the unfinished folder of a new paper once its
    /// files are in, the point at which a killed run used to leave a half paper.
    std::function<void(std::filesystem::path const&)> after_files_placed {};
};

/// Removes the unfinished paper folders a killed import left in `root`.
/// They are never counted as papers either way. Never fails.
void remove_zotero_staging_leftovers(std::filesystem::path const& root);

/// A new paper was made for the item.
struct ZoteroItemImported {
    std::string paper_id;
    ZoteroFilesOutcome placement;
    std::uint64_t annotations_imported = 0;
    std::uint64_t annotations_noted = 0;
    bool has_pdf = false;
    bool notes_written = false;
};

/// The item matched a paper the universe held already.
struct ZoteroItemExisting {
    std::string paper_id;
    ZoteroFilesOutcome placement;
    std::uint64_t annotations_imported = 0;
    std::uint64_t annotations_noted = 0;
};

struct ZoteroItemFailed {
    std::string reason;
    /// The paper of this universe the arXiv import named when it refused the
    /// item as already imported: a plain folder name, the paper's id.
    std::optional<std::string> existing_paper_id {};
};

using ZoteroItemOutcome = std::variant<ZoteroItemImported, ZoteroItemExisting, ZoteroItemFailed>;

inline constexpr std::string_view kZoteroNotesStartMarker = "<!-- zotero-notes:start -->";
inline constexpr std::string_view kZoteroNotesEndMarker = "<!-- zotero-notes:end -->";

/// Matches the item by arXiv id (an item with one is never matched by DOI or
/// title), else by DOI, else by title and year; a hit adds the extras to that
/// paper. A miss imports the arXiv paper, or makes a new paper from the
/// item. Reads the index, never adds to it.
[[nodiscard]] ZoteroItemOutcome import_zotero_item(std::filesystem::path const& root, ZoteroItem const& item,
    ZoteroDedupIndex const& index, ZoteroItemImportEnv const& env);

/// Adds the item's tags, files, document text and annotations to the paper
/// `paper_id` of `root`. Neither metadata.yaml nor notes.md is touched.
[[nodiscard]] ZoteroItemOutcome attach_zotero_extras(std::filesystem::path const& root, std::string_view paper_id,
    ZoteroItem const& item, ZoteroItemImportEnv const& env);

/// Writes the item's notes block (the note texts joined by "\n\n---\n\n");
/// true when notes.md changed. Nothing is written for an item without notes.
[[nodiscard]] bool write_zotero_item_notes(std::filesystem::path const& folder, ZoteroItem const& item);

/// Puts the notes block for `notes_text` (trimmed) into notes.md, or removes
/// the block when the text is blank. With `keep_if_present`, a notes.md
/// without the block that already holds the text is left alone. True when the
/// file changed.
enum class KeepIfPresent : bool { No, Yes };
[[nodiscard]] Result<bool> write_zotero_notes_block(std::filesystem::path const& folder, std::string_view notes_text,
    KeepIfPresent keep_if_present);

/// The block as it stands between its markers, markers included.
[[nodiscard]] std::string zotero_notes_block(std::string_view trimmed_notes_text);

/// The path's last component as text; empty when it has none or it is not UTF-8.
[[nodiscard]] std::string path_text_or_empty(std::filesystem::path const& path);

/// The result's error text, or "arxiv import failed" when it carries none.
[[nodiscard]] std::string arxiv_import_failure_reason(imports::PaperImportResult const& result);

/// The title of a paper made from a stand-alone file: the item's own title
/// unless it only repeats the file name, else the title the placed main
/// document gives, else the file name's stem made readable, else the item's
/// title or URL, else "Untitled (zotero:<key>)". Also the document's authors
/// for a record that has none.
void apply_standalone_file_title(std::filesystem::path const& folder, ZoteroItem const& item,
    std::string& title, std::vector<std::string>& authors);

} // namespace quorval::zotero
