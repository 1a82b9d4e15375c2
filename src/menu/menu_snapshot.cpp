// The menu as it stands, as JSON, for a front end that draws the menu itself
// and triggers items by id.
#include "menu/app_menu.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "shell/shell.h"

namespace quorval {

namespace {

using ShortcutIndex = std::map<std::string, ShortcutSpec, std::less<>>;

// The keys a snapshot entry reports: what the item table says of the id,
// never what the native item carries (a DisplayOnly item has no native
// accelerator, yet its keys are shown).
void put_keys(Json& entry, ShortcutIndex const& shortcuts, std::string const& id)
{
    Json accelerator = nullptr;
    Json shortcut = nullptr;
    if (auto found = shortcuts.find(id); found != shortcuts.end()) {
        auto const& spec = found->second;
        switch (spec.form) {
        case ShortcutSpec::Form::None:
            break;
        case ShortcutSpec::Form::Native:
        case ShortcutSpec::Form::DisplayOnly:
            accelerator = std::string(spec.accelerator);
            break;
        case ShortcutSpec::Form::Frontend:
            if (!spec.accelerator.empty())
                accelerator = std::string(spec.accelerator);
            shortcut = std::string(spec.shortcut_id);
            break;
        }
    }
    entry["accelerator"] = std::move(accelerator);
    entry["shortcut"] = std::move(shortcut);
}

Json snapshot_entries(std::vector<shell::MenuItem> const& items, ShortcutIndex const& shortcuts)
{
    Json entries = Json::array();
    for (auto const& item : items) {
        Json entry = Json::object();
        switch (item.kind) {
        case shell::MenuItem::Kind::Separator:
            entry["kind"] = "separator";
            break;
        case shell::MenuItem::Kind::Submenu:
            entry["kind"] = "submenu";
            entry["id"] = item.id;
            entry["label"] = item.label;
            entry["enabled"] = item.enabled;
            entry["items"] = snapshot_entries(item.children, shortcuts);
            break;
        case shell::MenuItem::Kind::Item:
            entry["kind"] = "item";
            entry["id"] = item.id;
            entry["label"] = item.label;
            entry["enabled"] = item.enabled;
            put_keys(entry, shortcuts, item.id);
            break;
        case shell::MenuItem::Kind::Check:
            entry["kind"] = "check";
            entry["id"] = item.id;
            entry["label"] = item.label;
            entry["enabled"] = item.enabled;
            entry["checked"] = item.checked;
            put_keys(entry, shortcuts, item.id);
            break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

Json build_menu_snapshot(shell::Shell& app)
{
    auto menu = app.menus().installed_menu();
    if (!menu)
        return Json::array();
    ShortcutIndex shortcuts;
    if (auto* state = app.try_state<AppMenuState>()) {
        std::lock_guard lock(state->items_mutex);
        for (auto const& item : state->items)
            shortcuts.emplace(std::string(item.id), item.shortcut);
    }
    return snapshot_entries(*menu, shortcuts);
}

} // namespace quorval
