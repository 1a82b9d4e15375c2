// The one-shot migrations of a universe's paper folders: rewriting every
// `metadata.yaml` in the canonical form, and moving the free-text `comment`
// that older files carried into the paper's `notes.md`. Each runs once per
// universe; a marker in the index's `schema_meta` remembers that it finished.
#pragma once

#include "base/error.h"
#include "db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::records {
struct PaperMetadata;
}

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::pipeline {

inline constexpr std::string_view kReformatYamlMarker = "migrations.reformat_yaml_v1";
inline constexpr std::string_view kCommentToNotesMarker = "migrations.move_comment_to_notes_v1";

/// Whether `schema_meta` holds a row under `key` (its value is not looked at).
/// Only a statement that cannot be prepared is an error; a failing read
/// counts as not set.
[[nodiscard]] db::IndexResult<bool> migration_marker_set(db::Connection& connection, std::string_view key);
/// Stores "1" under `key`.
[[nodiscard]] db::IndexResult<void> set_migration_marker(db::Connection& connection, std::string_view key);

/// The top-level `comment` of a `metadata.yaml` text as text: a string
/// trimmed of white space (possibly empty), a boolean as "true" or "false", a
/// number in decimal. Nothing for any other value, no such key, a text that
/// is not YAML or not a mapping.
[[nodiscard]] std::optional<std::string> comment_text(std::string_view metadata_text);

/// Removes every kept unknown entry named `key`, keeping the others' order.
void remove_extra_key(records::PaperMetadata& metadata, std::string_view key);

/// The notes text after moving `comment` (already trimmed) below `earlier`.
[[nodiscard]] std::string notes_with_comment(std::string_view earlier, std::string_view comment);

/// Rewrites the `metadata.yaml` at `path` in the canonical form when its text
/// differs; true when it was written. Errors: "read: ...", the parser's
/// message, "write: ...". Done under the folder's lock in `folder_locks`, as
/// is the move below.
[[nodiscard]] Result<bool> reformat_metadata_file(rt::KeyedLocks& folder_locks, std::filesystem::path const& path);

/// Moves the folder's comment into its `notes.md` and takes it out of
/// `metadata.yaml`; true when a comment was moved. A folder whose
/// `metadata.yaml` does not parse is left alone before anything is written,
/// and so is one whose `notes.md` is not UTF-8 text (it is never replaced).
/// Errors: "read: ...", "read notes.md: ...", the parser's message,
/// "write notes.md: ...", "rewrite metadata.yaml: ...".
[[nodiscard]] Result<bool> move_comment_to_notes(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder);

/// Runs `migrate_metadata_yaml_v1` on the universe at `root_path`: the
/// number of files rewritten, 0 when the marker was already set. Errors: the
/// index's error text, "read workspace root: ..." (no marker is written).
[[nodiscard]] Result<std::uint64_t> migrate_metadata_yaml_v1(rt::KeyedLocks& folder_locks,
    std::string const& root_path);

/// Runs `migrate_comment_to_notes_v1` likewise: the number of comments moved.
[[nodiscard]] Result<std::uint64_t> migrate_comment_to_notes_v1(rt::KeyedLocks& folder_locks,
    std::string const& root_path);

} // namespace quorval::pipeline
