/*
 * Imports an export folder as a new folder of notes inside the universe. notion_import_run scans
 * the export, plans a destination for the folders that hold pages and for the pages themselves,
 * and then converts and writes page by page. The plan is finished before the first conversion,
 * because a page may link to one that comes later. The set of used paths is shared by planning and
 * writing, so a fallback name does not take one planned for another page. Trouble during setup
 * ends the run with an error, while trouble with one page becomes an issue in the summary and the
 * run goes on.
 */
#include "note_import/notion_import.h"

#include "base/json_record.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "platform/app_dirs.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace quorval::json {

// Ties the JSON keys to the members. The key strings are what callers send, so changing one
// changes the interface. This record stands before the one for the arguments, whose options field
// uses it.
template <>
struct Record<note_import::NotionImportOptions> {
    static constexpr auto description = describe<note_import::NotionImportOptions>("ImportOptions", ArrayForm::Allowed,
        field("stripTitleH1", &note_import::NotionImportOptions::strip_title_h1),
        field("parseProperties", &note_import::NotionImportOptions::parse_properties),
        field("copyAttachments", &note_import::NotionImportOptions::copy_attachments),
        field("mergeIntoPapers", &note_import::NotionImportOptions::merge_into_papers));
};

template <>
struct Record<note_import::NotionImportArgs> {
    static constexpr auto description = describe<note_import::NotionImportArgs>("NotionImportArgs", ArrayForm::Allowed,
        field("exportPath", &note_import::NotionImportArgs::export_path),
        field("rootPath", &note_import::NotionImportArgs::root_path),
        field("destSubpath", &note_import::NotionImportArgs::dest_subpath, WhenAbsent::KeepDefault),
        field("options", &note_import::NotionImportArgs::options));
};

} // namespace quorval::json

