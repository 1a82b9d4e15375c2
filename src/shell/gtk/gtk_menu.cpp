// The application menu as a GtkMenuBar at the top of every decorated window.
// One model serves all windows; a new model or submenu rebuilds the bars, a
// changed enabled or checked state updates the items in place.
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

GtkMenus::~GtkMenus() = default;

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

namespace {
struct ItemTag {
    GtkMenus* menus;
    std::string id;
};
} // namespace

static void on_item_activate(GtkWidget* widget, gpointer data)
{
    auto* tag = static_cast<ItemTag*>(data);
    tag->menus->activated(tag->id, widget);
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
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemTag { &menus, item.id },
        [](gpointer data, GClosure*) { delete static_cast<ItemTag*>(data); }, GConnectFlags {});
    return widget;
}

void GtkMenus::attach(GtkAppWindow& window)
{
    bool has_menu = false;
    {
        std::lock_guard lock(m_mutex);
        has_menu = m_has_menu;
    }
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

void GtkMenus::activated(std::string const& id, GtkWidget* widget)
{
    if (m_updating)
        return;
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        bool const checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
        {
            std::lock_guard lock(m_mutex);
            if (auto* item = find_menu_item(m_model, id))
                item->checked = checked;
        }
        update_items(id);
    }
    if (m_core.handlers().menu)
        m_core.handlers().menu(m_core.shell(), id);
}

} // namespace quorval::shell::gtk
