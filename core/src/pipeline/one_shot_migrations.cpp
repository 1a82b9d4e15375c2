#include "pipeline/one_shot_migrations.h"

#include "base/atomic_file.h"
#include "base/folder_listing.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "base/read_file.h"
#include "base/regular_file.h"
#include "db/index_db.h"
#include "db/migrations.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"
#include "records/paper_sidecars.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::pipeline {

static constexpr std::string_view kMigrateYamlLogTarget = "orvantis_lib::commands::migrate_yaml";

db::IndexResult<bool> migration_marker_set(db::Connection& connection, std::string_view key)
{
    return db::schema_meta_marker_set(connection, key);
}

db::IndexResult<void> set_migration_marker(db::Connection& connection, std::string_view key)
{
    return db::set_schema_meta_marker(connection, key);
}

// The shortest text that reads back as the same double, with ".0" on whole
// numbers so a float never reads as an integer; YAML's own words for the
// values that have no digits.
static std::string float_text(double value)
{
    if (std::isnan(value))
        return ".nan";
    if (std::isinf(value))
        return value < 0 ? "-.inf" : ".inf";
    char buffer[64];
    auto const [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

std::optional<std::string> comment_text(std::string_view metadata_text)
{
    auto document = yaml::parse(metadata_text);
    if (!document.has_value() || !document->is_mapping())
        return std::nullopt;
    auto const* value = document->find("comment");
    if (value == nullptr || !value->is_scalar() || value->has_custom_tag())
        return std::nullopt;
    auto const type = yaml::scalar_type(*value);
    if (!type)
        return std::nullopt;
    switch (*type) {
    case yaml::ScalarType::Null:
        return std::nullopt;
    case yaml::ScalarType::Bool:
        return std::string(*yaml::scalar_bool(*value) ? "true" : "false");
    case yaml::ScalarType::Int:
        if (auto number = yaml::scalar_int(*value))
            return std::to_string(*number);
        return float_text(yaml::scalar_float(*value).value_or(0.0));
    case yaml::ScalarType::Float:
        return float_text(yaml::scalar_float(*value).value_or(0.0));
    case yaml::ScalarType::String:
        return std::string(trim_unicode_white_space(value->text()));
    }
    std::unreachable();
}

void remove_extra_key(records::PaperMetadata& metadata, std::string_view key)
{
    std::erase_if(metadata.extra, [key](auto const& entry) { return entry.first == key; });
}

// Trailing White_Space removed, Unicode's definition.
static std::string_view trim_end(std::string_view text)
{
    auto const trimmed = trim_unicode_white_space(text);
    if (trimmed.empty())
        return trimmed;
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string notes_with_comment(std::string_view earlier, std::string_view comment)
{
    auto const kept = trim_end(earlier);
    if (kept.empty())
        return std::string(comment);
    std::string notes(kept);
    notes += "\n\n---\n\n";
    notes += comment;
    return notes;
}

static std::string io_error_text(int error_number)
{
    std::error_code code(error_number, std::generic_category());
    return files::IoError { files::IoError::Kind::Os, code, code.message() }.text();
}

enum class Presence : bool { Required, Optional };

// A sidecar's whole text, read as every paper-folder file is: a symbolic link
// in its place is refused, since the text would come from outside the paper
// folder and be written back inside it, and so is a named pipe, without
// waiting for a writer that may never come.
static Result<std::optional<std::string>> read_folder_text(std::filesystem::path const& path, Presence presence)
{
    auto const name = path.filename().string();
    auto read = records::read_paper_folder_file(path);
    if (!read.has_value()) {
        auto const& failure = read.error();
        if (failure.kind == files::IoError::Kind::InvalidInput || failure.code == std::errc::is_a_directory)
            return std::unexpected(name + " is not a regular file");
        if (failure.code == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(name + " is a symbolic link");
        return std::unexpected(failure.text());
    }
    if (!*read) {
        if (presence == Presence::Optional)
            return std::optional<std::string>();
        auto const missing = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected(files::IoError { files::IoError::Kind::Os, missing, missing.message() }.text());
    }
    if (!is_valid_utf8(**read))
        return std::unexpected(name + " is not UTF-8 text");
    return std::move(*read);
}

Result<bool> reformat_metadata_file(rt::KeyedLocks& folder_locks, std::filesystem::path const& path)
{
    // The rewrite is of the text read here; an edit made in between would be
    // undone by it.
    records::PaperFolderLock const lock(folder_locks, path.parent_path());
    auto read = read_folder_text(path, Presence::Required);
    if (!read.has_value())
        return std::unexpected("read: " + read.error());
    auto const& text = **read;
    auto record = QV_TRY(records::parse_metadata_yaml(text));
    auto const rendered = records::render_metadata_yaml(record);
    if (rendered == text)
        return false;
    if (auto written = files::atomic_write_blocking(path, rendered); !written.has_value())
        return std::unexpected("write: " + written.error().text());
    return true;
}

Result<bool> move_comment_to_notes(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder)
{
    auto const metadata_path = folder / "metadata.yaml";
    // Held over both files: a notes edit or a metadata edit made between this
    // read and the writes below would be lost.
    records::PaperFolderLock const lock(folder_locks, folder);
    auto read = read_folder_text(metadata_path, Presence::Required);
    if (!read.has_value())
        return std::unexpected("read: " + read.error());
    auto const& text = **read;
    auto const comment = comment_text(text);
    if (!comment || trim_unicode_white_space(*comment).empty())
        return false;
    // Parsed before anything is written: a file that cannot be rewritten
    // would otherwise keep its comment while notes.md gained a copy of it.
    auto record = QV_TRY(records::parse_metadata_yaml(text));

    auto const notes_path = folder / "notes.md";
    auto notes = read_folder_text(notes_path, Presence::Optional);
    if (!notes.has_value())
        return std::unexpected("read notes.md: " + notes.error() + "; it was left as it is");
    auto const new_notes = notes_with_comment(notes->value_or(""), *comment);
    if (auto written = files::atomic_write_blocking(notes_path, new_notes); !written.has_value())
        return std::unexpected("write notes.md: " + written.error().text());

    remove_extra_key(record, "comment");
    if (auto written = files::atomic_write_blocking(metadata_path, records::render_metadata_yaml(record));
        !written.has_value())
        return std::unexpected("rewrite metadata.yaml: " + written.error().text());
    return true;
}

// ---- The common frame ---------------------------------------------------

using FolderStep = std::function<void(std::filesystem::path const& folder)>;

// Visits the paper folders of `root` in listing order: folders that are not
// symbolic links, whose name does not start with ".", holding a
// `metadata.yaml`. A listing that fails, at the start or part-way, is an
// error: the migration must not count as done over folders it never saw.
static Result<void> visit_paper_folders(std::filesystem::path const& root, FolderStep const& step)
{
    files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid())
        return std::unexpected("read workspace root: " + io_error_text(errno));
    auto entries = files::list_folder_entries(root_fd.get());
    if (!entries.has_value())
        return std::unexpected("read workspace root: " + io_error_text(entries.error()));
    for (auto const& entry : *entries) {
        if (entry.name.starts_with('.') || !files::entry_is_folder(root_fd.get(), entry))
            continue;
        struct stat info = {};
        if (::fstatat(root_fd.get(), (entry.name + "/metadata.yaml").c_str(), &info, 0) != 0)
            continue;
        step(root / entry.name);
    }
    return {};
}

// Whether the walk ran (false: the marker was set, or the root is missing).
static Result<bool> run_once(std::string const& root_path, std::string_view marker,
    std::function<Result<void>(std::filesystem::path const&)> const& walk)
{
    std::filesystem::path const root(root_path);
    auto opened = db::open_index_db(root);
    if (!opened.has_value())
        return std::unexpected(opened.error().text());
    auto& index = **opened;
    auto done = index.call([marker](db::Connection& connection) { return migration_marker_set(connection, marker); });
    if (!done.has_value())
        return std::unexpected(done.error().text());
    if (*done)
        return false;
    auto mark = [&] { return index.call([marker](db::Connection& c) { return set_migration_marker(c, marker); }); };
    std::error_code error;
    if (!std::filesystem::exists(root, error) || error) {
        (void)mark();
        return false;
    }
    QV_TRY(walk(root));
    if (auto marked = mark(); !marked.has_value())
        return std::unexpected(marked.error().text());
    return true;
}

Result<std::uint64_t> migrate_metadata_yaml_v1(rt::KeyedLocks& folder_locks, std::string const& root_path)
{
    std::uint64_t scanned = 0;
    std::uint64_t rewritten = 0;
    auto const walked = QV_TRY(run_once(root_path, kReformatYamlMarker, [&](std::filesystem::path const& root) {
        return visit_paper_folders(root, [&](std::filesystem::path const& folder) {
            ++scanned;
            auto const path = folder / "metadata.yaml";
            auto changed = reformat_metadata_file(folder_locks, path);
            if (!changed.has_value())
                log::warn(kMigrateYamlLogTarget, "reformat metadata.yaml failed", { { "path", path.string() }, { "error", changed.error() } });
            else if (*changed)
                ++rewritten;
        });
    }));
    if (!walked)
        return 0;
    log::info(kMigrateYamlLogTarget, "metadata.yaml reformat migration done",
        { { "root", root_path }, { "scanned", scanned }, { "rewritten", rewritten } });
    return rewritten;
}

Result<std::uint64_t> migrate_comment_to_notes_v1(rt::KeyedLocks& folder_locks, std::string const& root_path)
{
    std::uint64_t moved = 0;
    auto const walked = QV_TRY(run_once(root_path, kCommentToNotesMarker, [&](std::filesystem::path const& root) {
        return visit_paper_folders(root, [&](std::filesystem::path const& folder) {
            auto done = move_comment_to_notes(folder_locks, folder);
            if (!done.has_value()) {
                log::warn(kMigrateYamlLogTarget, "move comment to notes.md failed",
                    { { "path", (folder / "metadata.yaml").string() }, { "error", done.error() } });
            } else if (*done) {
                ++moved;
            }
        });
    }));
    if (!walked)
        return 0;
    log::info(kMigrateYamlLogTarget, "metadata.yaml comment -> notes.md migration done", { { "root", root_path }, { "moved", moved } });
    return moved;
}

} // namespace quorval::pipeline
