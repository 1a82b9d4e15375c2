// The tray on the desktop: the Ayatana indicator made from the tray menu and
// the program's icon image, a chosen tab reaching the tray handler through
// the shell, the private copy of the image, and start-up on a session bus
// that has no tray host.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app_context.h"
#include "base/log.h"
#include "base/log_output.h"
#include "commands/menu/tray.h"
#include "commands/menu/tray_icon_image.h"
#include "services/app_services.h"
#include "shell/desktop/tray.h"
#include "state/app_state.h"
#include "support/private_dbus.h"
#include "tests/gui/gui_harness.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// A shell of its own whose menu handler routes "tray:" ids as start-up does.
class TrayGui : public ::testing::Test {
protected:
    TrayGui()
        : m_shell({ "--start-hidden" })
    {
        shell::Handlers handlers;
        handlers.menu = [this](shell::Shell& s, std::string const& id) {
            m_chosen.push_back(id);
            if (id.starts_with("tray:"))
                on_tray_menu_event(s, m_services, id);
        };
        m_shell.set_handlers(std::move(handlers));
        m_built = m_shell.build(make_app_context());
    }

    shell::GtkShell m_shell;
    AppServices m_services;
    Result<void> m_built;
    std::vector<std::string> m_chosen;
};

// Label and sensitivity of each entry of a GTK menu, submenus indented.
void describe_gtk_menu(GtkWidget* menu, std::vector<std::string>& out, std::string const& indent = "")
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* node = children; node != nullptr; node = node->next) {
        auto* item = GTK_WIDGET(node->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            out.push_back(indent + "---");
            continue;
        }
        std::string line = indent + gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (!gtk_widget_get_sensitive(item))
            line += " (disabled)";
        out.push_back(line);
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
            describe_gtk_menu(submenu, out, indent + "  ");
    }
    g_list_free(children);
}

std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TrayGui, TheIndicatorShowsTheTrayMenuAndAChosenTabReachesTheHandler)
{
    ASSERT_TRUE(m_built.has_value()) << m_built.error();
    auto* tray = dynamic_cast<shell::desktop::AyatanaTray*>(&m_shell.tray());
    ASSERT_NE(tray, nullptr);
    std::vector<TrayTab> const tabs = { { "x", "Paper X", true }, { "y", " ", false } };
    auto const png = tray_icon_png();
    shell::TrayIcon icon;
    icon.id = "quorval-tray-gui-test";
    icon.tooltip = "Quorval";
    icon.menu = build_tray_menu(m_shell, tabs);
    icon.image.assign(png.begin(), png.end());
    icon.menu_on_left_click = false;
    auto const created = m_shell.tray().create(std::move(icon));
    ASSERT_TRUE(created.has_value()) << created.error();

    std::vector<std::string> shown;
    describe_gtk_menu(static_cast<GtkWidget*>(tray->menu_widget()), shown);
    std::vector<std::string> const want = {
        "Show Quorval",
        "Search Quorval\u2026",
        "---",
        "Tabs",
        "  \u25CF Paper X",
        "  Untitled",
        "Import\u2026 (disabled)",
        "---",
        "Quit",
    };
    EXPECT_EQ(shown, want);

    // The image sits in a folder of its own that only this user can enter.
    fs::path const file = tray->icon_file();
    ASSERT_FALSE(file.empty());
    struct stat file_stat {};
    struct stat folder_stat {};
    ASSERT_EQ(::lstat(file.c_str(), &file_stat), 0);
    ASSERT_EQ(::lstat(file.parent_path().c_str(), &folder_stat), 0);
    EXPECT_TRUE(S_ISREG(file_stat.st_mode));
    EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISDIR(folder_stat.st_mode));
    EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
    EXPECT_EQ(file.parent_path().parent_path(), fs::path(std::getenv("XDG_RUNTIME_DIR")));
    EXPECT_EQ(read_bytes(file), std::string(png.begin(), png.end()));

    EXPECT_TRUE(tray->activate("tray:tab:x"));
    EXPECT_FALSE(tray->activate("tray:tabs:empty"));
    EXPECT_EQ(m_chosen, (std::vector<std::string> { "tray:tab:x" }));
}

TEST(TrayIconFile, IsRemovedWithTheTray)
{
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no display";
    auto const png = tray_icon_png();
    fs::path file;
    {
        // No loop access: the test's thread is the loop.
        shell::desktop::AyatanaTray tray({}, std::string(), nullptr);
        shell::TrayIcon icon;
        icon.id = "quorval-tray-file-test";
        icon.image.assign(png.begin(), png.end());
        ASSERT_TRUE(tray.create(icon).has_value());
        file = tray.icon_file();
        ASSERT_TRUE(fs::exists(file));
        // A second create keeps the file it wrote.
        ASSERT_TRUE(tray.create(icon).has_value());
        EXPECT_EQ(tray.icon_file(), file.string());
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(TrayGui, WithoutATrayHostStartUpGoesOnWithoutAnIcon)
{
    ASSERT_TRUE(m_built.has_value()) << m_built.error();
    if (m_shell.tray().host_available())
        GTEST_SKIP() << "a tray host runs on this session bus";
    log::ScopedCapture capture;
    auto const built = build_tray(m_shell, m_services);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_FALSE(m_shell.state<TrayState>().created);
    EXPECT_EQ(capture.sink().find("tray: no tray host is running; continuing without a tray icon").size(), 1u);
    auto* tray = dynamic_cast<shell::desktop::AyatanaTray*>(&m_shell.tray());
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->menu_widget(), nullptr);
    std::vector<TrayTab> const tabs = { { "a", "A", false } };
    EXPECT_TRUE(set_tray_tabs(m_shell, tabs, "main").has_value());
}

TEST(TrayHost, IsTheStatusNotifierWatcherOnTheBus)
{
    // A bus of the test's own, so that whether a watcher runs is the test's choice.
    test::PrivateDbus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    EXPECT_FALSE(shell::desktop::status_notifier_watcher_running(bus.address()));

    GError* error = nullptr;
    GDBusConnection* watcher = g_dbus_connection_new_for_address_sync(bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(watcher, nullptr) << error->message;
    GVariant* reply = g_dbus_connection_call_sync(watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
    EXPECT_TRUE(shell::desktop::status_notifier_watcher_running(bus.address()));

    // The daemon frees the name once it has seen the connection go.
    g_dbus_connection_close_sync(watcher, nullptr, nullptr);
    g_object_unref(watcher);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shell::desktop::status_notifier_watcher_running(bus.address()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(shell::desktop::status_notifier_watcher_running(bus.address()));
    EXPECT_FALSE(shell::desktop::status_notifier_watcher_running("unix:path=/nonexistent/quorval-bus"));
}

} // namespace