namespace quorval::note_import {
namespace fs = std::filesystem;

namespace {

// Used when the export path has no last part, as with "/", or when its name is empty after
// cleaning.
constexpr std::string_view kNotionDefaultFolderName = "Notion Export";

// Gives texts such as "No such file or directory (os error 2)".
std::string notion_os_text(std::error_code const& ec)
{
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A path that cannot be examined counts as no folder instead of throwing. Links are followed here,
// so a link to a folder is accepted.
bool notion_is_folder(fs::path const& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::string notion_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// The export path without a trailing separator, so the parents of the pages
// the walk finds compare equal to it.
fs::path notion_trimmed_folder(std::string const& text)
{
    // "/a/b/" has an empty file name and becomes "/a/b". The test for a relative part ends the
    // loop at "/", whose parent is "/" again.
    fs::path path(text);
    while (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();
    return path;
}

// Looks at whole parts, so a name like "a..b" is allowed.
bool notion_has_dot_dot(fs::path const& path)
{
    return std::ranges::any_of(path, [](fs::path const& part) { return part == ".."; });
}

// Goes part by part, so "/u/notes2" does not lie inside "/u/notes", and a folder lies inside
// itself.
bool notion_lies_inside(fs::path const& folder, fs::path const& path)
{
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty())
            continue;
        if (p == path.end() || *f != *p)
            return false;
    }
    return true;
}

// The folder the import folder goes into. A relative destination climbing
// with ".." or an absolute one outside the universe would let a caller plant
// notes anywhere the user can write.
Result<fs::path> notion_base_folder(fs::path const& root, fs::path const& notes, std::optional<std::string> const& dest)
{
    if (!dest || dest->empty())
        return notes;
    fs::path const wanted(*dest);
    // Refused for absolute destinations as well, before any joining.
    if (notion_has_dot_dot(wanted))
        return std::unexpected("The destination folder may not contain \"..\": " + *dest);
    // A relative destination starts at the notes folder. An absolute one may name any folder in
    // the universe, which the check below makes sure of.
    auto const base = wanted.is_absolute() ? wanted : notes / wanted;
    // Links followed: a folder below notes that links elsewhere counts as
    // where it leads.
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, as with a destination folder
    // still to be created. If the root fails, the second call is skipped so its result cannot
    // overwrite the error.
    auto const real_root = fs::weakly_canonical(root, ec);
    auto const real_base = ec ? fs::path() : fs::weakly_canonical(base, ec);
    if (ec || !notion_lies_inside(real_root, real_base))
        return std::unexpected("The destination folder must lie inside the universe: " + *dest);
    // The path is returned without its links resolved, so the caller can still compare it with the
    // notes folder.
    return base;
}

// Result of one walk. The pages are in walk order until the caller sorts them, and the ids cover
// the pages whose file name carries one.
struct NotionScan {
    std::vector<fs::path> pages;
    NotionIdIndex ids;
    std::uint64_t csvs = 0;
};

// Depth first, links never followed, dot entries and unreadable folders passed
// over without a word.
void notion_scan_folder(fs::path const& export_folder, fs::path const& folder, NotionScan& scan,
    std::vector<ImportWarning>& warnings)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    // Walked after the loop, so this folder's listing is finished before the recursion starts.
    std::vector<fs::path> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const& entry = *it;
        auto const name = entry.path().filename().string();
        if (name.starts_with("."))
            continue;
        std::error_code status_ec;
        // The status of the entry itself, not of what it points at: a link is neither a folder nor
        // a regular file and drops out below.
        auto const status = entry.symlink_status(status_ec);
        if (status_ec)
            continue;
        if (fs::is_directory(status)) {
            subfolders.push_back(entry.path());
            continue;
        }
        if (!fs::is_regular_file(status))
            continue;
        // A size that cannot be read counts as 0, so the file is not held back here.
        std::error_code size_ec;
        auto size = entry.file_size(size_ec);
        if (size_ec)
            size = 0;
        // Applies to any regular file, not just pages. A page over the limit enters neither the
        // page list nor the id index, and a CSV over it is not counted.
        if (size > kMaxNoteBytes) {
            push_warning(warnings, ImportWarning { "oversize", relative_display_path(export_folder, entry.path()),
                                       std::to_string(size) + " bytes exceeds the 50 MB limit" });
            continue;
        }
        auto const lowered = notion_lower(name);
        if (lowered.ends_with(".md")) {
            // When two pages carry the same id, the one found later takes the index entry; both
            // stay in the page list.
            if (auto id = parse_notion_name(entry.path().stem().string()).id)
                scan.ids.insert_or_assign(*id, entry.path());
            scan.pages.push_back(entry.path());
        } else if (lowered.ends_with(".csv")) {
            ++scan.csvs;
        }
    }
    for (auto const& sub : subfolders)
        notion_scan_folder(export_folder, sub, scan, warnings);
}

// The id is cut off before cleaning. The result can be empty, and callers must handle that.
std::string notion_clean_title(std::string const& name)
{
    return sanitize_path_segment(parse_notion_name(name).title);
}

// Checks the plan, not the disk: with "A.md" and "A 2.md" in the set, "A" gives "A 3.md". The
// caller must add the result to the set, or the next call may return it again.
fs::path notion_free_path(fs::path const& parent, std::string const& name, std::string_view extension,
    std::set<fs::path> const& used)
{
    auto candidate = parent / (name + std::string(extension));
    for (std::uint64_t n = 2; used.contains(candidate); ++n)
        candidate = parent / (name + " " + std::to_string(n) + std::string(extension));
    return candidate;
}

// Creates the note without replacing anything: a file that appeared at the
// planned path since the plan (or a link planted there) is left alone, and
// the caller takes another name. The text is flushed before the descriptor
// closes; a failed write removes the half-written file.
Result<bool> notion_create_note(fs::path const& path, std::string_view text)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Something is already at the path. This is an answer for the caller, who tries another
        // name, and not an error.
        if (errno == EEXIST)
            return false;
        return std::unexpected(notion_os_text(std::error_code(errno, std::generic_category())));
    }
    std::size_t written = 0;
    int failure = 0;
    while (written < text.size()) {
        // One call may write less than asked, so the loop goes on from the bytes already written.
        // A call interrupted by a signal is repeated.
        auto const n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Skipped after a failed write. The descriptor is closed in either case, and the first error
    // is the one reported.
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::unexpected(notion_os_text(std::error_code(failure, std::generic_category())));
    }
    return true;
}

