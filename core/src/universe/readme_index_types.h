// The facts the README index is made of, the snapshot the watcher judges
// changes against, and the per-universe state kept between builds. Callers
// that only hold a state or a snapshot see these types through readme_index.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorval::universe {

/// Size and modification time of a path as the file system reports them,
/// links followed. Absent (nullopt) when the path cannot be described; two
/// absent stamps are equal.
struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;

    friend bool operator==(FileFacts const&, FileFacts const&) = default;
};
using FileStamp = std::optional<FileFacts>;

enum class NoteKind {
    Folder,
    Note,
    Drawing,
    Space,
    PaperLink,
    Board,
    Graph,
    LatexProject,
    GitRepository,
};

/// The record of a `.paperlink` file.
struct PaperLinkData {
    std::string paperId;
    std::optional<std::string> arxivId;
    std::optional<std::string> doi;

    friend bool operator==(PaperLinkData const&, PaperLinkData const&) = default;
};

/// One file or folder of the note tree.
struct NoteNode {
    std::string name;          ///< As on disk, extension included.
    std::string relative_path; ///< From the universe root, "/"-separated, starting with "notes".
    NoteKind kind = NoteKind::Folder;
    std::vector<NoteNode> children; ///< In display order.
    std::optional<PaperLinkData> link; ///< Only for PaperLink; absent when the file is unreadable.
};

/// One paper folder's display fields, every text final (collapsed, trimmed).
struct PaperEntry {
    std::string title; ///< May be empty.
    std::string authors; ///< The authors label ("Smith & Jones"); may be empty.
    std::optional<std::string> year; ///< Four ASCII digits.
    std::optional<std::string> venue;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
    std::optional<std::string> pdf_path; ///< Relative to the paper folder.
    bool has_notes = false;

    friend bool operator==(PaperEntry const&, PaperEntry const&) = default;
};

struct DocumentListItem {
    std::string paperId;
};

struct DocumentList {
    std::string name;
    bool pinned = false;
    std::int32_t order = 0;
    std::vector<DocumentListItem> items;
};

/// What one build saw; the watcher's change test reads it without locks, so
/// it is never changed once published.
struct ReadmeIndexSnapshot {
    std::unordered_set<std::string> note_paths; ///< Every node of the note tree, "notes" included.
    std::unordered_map<std::string, NoteKind> special_folders; ///< LatexProject or GitRepository.
    std::unordered_map<std::string, bool> paper_folders; ///< Folder name -> has notes.
};

struct CachedPaper {
    FileStamp metadata_stamp;
    FileStamp folder_stamp;
    FileStamp attachments_stamp;
    PaperEntry entry;
};

struct CachedPaperLink {
    FileStamp stamp;
    std::optional<PaperLinkData> link;
};

struct CachedOrder {
    FileStamp stamp;
    std::vector<std::string> names;
};

struct ListsCacheEntry {
    FileStamp stamp;
    std::vector<DocumentList> lists; ///< Already in display order.
};

/// The caches and rewrite memory of one universe. Touched only by a build,
/// which holds the owner's lock for its whole run.
class ReadmeIndexState {
public:
    std::map<std::string, CachedPaper> papers; ///< By folder name.
    std::map<std::filesystem::path, CachedPaperLink> paper_links; ///< By path of the `.paperlink` file.
    std::map<std::filesystem::path, CachedOrder> orders; ///< By path of the `.universe-order.json` file.
    std::optional<ListsCacheEntry> lists;

    std::shared_ptr<ReadmeIndexSnapshot const> snapshot = std::make_shared<ReadmeIndexSnapshot const>();

    /// The block of the last build that wrote `README.md` or found it current,
    /// and the README's stamp right after that build.
    std::optional<std::string> last_block;
    FileStamp readme_stamp;
};

} // namespace quorval::universe
