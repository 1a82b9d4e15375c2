// The desktop facilities as the GTK shell wires them: tray items reach the
// menu handler, a start link is current without being announced and later
// links reach the shell's listeners, the store and the window geometry live
// in the shell's data folder, and a window comes back where it was closed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_context.h"
#include "platform/app_dirs.h"
#include "shell/desktop/tray.h"
#include "shell/facilities.h"
#include "tests/gui/gui_harness.h"

using namespace quorval;
using namespace std::chrono_literals;
using quorval::test::gui;
namespace fs = std::filesystem;

namespace {

fs::path shell_data_dir()
{
    return platform::AppDirs::current().shell_data_dir(platform::kShellIdentifier).value();
}

nlohmann::json read_json(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

GtkWindow* toplevel(std::string const& label)
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (label == gtk_widget_get_name(GTK_WIDGET(it->data)))
            found = GTK_WINDOW(it->data);
    }
    g_list_free(toplevels);
    return found;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(Geometry const&) const = default;
    friend void PrintTo(Geometry const& g, std::ostream* out)
    {
        *out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
    }
};

Geometry geometry_of(GtkWindow* window)
{
    Geometry g;
    gtk_window_get_position(window, &g.x, &g.y);
    gtk_window_get_size(window, &g.width, &g.height);
    return g;
}

// A shell of its own, built with a start link, whose handlers and listeners
// no other test sees. No window is opened in it.
class GtkFacilities : public ::testing::Test {
protected:
    GtkFacilities()
        : m_shell({ "orvantis://widget?route=start", "--start-hidden" })
    {
        shell::Handlers handlers;
        handlers.menu = [this](shell::Shell&, std::string const& id) { m_menu_choices.push_back(id); };
        m_shell.set_handlers(std::move(handlers));
        m_shell.listen("deep-link://new-url", [this](Json const& payload) { m_heard.push_back(payload); });
        m_built = m_shell.build(make_app_context());
    }

    shell::GtkShell m_shell;
    Result<void> m_built;
    std::vector<std::string> m_menu_choices;
    std::vector<Json> m_heard;
};

TEST_F(GtkFacilities, ATrayItemReachesTheMenuHandler)
{
    ASSERT_TRUE(m_built.has_value()) << m_built.error();
    auto* tray = dynamic_cast<shell::desktop::AyatanaTray*>(&m_shell.tray());
    ASSERT_NE(tray, nullptr);
    shell::MenuItem item;
    item.id = "tray:probe";
    item.label = "Probe";
    ASSERT_TRUE(m_shell.tray().create(shell::TrayIcon { "quorval-gui-test", "Quorval", { item } }).has_value());
    ASSERT_TRUE(tray->activate("tray:probe"));
    EXPECT_EQ(m_menu_choices, (std::vector<std::string> { "tray:probe" }));
}

TEST_F(GtkFacilities, AStartLinkIsCurrentAndLaterLinksReachTheListeners)
{
    ASSERT_TRUE(m_built.has_value()) << m_built.error();
    auto& links = m_shell.deep_links();
    EXPECT_EQ(links.schemes(), (std::vector<std::string> { "orvantis" }));
    EXPECT_EQ(links.current(), (std::vector<std::string> { "orvantis://widget?route=start" }));
    links.announce({ "orvantis://widget?route=a" });
    EXPECT_EQ(m_heard, (std::vector<Json> { Json::array({ "orvantis://widget?route=a" }) }));
    EXPECT_EQ(links.current(), (std::vector<std::string> { "orvantis://widget?route=a" }));
}

TEST_F(GtkFacilities, TheStoreWritesItsFilesInTheShellDataFolder)
{
    ASSERT_TRUE(m_built.has_value()) << m_built.error();
    auto& store = m_shell.store();
    store.set("facilities-test.json", "theme", Json("dark"));
    ASSERT_TRUE(store.save("facilities-test.json").has_value());
    EXPECT_EQ(read_json(shell_data_dir() / "facilities-test.json"), nlohmann::json({ { "theme", "dark" } }));
    EXPECT_FALSE(store.save("../outside.json").has_value());
}

TEST(GtkWindowState, AWindowComesBackWhereItWasClosed)
{
    auto& shell = gui().shell();
    auto const file = shell_data_dir() / ".window-state.json";
    // Larger than the smallest size the window record allows.
    Geometry const placed { 64, 48, 960, 640 };

    gui().open_window("state-1", "index.html");
    auto* window = toplevel("state-1");
    ASSERT_NE(window, nullptr);
    gtk_window_resize(window, placed.width, placed.height);
    gtk_window_move(window, placed.x, placed.y);
    ASSERT_TRUE(test::spin_until([&] { return geometry_of(window) == placed; }, 5s)) << testing::PrintToString(geometry_of(window));

    // Closing records the window and writes the file in the background.
    gui().close_window("state-1");
    ASSERT_TRUE(test::spin_until([&] {
        auto const saved = read_json(file);
        return saved.is_object() && saved.contains("state-1") && saved["state-1"]["width"] == placed.width;
    }, 5s));
    auto const saved = read_json(file)["state-1"];
    EXPECT_EQ(saved["height"], placed.height);
    EXPECT_EQ(saved["x"], placed.x);
    EXPECT_EQ(saved["y"], placed.y);
    EXPECT_EQ(saved["visible"], true);

    // Restored right after it is built, as the program does, before the
    // window system reports the record's default geometry.
    gui().open_window("state-1", "index.html", /*wait=*/false);
    window = toplevel("state-1");
    ASSERT_NE(window, nullptr);
    EXPECT_NE(geometry_of(window), placed);
    ASSERT_TRUE(shell.window_state().restore("state-1", shell::kStateSize | shell::kStatePosition).has_value());
    EXPECT_TRUE(test::spin_until([&] { return geometry_of(window) == placed; }, 5s)) << testing::PrintToString(geometry_of(window));
    gui().close_window("state-1");

    EXPECT_EQ(shell.window_state().restore("nobody", shell::kStateVisible).error(), "no window `nobody`");
}

} // namespace
