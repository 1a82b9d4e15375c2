/*
 * Keeps an indicator's GTK menu, a map from item id to widget and a plain model of the same menu
 * in step. Creating the tray, replacing its menu and enabling an item go through call_on_loop,
 * because GTK objects belong to the loop thread, and the indicator must exist before a menu can be
 * set. Each new menu is built whole, given to the indicator and then recorded in the model. A
 * user's choice comes back through the "activate" signal, which updates a check mark in the model
 * before on_activate hears of it.
 */
#include "shell/desktop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>

#include "shell/desktop/loop_call_internal.h"

namespace quorval::shell::desktop {

struct AyatanaTray::Impl {
    // Signal data for one menu widget. It carries its own copy of the id, so the handler does not
    // depend on the model, and a plain pointer to the Impl, which must outlive the signal
    // connection.
    struct ItemTarget {
        Impl* tray;
        std::string id;
    };

    LoopAccess loop;
    std::string icon;
    OnActivate on_activate;
    // The private copy of the icon image and its folder, once written.
    std::string icon_folder;
    std::string icon_file;

    // Guards `model` alone; the widgets and the map are kept to the loop thread instead.
    mutable std::mutex mutex;
    std::vector<MenuItem> model;

    // Loop thread only.
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr; // Owned by the indicator once set.
    // Holds borrowed widget pointers that are valid only while the current menu lives, so
    // install_menu clears the map before it builds another.
    std::map<std::string, GtkWidget*> items;
    // Setting a check item's state emits "activate"; that is not the user's choice.
    bool building = false;

