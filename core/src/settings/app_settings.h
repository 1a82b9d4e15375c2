// The application settings: one JSON file per user outside every universe,
// `settings.json` in the `orvantis` folder of the roaming data folder. Nothing
// is cached: every operation reads the file anew and every change writes it
// whole. The MCP token belongs to the record but lives in the credential store.
#pragma once

#include "base/error.h"
#include "base/json.h"

// The record holds free JSON values by value, so it needs the complete type.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::platform {
class CredentialStore;
}
namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::settings {

/// The credential-store entry (application service) that holds `mcpToken`.
inline constexpr std::string_view kMcpTokenEntry = "mcpToken";
/// How many roots `add_recent_root` keeps.
inline constexpr std::size_t kMaxRecentRoots = 10;
/// The universe's workspace state file, which lies at the universe root.
inline constexpr std::string_view kWorkspaceStateFile = "orvantis.json";
/// The extra top-level key under which the Word add-in keeps its settings.
inline constexpr std::string_view kWordAddinKey = "wordAddin";

/// Every declared field is optional; absent fields are left out of the file.
/// Members carry the file's key names.
struct AppSettings {
    std::optional<std::vector<std::string>> recentRoots; ///< Newest first.
    std::optional<std::string> lastRoot;
    std::optional<Json> openWindows;                           ///< Written back as read.
    std::optional<std::map<std::string, std::string>> bookmarks; ///< Root, exactly as given, to bookmark.
    std::optional<std::string> mcpToken;                       ///< Never written to the file.
    std::optional<Json> prefs;
    /// Every other top-level key (such as `wordAddin`) with its value, in the order read.
    std::vector<std::pair<std::string, Json>> extra;

    friend bool operator==(AppSettings const&, AppSettings const&) = default;
};

/// One paired Word add-in. Only a digest of its bearer token is kept.
struct WordAddinConnection {
    std::string id;
    std::string label;
    std::uint64_t created_at = 0; ///< Whole seconds since the Unix epoch.
    std::string token_sha256;     ///< 64 lowercase hexadecimal digits.

    friend bool operator==(WordAddinConnection const&, WordAddinConnection const&) = default;
};

/// The value of the `wordAddin` entry.
struct WordAddinSettings {
    bool enabled = false;
    std::vector<WordAddinConnection> connections;

    friend bool operator==(WordAddinSettings const&, WordAddinSettings const&) = default;
};

/// Reads a `wordAddin` value: an object (unknown keys skipped, `enabled` and
/// `connections` defaulting) or an array of at most those two in that order.
/// Each connection needs all four of its keys; a connection lacking one, a
/// key given twice, or a negative or fractional `createdAt` fails the whole
/// value. Keys given twice can only be seen in a tree that keeps them
/// (json::parse); the record's extra entries already hold the last value.
[[nodiscard]] Result<WordAddinSettings> decode_word_addin(Json const& value);
/// The `wordAddin` value as it is stored (the file sorts its keys on writing).
[[nodiscard]] Json word_addin_json(WordAddinSettings const& word_addin);
/// The `wordAddin` entry of the record; the defaults (disabled, no
/// connections) when it is absent or unreadable.
[[nodiscard]] WordAddinSettings word_addin_settings(AppSettings const& settings);
/// Replaces the `wordAddin` entry, or adds it after the other extra entries.
void set_word_addin_settings(AppSettings& settings, WordAddinSettings const& word_addin);

/// Puts `root` first in `recentRoots`, dropping an equal entry (byte for
/// byte) further down, and keeps at most kMaxRecentRoots.
void add_recent_root(AppSettings& settings, std::string root);

/// Reads the file's text by the reading rules. The error names the fault's
/// kind and position or the offending key, never any of the text.
[[nodiscard]] Result<AppSettings> parse_app_settings(std::string_view text);
/// The file's bytes: declared keys first in declared order, then the extra
/// entries; free values with their keys sorted; `mcpToken` left out.
[[nodiscard]] std::string app_settings_text(AppSettings const& settings);

/// `<roaming>/orvantis/settings.json`, creating the folder. Fails with
/// "could not resolve user data dir" or the system's error text.
[[nodiscard]] Result<std::filesystem::path> app_settings_path();

// Every load, change and save below holds the settings file's key (its path,
// as rt::path_lock_key spells it) in `writes` for the whole of its work, so
// two changes made at once never write a file lacking the other's change.
// The table belongs to the services; every reader and writer of the file is
// handed the same one. The key is held on the calling thread: call these from
// a blocking-pool thread, never from a worker of the async pool.

/// Never fails: a missing or unreadable file gives the default record.
/// `mcpToken` comes from the credential store; a token still found in the
/// file moves there and the file is rewritten at once without it.
AppSettings load_app_settings(platform::CredentialStore& store, rt::KeyedLocks& writes);
/// As load_app_settings, for readers that have no use for `mcpToken`, which
/// is left unset: the credential store is called only to move a token still
/// found in the file there (and the file is then rewritten, as
/// load_app_settings does). A program that reads its settings as it starts
/// thus opens no keychain, with the libraries and the bus under it.
AppSettings load_app_settings_without_token(platform::CredentialStore& store, rt::KeyedLocks& writes);
/// Stores `mcpToken` in the credential store, then replaces the file. An
/// unreadable file is first copied aside as `settings.json.corrupt-<ms>`.
[[nodiscard]] Result<void> save_app_settings(platform::CredentialStore& store, rt::KeyedLocks& writes,
    AppSettings const& settings);
/// Load, change and save under the file's one lock, so that changes made at
/// the same time in different threads never overwrite each other. `change`
/// runs while the key is held.
[[nodiscard]] Result<void> update_app_settings(platform::CredentialStore& store, rt::KeyedLocks& writes,
    std::function<void(AppSettings&)> const& change);

/// Whether an update writes the file.
enum class Save : bool { No, Yes };
/// As update_app_settings, for changes that may find nothing to do: the file
/// is written only when `change` answers Save::Yes.
[[nodiscard]] Result<void> update_app_settings_if(platform::CredentialStore& store, rt::KeyedLocks& writes,
    std::function<Save(AppSettings&)> const& change);

/// True when `root` exists and so does `root/orvantis.json`, links followed;
/// neither is required to be a folder or a file. Reads metadata only and
/// never fails: an empty or unreadable path is false.
[[nodiscard]] bool has_workspace_state(std::filesystem::path const& root);
/// Where a remembered universe folder stands now.
enum class RecentRootState : std::uint8_t {
    Present,      ///< The folder and its workspace state are there.
    Unreachable,  ///< The folder cannot be found or read now (a disk not mounted, a share away).
    NotAUniverse, ///< The folder is there without its workspace state (or the path is empty).
};
/// Judges `root` by metadata only, links followed. Only a definite absence of
/// the state file in a folder that is there counts as NotAUniverse; any doubt
/// (the folder missing, a permission or I/O error) is Unreachable.
[[nodiscard]] RecentRootState recent_root_state(std::filesystem::path const& root);
/// Copies of the roots that are Present, in their order.
[[nodiscard]] std::vector<std::string> existing_recent_roots(std::span<std::string const> roots);
/// The recent roots that are Present. Roots that are NotAUniverse are also
/// dropped from the file, together with a `lastRoot` that is NotAUniverse;
/// Unreachable roots are hidden from the answer but kept in the file, so a
/// universe on a disk that comes back reappears. Nothing is written when no
/// root is dropped, whatever `lastRoot` names. The credential store is
/// called only when the file still holds a token to move there. Fails only
/// with the save's error text.
[[nodiscard]] Result<std::vector<std::string>> prune_recent_roots(platform::CredentialStore& store,
    rt::KeyedLocks& writes);

/// The file as it stands, without the credential store and without writing
/// anything: for readers that want one plain fact such as `lastRoot`.
AppSettings peek_app_settings();

} // namespace quorval::settings
