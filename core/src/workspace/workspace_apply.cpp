#include "workspace/workspace_apply.h"

#include "base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace quorval::workspace {

namespace {

// Orders come from files and windows: one past the largest is held at the
// top of the range instead of overflowing.
std::int32_t one_past(std::int64_t value)
{
    return static_cast<std::int32_t>(std::min<std::int64_t>(value + 1, std::numeric_limits<std::int32_t>::max()));
}

template <class T>
T* first_with_id(std::vector<T>& records, std::string const& id)
{
    auto found = std::find_if(records.begin(), records.end(), [&](T const& record) { return record.id == id; });
    return found == records.end() ? nullptr : &*found;
}

struct Applier {
    WorkspaceState& state;
    std::int64_t now;
    std::chrono::system_clock::time_point now_time;

    void operator()(CreateWorkspace& a)
    {
        WorkspaceDTO workspace;
        workspace.id = std::move(a.id);
        workspace.name = std::move(a.name);
        workspace.order = next_sibling_order(state, a.parentId);
        workspace.parentId = std::move(a.parentId);
        workspace.createdAt = a.createdAt;
        workspace.updatedAt = a.createdAt;
        state.workspaces.push_back(std::move(workspace));
    }

    void operator()(RenameWorkspace& a)
    {
        auto* workspace = first_with_id(state.workspaces, a.id);
        if (workspace == nullptr || workspace->name == a.name)
            return;
        workspace->name = std::move(a.name);
        workspace->updatedAt = now;
    }

    void operator()(DeleteWorkspace& a)
    {
        auto found = std::find_if(state.workspaces.begin(), state.workspaces.end(),
            [&](WorkspaceDTO const& workspace) { return workspace.id == a.id; });
        if (found == state.workspaces.end())
            return;
        state.workspaces.erase(found);
        if (!state.workspaces.empty())
            return;
        // A universe always keeps one workspace to show.
        WorkspaceDTO replacement;
        replacement.id = new_time_id(now_time);
        replacement.name = "Space 1";
        replacement.order = 0;
        replacement.createdAt = now;
        replacement.updatedAt = now;
        state.workspaces.push_back(std::move(replacement));
    }

    void operator()(ReorderWorkspaces& a)
    {
        // Ids may repeat in a hand-edited file: each id keeps the queue of its
        // workspaces in sequence order, so none is lost.
        std::unordered_map<std::string, std::vector<std::size_t>> by_id;
        for (std::size_t i = 0; i < state.workspaces.size(); ++i)
            by_id[state.workspaces[i].id].push_back(i);
        std::vector<bool> taken(state.workspaces.size(), false);
        std::vector<WorkspaceDTO> ordered;
        ordered.reserve(state.workspaces.size());
        for (auto const& id : a.ids) {
            auto found = by_id.find(id);
            if (found == by_id.end())
                continue;
            for (auto index : found->second) {
                taken[index] = true;
                ordered.push_back(std::move(state.workspaces[index]));
            }
            by_id.erase(found);
        }
        for (std::size_t i = 0; i < state.workspaces.size(); ++i) {
            if (!taken[i])
                ordered.push_back(std::move(state.workspaces[i]));
        }
        state.workspaces = std::move(ordered);
    }

    void operator()(SetWorkspaceColor& a)
    {
        auto* workspace = first_with_id(state.workspaces, a.id);
        if (workspace == nullptr || workspace->color == a.color)
            return;
        workspace->color = std::move(a.color);
    }

    void operator()(CreateFolder& a)
    {
        SpaceFolderDTO folder;
        folder.id = std::move(a.id);
        folder.name = std::move(a.name);
        folder.order = next_sibling_order(state, a.parentId);
        folder.parentId = std::move(a.parentId);
        folder.createdAt = a.createdAt;
        folder.updatedAt = a.createdAt;
        state.folders.push_back(std::move(folder));
    }

    void operator()(RenameFolder& a)
    {
        auto* folder = first_with_id(state.folders, a.id);
        if (folder == nullptr || folder->name == a.name)
            return;
        folder->name = std::move(a.name);
        folder->updatedAt = now;
    }

    void operator()(DeleteFolder& a)
    {
        auto* folder = first_with_id(state.folders, a.id);
        if (folder == nullptr)
            return;
        auto const parent = folder->parentId;
        std::int64_t order = next_sibling_order(state, parent);
        auto lift = [&](auto& records) {
            for (auto& record : records) {
                if (record.parentId && *record.parentId == a.id) {
                    record.parentId = parent;
                    record.order = static_cast<std::int32_t>(
                        std::min<std::int64_t>(order++, std::numeric_limits<std::int32_t>::max()));
                    record.updatedAt = now;
                }
            }
        };
        lift(state.folders);
        lift(state.workspaces);
        std::erase_if(state.folders, [&](SpaceFolderDTO const& f) { return f.id == a.id; });
    }

