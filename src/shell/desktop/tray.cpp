#include "shell/desktop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>

#include "shell/desktop/loop_call_internal.h"

namespace quorval::shell::desktop {

struct AyatanaTray::Impl {
    struct ItemTarget {
        Impl* tray;
        std::string id;
    };

    LoopAccess loop;
    std::string icon;
    OnActivate on_activate;

    mutable std::mutex mutex;
    std::vector<MenuItem> model;

    // Loop thread only.
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr; // Owned by the indicator once set.
    std::map<std::string, GtkWidget*> items;
    // Setting a check item's state emits "activate"; that is not the user's choice.
    bool building = false;

    GtkWidget* build_menu(std::vector<MenuItem> const& entries);
    GtkWidget* build_item(MenuItem const& item);
    void install_menu(std::vector<MenuItem> entries);
    void activated(GtkMenuItem* widget, std::string const& id);
    static void on_item_activate(GtkMenuItem* widget, gpointer data);
};


void AyatanaTray::Impl::on_item_activate(GtkMenuItem* widget, gpointer data)
{
    auto* target = static_cast<ItemTarget*>(data);
    target->tray->activated(widget, target->id);
}

void AyatanaTray::Impl::activated(GtkMenuItem* widget, std::string const& id)
{
    if (building)
        return;
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        // GTK has already flipped the mark when handlers run.
        std::lock_guard lock(mutex);
        if (auto* item = find_menu_item(model, id))
            item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    }
    if (on_activate)
        on_activate(id);
}

GtkWidget* AyatanaTray::Impl::build_item(MenuItem const& item)
{
    GtkWidget* widget = nullptr;
    switch (item.kind) {
    case MenuItem::Kind::Separator:
        return gtk_separator_menu_item_new();
    case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
    case MenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        break;
    case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children));
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind != MenuItem::Kind::Submenu && !item.id.empty()) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemTarget { this, item.id },
            [](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }, GConnectFlags(0));
        items[item.id] = widget;
    }
    return widget;
}

GtkWidget* AyatanaTray::Impl::build_menu(std::vector<MenuItem> const& entries)
{
    GtkWidget* shell = gtk_menu_new();
    for (auto const& item : entries)
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(item));
    return shell;
}

void AyatanaTray::Impl::install_menu(std::vector<MenuItem> entries)
{
    items.clear();
    building = true;
    GtkWidget* built = build_menu(entries);
    building = false;
    gtk_widget_show_all(built);
    // The indicator drops its reference to the old menu; ours keeps it alive
    // until it is destroyed.
    GtkWidget* old = menu != nullptr ? GTK_WIDGET(g_object_ref(menu)) : nullptr;
    app_indicator_set_menu(indicator, GTK_MENU(built));
    menu = built;
    if (old != nullptr) {
        gtk_widget_destroy(old);
        g_object_unref(old);
    }
    std::lock_guard lock(mutex);
    model = std::move(entries);
}

AyatanaTray::AyatanaTray(LoopAccess loop, std::string icon, OnActivate on_activate)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->loop = std::move(loop);
    m_impl->icon = std::move(icon);
    m_impl->on_activate = std::move(on_activate);
}

AyatanaTray::~AyatanaTray()
{
    auto& impl = *m_impl;
    if (impl.indicator == nullptr)
        return;
    // GTK objects may only be touched on the loop thread; at the very end of
    // the process there may be none left, and the process takes them along.
    if (impl.loop.on_loop_thread && !impl.loop.on_loop_thread())
        return;
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_PASSIVE);
    if (impl.menu != nullptr)
        gtk_widget_destroy(impl.menu);
    g_object_unref(impl.indicator);
}

Result<void> AyatanaTray::create(TrayIcon icon)
{
    return call_on_loop(m_impl->loop, [impl = m_impl.get(), icon = std::move(icon)]() mutable -> Result<void> {
        if (impl->indicator == nullptr) {
            std::filesystem::path const image(impl->icon);
            std::string name = impl->icon.empty() ? std::string("application-x-executable") : impl->icon;
            if (image.is_absolute())
                name = image.stem().string();
            impl->indicator = app_indicator_new(icon.id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            if (impl->indicator == nullptr)
                return std::unexpected(std::string("The tray icon could not be created."));
            if (image.is_absolute())
                app_indicator_set_icon_theme_path(impl->indicator, image.parent_path().c_str());
            app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
        }
        // Indicators have no tooltip; hosts show the title in its place.
        app_indicator_set_title(impl->indicator, icon.tooltip.c_str());
        impl->install_menu(std::move(icon.menu));
        return {};
    });
}

Result<void> AyatanaTray::set_menu(std::vector<MenuItem> menu)
{
    return call_on_loop(m_impl->loop, [impl = m_impl.get(), menu = std::move(menu)]() mutable -> Result<void> {
        if (impl->indicator == nullptr)
            return std::unexpected(std::string("the tray icon does not exist"));
        impl->install_menu(std::move(menu));
        return {};
    });
}

Result<void> AyatanaTray::set_item_enabled(std::string const& id, bool enabled)
{
    return call_on_loop(m_impl->loop, [impl = m_impl.get(), id, enabled]() -> Result<void> {
        auto it = impl->items.find(id);
        if (it == impl->items.end())
            return std::unexpected("no tray item `" + id + "`");
        gtk_widget_set_sensitive(it->second, enabled);
        std::lock_guard lock(impl->mutex);
        if (auto* item = find_menu_item(impl->model, id))
            item->enabled = enabled;
        return {};
    });
}

std::vector<MenuItem> AyatanaTray::menu() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->model;
}

void* AyatanaTray::menu_widget() const
{
    return m_impl->menu;
}

bool AyatanaTray::activate(std::string const& item_id)
{
    auto it = m_impl->items.find(item_id);
    if (it == m_impl->items.end())
        return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return true;
}

} // namespace quorval::shell::desktop