    GtkWidget* build_menu(std::vector<MenuItem> const& entries);
    GtkWidget* build_item(MenuItem const& item);
    void install_menu(std::vector<MenuItem> entries);
    void activated(GtkMenuItem* widget, std::string const& id);
    static void on_item_activate(GtkMenuItem* widget, gpointer data);
};


static constexpr char kTrayIconFileName[] = "quorval-tray.png";

static std::string tray_errno_text(std::string_view context)
{
    return std::string(context) + ": " + std::strerror(errno);
}

// Writes the image into a fresh folder under `base`. mkdtemp makes the folder
// 0700 under a name nobody could have prepared, and the file is created
// exclusively without following links, so no other user can swap either.
static Result<std::string> write_tray_icon_in(std::string const& base, std::span<std::uint8_t const> image,
    std::string& folder)
{
    std::string pattern = (std::filesystem::path(base) / "quorval-tray-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(tray_errno_text("Could not make a folder for the tray icon in " + base));
    // Set as soon as the folder exists, so that the caller can remove it when a later step fails.
    folder = pattern;
    int const dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return std::unexpected(tray_errno_text("Could not open the tray icon's folder " + folder));
    int const fd = ::openat(dir, kTrayIconFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0)
        return std::unexpected(tray_errno_text("Could not create the tray icon file in " + folder));
    std::size_t written = 0;
    // write may take fewer bytes than asked. If 4096 of 10000 bytes go out, the next round starts
    // at offset 4096 with 5904 left. An interrupted call is repeated, and a result of zero ends
    // the loop as a failure so it cannot spin.
    while (written < image.size()) {
        auto const n = ::write(fd, image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The text is built before close, which may change errno.
            auto error = tray_errno_text("Could not write the tray icon file in " + folder);
            ::close(fd);
            return std::unexpected(std::move(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the path is returned only after
    // close succeeds.
    if (::close(fd) != 0)
        return std::unexpected(tray_errno_text("Could not write the tray icon file in " + folder));
    return (std::filesystem::path(folder) / kTrayIconFileName).string();
}

// The file goes first because rmdir removes only an empty folder. Empty strings are skipped, so
// this does nothing for a tray that wrote no image.
static void remove_tray_icon_file(std::string const& folder, std::string const& file)
{
    if (!file.empty())
        ::unlink(file.c_str());
    if (!folder.empty())
        ::rmdir(folder.c_str());
}

// The runtime folder is private to the user and emptied at logout; the system
// temporary folder stands in where there is none.
static Result<std::string> write_tray_icon(std::span<std::uint8_t const> image, std::string& folder)
{
    std::string failure;
    char const* const bases[] = { std::getenv("XDG_RUNTIME_DIR"), g_get_tmp_dir() };
    for (char const* base : bases) {
        // A relative base is skipped, since the resulting path must be absolute for create() to
        // treat it as an image file and not as a theme name.
        if (base == nullptr || base[0] != '/')
            continue;
        auto written = write_tray_icon_in(base, image, folder);
        if (written.has_value())
            return written;
        // A failed attempt may leave a folder, with or without a partial file. Both are removed
        // and `folder` is emptied before the next base is tried, so the caller never keeps the
        // name of a deleted folder. If both bases fail, the error of the last one is returned.
        if (!folder.empty())
            remove_tray_icon_file(folder, (std::filesystem::path(folder) / kTrayIconFileName).string());
        folder.clear();
        failure = written.error();
    }
    if (failure.empty())
        failure = "There is no folder to write the tray icon to.";
    return std::unexpected(failure);
}

void AyatanaTray::Impl::on_item_activate(GtkMenuItem* widget, gpointer data)
{
    auto* target = static_cast<ItemTarget*>(data);
    target->tray->activated(widget, target->id);
}

void AyatanaTray::Impl::activated(GtkMenuItem* widget, std::string const& id)
{
    if (building)
        return;
    // The lock ends with this block, before on_activate runs. The callback may therefore call
    // menu(), which takes the same non-recursive mutex, and it already sees the new mark: choosing
    // an unchecked item stores `checked` as true first.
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
        // Returns early, so a separator gets no enabled state, no handler and no entry in the map.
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
        // build_menu calls back into build_item, so nesting is followed to any depth and the ids
        // of all levels land in the one map.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children));
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    // A submenu's own id is not registered, so set_item_enabled and activate do not find it. With
    // a repeated id, the map keeps the widget built last.
    if (item.kind != MenuItem::Kind::Submenu && !item.id.empty()) {
        // The connection owns the ItemTarget: GLib runs the deleter when the closure goes away,
        // which happens once the widget is destroyed.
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
    // Covers the recursive build of every submenu, as activated() ignores signals while this is
    // set.
    building = true;
    GtkWidget* built = build_menu(entries);
    building = false;
    // GTK menu items start hidden, so without this call the menu would open without its entries.
    gtk_widget_show_all(built);
    // The indicator drops its reference to the old menu; ours keeps it alive
    // until it is destroyed.
    GtkWidget* old = menu != nullptr ? GTK_WIDGET(g_object_ref(menu)) : nullptr;
    app_indicator_set_menu(indicator, GTK_MENU(built));
    menu = built;
    // There is no old menu on the first install. Later, destroying it also drops its handlers, and
    // the last unref releases the reference taken above.
    if (old != nullptr) {
        gtk_widget_destroy(old);
        g_object_unref(old);
    }
    std::lock_guard lock(mutex);
    // Moved only now because the build above still reads `entries`. Until this point menu() on
    // another thread returns the previous model.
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
    // Comes before the early returns because it touches only files, so the image is removed even
    // when no indicator exists or this runs off the loop thread.
    remove_tray_icon_file(impl.icon_folder, impl.icon_file);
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
        // Only the first successful call makes the indicator; a later one ignores icon.id and
        // icon.image and goes on to the title and menu.
        if (impl->indicator == nullptr) {
            // If making the indicator fails after the image was written, a retry finds icon_file
            // set and uses that file again.
            if (!icon.image.empty() && impl->icon_file.empty()) {
                impl->icon_file = QV_TRY(write_tray_icon(icon.image, impl->icon_folder));
                impl->icon = impl->icon_file;
            }
            std::filesystem::path const image(impl->icon);
            std::string name = impl->icon.empty() ? std::string("application-x-executable") : impl->icon;
            // The indicator takes an icon name plus a search folder, so a path is split:
            // /run/user/1000/quorval-tray-ab12cd/quorval-tray.png gives the name "quorval-tray"
            // and its parent as the theme path. An empty `icon` is not absolute and keeps the
            // stock name.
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
        // Before create() the map is empty, so this fails with the unknown-id message.
        auto it = impl->items.find(id);
        if (it == impl->items.end())
            return std::unexpected("no tray item `" + id + "`");
        gtk_widget_set_sensitive(it->second, enabled);
        // The model changes together with the widget, so a menu() taken afterwards shows the new
        // state.
        std::lock_guard lock(impl->mutex);
        if (auto* item = find_menu_item(impl->model, id))
            item->enabled = enabled;
        return {};
    });
}

bool AyatanaTray::host_available() const
{
    return status_notifier_watcher_running();
}

std::string AyatanaTray::icon_file() const
{
    return m_impl->icon_file;
}

std::vector<MenuItem> AyatanaTray::menu() const
{
    // The return value is copied while the lock is held, so the caller owns a snapshot that later
    // changes do not touch.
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
    // Emits the same signal as a real click, so a check item flips, the model follows and
    // on_activate runs before this returns.
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return true;
}

bool status_notifier_watcher_running(std::string const& bus_address)
{
    GError* error = nullptr;
    GDBusConnection* bus = bus_address.empty()
        ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
        : g_dbus_connection_new_for_address_sync(bus_address.c_str(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                  | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Asks the bus daemon whether the name has an owner, which does not start a watcher. The call
    // blocks for at most 2000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // Stays false when the call fails or times out, so no answer counts as no tray host.
    gboolean running = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &running);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    // A connection of our own is closed; the shared session bus stays open.
    if (!bus_address.empty())
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
    // Needed on both paths: each way of getting the connection returns a reference that this
    // function owns.
    g_object_unref(bus);
    return running != FALSE;
}

} // namespace quorval::shell::desktop
