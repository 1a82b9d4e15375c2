#include "workspace/workspace_state.h"

#include "base/json_record.h"
#include "base/json_write.h"

namespace quorval::json {

template <>
struct Record<workspace::WidgetLayoutDTO> {
    using W = workspace::WidgetLayoutDTO;
    static constexpr auto description = describe<W>("WidgetLayoutDTO", ArrayForm::Allowed, field("x", &W::x),
        field("y", &W::y), field("w", &W::w), field("h", &W::h), field("minW", &W::minW, WhenAbsent::KeepDefault),
        field("minH", &W::minH, WhenAbsent::KeepDefault));
};

template <>
struct Record<workspace::WidgetInstanceDTO> {
    using W = workspace::WidgetInstanceDTO;
    static constexpr auto description = describe<W>("WidgetInstanceDTO", ArrayForm::Allowed, field("id", &W::id),
        field("type", &W::type), field("title", &W::title), field("layout", &W::layout),
        field("config", &W::config, WhenAbsent::Fail,
            [](Json const& value) -> Result<Json> { return json::with_sorted_keys(value); }),
        field("createdAt", &W::createdAt));
};

// A free value is held with its object members sorted by key, so a state
// compares and writes the same whatever order the file or the window used.
static Result<std::optional<Json>> decode_layout_value(Json const& value)
{
    if (value.is_null())
        return std::optional<Json>();
    return std::optional<Json>(json::with_sorted_keys(value));
}

template <>
struct Record<workspace::WorkspaceDTO> {
    using W = workspace::WorkspaceDTO;
    static constexpr auto description = describe<W>("WorkspaceDTO", ArrayForm::Allowed, field("id", &W::id),
        field("name", &W::name), field("icon", &W::icon), field("color", &W::color), field("widgets", &W::widgets),
        field("layout", &W::layout, WhenAbsent::Fail, decode_layout_value), field("parentId", &W::parentId),
        field("order", &W::order, WhenAbsent::KeepDefault), field("createdAt", &W::createdAt),
        field("updatedAt", &W::updatedAt));
};

template <>
struct Record<workspace::SpaceFolderDTO> {
    using F = workspace::SpaceFolderDTO;
    static constexpr auto description = describe<F>("SpaceFolderDTO", ArrayForm::Allowed, field("id", &F::id),
        field("name", &F::name), field("parentId", &F::parentId), field("order", &F::order),
        field("createdAt", &F::createdAt), field("updatedAt", &F::updatedAt));
};

template <>
struct Record<workspace::DocumentListItemDTO> {
    using I = workspace::DocumentListItemDTO;
    static constexpr auto description = describe<I>("DocumentListItemDTO", ArrayForm::Allowed,
        field("paperId", &I::paperId), field("addedAt", &I::addedAt));
};

template <>
struct Record<workspace::DocumentListDTO> {
    using L = workspace::DocumentListDTO;
    static constexpr auto description = describe<L>("DocumentListDTO", ArrayForm::Allowed, field("id", &L::id),
        field("name", &L::name), field("icon", &L::icon), field("pinned", &L::pinned, WhenAbsent::KeepDefault),
        field("order", &L::order, WhenAbsent::KeepDefault), field("items", &L::items, WhenAbsent::KeepDefault),
        field("createdAt", &L::createdAt), field("updatedAt", &L::updatedAt));
};

template <>
struct Record<workspace::AppSettings> {
    using A = workspace::AppSettings;
    static constexpr auto description = describe<A>("AppSettings", ArrayForm::Allowed, field("theme", &A::theme));
};

// schemaVersion is set before reading, so it is not a field here.
template <>
struct Record<workspace::WorkspaceState> {
    using S = workspace::WorkspaceState;
    static constexpr auto description = describe<S>("WorkspaceState", ArrayForm::Refused,
        field("workspaces", &S::workspaces), field("folders", &S::folders, WhenAbsent::KeepDefault),
        field("lists", &S::lists, WhenAbsent::KeepDefault), field("shortcuts", &S::shortcuts),
        field("settings", &S::settings));
};

} // namespace quorval::json

