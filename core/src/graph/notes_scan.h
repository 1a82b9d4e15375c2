// The Markdown notes of a universe as the research graph sees them: the
// free-standing notes under `notes/` and each paper's `notes.md`, their
// titles, and the links between notes and from notes to papers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/graph_request.h"

namespace quorval::graph {

struct ScannedNote {
    /// The note file's full path as walked or built; the note's identity.
    std::string path;
    std::string title;
    friend bool operator==(ScannedNote const&, ScannedNote const&) = default;
};

struct NoteLink {
    std::string source;
    /// "ov://paper/<id>" or the full path of another note.
    std::string target;
    friend bool operator==(NoteLink const&, NoteLink const&) = default;
};

struct NotesScanResult {
    std::vector<ScannedNote> notes;
    std::vector<NoteLink> links;
};

/// Paper folder (trailing separators removed, ASCII-lowercased) to paper id.
using PaperFolderIndex = std::unordered_map<std::string, std::string>;

/// The most bytes of a note that are read. Only a note's first 200,000
/// characters ever count, and a character takes at most four bytes, so a huge
/// file costs no more memory than this.
inline constexpr std::size_t kNoteReadLimitBytes = 800'000;

/// The first kNoteReadLimitBytes of the file at `path`, cut back to the end of
/// its last whole character; nullopt when the file is missing, unreadable, not
/// a regular file, or what was read is not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_note_prefix(std::string const& path);

/// A path's bytes as UTF-8 text, each invalid sequence replaced by U+FFFD, so
/// a note whose file name is not UTF-8 can still be named in JSON.
[[nodiscard]] std::string note_path_text(std::string_view path);

/// The separator of a path held as text: `\` when it has a backslash and no
/// slash, else `/`.
[[nodiscard]] char text_path_separator(std::string_view path);

/// Every Markdown file below `folder`, in walk order; hidden entries,
/// node_modules and nested universes are skipped. Never fails.
[[nodiscard]] std::vector<std::string> walk_universe_notes(std::string const& folder);
/// Whether the folder holds a regular file ".universe-repo.json".
[[nodiscard]] bool universe_has_nested_repo_marker(std::string const& folder);
/// `folder_path`, its separator and "notes.md".
[[nodiscard]] std::string paper_notes_path(std::string_view folder_path);
/// The file name without a final ".md" (any case).
[[nodiscard]] std::string note_title_from_path(std::string_view path);
[[nodiscard]] PaperFolderIndex make_paper_folder_index(std::vector<PaperBrief> const& papers);
/// The links of one note, Markdown links first, then `![[...]]` embeds, each
/// target resolved against the note's folder: "ov://paper/<id>" for a link to
/// a paper (by the prefix, or by a path to a known paper's notes.md), else the
/// full path of the linked note. Links out of the library (web addresses,
/// anchors, other files) and links to the note itself give nothing.
[[nodiscard]] std::vector<NoteLink> extract_note_links(std::string const& note_path, std::string_view text,
    PaperFolderIndex const& folders);

/// Reads the notes of the universe at `root_path` and of the given papers:
/// the notes in walk order, then each paper's notes.md, every path once; at
/// most 16 files are read at a time. Blocking; best effort: files that cannot
/// be read or are not UTF-8 are left out, empty ones too.
[[nodiscard]] NotesScanResult scan_notes_for_graph(std::string const& root_path, std::vector<PaperBrief> const& papers);

} // namespace quorval::graph
