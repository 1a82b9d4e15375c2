// The application menu as a GtkMenuBar at the top of every decorated window.
// One model serves all windows; a new model or submenu rebuilds the bars, a
// changed enabled or checked state updates the items in place. Every item
// activates one action, "menu" with the item's id as its parameter, in an
// action group inserted into each window, so any id can be routed the same
// way a click routes it.
#include "shell/gtk/gtk_internal.h"

#include <fmt/format.h>

namespace quorval::shell::gtk {

struct GtkMenus::Bar {
    GtkWidget* bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    std::multimap<std::string, GtkWidget*> items;
};

GtkMenus::GtkMenus(ShellCore& core)
    : m_core(core)
{
}

GtkMenus::~GtkMenus()
{
    if (m_actions != nullptr)
        g_object_unref(m_actions);
}

static void on_menu_action(GSimpleAction*, GVariant* parameter, gpointer data)
{
    if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING))
        return;
    static_cast<GtkMenus*>(data)->activated(g_variant_get_string(parameter, nullptr));
}

GActionGroup* GtkMenus::action_group()
{
    if (m_actions == nullptr) {
        auto* group = g_simple_action_group_new();
        auto* action = g_simple_action_new(kMenuActionName, G_VARIANT_TYPE_STRING);
        g_signal_connect(action, "activate", G_CALLBACK(on_menu_action), this);
        g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
        g_object_unref(action);
        m_actions = G_ACTION_GROUP(group);
    }
    return m_actions;
}

std::vector<MenuItem> GtkMenus::model() const
{
    std::lock_guard lock(m_mutex);
    return m_model;
}

std::optional<std::vector<MenuItem>> GtkMenus::installed_menu() const
{
    std::lock_guard lock(m_mutex);
    if (!m_has_menu)
        return std::nullopt;
    return m_model;
}

Result<void> GtkMenus::set_app_menu(std::vector<MenuItem> menu)
{
    {
        std::lock_guard lock(m_mutex);
        m_model = std::move(menu);
        m_has_menu = true;
    }
    if (m_core.on_loop_thread())
        rebuild_all();
    else
        m_core.post([this] { rebuild_all(); });
    return {};
}

Result<void> GtkMenus::set_enabled(std::string const& id, bool enabled)
{
    {
        std::lock_guard lock(m_mutex);
        auto* item = find_menu_item(m_model, id);
        if (item == nullptr)
            return std::unexpected(fmt::format("no menu item `{}`", id));
        item->enabled = enabled;
    }
    if (m_core.on_loop_thread())
        update_items(id);
    else
        m_core.post([this, id] { update_items(id); });
    return {};
}

Result<void> GtkMenus::set_checked(std::string const& id, bool checked)
{
    {
        std::lock_guard lock(m_mutex);
        auto* item = find_menu_item(m_model, id);
        if (item == nullptr)
            return std::unexpected(fmt::format("no menu item `{}`", id));
        item->checked = checked;
    }
    if (m_core.on_loop_thread())
        update_items(id);
    else
        m_core.post([this, id] { update_items(id); });
    return {};
}

Result<void> GtkMenus::set_submenu(std::string const& id, std::vector<MenuItem> items)
{
    {
        std::lock_guard lock(m_mutex);
        auto* item = find_menu_item(m_model, id);
        if (item == nullptr)
            return std::unexpected(fmt::format("no menu item `{}`", id));
        item->children = std::move(items);
    }
    if (m_core.on_loop_thread())
        rebuild_all();
    else
        m_core.post([this] { rebuild_all(); });
    return {};
}

// Menu labels mark their mnemonic with "&" ("&File", "&&" for a literal
// ampersand); GTK marks it with "_".
static std::string gtk_label(std::string_view label)
{
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        char const c = label[i];
        if (c == '_') {
            out += "__";
        } else if (c == '&' && i + 1 < label.size() && label[i + 1] == '&') {
            out += '&';
            ++i;
        } else if (c == '&') {
            out += '_';
        } else {
            out += c;
        }
    }
    return out;
}