namespace quorval::workspace {

std::int64_t unix_ms(std::chrono::system_clock::time_point time)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::vector<DocumentListDTO> default_workspace_lists(std::int64_t now_ms)
{
    return {
        DocumentListDTO { .id = "list-want-to-read", .name = "Want to read", .icon = "bookmark", .pinned = true,
            .order = 0, .items = {}, .createdAt = now_ms, .updatedAt = now_ms },
        DocumentListDTO { .id = "list-favorites", .name = "Favorites", .icon = "star", .pinned = false, .order = 1,
            .items = {}, .createdAt = now_ms, .updatedAt = now_ms },
    };
}

WorkspaceState default_workspace_state(std::int64_t now_ms)
{
    WorkspaceState state;
    state.lists = default_workspace_lists(now_ms);
    state.settings.theme = "dark";
    return state;
}

Result<WorkspaceState> read_workspace_document(Json const& document, std::int64_t now_ms)
{
    if (!document.is_object())
        return std::unexpected(json::invalid_type(document, "struct WorkspaceState"));
    // The members that matter are read by key from the document itself; only
    // a missing `lists` needs the defaults, which are filled in afterwards.
    auto state = json::decode<WorkspaceState>(document);
    if (!state)
        return std::unexpected(std::move(state).error());
    state->schemaVersion = kWorkspaceSchemaVersion;
    if (json::find_member(document, "lists") == nullptr)
        state->lists = default_workspace_lists(now_ms);
    return state;
}

WorkspaceState workspace_state_from_json(Json const& document, std::int64_t now_ms)
{
    auto state = read_workspace_document(document, now_ms);
    return state ? std::move(*state) : default_workspace_state(now_ms);
}

Result<WidgetInstanceDTO> decode_widget(Json const& value)
{
    return json::decode<WidgetInstanceDTO>(value);
}

static Json layout_json(WidgetLayoutDTO const& layout)
{
    Json out = Json::object();
    out["x"] = layout.x;
    out["y"] = layout.y;
    out["w"] = layout.w;
    out["h"] = layout.h;
    if (layout.minW)
        out["minW"] = *layout.minW;
    if (layout.minH)
        out["minH"] = *layout.minH;
    return out;
}

static Json widget_json(WidgetInstanceDTO const& widget)
{
    Json out = Json::object();
    out["id"] = widget.id;
    out["type"] = widget.type;
    if (widget.title)
        out["title"] = *widget.title;
    if (widget.layout)
        out["layout"] = layout_json(*widget.layout);
    out["config"] = widget.config.is_structured() ? json::with_sorted_keys(widget.config) : widget.config;
    out["createdAt"] = widget.createdAt;
    return out;
}

static Json workspace_json(WorkspaceDTO const& workspace)
{
    Json out = Json::object();
    out["id"] = workspace.id;
    out["name"] = workspace.name;
    if (workspace.icon)
        out["icon"] = *workspace.icon;
    if (workspace.color)
        out["color"] = *workspace.color;
    Json widgets = Json::array();
    for (auto const& widget : workspace.widgets)
        widgets.push_back(widget_json(widget));
    out["widgets"] = std::move(widgets);
    if (workspace.layout && !workspace.layout->is_null())
        out["layout"] = workspace.layout->is_structured() ? json::with_sorted_keys(*workspace.layout) : *workspace.layout;
    if (workspace.parentId)
        out["parentId"] = *workspace.parentId;
    out["order"] = workspace.order;
    out["createdAt"] = workspace.createdAt;
    out["updatedAt"] = workspace.updatedAt;
    return out;
}

static Json folder_json(SpaceFolderDTO const& folder)
{
    Json out = Json::object();
    out["id"] = folder.id;
    out["name"] = folder.name;
    out["parentId"] = folder.parentId ? Json(*folder.parentId) : Json(nullptr);
    out["order"] = folder.order;
    out["createdAt"] = folder.createdAt;
    out["updatedAt"] = folder.updatedAt;
    return out;
}

static Json list_json(DocumentListDTO const& list)
{
    Json out = Json::object();
    out["id"] = list.id;
    out["name"] = list.name;
    if (list.icon)
        out["icon"] = *list.icon;
    out["pinned"] = list.pinned;
    out["order"] = list.order;
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(list.items.size());
    for (auto const& item : list.items) {
        Json entry = Json::object();
        entry["paperId"] = item.paperId;
        entry["addedAt"] = item.addedAt;
        items.push_back(std::move(entry));
    }
    out["items"] = std::move(items);
    out["createdAt"] = list.createdAt;
    out["updatedAt"] = list.updatedAt;
    return out;
}

Json workspace_state_json(WorkspaceState const& state)
{
    Json out = Json::object();
    out["schemaVersion"] = state.schemaVersion;
    Json workspaces = Json::array();
    for (auto const& workspace : state.workspaces)
        workspaces.push_back(workspace_json(workspace));
    out["workspaces"] = std::move(workspaces);
    Json folders = Json::array();
    for (auto const& folder : state.folders)
        folders.push_back(folder_json(folder));
    out["folders"] = std::move(folders);
    Json lists = Json::array();
    for (auto const& list : state.lists)
        lists.push_back(list_json(list));
    out["lists"] = std::move(lists);
    Json shortcuts = Json::object();
    for (auto const& [action, binding] : state.shortcuts)
        shortcuts[action] = binding;
    out["shortcuts"] = std::move(shortcuts);
    out["settings"] = Json::object({ { "theme", state.settings.theme } });
    return out;
}

std::string workspace_state_to_json(WorkspaceState const& state, JsonForm form)
{
    auto const value = workspace_state_json(state);
    switch (form) {
    case JsonForm::Compact:
        return json::to_compact(value);
    case JsonForm::Pretty:
        return json::to_pretty(value);
    }
    std::unreachable();
}

} // namespace quorval::workspace