// Writes the note at `planned`, or when something is already there at the
// first free "<name> n.md" beside it.
Result<fs::path> notion_write_note(fs::path const& planned, std::string_view text, std::set<fs::path>& used)
{
    auto const stem = planned.stem().string();
    auto candidate = planned;
    std::uint64_t n = 2;
    // An answer of false means the name is taken and leads to the next number; a real error leaves
    // the function at once.
    while (!QV_TRY(notion_create_note(candidate, text))) {
        // Passes over names planned for other pages. If "A.md" exists on disk and "A 2.md" is
        // planned for another page, this note becomes "A 3.md".
        do
            candidate = planned.parent_path() / (stem + " " + std::to_string(n++) + ".md");
        while (used.contains(candidate));
        used.insert(candidate);
    }
    return candidate;
}

} // namespace

Result<NotionImportArgs> decode_notion_import_args(Json const& value)
{
    return json::decode<NotionImportArgs>(value);
}

Json notion_import_summary_json(NotionImportSummary const& summary)
{
    // Starts as an array, so an import without issues gives [] and not null.
    Json issues = Json::array();
    for (auto const& issue : summary.issues)
        issues.push_back(import_warning_json(issue));
    Json out = Json::object();
    out["jobId"] = summary.job_id;
    out["importedNotes"] = summary.imported_notes;
    out["mergedNotes"] = summary.merged_notes;
    out["copiedAttachments"] = summary.copied_attachments;
    out["skipped"] = summary.skipped;
    out["skippedCsvs"] = summary.skipped_csvs;
    out["destPath"] = summary.dest_path;
    out["issues"] = std::move(issues);
    return out;
}

