#include "note_import/obsidian_import.h"

#include "base/ordered_read_ahead.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/atomic_file.h"
#include "platform/app_dirs.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

namespace quorval::note_import {

namespace fs = std::filesystem;

Json obsidian_import_summary_json(ObsidianImportSummary const& summary)
{
    Json out = Json::object();
    out["jobId"] = summary.job_id;
    out["importedNotes"] = summary.imported_notes;
    out["mergedNotes"] = summary.merged_notes;
    out["copiedAttachments"] = summary.copied_attachments;
    out["skipped"] = summary.skipped;
    out["destPath"] = summary.dest_path;
    out["issues"] = import_issues_json(summary.issues);
    return out;
}

static fs::path obsidian_canonical_or_same(fs::path const& path)
{
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

Result<fs::path> import_base_folder(fs::path const& root, std::optional<std::string> const& dest_subpath)
{
    fs::path const notes = root / "notes";
    if (!dest_subpath || dest_subpath->empty())
        return notes;
    fs::path const dest(*dest_subpath);
    for (auto const& part : dest) {
        if (part == "..")
            return std::unexpected("destSubpath must not contain \"..\": " + *dest_subpath);
    }
    fs::path const base = dest.is_absolute() ? dest : notes / dest;
    // Checked once links are followed, so a link inside the notes folder
    // cannot carry the import out of the universe either.
    if (!path_lies_under(obsidian_canonical_or_same(root), obsidian_canonical_or_same(base)))
        return std::unexpected("destSubpath must lie inside the universe: " + *dest_subpath);
    return base;
}

namespace {

// A note read and converted, or why it could not be (the warning's kind and
// detail). It is also written whole under a temporary name when nothing but
// the write can follow and the writer is the slower side, which then only
// names it.
struct ConvertingNote {
    std::optional<std::pair<char const*, std::string>> failure;
    std::string text;
    ConvertedNote converted;
    std::optional<Result<files::UnnamedFile>> written;
};

// Notes converted ahead of the one being written: enough to keep the
// read-ahead busy while the writer waits for a batch's flush. Their bytes are
// bounded too, since a note may have up to 50 MB.
constexpr std::size_t kNotesReadAhead = 128;
constexpr std::size_t kNoteBytesReadAhead = 32u << 20;

struct ObsidianImportJob {
    ObsidianImportArgs const& args;
    ObsidianImportHooks const& hooks;
    ObsidianImportSummary summary;
    VaultIndex vault;
    std::set<fs::path> copied_destinations;
    // Notes and attachments are written whole under temporary names and
    // named once their bytes are on disk, a batch at a time.
    files::StagedWrites staged {};
    // The note the writer is at, for the read-ahead to see which side waits.
    std::atomic<std::size_t> writing { 0 };

    void warn(char const* kind, fs::path const& source, std::string detail)
    {
        push_warning(summary.issues, { kind, relative_display_path(vault.vault_folder, source), std::move(detail) });
    }

    void scan_folder(fs::path const& folder)
    {
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(*it);
        // Sorted, so "the first scanned" of two same-named notes does not
        // depend on the file system's order.
        std::ranges::sort(entries, {}, [](auto const& e) { return e.path().filename(); });
        for (auto const& entry : entries) {
            auto const& path = entry.path();
            if (path.filename().native().starts_with('.'))
                continue;
            auto const status = entry.symlink_status(ec);
            if (ec)
                continue;
            if (status.type() == fs::file_type::directory) {
                scan_folder(path);
            } else if (status.type() == fs::file_type::symlink) {
                // A link is never followed; one that leads out of the vault is
                // reported, because its target is what the user may have
                // expected to be imported and must not be.
                if (!path_lies_under(obsidian_canonical_or_same(vault.vault_folder), obsidian_canonical_or_same(path)))
                    warn("read_error", path, "symbolic link leads out of the vault and was not followed");
            } else if (status.type() == fs::file_type::regular) {
                auto const size = entry.file_size(ec);
                if (ec)
                    continue;
                if (size > kMaxNoteBytes) {
                    warn("oversize", path, std::to_string(size) + " bytes exceeds the 50 MB limit");
                    continue;
                }
                vault.add_file(path);
            }
        }
    }

    Result<void> prepare_destination()
    {
        fs::path const root(args.root_path);
        fs::path const notes = root / "notes";
        std::error_code ec;
        fs::create_directories(notes, ec);
        if (ec)
            return std::unexpected(os_error_text(ec));
        fs::path const base = QV_TRY(import_base_folder(root, args.dest_subpath));
        fs::create_directories(base, ec);
        if (ec)
            return std::unexpected(os_error_text(ec));
        fs::path vault_path = fs::path(args.vault_path).lexically_normal();
        if (!vault_path.has_filename())
            vault_path = vault_path.parent_path();
        std::string name = sanitize_path_segment(vault_path.has_filename() ? vault_path.filename().native() : "");
        if (name.empty())
            name = "Obsidian Vault";
        if (name == "Knowledgebase" && obsidian_canonical_or_same(base) == obsidian_canonical_or_same(notes))
            name += " (Imported)";
        vault.import_folder = QV_TRY(create_unique_folder(base / name));
        return {};
    }

    /// Destinations mirror the vault's folders; two notes whose names meet
    /// after sanitising (case too, for file systems that fold it) are
    /// numbered "T 2.md", "T 3.md" so neither overwrites the other.
    void plan_destinations()
    {
        std::set<std::string> taken;
        for (auto const& note : vault.notes) {
            fs::path folder = vault.import_folder;
            fs::path const relative = note.lexically_relative(vault.vault_folder);
            for (auto const& part : relative.parent_path()) {
                std::string segment = sanitize_path_segment(part.native());
                folder /= segment.empty() ? std::string("_") : segment;
            }
            std::string const file = relative.filename().native();
            std::string const stem = sanitize_path_segment(std::string_view(file).substr(0, file.size() - 3));
            if (stem.empty())
                continue;
            fs::path destination = folder / (stem + ".md");
            for (int n = 2; !taken.insert(text::unicode_lower(destination.native())).second; ++n)
                destination = folder / (stem + " " + std::to_string(n) + ".md");
            vault.destinations[note] = destination;
        }
    }

    void copy_assets(std::vector<AssetCopyJob> const& jobs)
    {
        for (auto const& job : jobs) {
            if (!copied_destinations.insert(job.destination).second)
                continue;
            std::error_code ec;
            fs::create_directories(job.destination.parent_path(), ec);
            if (ec) {
                warn("asset_copy_failed", job.source, os_error_text(ec));
                continue;
            }
            // The scan saw a regular file; one swapped for a link since, or a
            // folder on the way swapped for one, is not followed.
            auto staged_copy = stage_import_copy(staged, vault.vault_folder, job.source, job.destination,
                [this, source = job.source](files::IoResult<void> placed) {
                    if (placed)
                        ++summary.copied_attachments;
                    else
                        warn("asset_copy_failed", source, placed.error().text());
                });
            if (!staged_copy)
                warn("asset_copy_failed", job.source, staged_copy.error().text());
        }
    }

    /// Writes the note whole under a temporary name beside its destination;
    /// any thread may do it.
    static Result<files::UnnamedFile> write_unnamed_note(fs::path const& destination, std::string const& text)
    {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec)
            return std::unexpected(os_error_text(ec));
        auto written = files::UnnamedFile::write(AT_FDCWD, destination, text);
        if (!written)
            return std::unexpected(written.error().text());
        return std::move(*written);
    }

    /// Stages the note written under a temporary name; once it is on disk it
    /// is named without replacing anything, and when a file appeared under
    /// the name since the plan (a link too), the next numbered name is taken.
    Result<void> write_new_note(fs::path const& note, fs::path const& destination, Result<files::UnnamedFile> written)
    {
        if (!written)
            return std::unexpected(std::move(written).error());
        auto staged_note = staged.stage(
            std::move(*written), [this, note, destination](fs::path const& temporary) { name_note(note, destination, temporary); },
            [this, note](files::IoError const& error) {
                warn("write_error", note, error.text());
                ++summary.skipped;
            });
        if (!staged_note)
            return std::unexpected(staged_note.error().text());
        return {};
    }

    void name_note(fs::path const& note, fs::path destination, fs::path const& temporary)
    {
        std::string const stem = destination.stem().native();
        for (int n = 2;; ++n) {
            int const error = files::rename_without_replacing(AT_FDCWD, temporary, AT_FDCWD, destination);
            if (error == EEXIST && n < 1000) {
                destination = destination.parent_path() / (stem + " " + std::to_string(n) + ".md");
                continue;
            }
            if (error != 0) {
                ::unlink(temporary.c_str());
                warn("write_error", note, os_errno_text(error));
                ++summary.skipped;
                return;
            }
            ++summary.imported_notes;
            return;
        }
    }

    /// Reads and converts one note, and writes it under a temporary name when
    /// it cannot be merged into a paper; done ahead of the writes on threads
    /// of the run's own, so it only reads what the run no longer changes.
    ConvertingNote convert_note(std::size_t index) const
    {
        ConvertingNote out;
        fs::path const& note = vault.notes[index];
        auto const destination = vault.destinations.find(note);
        if (destination == vault.destinations.end()) {
            out.failure = { "invalid_name", "filename was empty after sanitization" };
            return out;
        }
        // Read without following links, like the attachments: a note swapped
        // for a link since the scan does not bring in what it points at.
        auto read = read_import_source(vault.vault_folder, note);
        if (!read) {
            out.failure = { "read_error", read.error().text() };
            return out;
        }
        if (!is_valid_utf8(*read)) {
            out.failure = { "read_error", "stream did not contain valid UTF-8" };
            return out;
        }
        out.text = std::move(*read);
        NoteConversionContext const context { note, destination->second, vault, args.options };
        out.converted = convert_obsidian_note(out.text, context);
        // A read-ahead far past the writer shows the writer is the slower
        // side: creating the file here takes that from it. Close behind, the
        // read-ahead is the slower side and leaves the file to the writer. A
        // note that may be merged into a paper is left to the writer, which
        // asks the library.
        bool const writer_waits = index >= writing.load(std::memory_order_relaxed) + kNotesReadAhead / 2;
        if (writer_waits && (!hooks.match_paper || !out.converted.front_matter))
            out.written = write_unnamed_note(destination->second, out.converted.text);
        return out;
    }

    void import_note(std::size_t index, ConvertingNote converting, ProgressCadence& cadence)
    {
        fs::path const& note = vault.notes[index];
        std::uint64_t const position = index + 1;
        if (converting.failure) {
            warn(converting.failure->first, note, std::move(converting.failure->second));
            ++summary.skipped;
            return;
        }
        auto const destination = vault.destinations.find(note);
        std::string const& text = converting.text;
        auto& converted = converting.converted;
        summary.issues.insert(summary.issues.end(), std::make_move_iterator(converted.warnings.begin()),
            std::make_move_iterator(converted.warnings.end()));
        std::string const display = relative_display_path(vault.vault_folder, note);
        if (hooks.match_paper && converted.front_matter) {
            if (auto const paper = hooks.match_paper(*converted.front_matter)) {
                std::string const merged
                    = args.options.keep_obsidian_syntax ? front_matter_as_yaml_block(text) : converted.text;
                if (auto appended = append_to_paper_notes(fs::path(args.root_path), *paper, merged, platform::user_environment()); appended) {
                    ++summary.merged_notes;
                    cadence.item_done(position, display);
                    return;
                } else {
                    warn("merge_error", note, appended.error());
                }
            }
        }
        if (args.options.copy_attachments)
            copy_assets(converted.assets);
        auto unnamed = converting.written ? std::move(*converting.written)
                                          : write_unnamed_note(destination->second, converted.text);
        if (auto written = write_new_note(note, destination->second, std::move(unnamed)); !written) {
            warn("write_error", note, written.error());
            ++summary.skipped;
            return;
        }
        cadence.item_done(position, display);
    }
};

} // namespace

Result<ObsidianImportSummary> obsidian_import_run(std::uint64_t job_id, ObsidianImportArgs const& args,
    PaperTitleMap titles, ObsidianImportHooks const& hooks)
{
    std::error_code ec;
    if (!fs::is_directory(args.vault_path, ec))
        return std::unexpected("Vault folder does not exist: " + args.vault_path);
    if (!fs::is_directory(args.root_path, ec))
        return std::unexpected("Workspace root does not exist: " + args.root_path);

    ObsidianImportJob run { args, hooks, {}, {}, {} };
    run.summary.job_id = job_id;
    run.vault.vault_folder = fs::path(args.vault_path).lexically_normal();
    if (!run.vault.vault_folder.has_filename() && run.vault.vault_folder.has_relative_path())
        run.vault.vault_folder = run.vault.vault_folder.parent_path();
    run.vault.paper_titles = std::move(titles);
    ProgressCadence cadence(job_id, hooks.send_progress, hooks.now);

    cadence.scan();
    hooks.set_task_message("Scanning vault");
    // A vault that is itself a dot-folder is passed over like one inside it.
    if (!run.vault.vault_folder.filename().native().starts_with('.'))
        run.scan_folder(run.vault.vault_folder);

    QV_TRY(run.prepare_destination());
    run.plan_destinations();

    auto const total = static_cast<std::uint64_t>(run.vault.notes.size());
    cadence.transform_start(total);
    hooks.set_task_message("Importing notes");
    {
        // Notes are read and converted ahead on threads of their own while
        // this one writes them, in scan order; what was converted past a
        // cancel is dropped unwritten.
        OrderedReadAhead<ConvertingNote> ahead(run.vault.notes.size(),
            hooks.read_ahead_threads.value_or(read_ahead_workers()), kNotesReadAhead,
            [&run](std::size_t item, std::size_t) { return run.convert_note(item); },
            [](ConvertingNote const& note) { return note.text.size() + note.converted.text.size(); },
            kNoteBytesReadAhead);
        for (std::size_t i = 0; i < run.vault.notes.size(); ++i) {
            if (hooks.cancel_requested())
                break;
            hooks.set_task_progress(i, total);
            run.writing.store(i, std::memory_order_relaxed);
            run.import_note(i, ahead.next(), cadence);
        }
    }
    // What is converted is written, a cancelled run's too, and on disk
    // under its name before the run says it is done.
    run.staged.finish();
    cadence.done();
    if (!hooks.cancel_requested())
        hooks.set_task_progress(total, total);
    run.summary.dest_path = path_display_text(run.vault.import_folder);
    return std::move(run.summary);
}

} // namespace quorval::note_import
