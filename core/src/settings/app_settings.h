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
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::settings {

/// The credential-store entry (application service) that holds `mcpToken`.
inline constexpr std::string_view kMcpTokenEntry = "mcpToken";
/// How many roots `add_recent_root` keeps.
inline constexpr std::size_t kMaxRecentRoots = 10;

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

/// Never fails: a missing or unreadable file gives the default record.
/// `mcpToken` comes from the credential store; a token still found in the
/// file moves there and the file is rewritten at once without it.
AppSettings load_app_settings();
/// Stores `mcpToken` in the credential store, then replaces the file. An
/// unreadable file is first copied aside as `settings.json.corrupt-<ms>`.
[[nodiscard]] Result<void> save_app_settings(AppSettings const& settings);
/// Load, change and save under one process-wide lock, so that changes made
/// at the same time in different threads never overwrite each other.
[[nodiscard]] Result<void> update_app_settings(std::function<void(AppSettings&)> const& change);

/// The file as it stands, without the credential store and without writing
/// anything: for readers that want one plain fact such as `lastRoot`.
AppSettings peek_app_settings();

} // namespace quorval::settings
