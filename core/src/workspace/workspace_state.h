// A universe's workspace document, orvantis.json: its records, the default
// state, the reading of any parsed document (older versions and misfits
// included) and the pretty and compact texts it is written in.
//
// The records hold free JSON values (a widget's config, a workspace's layout),
// so this header carries <nlohmann/json.hpp>; it is included only by the
// workspace model and its owner.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval::workspace {

/// The schema this version reads and writes; a file with a larger number was
/// written by a newer version.
inline constexpr std::uint32_t kWorkspaceSchemaVersion = 5;

struct WidgetLayoutDTO {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::optional<std::int32_t> minW;
    std::optional<std::int32_t> minH;
    friend bool operator==(WidgetLayoutDTO const&, WidgetLayoutDTO const&) = default;
};

struct WidgetInstanceDTO {
    std::string id;
    std::string type;
    std::optional<std::string> title;
    std::optional<WidgetLayoutDTO> layout;
    Json config; ///< Objects inside hold their members in ascending key order.
    std::int64_t createdAt = 0;
    friend bool operator==(WidgetInstanceDTO const&, WidgetInstanceDTO const&) = default;
};

struct WorkspaceDTO {
    std::string id;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> color;
    std::vector<WidgetInstanceDTO> widgets;
    std::optional<Json> layout; ///< Never a JSON null: null reads as none.
    std::optional<std::string> parentId;
    std::int32_t order = 0;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    friend bool operator==(WorkspaceDTO const&, WorkspaceDTO const&) = default;
};

struct SpaceFolderDTO {
    std::string id;
    std::string name;
    std::optional<std::string> parentId;
    std::int32_t order = 0;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    friend bool operator==(SpaceFolderDTO const&, SpaceFolderDTO const&) = default;
};

struct DocumentListItemDTO {
    std::string paperId;
    std::int64_t addedAt = 0;
    friend bool operator==(DocumentListItemDTO const&, DocumentListItemDTO const&) = default;
};

struct DocumentListDTO {
    std::string id;
    std::string name;
    std::optional<std::string> icon;
    bool pinned = false;
    std::int32_t order = 0;
    std::vector<DocumentListItemDTO> items;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    friend bool operator==(DocumentListDTO const&, DocumentListDTO const&) = default;
};

/// The document's one setting; unrelated to the application settings.
struct AppSettings {
    std::string theme;
    friend bool operator==(AppSettings const&, AppSettings const&) = default;
};

struct WorkspaceState {
    std::uint32_t schemaVersion = kWorkspaceSchemaVersion;
    std::vector<WorkspaceDTO> workspaces;
    std::vector<SpaceFolderDTO> folders;
    std::vector<DocumentListDTO> lists;
    std::map<std::string, std::string> shortcuts;
    AppSettings settings;
    friend bool operator==(WorkspaceState const&, WorkspaceState const&) = default;
};

/// Milliseconds since the Unix epoch of a wall-clock reading; 0 before 1970.
[[nodiscard]] std::int64_t unix_ms(std::chrono::system_clock::time_point time);

/// "Want to read" (pinned) and "Favorites", both stamped `now_ms`.
[[nodiscard]] std::vector<DocumentListDTO> default_workspace_lists(std::int64_t now_ms);
[[nodiscard]] WorkspaceState default_workspace_state(std::int64_t now_ms);

/// Reads a parsed document; the error says why it does not fit the records
/// (it is not an object, a required member is missing, a value has the wrong
/// type). `activeWorkspaceId` is dropped, `schemaVersion` becomes 5 whatever
/// it held, and a missing `lists` gets the default lists stamped `now_ms`.
[[nodiscard]] Result<WorkspaceState> read_workspace_document(Json const& document, std::int64_t now_ms);

/// As read_workspace_document, with the default state for a misfit.
[[nodiscard]] WorkspaceState workspace_state_from_json(Json const& document, std::int64_t now_ms);

enum class JsonForm : bool { Compact, Pretty };

/// The state as a JSON value in the document's member order: optional members
/// that are none left out (a folder's `parentId` is written as null), free
/// values with their object members sorted by key.
[[nodiscard]] Json workspace_state_json(WorkspaceState const& state);

/// The document's text: Pretty for the file (two-space indent, no newline at
/// the end), Compact for command answers and events.
[[nodiscard]] std::string workspace_state_to_json(WorkspaceState const& state, JsonForm form);

/// Reads a widget as the document and the addWidget action read it.
[[nodiscard]] Result<WidgetInstanceDTO> decode_widget(Json const& value);

} // namespace quorval::workspace
