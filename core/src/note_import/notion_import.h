// Importing a folder unpacked from a Notion export into a universe's notes:
// a new import folder mirroring the export's page folders, one note per page
// (titles without their ids), the attachments pages link to copied beside the
// notes, pages that name a library paper appended to its notes.md instead.
// Problems of one file become warnings; only the folders themselves fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "note_import/import_common.h"
#include "note_import/notion_convert.h"

namespace quorval::note_import {

struct NotionImportOptions {
    bool strip_title_h1 = false;
    bool parse_properties = false;
    bool copy_attachments = false;
    bool merge_into_papers = false;
    friend bool operator==(NotionImportOptions const&, NotionImportOptions const&) = default;
};

struct NotionImportArgs {
    std::string export_path;
    std::string root_path;
    /// Absent or empty: the universe's notes folder; relative: below it;
    /// absolute: as given, but only inside the universe.
    std::optional<std::string> dest_subpath;
    NotionImportOptions options;
    friend bool operator==(NotionImportArgs const&, NotionImportArgs const&) = default;
};

/// The command's `args`: {exportPath, rootPath, destSubpath, options} or the
/// array of the four; options {stripTitleH1, parseProperties,
/// copyAttachments, mergeIntoPapers}, all required, or an array of the four.
[[nodiscard]] Result<NotionImportArgs> decode_notion_import_args(Json const& value);

struct NotionImportSummary {
    std::uint64_t job_id = 0;
    std::uint64_t imported_notes = 0;
    std::uint64_t merged_notes = 0;
    std::uint64_t copied_attachments = 0;
    std::uint64_t skipped = 0;
    std::uint64_t skipped_csvs = 0;
    std::string dest_path;
    std::vector<ImportWarning> issues;
};

[[nodiscard]] Json notion_import_summary_json(NotionImportSummary const& summary);

/// How a run reports and learns of a cancel request: the command's channel
/// and its tracked task, or a test's recorder. Every member may be empty.
struct NotionImportReporting {
    ProgressCadence::Send send_progress;
    std::function<void(std::string_view)> set_message;
    std::function<void(std::uint64_t completed, std::uint64_t total)> set_progress;
    std::function<bool()> is_cancelled;
    ProgressCadence::Now now;
};

/// The paper folder whose notes.md should take a page, from the page's
/// property lines; nullopt for none.
using NotionPaperMatcher = std::function<std::optional<std::filesystem::path>(std::string_view property_text)>;

/// The import itself, blocking from start to end. Without a matcher no page
/// is merged into a paper. Fails with "Notion export folder does not exist:
/// <path>", "Workspace root does not exist: <path>", a refused destination,
/// or the error of making the import folder.
[[nodiscard]] Result<NotionImportSummary> notion_import_run(NotionImportReporting const& reporting,
    std::uint64_t job_id, NotionImportArgs const& args, ImportTitleIndex const& titles,
    NotionPaperMatcher const& matcher);

} // namespace quorval::note_import
