#include "pipeline/uuid_migration.h"

#include "base/answer_once.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "base/yaml.h"
#include "db/index_db.h"
#include "db/paper_delete.h"
#include "events/pipeline_log.h"
#include "pipeline/lookups.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"

#include <array>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

namespace quorval::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUuidMigrationLinksFile = "links.yaml";
constexpr std::string_view kUuidMigrationUrnPrefix = "urn:uuid:";

// Edits in this process wait for the folder's lock; a writer outside it (an
// editor, a sync) does not, so the file is still read again right before
// the write, and a change starts the rewrite over, a few times at most.
constexpr int kUuidMigrationLinksAttempts = 3;

// Migrations are one at a time: each reads the inbound links and re-keys the
// index, and two at once could rewrite one links.yaml from stale lists.
constexpr std::string_view kUuidMigrationKey = "uuid-migration";

bool uuid_migration_is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool uuid_migration_all_hex(std::string_view text)
{
    for (char const c : text) {
        if (!uuid_migration_is_hex(c))
            return false;
    }
    return true;
}

bool uuid_migration_is_hyphenated(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !uuid_migration_is_hex(text[i]))
            return false;
    }
    return true;
}

std::string_view uuid_migration_leading_white_space(std::string_view line)
{
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t next = at;
        if (!is_unicode_white_space(next_code_point(line, next)))
            break;
        at = next;
    }
    return line.substr(0, at);
}

// The same PDF path after the folder moved: inside the old folder it moves
// along; outside it, it stayed where it was.
std::optional<fs::path> uuid_migration_moved_pdf(std::optional<fs::path> const& pdf, fs::path const& old_folder,
    fs::path const& new_folder)
{
    if (!pdf)
        return std::nullopt;
    auto const relative = normal_folder_path(*pdf).lexically_relative(normal_folder_path(old_folder));
    if (relative.empty() || *relative.begin() == "..")
        return pdf;
    return new_folder / relative;
}

void uuid_migration_add_error(std::optional<std::string>& errors, std::string error)
{
    if (errors)
        *errors += "; " + error;
    else
        errors = std::move(error);
}

struct UuidMigrationPdf {
    std::optional<fs::path> path;
    std::optional<std::string> error;
};

// Names the first PDF of the folder, in listing order, after the new id.
UuidMigrationPdf uuid_migration_rename_pdf(fs::path const& folder, std::string_view new_id,
    std::optional<fs::path> moved_pdf)
{
    auto const new_pdf = folder / (std::string(new_id) + ".pdf");
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return { std::move(moved_pdf), "read_dir for pdf rename: " + os_error_text(error) };
    // A failure in the middle of the listing ends it as if no entry were left.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        auto const entry = entries->path();
        auto extension = entry.extension().string();
        if (extension.size() != 4)
            continue;
        for (char& c : extension)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (extension != ".pdf")
            continue;
        if (entry == new_pdf)
            return { new_pdf, std::nullopt };
        std::error_code renamed;
        fs::rename(entry, new_pdf, renamed);
        if (renamed)
            return { entry, events::rename_pdf_error(entry, new_pdf, os_error_text(renamed)) };
        return { new_pdf, std::nullopt };
    }
    return {};
}

// The text of an inbound links.yaml, or nothing when it is gone.
Result<std::optional<std::string>> uuid_migration_read_links(fs::path const& file)
{
    auto text = files::read_file(file);
    if (!text)
        return std::unexpected(text.error().text());
    if (!*text)
        return std::optional<std::string>();
    if (!is_valid_utf8(**text))
        return std::unexpected(std::string("links.yaml is not valid UTF-8"));
    return std::move(*text);
}

// True when the file was rewritten; false when it is absent or names the old
// id nowhere. A file that is not YAML is refused rather than rewritten: its
// lines cannot be trusted to be list items, and the user's text must survive.
Result<bool> uuid_migration_rewrite_inbound(rt::KeyedLocks& folder_locks, fs::path const& folder,
    std::string_view old_id, std::string_view new_id)
{
    auto const file = folder / kUuidMigrationLinksFile;
    // The other paper's folder, one at a time: the caller holds no folder
    // lock, and the next inbound folder waits until this one is released.
    records::PaperFolderLock const lock(folder_locks, folder);
    std::error_code error;
    if (!fs::exists(file, error) || error)
        return false;
    auto text = QV_TRY(uuid_migration_read_links(file));
    for (int attempt = 1;; ++attempt) {
        if (!text)
            return false;
        if (auto parsed = yaml::parse(*text); !parsed)
            return std::unexpected("links.yaml is not valid YAML: " + parsed.error());
        auto rewritten = rewrite_links_yaml_id(*text, old_id, new_id);
        if (rewritten == *text)
            return false;
        auto again = QV_TRY(uuid_migration_read_links(file));
        if (again == text) {
            auto written = files::atomic_write_blocking(file, rewritten);
            if (!written)
                return std::unexpected(written.error().text());
            return true;
        }
        if (attempt == kUuidMigrationLinksAttempts)
            return std::unexpected(std::string("links.yaml kept changing while it was being rewritten"));
        text = std::move(again);
    }
}

/// `done`, answered with "background task failed" when the runtime drops
/// the job without running it.
AnswerOnce<UuidMigrationOutcome> uuid_migration_reply(UuidMigrationDone done)
{
    return { std::move(done), [] { return UuidMigrationOutcome { std::nullopt, std::string("background task failed") }; } };
}

} // namespace

