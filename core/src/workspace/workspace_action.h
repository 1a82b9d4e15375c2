// The 24 changes a window can ask of a universe's workspace state, and their
// reading from the front end's JSON (an object tagged by `type`, or an array
// whose first element is the tag). Actions only come in: nothing writes one.
#pragma once

#include "base/error.h"
#include "workspace/workspace_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorval::workspace {

struct CreateWorkspace {
    std::string id;
    std::string name;
    std::int64_t createdAt = 0;
    std::optional<std::string> parentId;
};
struct RenameWorkspace {
    std::string id;
    std::string name;
};
struct DeleteWorkspace {
    std::string id;
};
struct ReorderWorkspaces {
    std::vector<std::string> ids;
};
struct SetWorkspaceColor {
    std::string id;
    std::string color;
};
struct CreateFolder {
    std::string id;
    std::string name;
    std::optional<std::string> parentId;
    std::int64_t createdAt = 0;
};
struct RenameFolder {
    std::string id;
    std::string name;
};
struct DeleteFolder {
    std::string id;
};
struct MoveNode {
    std::string id;
    std::string kind; ///< "folder" names a folder; any other text a workspace.
    std::optional<std::string> parentId;
    std::optional<std::string> beforeId;
};
struct AddWidget {
    std::string workspaceId;
    WidgetInstanceDTO widget;
};
struct RemoveWidget {
    std::string workspaceId;
    std::string widgetId;
};
struct SetWorkspaceLayout {
    std::string workspaceId;
    Json layout; ///< Any value, null included.
};
struct UpdateWidgetConfig {
    std::string workspaceId;
    std::string widgetId;
    Json config;
};
struct UpdateWidgetTitle {
    std::string workspaceId;
    std::string widgetId;
    std::string title;
};
struct SetShortcutBinding {
    std::string action;
    std::string accelerator;
};
struct CreateList {
    std::string id;
    std::string name;
    std::int64_t createdAt = 0;
    std::optional<std::string> icon;
};
struct RenameList {
    std::string id;
    std::string name;
};
struct DeleteList {
    std::string id;
};
struct SetListPinned {
    std::string id;
    bool pinned = false;
};
struct SetListIcon {
    std::string id;
    std::optional<std::string> icon;
};
struct ReorderLists {
    std::vector<std::string> ids;
};
struct AddToList {
    std::string listId;
    std::vector<std::string> paperIds;
};
struct RemoveFromList {
    std::string listId;
    std::vector<std::string> paperIds;
};
struct ReorderListItems {
    std::string listId;
    std::vector<std::string> paperIds;
};

/// In tag order: the order of the unknown-tag message.
using WorkspaceAction = std::variant<CreateWorkspace, RenameWorkspace, DeleteWorkspace, ReorderWorkspaces,
    SetWorkspaceColor, CreateFolder, RenameFolder, DeleteFolder, MoveNode, AddWidget, RemoveWidget,
    SetWorkspaceLayout, UpdateWidgetConfig, UpdateWidgetTitle, SetShortcutBinding, CreateList, RenameList,
    DeleteList, SetListPinned, SetListIcon, ReorderLists, AddToList, RemoveFromList, ReorderListItems>;

/// Reads an action; the error is the reader's message ("missing field `id`",
/// "unknown variant `x`, expected one of ...", "invalid length 1, expected
/// struct variant WorkspaceAction::RenameList with 2 elements").
[[nodiscard]] Result<WorkspaceAction> decode_workspace_action(Json const& value);

} // namespace quorval::workspace
