// The Obsidian vault import: scans a vault, plans where every note goes,
// converts and writes the notes into a new folder below the universe's notes,
// copies the files they embed and, when asked, appends notes that name a
// library paper to that paper's notes.md. Single bad files become warnings;
// only a missing vault or root, or a destination that cannot be made, fails.
#pragma once

#include "note_import/import_common.h"
#include "note_import/obsidian_convert.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::note_import {

struct ObsidianImportArgs {
    std::string vault_path;
    std::string root_path;
    std::optional<std::string> dest_subpath;
    ObsidianImportOptions options;
};

struct ObsidianImportSummary {
    std::uint64_t job_id = 0;
    std::uint64_t imported_notes = 0;
    std::uint64_t merged_notes = 0;
    std::uint64_t copied_attachments = 0;
    std::uint64_t skipped = 0;
    std::string dest_path;
    std::vector<ImportWarning> issues;
};

[[nodiscard]] Json obsidian_import_summary_json(ObsidianImportSummary const& summary);

/// What the run asks of its caller: where progress goes, the task it keeps
/// up to date, and the library it matches notes against.
struct ObsidianImportHooks {
    std::function<void(ImportProgress const&)> send_progress;
    std::function<bool()> cancel_requested;
    std::function<void(std::uint64_t done, std::uint64_t total)> set_task_progress;
    std::function<void(std::string const&)> set_task_message;
    ProgressCadence::Now now;
    /// The paper folder a note's front matter names; absent when notes are
    /// not merged into papers.
    std::function<std::optional<std::filesystem::path>(std::string_view front_matter)> match_paper;
    /// Threads that read and convert notes ahead of the writes; unset, one
    /// less than the cores the process may use, at most 3. 0 does
    /// everything on the run's own thread.
    std::optional<std::size_t> read_ahead_threads;
};

/// Title key of a library paper to its id, the first paper keeping a shared key.
using PaperTitleMap = std::unordered_map<std::string, std::string>;

/// The import folder for `dest_subpath` below `root`'s notes folder: refuses
/// a ".." component, and an absolute destination outside the universe.
[[nodiscard]] Result<std::filesystem::path> import_base_folder(std::filesystem::path const& root,
    std::optional<std::string> const& dest_subpath);

/// Runs the import on the calling thread, which calls every hook; notes are
/// read, converted and written under temporary names ahead of it on threads
/// the run starts and joins before it returns (read_ahead_threads).
[[nodiscard]] Result<ObsidianImportSummary> obsidian_import_run(std::uint64_t job_id, ObsidianImportArgs const& args,
    PaperTitleMap titles, ObsidianImportHooks const& hooks);

} // namespace quorval::note_import