bool paper_id_is_uuid(std::string_view id)
{
    if (id.size() == 32)
        return uuid_migration_all_hex(id);
    if (id.size() == 38 && id.front() == '{' && id.back() == '}')
        return uuid_migration_is_hyphenated(id.substr(1, 36));
    if (id.starts_with(kUuidMigrationUrnPrefix))
        id.remove_prefix(kUuidMigrationUrnPrefix.size());
    return uuid_migration_is_hyphenated(id);
}

std::string rewrite_links_yaml_id(std::string_view text, std::string_view old_id, std::string_view new_id)
{
    std::string out;
    out.reserve(text.size() + new_id.size());
    std::size_t start = 0;
    for (;;) {
        auto const end = text.find('\n', start);
        auto const line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto const indent = uuid_migration_leading_white_space(line);
        auto const rest = line.substr(indent.size());
        bool rewritten = false;
        if (rest.starts_with('-')) {
            auto value = trim_unicode_white_space(rest.substr(1));
            if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
                value = value.substr(1, value.size() - 2);
            if (value == old_id) {
                out += indent;
                out += "- \"";
                out += new_id;
                out += '"';
                rewritten = true;
            }
        }
        if (!rewritten)
            out += line;
        if (end == std::string_view::npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

rt::KeyedLock lock_uuid_migrations(rt::KeyedLocks& migrations)
{
    return rt::KeyedLock(migrations, std::string(kUuidMigrationKey));
}

UuidMigrationOutcome migrate_paper_to_uuid_blocking(UuidMigrationLocks const& locks, std::string_view paper_id,
    fs::path const& folder, fs::path const& root, std::optional<fs::path> const& pdf_path, UuidMaker const& make_id)
{
    if (paper_id_is_uuid(paper_id))
        return {};
    // The id names folders and files below the root; the checks come before
    // anything is touched.
    if (!records::paper_id_is_folder_name(paper_id))
        return { std::nullopt, "invalid paper id: " + json::quoted_for_message(paper_id) };
    if (!paper_folder_is_direct_child(folder, root))
        return { std::nullopt, "paper folder is not directly in the universe root: " + folder.string() };

    auto new_id = make_id ? make_id() : random_uuid_v4();
    if (!new_id)
        return { std::nullopt, std::string("no new paper id: the system's random source cannot be read") };
    auto const target = root / *new_id;
    std::error_code probe;
    // A failed check counts as no target; the new id is random, so a
    // collision is all but impossible anyway.
    if (fs::symlink_status(target, probe).type() != fs::file_type::not_found && !probe)
        return { std::nullopt, "uuid migration target already exists: " + target.string() };

    auto const lock = lock_uuid_migrations(*locks.migrations);
    std::string const old_id(paper_id);

    std::vector<std::string> inbound;
    if (auto index = db::open_index_db(root)) {
        auto folders = find_inbound_link_folders(**index, old_id);
        if (!folders)
            return { std::nullopt, folders.error().text() };
        inbound = std::move(*folders);
    }

    std::error_code moved;
    fs::rename(folder, target, moved);
    if (moved)
        return { std::nullopt, events::rename_error(folder, target, os_error_text(moved)) };

    // From here on the paper lives under the new id whatever fails next: every
    // remaining step is still tried, and failures travel with the migration.
    UuidMigrationOutcome outcome;
    auto& migration = outcome.migration.emplace();
    migration.old_id = old_id;
    migration.new_id = *new_id;
    migration.folder = target;

    auto pdf = uuid_migration_rename_pdf(target, *new_id, uuid_migration_moved_pdf(pdf_path, folder, target));
    migration.pdf_path = std::move(pdf.path);
    if (pdf.error)
        uuid_migration_add_error(outcome.error, std::move(*pdf.error));

    for (auto const& inbound_folder : inbound) {
        auto rewritten = uuid_migration_rewrite_inbound(*locks.paper_folders, inbound_folder, old_id, *new_id);
        if (!rewritten) {
            events::log_pipeline_event(events::pipeline_log::kUuidLinksRewriteFailed,
                { { "paper", old_id }, { "folder", inbound_folder }, { "error", rewritten.error() } });
            continue;
        }
        if (*rewritten)
            ++migration.inbound_rewrites;
    }

    if (auto index = db::open_index_db(root)) {
        auto rekeyed = (*index)->call([&](db::Connection& connection) {
            return db::rekey_paper_rows(connection, *new_id, old_id);
        });
        if (!rekeyed)
            uuid_migration_add_error(outcome.error, rekeyed.error().text());
    }
    return outcome;
}

void migrate_paper_to_uuid(rt::Runtime& runtime, UuidMigrationLocks locks, std::string paper_id, fs::path folder,
    fs::path root, std::optional<fs::path> pdf_path, UuidMigrationDone done)
{
    runtime.spawn_blocking([reply = uuid_migration_reply(std::move(done)), locks = std::move(locks),
                               paper_id = std::move(paper_id), folder = std::move(folder), root = std::move(root),
                               pdf_path = std::move(pdf_path)]() mutable {
        reply.answer(migrate_paper_to_uuid_blocking(locks, paper_id, folder, root, pdf_path));
    });
}

} // namespace quorval::pipeline