    void operator()(MoveNode& a)
    {
        bool const is_folder = a.kind == "folder";
        if (is_folder && a.parentId && folder_move_creates_cycle(state.folders, a.id, *a.parentId))
            return;
        struct Child {
            std::int32_t order;
            std::int64_t created;
            std::string const* id;
        };
        std::vector<Child> children;
        for (auto const& folder : state.folders) {
            if (folder.parentId == a.parentId)
                children.push_back({ folder.order, folder.createdAt, &folder.id });
        }
        for (auto const& workspace : state.workspaces) {
            if (workspace.parentId == a.parentId)
                children.push_back({ workspace.order, workspace.createdAt, &workspace.id });
        }
        std::stable_sort(children.begin(), children.end(), [](Child const& l, Child const& r) {
            return std::tie(l.order, l.created, *l.id) < std::tie(r.order, r.created, *r.id);
        });
        std::vector<std::string> placed;
        placed.reserve(children.size() + 1);
        for (auto const& child : children) {
            if (*child.id != a.id)
                placed.push_back(*child.id);
        }
        auto position = placed.end();
        if (a.beforeId)
            position = std::find(placed.begin(), placed.end(), *a.beforeId);
        placed.insert(position, a.id);
        std::unordered_map<std::string, std::int32_t> new_order;
        for (std::size_t i = 0; i < placed.size(); ++i)
            new_order[placed[i]] = static_cast<std::int32_t>(std::min<std::size_t>(i, std::numeric_limits<std::int32_t>::max()));
        auto renumber = [&](auto& records, bool moved_kind) {
            for (auto& record : records) {
                if (moved_kind && record.id == a.id) {
                    record.parentId = a.parentId;
                    record.order = new_order[a.id];
                    record.updatedAt = now;
                } else if (record.parentId == a.parentId) {
                    record.order = new_order[record.id];
                }
            }
        };
        renumber(state.folders, is_folder);
        renumber(state.workspaces, !is_folder);
    }

    void operator()(AddWidget& a)
    {
        auto* workspace = first_with_id(state.workspaces, a.workspaceId);
        if (workspace == nullptr)
            return;
        auto const& widgets = workspace->widgets;
        if (std::any_of(widgets.begin(), widgets.end(), [&](WidgetInstanceDTO const& w) { return w.id == a.widget.id; }))
            return;
        workspace->widgets.push_back(std::move(a.widget));
        workspace->updatedAt = now;
    }

    void operator()(RemoveWidget& a)
    {
        auto* workspace = first_with_id(state.workspaces, a.workspaceId);
        if (workspace == nullptr)
            return;
        auto const removed
            = std::erase_if(workspace->widgets, [&](WidgetInstanceDTO const& w) { return w.id == a.widgetId; });
        if (removed > 0)
            workspace->updatedAt = now;
    }

    void operator()(SetWorkspaceLayout& a)
    {
        auto* workspace = first_with_id(state.workspaces, a.workspaceId);
        if (workspace == nullptr)
            return;
        // A null layout is held as none, as the file reads it back: the state
        // a window sees is the state a reload gives.
        if (a.layout.is_null())
            workspace->layout.reset();
        else
            workspace->layout = std::move(a.layout);
        workspace->updatedAt = now;
    }

    WidgetInstanceDTO* widget_of(std::string const& workspace_id, std::string const& widget_id)
    {
        auto* workspace = first_with_id(state.workspaces, workspace_id);
        return workspace == nullptr ? nullptr : first_with_id(workspace->widgets, widget_id);
    }

    void operator()(UpdateWidgetConfig& a)
    {
        if (auto* widget = widget_of(a.workspaceId, a.widgetId))
            widget->config = std::move(a.config);
    }

    void operator()(UpdateWidgetTitle& a)
    {
        if (auto* widget = widget_of(a.workspaceId, a.widgetId))
            widget->title = std::move(a.title);
    }

    void operator()(SetShortcutBinding& a) { state.shortcuts.insert_or_assign(std::move(a.action), std::move(a.accelerator)); }

    void operator()(CreateList& a)
    {
        if (first_with_id(state.lists, a.id) != nullptr)
            return;
        std::int64_t largest = -1;
        for (auto const& list : state.lists)
            largest = std::max<std::int64_t>(largest, list.order);
        DocumentListDTO list;
        list.id = std::move(a.id);
        list.name = std::move(a.name);
        list.icon = std::move(a.icon);
        list.order = one_past(largest);
        list.createdAt = a.createdAt;
        list.updatedAt = a.createdAt;
        state.lists.push_back(std::move(list));
    }

    void operator()(RenameList& a)
    {
        auto* list = first_with_id(state.lists, a.id);
        if (list == nullptr || list->name == a.name)
            return;
        list->name = std::move(a.name);
        list->updatedAt = now;
    }

