#include "workspace/workspace_action.h"

#include "base/json_record.h"
#include "base/json_write.h"

#include <array>

namespace quorval::workspace {
namespace {

using json::ArrayForm;
using json::field;
using json::WhenAbsent;

Result<Json> sorted_value(Json const& value)
{
    return json::with_sorted_keys(value);
}

} // namespace
} // namespace quorval::workspace

namespace quorval::json {

namespace ws = workspace;

// Each kind reads from an object by key or from the array that follows the
// tag by position. Only the last member of createWorkspace and createList may
// be left off the end of that array.
#define QV_ACTION_RECORD(Kind, ...)                                                                      \
    template <>                                                                                          \
    struct Record<ws::Kind> {                                                                            \
        using A = ws::Kind;                                                                              \
        static constexpr auto description                                                                \
            = describe<A>(struct_variant("WorkspaceAction::" #Kind), ArrayForm::Allowed, __VA_ARGS__); \
    }

QV_ACTION_RECORD(CreateWorkspace, field("id", &A::id), field("name", &A::name), field("createdAt", &A::createdAt),
    field("parentId", &A::parentId, WhenAbsent::KeepDefault));
QV_ACTION_RECORD(RenameWorkspace, field("id", &A::id), field("name", &A::name));
QV_ACTION_RECORD(DeleteWorkspace, field("id", &A::id));
QV_ACTION_RECORD(ReorderWorkspaces, field("ids", &A::ids));
QV_ACTION_RECORD(SetWorkspaceColor, field("id", &A::id), field("color", &A::color));
QV_ACTION_RECORD(CreateFolder, field("id", &A::id), field("name", &A::name), field("parentId", &A::parentId),
    field("createdAt", &A::createdAt));
QV_ACTION_RECORD(RenameFolder, field("id", &A::id), field("name", &A::name));
QV_ACTION_RECORD(DeleteFolder, field("id", &A::id));
QV_ACTION_RECORD(MoveNode, field("id", &A::id), field("kind", &A::kind), field("parentId", &A::parentId),
    field("beforeId", &A::beforeId));
QV_ACTION_RECORD(AddWidget, field("workspaceId", &A::workspaceId), field("widget", &A::widget, WhenAbsent::Fail,
    ws::decode_widget));
QV_ACTION_RECORD(RemoveWidget, field("workspaceId", &A::workspaceId), field("widgetId", &A::widgetId));
QV_ACTION_RECORD(SetWorkspaceLayout, field("workspaceId", &A::workspaceId),
    field("layout", &A::layout, WhenAbsent::Fail, ws::sorted_value));
QV_ACTION_RECORD(UpdateWidgetConfig, field("workspaceId", &A::workspaceId), field("widgetId", &A::widgetId),
    field("config", &A::config, WhenAbsent::Fail, ws::sorted_value));
QV_ACTION_RECORD(UpdateWidgetTitle, field("workspaceId", &A::workspaceId), field("widgetId", &A::widgetId),
    field("title", &A::title));
QV_ACTION_RECORD(SetShortcutBinding, field("action", &A::action), field("accelerator", &A::accelerator));
QV_ACTION_RECORD(CreateList, field("id", &A::id), field("name", &A::name), field("createdAt", &A::createdAt),
    field("icon", &A::icon, WhenAbsent::KeepDefault));
QV_ACTION_RECORD(RenameList, field("id", &A::id), field("name", &A::name));
QV_ACTION_RECORD(DeleteList, field("id", &A::id));
QV_ACTION_RECORD(SetListPinned, field("id", &A::id), field("pinned", &A::pinned));
QV_ACTION_RECORD(SetListIcon, field("id", &A::id), field("icon", &A::icon));
QV_ACTION_RECORD(ReorderLists, field("ids", &A::ids));
QV_ACTION_RECORD(AddToList, field("listId", &A::listId), field("paperIds", &A::paperIds));
QV_ACTION_RECORD(RemoveFromList, field("listId", &A::listId), field("paperIds", &A::paperIds));
QV_ACTION_RECORD(ReorderListItems, field("listId", &A::listId), field("paperIds", &A::paperIds));

#undef QV_ACTION_RECORD

} // namespace quorval::json

namespace quorval::workspace {

Result<WorkspaceAction> decode_workspace_action(Json const& value)
{
    using json::tagged;
    using A = WorkspaceAction;
    static constexpr std::array<json::TaggedVariant<A>, 24> kKinds = {
        tagged<A, CreateWorkspace>("createWorkspace"),
        tagged<A, RenameWorkspace>("renameWorkspace"),
        tagged<A, DeleteWorkspace>("deleteWorkspace"),
        tagged<A, ReorderWorkspaces>("reorderWorkspaces"),
        tagged<A, SetWorkspaceColor>("setWorkspaceColor"),
        tagged<A, CreateFolder>("createFolder"),
        tagged<A, RenameFolder>("renameFolder"),
        tagged<A, DeleteFolder>("deleteFolder"),
        tagged<A, MoveNode>("moveNode"),
        tagged<A, AddWidget>("addWidget"),
        tagged<A, RemoveWidget>("removeWidget"),
        tagged<A, SetWorkspaceLayout>("setWorkspaceLayout"),
        tagged<A, UpdateWidgetConfig>("updateWidgetConfig"),
        tagged<A, UpdateWidgetTitle>("updateWidgetTitle"),
        tagged<A, SetShortcutBinding>("setShortcutBinding"),
        tagged<A, CreateList>("createList"),
        tagged<A, RenameList>("renameList"),
        tagged<A, DeleteList>("deleteList"),
        tagged<A, SetListPinned>("setListPinned"),
        tagged<A, SetListIcon>("setListIcon"),
        tagged<A, ReorderLists>("reorderLists"),
        tagged<A, AddToList>("addToList"),
        tagged<A, RemoveFromList>("removeFromList"),
        tagged<A, ReorderListItems>("reorderListItems"),
    };
    return json::decode_internally_tagged(value, "WorkspaceAction", "type", kKinds);
}

} // namespace quorval::workspace
