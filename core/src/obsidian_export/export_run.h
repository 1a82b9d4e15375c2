// The Obsidian export: one note per paper in a folder of the user's vault,
// created once and then refreshed in place. The run decides which file is a
// paper's note, reads the paper's sidecars, renders and merges the note and
// reports per paper what happened. It never deletes a vault file, never
// renames a note and never writes a note whose managed block is gone.
#pragma once

#include "base/error.h"
#include "obsidian_export/export_records.h"
#include "obsidian_export/note_render.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::obsidian {

/// The note text steps the run uses; tests hand in their own to watch the
/// run's choices apart from the rendering.
struct NoteTextSteps {
    RenderedNote (*render)(ObsidianNoteInput const&) = render_obsidian_note;
    std::string (*new_note)(RenderedNote const&) = new_obsidian_note_text;
    std::optional<std::string> (*merge)(std::string_view, RenderedNote const&) = merge_obsidian_note;
    std::optional<std::string> (*front_matter_value)(std::string_view, std::string_view) = read_front_matter_value;
    /// Called when a new note's whole text is on disk under its temporary
    /// name, before the rename gives it the note's name; a test stops the run
    /// there as a kill would.
    void (*new_note_written)(std::filesystem::path const& temporary) = nullptr;
    /// Threads that read and render papers ahead of the writes (`render`
    /// runs on them); unset, one less than the cores the process may use,
    /// at most 3. 0 does everything on the run's own thread.
    std::optional<std::size_t> read_ahead_threads;
};

/// Exports `papers` (their folders are `root`/id) into the vault folder
/// joined with `subfolder`. Only run-level problems fail: the vault checks of
/// resolve_vault_folder, "create <folder>: <reason>", "list <folder>:
/// <reason>" or a bare reason from reading the listing, all before any note
/// is written. Per-paper problems land in `skipped` or `failed`.
///
/// A new note is written whole under a temporary name beside it and then
/// renamed to its name without replacing anything (a file that appears under
/// its name since the name was chosen is never replaced; another name is
/// taken), so an interrupted run leaves no note or a whole one, and its
/// leftover temporary file is removed by the next run. An existing note is
/// replaced atomically, and notes are never read through a symbolic link.
/// Notes are named in batches, each once all of its notes are on disk, so a
/// run waits for the disk about once a batch rather than twice a note.
/// Sidecars are read only through guard_path_from_data with the universe
/// root, and notes written only where guard_path_from_data with the vault
/// allows a write: a sidecar linked to ~/.ssh/id_rsa, or a vault subfolder
/// linked to ~/.ssh, fails the paper (or, for the subfolder, the run) with the
/// guard's sentence. Runs are serialized by `runs`, which every export of the
/// program shares. Papers are read and rendered ahead on threads the run
/// starts and joins before it returns (NoteTextSteps::read_ahead_threads);
/// notes are chosen, written and reported on the calling thread, in id order.
/// Blocking: call it from a worker of the blocking pool.
[[nodiscard]] Result<ObsidianExportResult> obsidian_export_papers_run(std::filesystem::path const& root,
    std::string_view vault_path, std::string_view subfolder, std::vector<ObsidianExportPaper> papers,
    rt::KeyedLocks& runs, NoteTextSteps const& steps = {});

/// The tags of a tags.yaml text: the string items of a `tags` sequence, or of
/// a sequence at the root; nothing for anything else or text that does not
/// parse.
[[nodiscard]] std::vector<std::string> read_export_tags(std::string_view tags_yaml);

/// The link the note's "Notes" section gives to the paper's notes file: a
/// relative link from the target folder when the file lies in the vault, its
/// file URL otherwise; nothing when neither can be written.
[[nodiscard]] std::optional<std::string> notes_link_for(std::filesystem::path const& notes_file,
    std::filesystem::path const& vault, std::filesystem::path const& target_folder);

} // namespace quorval::obsidian