    void operator()(DeleteList& a)
    {
        std::erase_if(state.lists, [&](DocumentListDTO const& list) { return list.id == a.id; });
    }

    void operator()(SetListPinned& a)
    {
        auto* list = first_with_id(state.lists, a.id);
        if (list == nullptr || list->pinned == a.pinned)
            return;
        list->pinned = a.pinned;
        list->updatedAt = now;
    }

    void operator()(SetListIcon& a)
    {
        auto* list = first_with_id(state.lists, a.id);
        if (list == nullptr || list->icon == a.icon)
            return;
        list->icon = std::move(a.icon);
        list->updatedAt = now;
    }

    void operator()(ReorderLists& a)
    {
        std::unordered_map<std::string, std::int32_t> index;
        for (std::size_t i = 0; i < a.ids.size(); ++i)
            index[a.ids[i]] = static_cast<std::int32_t>(std::min<std::size_t>(i, std::numeric_limits<std::int32_t>::max()));
        for (auto& list : state.lists) {
            if (auto found = index.find(list.id); found != index.end())
                list.order = found->second;
        }
    }

    void operator()(AddToList& a)
    {
        auto* list = first_with_id(state.lists, a.listId);
        if (list == nullptr)
            return;
        std::unordered_set<std::string> held;
        for (auto const& item : list->items)
            held.insert(item.paperId);
        bool added = false;
        for (auto& paper : a.paperIds) {
            if (!held.insert(paper).second)
                continue;
            list->items.push_back(DocumentListItemDTO { std::move(paper), now });
            added = true;
        }
        if (added)
            list->updatedAt = now;
    }

    void operator()(RemoveFromList& a)
    {
        auto* list = first_with_id(state.lists, a.listId);
        if (list == nullptr)
            return;
        std::unordered_set<std::string> const gone(a.paperIds.begin(), a.paperIds.end());
        auto const removed
            = std::erase_if(list->items, [&](DocumentListItemDTO const& item) { return gone.contains(item.paperId); });
        if (removed > 0)
            list->updatedAt = now;
    }

    void operator()(ReorderListItems& a)
    {
        auto* list = first_with_id(state.lists, a.listId);
        if (list == nullptr)
            return;
        // Each paper id keeps the queue of its items' places, so a paper held
        // twice is taken once per mention and nothing is lost.
        std::unordered_map<std::string, std::vector<std::size_t>> places;
        for (std::size_t i = list->items.size(); i-- > 0;)
            places[list->items[i].paperId].push_back(i);
        std::vector<bool> taken(list->items.size(), false);
        std::vector<DocumentListItemDTO> result;
        result.reserve(list->items.size());
        for (auto const& paper : a.paperIds) {
            auto found = places.find(paper);
            if (found == places.end() || found->second.empty())
                continue;
            auto const index = found->second.back();
            found->second.pop_back();
            taken[index] = true;
            result.push_back(std::move(list->items[index]));
        }
        for (std::size_t i = 0; i < list->items.size(); ++i) {
            if (!taken[i])
                result.push_back(std::move(list->items[i]));
        }
        list->items = std::move(result);
        list->updatedAt = now;
    }
};

} // namespace

std::int32_t next_sibling_order(WorkspaceState const& state, std::optional<std::string> const& parent)
{
    std::int64_t best = -1;
    for (auto const& folder : state.folders) {
        if (folder.parentId == parent)
            best = std::max<std::int64_t>(best, folder.order);
    }
    for (auto const& workspace : state.workspaces) {
        if (workspace.parentId == parent)
            best = std::max<std::int64_t>(best, workspace.order);
    }
    return one_past(best);
}

bool folder_move_creates_cycle(std::vector<SpaceFolderDTO> const& folders, std::string const& folder,
    std::string const& parent)
{
    std::unordered_map<std::string_view, std::optional<std::string> const*> parent_of;
    for (auto const& f : folders)
        parent_of.try_emplace(f.id, &f.parentId);
    std::string_view current = parent;
    // A walk longer than the number of folders has gone round a loop.
    for (std::size_t steps = 0; steps <= parent_of.size(); ++steps) {
        if (current == folder)
            return true;
        auto found = parent_of.find(current);
        if (found == parent_of.end() || !*found->second)
            return false;
        current = **found->second;
    }
    return true;
}

std::string new_time_id(std::chrono::system_clock::time_point now)
{
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return fmt::format("{:x}", ns < 0 ? 0 : static_cast<unsigned long long>(ns));
}

WorkspaceState apply_workspace_action(WorkspaceState state, WorkspaceAction action, rt::Clock const& clock)
{
    auto const now_time = clock.system_now();
    Applier applier { state, unix_ms(now_time), now_time };
    std::visit(applier, action);
    return state;
}

} // namespace quorval::workspace
