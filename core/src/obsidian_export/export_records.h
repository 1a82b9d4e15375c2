// What the Obsidian export takes and answers, and the small path steps its
// run needs: the file URL of a paper's notes outside the vault, a path's
// components as text, and the test that lets a note of a deleted paper be
// taken over.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::obsidian {

struct ObsidianExportPaper {
    std::string id;
    /// May be empty; the note name's fallback and a front-matter entry.
    std::string citekey;
    friend bool operator==(ObsidianExportPaper const&, ObsidianExportPaper const&) = default;
};

struct ObsidianExportArgs {
    std::string root_path;
    std::string vault_path;
    std::string subfolder;
    std::vector<ObsidianExportPaper> papers;
    friend bool operator==(ObsidianExportArgs const&, ObsidianExportArgs const&) = default;
};

enum class ExportSkipReason : std::uint8_t { MarkersMissing, NotInLibrary };

struct ExportSkip {
    std::string paper_id;
    std::optional<std::string> file;
    ExportSkipReason reason = ExportSkipReason::NotInLibrary;
    friend bool operator==(ExportSkip const&, ExportSkip const&) = default;
};

struct ExportFailure {
    std::string paper_id;
    std::string error;
    friend bool operator==(ExportFailure const&, ExportFailure const&) = default;
};

/// File names (never paths) in the order the papers were handled.
struct ObsidianExportResult {
    std::string dir;
    std::vector<std::string> created;
    std::vector<std::string> updated;
    std::uint32_t unchanged = 0;
    std::vector<ExportSkip> skipped;
    std::vector<ExportFailure> failed;
};

/// The command's `args` by key or as an array of the four values (rootPath,
/// vaultPath, subfolder, papers); every key is required, and each paper needs
/// `id` and `citekey`. The reader's messages on anything else.
[[nodiscard]] Result<ObsidianExportArgs> decode_obsidian_export_args(Json const& value);

/// {dir, created, updated, unchanged, skipped: [{paperId, file, reason}],
/// failed: [{paperId, error}]}, `file` null when no note is involved.
[[nodiscard]] Json obsidian_export_result_to_json(ObsidianExportResult const& result);

/// "file://" and the absolute path's segments, each percent-encoded; nothing
/// for a relative path.
[[nodiscard]] std::optional<std::string> file_url_from_path(std::filesystem::path const& path);

/// The path's components as text: "/" for the root, "." and ".." as they
/// stand, names with invalid UTF-8 replaced.
[[nodiscard]] std::vector<std::string> path_component_strings(std::filesystem::path const& path);

/// Whether the note `note_name`, which carries `note_id`, may be taken over by
/// `paper_id`: the ids differ, `notes_by_id` still maps `note_id` to exactly
/// this note, `note_id` is a plain folder name and `root`/`note_id` has no
/// readable metadata.yaml (that paper is gone).
[[nodiscard]] bool relink_candidate(std::string_view note_name, std::string_view note_id, std::string_view paper_id,
    std::map<std::string, std::string> const& notes_by_id, std::filesystem::path const& root);

} // namespace quorval::obsidian