// Returns an error for a bad folder, a refused destination or a failed setup. After that, failures
// are collected in the summary and the run still succeeds.
Result<NotionImportSummary> notion_import_run(NotionImportReporting const& reporting, std::uint64_t job_id,
    NotionImportArgs const& args, ImportTitleIndex const& titles, NotionPaperMatcher const& matcher)
{
    if (!notion_is_folder(args.export_path))
        return std::unexpected("Notion export folder does not exist: " + args.export_path);
    if (!notion_is_folder(args.root_path))
        return std::unexpected("Workspace root does not exist: " + args.root_path);

    // Callbacks are optional: a missing one is replaced here or tested before its call, and
    // without is_cancelled the run cannot be cancelled.
    auto const send = reporting.send_progress ? reporting.send_progress : [](ImportProgress const&) { };
    auto const now = reporting.now ? reporting.now : [] { return std::chrono::steady_clock::now(); };
    auto const set_message = [&](std::string_view message) {
        if (reporting.set_message)
            reporting.set_message(message);
    };
    auto const set_progress = [&](std::uint64_t completed, std::uint64_t total) {
        if (reporting.set_progress)
            reporting.set_progress(completed, total);
    };
    auto const cancelled = [&] { return reporting.is_cancelled && reporting.is_cancelled(); };

    NotionImportSummary summary;
    summary.job_id = job_id;
    ProgressCadence cadence(job_id, send, now);

    auto const export_folder = notion_trimmed_folder(args.export_path);
    auto const root = fs::path(args.root_path);
    cadence.scan();
    set_message("Scanning export");
    NotionScan scan;
    // The rule for dot entries covers the export folder too. A hidden one gives no pages, and the
    // run goes on with an empty import folder.
    if (!export_folder.filename().string().starts_with("."))
        notion_scan_folder(export_folder, export_folder, scan, summary.issues);
    summary.skipped_csvs = scan.csvs;

    auto const notes = root / "notes";
    std::error_code ec;
    fs::create_directories(notes, ec);
    if (ec)
        return std::unexpected(notion_os_text(ec));
    auto const base = QV_TRY(notion_base_folder(root, notes, args.dest_subpath));
    // Created after the check, so a refused destination leaves no folders behind.
    fs::create_directories(base, ec);
    if (ec)
        return std::unexpected(notion_os_text(ec));
    auto const export_name = export_folder.filename().string();
    auto name = export_name.empty() ? std::string(kNotionDefaultFolderName) : notion_clean_title(export_name);
    if (name.empty())
        name = kNotionDefaultFolderName;
    // Directly under notes this name is avoided by adding a suffix; in a deeper destination it is
    // kept.
    if (base == notes && name == "Knowledgebase")
        name = "Knowledgebase (Imported)";
    auto const import_folder = QV_TRY(unique_folder_path(base / name));
    // create_directory, not create_directories: an import folder that
    // appeared since the free name was found is not written into.
    if (!fs::create_directory(import_folder, ec) || ec)
        return std::unexpected(ec ? notion_os_text(ec) : notion_os_text(std::make_error_code(std::errc::file_exists)));
    summary.dest_path = path_display_text(import_folder);

    // Collects the folders between each page and the export folder. A folder without pages below
    // it gets no destination.
    std::set<fs::path> folders;
    for (auto const& page : scan.pages)
        for (auto folder = page.parent_path(); folder != export_folder && notion_lies_inside(export_folder, folder);
             folder = folder.parent_path())
            folders.insert(folder);
    std::set<fs::path> used { import_folder };
    std::map<fs::path, fs::path> folder_map;
    // Throws if the folder has no entry yet, so parents must be planned before their children.
    auto const destination_of = [&](fs::path const& folder) {
        return folder == export_folder ? import_folder : folder_map.at(folder);
    };
    // The set orders paths part by part, which puts a parent before its children, as the lookup of
    // the parent's destination needs.
    for (auto const& folder : folders) {
        auto folder_name = notion_clean_title(folder.filename().string());
        if (folder_name.empty())
            folder_name = "_";
        // Two folders that differ just by id get the same title, so the second "Plan" in one
        // parent becomes "Plan 2".
        auto const target = notion_free_path(destination_of(folder.parent_path()), folder_name, "", used);
        used.insert(target);
        folder_map.emplace(folder, target);
    }

    // The order in which a directory is listed is unspecified; sorting makes the numbering of
    // equal titles repeatable.
    std::ranges::sort(scan.pages);
    NotionNoteMap note_map;
    for (auto const& page : scan.pages) {
        auto const folder = destination_of(page.parent_path());
        auto const page_name = notion_clean_title(page.stem().string());
        if (page_name.empty()) {
            // With no usable name the page is mapped to its folder. It keeps an entry, which the
            // lookup in the loop below relies on, and is skipped there for lacking the ".md"
            // ending.
            note_map.emplace(page, folder);
            continue;
        }
        auto const target = notion_free_path(folder, page_name, ".md", used);
        used.insert(target);
        note_map.emplace(page, target);
    }

    auto const total = static_cast<std::uint64_t>(scan.pages.size());
    cadence.transform_start(total);
    set_message("Importing pages");
    bool was_cancelled = false;
    for (std::uint64_t i = 0; i < total; ++i) {
        // Checked between pages, so a page once started is finished. Notes already written stay,
        // and the summary counts what was done.
        if (cancelled()) {
            was_cancelled = true;
            break;
        }
        // Reports the pages behind this one, skipped ones included.
        set_progress(i, total);
        auto const& page = scan.pages[i];
        auto const source = relative_display_path(export_folder, page);
        auto const& note_path = note_map.at(page);
        if (!notion_lower(note_path.filename().string()).ends_with(".md")) {
            push_warning(summary.issues, ImportWarning { "invalid_name", source, "filename was empty after sanitization" });
            ++summary.skipped;
            continue;
        }
        // Read without following links: a page swapped for a link since the
        // scan does not bring in what it points at.
        auto read = read_import_source(export_folder, page);
        if (!read.has_value()) {
            push_warning(summary.issues, ImportWarning { "read_error", source, read.error().text() });
            ++summary.skipped;
            continue;
        }
        std::string text = std::move(*read);
        // Checked before the conversion, so a page with broken bytes is skipped as a whole and not
        // imported in part.
        if (!is_valid_utf8(text)) {
            push_warning(summary.issues, ImportWarning { "read_error", source, "stream did not contain valid UTF-8" });
            ++summary.skipped;
            continue;
        }

        // Borrows the id index, the plan and the titles by pointer, which outlive the conversion
        // call. The page path must be the one used as the key in the plan.
        PageConversionContext context;
        context.page_file = page;
        context.export_folder = export_folder;
        context.note_path = note_path;
        context.ids = &scan.ids;
        context.notes = &note_map;
        context.titles = &titles;
        context.options = NotionPageOptions { args.options.strip_title_h1, args.options.parse_properties,
            args.options.copy_attachments };
        auto converted = convert_notion_page(text, context);
        summary.issues.insert(summary.issues.end(), std::make_move_iterator(converted.warnings.begin()),
            std::make_move_iterator(converted.warnings.end()));

        // Needs a matcher and property lines, which are lifted out when parseProperties is set. A
        // merged page gets no note file of its own.
        if (matcher && converted.property_text) {
            if (auto paper = matcher(*converted.property_text)) {
                auto const appended = append_to_paper_notes(root, *paper, converted.text, platform::user_environment());
                if (appended.has_value()) {
                    cadence.item_done(i + 1, source);
                    ++summary.merged_notes;
                    continue;
                }
                // A failed merge does not lose the page: it is reported and then written as an
                // ordinary note below.
                push_warning(summary.issues, ImportWarning { "merge_error", source, appended.error() });
            }
        }

        if (args.options.copy_attachments) {
            // A copy that fails adds an issue and the next one is tried; the note is written
            // either way.
            for (auto const& job : converted.copies) {
                auto const attachment = relative_display_path(export_folder, job.source);
                std::error_code dir_ec;
                fs::create_directories(job.destination.parent_path(), dir_ec);
                if (dir_ec) {
                    push_warning(summary.issues, ImportWarning { "asset_copy_failed", attachment, notion_os_text(dir_ec) });
                    continue;
                }
                auto const copied = copy_import_source(export_folder, job.source, job.destination);
                if (!copied) {
                    push_warning(summary.issues, ImportWarning { "asset_copy_failed", attachment, copied.error().text() });
                    continue;
                }
                ++summary.copied_attachments;
            }
        }

        std::error_code dir_ec;
        // Planned folders are created when a note needs them, so a folder whose pages were all
        // skipped before this point is not made for them.
        fs::create_directories(note_path.parent_path(), dir_ec);
        if (dir_ec) {
            push_warning(summary.issues, ImportWarning { "write_error", source, notion_os_text(dir_ec) });
            ++summary.skipped;
            continue;
        }
        auto const written = notion_write_note(note_path, converted.text, used);
        if (!written) {
            push_warning(summary.issues, ImportWarning { "write_error", source, written.error() });
            ++summary.skipped;
            continue;
        }
        // Reached by written notes; merged pages report above, and skipped ones do not report an
        // item.
        cadence.item_done(i + 1, source);
        ++summary.imported_notes;
    }
    cadence.done();
    // After a cancel the progress stays at the last page reached instead of jumping to the end.
    if (!was_cancelled)
        set_progress(total, total);
    return summary;
}

} // namespace quorval::note_import
