// Moving a paper whose id is not a UUID to a fresh random UUID, the first
// thing the per-paper job does: the folder moves to "<universe root>/<new id>",
// the PDF in it is named after the new id, the `links.yaml` of the papers
// that link to it name the new id, and its index rows are re-keyed. A paper
// whose id already is a UUID is left alone; `metadata.yaml` is never touched.
//
// One lock, held in the services' table and handed to every migration,
// serialises the program's migrations, so two papers never race for a folder
// or for the same inbound `links.yaml`.
#pragma once

#include "base/keyed_lock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::rt {
class Runtime;
} // namespace quorval::rt

namespace quorval::pipeline {

/// A paper moved to its new id.
struct UuidMigration {
    std::string old_id;
    std::string new_id;                            ///< 36 characters, hyphenated, lower case.
    std::filesystem::path folder;                  ///< The universe root joined with `new_id`.
    std::optional<std::filesystem::path> pdf_path; ///< Absent when the folder holds no PDF.
    std::uint64_t inbound_rewrites = 0;            ///< Other papers' `links.yaml` files rewritten.

    friend bool operator==(UuidMigration const&, UuidMigration const&) = default;
};

/// What a migration did. Both absent: the id already is a UUID, nothing was
/// done. Only `error`: nothing was moved, the paper keeps its id and folder.
/// `migration` set: the folder has moved, and the job goes on with the new
/// id, folder and PDF path even when `error` is set too, which then tells
/// what went wrong after the move (the PDF rename, the index re-key).
struct UuidMigrationOutcome {
    std::optional<UuidMigration> migration;
    std::optional<std::string> error;
};

/// Makes the new id; tests hand in fixed ids. Nothing when no id can be made.
using UuidMaker = std::function<std::optional<std::string>()>;

/// Whether `id` reads as a UUID in one of its four standard text forms:
/// 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces,
/// or that form after "urn:uuid:"; digits in either letter case.
[[nodiscard]] bool paper_id_is_uuid(std::string_view id);

/// `text` (a `links.yaml`) with every list item that names `old_id` exactly
/// rewritten to `- "<new_id>"` at the item's own indentation. An item's value
/// is what follows its "-", trimmed, without one pair of matching double or
/// single quotes around it. Other lines, the line count and a final line feed
/// stay as they were; a rewritten line loses a carriage return at its end.
[[nodiscard]] std::string rewrite_links_yaml_id(std::string_view text, std::string_view old_id,
    std::string_view new_id);

/// The locks a migration takes, the services' own tables: a migration must
/// exclude every other migration of the program and every other writer of
/// the folders whose links it rewrites. Both required.
struct UuidMigrationLocks {
    std::shared_ptr<rt::KeyedLocks> paper_folders; ///< The inbound `links.yaml` rewrites.
    std::shared_ptr<rt::KeyedLocks> migrations;    ///< One migration at a time.
};

/// Moves the paper `paper_id` in `folder` to a new UUID made by `make_id`
/// (a random version 4 UUID when empty). `pdf_path`, the PDF the paper had,
/// only matters when the new folder cannot be listed: the outcome then keeps
/// that PDF, at its place in the moved folder.
///
/// Refused before anything is touched: an id that is not one plain path
/// component ("invalid paper id: " and the quoted id), a folder that is not a
/// direct child of `root` ("paper folder is not directly in the universe
/// root: " and the folder), and an existing target ("uuid migration target
/// already exists: " and the target). The index's error when its list of
/// inbound links cannot be read, and "rename <folder> → <target>: <cause>"
/// when the move fails, also leave everything as it was.
///
/// After the move every remaining step is tried and the first failure (or
/// several, joined by "; ") comes with the migration: "read_dir for pdf
/// rename: <cause>", "rename pdf <entry> → <new pdf>: <cause>", or the
/// index's error text when the re-key fails. An inbound `links.yaml` that
/// cannot be read, is not UTF-8 or not YAML, or cannot be written is logged
/// as a warning and skipped, and never written in part. An index that cannot
/// be opened means no inbound rewrites or no re-key, not a failure.
///
/// Blocks on files and on the index: run it on the blocking pool.
[[nodiscard]] UuidMigrationOutcome migrate_paper_to_uuid_blocking(UuidMigrationLocks const& locks,
    std::string_view paper_id, std::filesystem::path const& folder, std::filesystem::path const& root,
    std::optional<std::filesystem::path> const& pdf_path = std::nullopt, UuidMaker const& make_id = {});

using UuidMigrationDone = std::move_only_function<void(UuidMigrationOutcome)>;

/// Runs migrate_paper_to_uuid_blocking on the runtime's blocking pool and
/// calls `done` once, on a pool thread; when the job cannot run, the outcome
/// is the error "background task failed" and nothing was moved.
void migrate_paper_to_uuid(rt::Runtime& runtime, UuidMigrationLocks locks, std::string paper_id,
    std::filesystem::path folder,
    std::filesystem::path root, std::optional<std::filesystem::path> pdf_path, UuidMigrationDone done);

/// Holds off every migration that meets in `migrations` until the lock is
/// released; a migration takes it after its target check and keeps it to
/// its end.
[[nodiscard]] rt::KeyedLock lock_uuid_migrations(rt::KeyedLocks& migrations);

} // namespace quorval::pipeline