// "CmdOrCtrl+Shift+N" and the like, in GTK's accelerator syntax ("<Control><Shift>n").
static std::string gtk_accelerator(std::string_view text)
{
    static constexpr std::pair<std::string_view, std::string_view> kModifiers[] = {
        { "cmdorctrl", "<Control>" }, { "commandorcontrol", "<Control>" }, { "ctrl", "<Control>" },
        { "control", "<Control>" }, { "cmd", "<Control>" }, { "command", "<Control>" }, { "shift", "<Shift>" },
        { "alt", "<Alt>" }, { "option", "<Alt>" }, { "altgr", "<Mod5>" }, { "super", "<Super>" }, { "meta", "<Super>" },
    };
    static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        { "plus", "plus" }, { "+", "plus" }, { "=", "equal" }, { "-", "minus" }, { ",", "comma" }, { ".", "period" },
        { "/", "slash" }, { "\\", "backslash" }, { ";", "semicolon" }, { "'", "apostrophe" }, { "`", "grave" },
        { "[", "bracketleft" }, { "]", "bracketright" }, { "space", "space" }, { "tab", "Tab" },
        { "backspace", "BackSpace" }, { "delete", "Delete" }, { "insert", "Insert" }, { "enter", "Return" },
        { "return", "Return" }, { "esc", "Escape" }, { "escape", "Escape" }, { "up", "Up" }, { "down", "Down" },
        { "left", "Left" }, { "right", "Right" }, { "home", "Home" }, { "end", "End" }, { "pageup", "Page_Up" },
        { "pagedown", "Page_Down" },
    };
    std::string out;
    std::string key;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('+', start);
        // A trailing "+" is the plus key itself ("Ctrl++").
        if (end == start && end + 1 == text.size())
            end = std::string_view::npos;
        std::string part(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        std::string lowered = part;
        for (auto& c : lowered)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool modifier = false;
        for (auto const& [name, gtk] : kModifiers) {
            if (lowered == name) {
                out += gtk;
                modifier = true;
            }
        }
        if (!modifier && !lowered.empty()) {
            key = lowered.size() == 1 ? lowered : part;
            for (auto const& [name, gtk] : kKeys) {
                if (lowered == name)
                    key = gtk;
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return key.empty() ? std::string() : out + key;
}

static GtkWidget* build_item(GtkMenus& menus, MenuItem const& item, GtkAccelGroup* accelerators,
    std::multimap<std::string, GtkWidget*>& items)
{
    GtkWidget* widget = nullptr;
    auto const label = gtk_label(item.label);
    switch (item.kind) {
    case MenuItem::Kind::Separator:
        return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_mnemonic(label.c_str());
        auto* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        for (auto const& child : item.children)
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_item(menus, child, accelerators, items));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
    }
    case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
    case MenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_mnemonic(label.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.id.empty())
        items.emplace(item.id, widget);
    if (item.kind == MenuItem::Kind::Submenu)
        return widget;
    auto const accelerator = gtk_accelerator(item.accelerator);
    guint key = 0;
    GdkModifierType modifiers {};
    if (!accelerator.empty())
        gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
    if (key != 0)
        gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    // A check item still toggles its own mark before the action runs; the
    // handler reads the click as that flip.
    auto const action = fmt::format("{}.{}", GtkMenus::kActionPrefix, GtkMenus::kMenuActionName);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(widget), action.c_str());
    gtk_actionable_set_action_target_value(GTK_ACTIONABLE(widget), g_variant_new_string(item.id.c_str()));
    return widget;
}

void GtkMenus::attach(GtkAppWindow& window)
{
    bool has_menu = false;
    {
        std::lock_guard lock(m_mutex);
        has_menu = m_has_menu;
    }
    if (auto* gtk_window = window.gtk_window())
        gtk_widget_insert_action_group(GTK_WIDGET(gtk_window), kActionPrefix, action_group());
    if (has_menu)
        rebuild(window);
}

void GtkMenus::forget(std::string const& label)
{
    m_bars.erase(label);
}

void GtkMenus::rebuild_all()
{
    for (auto const& label : m_core.window_labels()) {
        if (auto window = m_core.find_window(label))
            rebuild(*window);
    }
}

void GtkMenus::rebuild(GtkAppWindow& window)
{
    auto* gtk_window = window.gtk_window();
    if (gtk_window == nullptr)
        return;
    auto& slot = m_bars[window.label()];
    if (slot) {
        gtk_window_remove_accel_group(gtk_window, slot->accelerators);
        gtk_widget_destroy(slot->bar);
        slot.reset();
    }
    // A window without decorations (a palette) has no place for a menu bar.
    if (!gtk_window_get_decorated(gtk_window))
        return;
    auto const model = this->model();
    auto bar = std::make_unique<Bar>();
    bar->accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(gtk_window, bar->accelerators);
    g_object_unref(bar->accelerators); // The window holds it from here on.
    bar->bar = gtk_menu_bar_new();
    m_updating = true;
    for (auto const& item : model)
        gtk_menu_shell_append(GTK_MENU_SHELL(bar->bar), build_item(*this, item, bar->accelerators, bar->items));
    m_updating = false;
    gtk_box_pack_start(window.box(), bar->bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(window.box(), bar->bar, 0);
    gtk_widget_show_all(bar->bar);
    slot = std::move(bar);
    // An actionable item takes its sensitivity from the action once it finds
    // it in the window; the action is always enabled, so the model's flags
    // are put back afterwards.
    apply_model(*slot);
}

void GtkMenus::apply_model(Bar& bar)
{
    std::vector<MenuItem> model;
    {
        std::lock_guard lock(m_mutex);
        model = m_model;
    }
    m_updating = true;
    for (auto& [id, widget] : bar.items) {
        auto const* item = find_menu_item(model, id);
        if (item == nullptr)
            continue;
        gtk_widget_set_sensitive(widget, item->enabled);
        if (GTK_IS_CHECK_MENU_ITEM(widget))
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked);
    }
    m_updating = false;
}

void GtkMenus::update_items(std::string const& id)
{
    std::optional<MenuItem> item;
    {
        std::lock_guard lock(m_mutex);
        if (auto* found = find_menu_item(m_model, id))
            item = *found;
    }
    if (!item)
        return;
    // Setting a check item's state "activates" it in GTK; that is not the user's choice.
    m_updating = true;
    for (auto& [label, bar] : m_bars) {
        auto [begin, end] = bar->items.equal_range(id);
        for (auto it = begin; it != end; ++it) {
            gtk_widget_set_sensitive(it->second, item->enabled);
            if (GTK_IS_CHECK_MENU_ITEM(it->second))
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), item->checked);
        }
    }
    m_updating = false;
}

void GtkMenus::activated(std::string const& id)
{
    // Writing a mark back "activates" a check item in GTK; that is not the
    // user's choice.
    if (m_updating)
        return;
    bool is_check = false;
    {
        std::lock_guard lock(m_mutex);
        if (auto* item = find_menu_item(m_model, id); item != nullptr && item->kind == MenuItem::Kind::Check) {
            // The click has flipped the mark of the item it hit; the model and
            // the other windows' bars follow, and the handler may put it back.
            item->checked = !item->checked;
            is_check = true;
        }
    }
    if (is_check)
        update_items(id);
    if (m_core.handlers().menu)
        m_core.handlers().menu(m_core.shell(), id);
}

} // namespace quorval::shell::gtk
