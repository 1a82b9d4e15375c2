// The application menu as a menu bar in every decorated window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "menu/app_menu.h"
#include "shell/facilities.h"
#include "tests/gui/gui_harness.h"

using namespace quorval;
using namespace std::chrono_literals;
using quorval::test::gui;

namespace {

// Fields without a parameter here, such as the checked and enabled marks, keep the defaults of
// MenuItem.
shell::MenuItem entry(shell::MenuItem::Kind kind, std::string id, std::string label, std::string accelerator = {},
    std::vector<shell::MenuItem> children = {})
{
    shell::MenuItem item;
    item.kind = kind;
    item.id = std::move(id);
    item.label = std::move(label);
    item.accelerator = std::move(accelerator);
    item.children = std::move(children);
    return item;
}

GtkWidget* menu_toplevel(std::string const& label)
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (label == gtk_widget_get_name(GTK_WIDGET(it->data)))
            found = GTK_WIDGET(it->data);
    }
    g_list_free(toplevels);
    return found;
}

// The first widget under `root` (menus included) for which `match` holds.
GtkWidget* find_widget(GtkWidget* root, std::function<bool(GtkWidget*)> const& match)
{
    if (match(root))
        return root;
    // A submenu is attached to its item, not one of its container children, so the walk has to
    // step into it explicitly. An item with a submenu is searched through that submenu alone.
    if (GTK_IS_MENU_ITEM(root)) {
        if (auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)))
            return find_widget(submenu, match);
    }
    if (!GTK_IS_CONTAINER(root))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    GtkWidget* found = nullptr;
    // Depth first, stopping at the first match; the list is still freed because the loop ends
    // through its condition and not through a return.
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next)
        found = find_widget(GTK_WIDGET(it->data), match);
    g_list_free(children);
    return found;
}

// Compares the whole label as GTK holds it, mnemonic underscore included: "New &Window" in the
// model is found as "New _Window". Gives null when the window or the item is missing, which the
// tests use to show that an item is gone.
GtkWidget* menu_item(std::string const& window, std::string const& label)
{
    auto* root = menu_toplevel(window);
    if (root == nullptr)
        return nullptr;
    return find_widget(root, [&](GtkWidget* widget) {
        char const* text = GTK_IS_MENU_ITEM(widget) ? gtk_menu_item_get_label(GTK_MENU_ITEM(widget)) : nullptr;
        return text != nullptr && label == text;
    });
}

TEST(GuiMenus, TheMenuBarReportsChoicesAndFollowsTheModel)
{
    gui().open_window("main-3", "index.html");
    auto check = entry(shell::MenuItem::Kind::Check, "pin", "Keep on &Top");
    auto menu = std::vector<shell::MenuItem> {
        entry(shell::MenuItem::Kind::Submenu, "file", "&File", {},
            { entry(shell::MenuItem::Kind::Item, "new-window", "New &Window", "CmdOrCtrl+Shift+N"),
                entry(shell::MenuItem::Kind::Separator, "", ""), check,
                entry(shell::MenuItem::Kind::Submenu, "recent", "Open &Recent") }),
    };
    // The window is already open, so this also shows that a new menu reaches existing windows.
    ASSERT_TRUE(gui().shell().menus().set_app_menu(menu).has_value());
    ASSERT_NE(menu_item("main-3", "_File"), nullptr);

    gtk_menu_item_activate(GTK_MENU_ITEM(menu_item("main-3", "New _Window")));
    // The accelerator reaches the same item.
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(menu_toplevel("main-3")), GDK_KEY_n,
        static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    gtk_menu_item_activate(GTK_MENU_ITEM(menu_item("main-3", "Keep on _Top")));
    // The item was activated once directly and once by its key, hence the double entry. The whole
    // record is compared, so no menu choice may have reached the harness before this test.
    EXPECT_EQ(gui().menu_choices(), (std::vector<std::string> { "new-window", "new-window", "pin" }));

    // Changes from the back end show without being taken for the user's choice.
    ASSERT_TRUE(gui().shell().menus().set_checked("pin", false).has_value());
    ASSERT_TRUE(gui().shell().menus().set_enabled("new-window", false).has_value());
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(menu_item("main-3", "Keep on _Top"))));
    EXPECT_FALSE(gtk_widget_get_sensitive(menu_item("main-3", "New _Window")));
    // Still the three choices from above: had writing the mark or the enabled state been reported
    // as a choice, there would be more.
    EXPECT_EQ(gui().menu_choices().size(), 3u);
    EXPECT_FALSE(gui().shell().menus().set_enabled("no-such-item", true).has_value());

    // "recent" was installed without children; its entries are replaced by id while the rest of
    // the menu stays as it is.
    ASSERT_TRUE(gui().shell()
                    .menus()
                    .set_submenu("recent", { entry(shell::MenuItem::Kind::Item, "recent-0", "~/Papers") })
                    .has_value());
    EXPECT_NE(menu_item("main-3", "~/Papers"), nullptr);
    // A window opened later gets the menu as it stands.
    gui().open_window("main-4", "index.html");
    EXPECT_NE(menu_item("main-4", "~/Papers"), nullptr);
    // The later window takes over changed state as well as structure: the item was disabled after
    // the menu was installed.
    EXPECT_FALSE(gtk_widget_get_sensitive(menu_item("main-4", "New _Window")));

    // An empty menu takes the items out of open windows, so it is set while main-3 still exists to
    // be looked at. It also leaves the shared shell without a menu for the next test.
    ASSERT_TRUE(gui().shell().menus().set_app_menu({}).has_value());
    EXPECT_EQ(menu_item("main-3", "_File"), nullptr);
    gui().close_window("main-3");
    gui().close_window("main-4");
}

TEST(GuiMenus, TheApplicationMenuRoutesEveryIdThroughOneAction)
{
    gui().open_window("main-5", "index.html");
    auto build = build_app_menu(gui().shell());
    ASSERT_TRUE(build.has_value());
    ASSERT_TRUE(gui().shell().menus().set_app_menu(build->menu).has_value());
    auto* window = menu_toplevel("main-5");
    ASSERT_NE(window, nullptr);
    // Activating the window's action group directly lets the test send ids for which there is no
    // widget to click.
    auto* actions = gtk_widget_get_action_group(window, "appmenu");
    ASSERT_NE(actions, nullptr);

    // The harness keeps its record across tests, so this one counts from where it stands now.
    auto const before = gui().menu_choices().size();
    // A click, an id no item has and an Export entry all arrive the same way.
    gtk_menu_item_activate(GTK_MENU_ITEM(menu_item("main-5", "New Window")));
    // The action takes the id as its string parameter. The new variant is floating and the
    // activation consumes it, so there is nothing to release.
    g_action_group_activate_action(actions, "menu", g_variant_new_string("menu:export:cmd:bib"));
    g_action_group_activate_action(actions, "menu", g_variant_new_string("menu:no-such-item"));
    auto const choices = gui().menu_choices();
    ASSERT_EQ(choices.size(), before + 3);
    // Only the entries added here are compared: with 3 recorded before, those are indexes 3 to 5
    // of 6. The unknown id is among them, so ids are passed on without being checked against the
    // menu.
    EXPECT_EQ(std::vector<std::string>(choices.begin() + before, choices.end()),
        (std::vector<std::string> { "menu:new-window", "menu:export:cmd:bib", "menu:no-such-item" }));

    // Items the rules disable at build stay disabled once the action is found.
    EXPECT_FALSE(gtk_widget_get_sensitive(menu_item("main-5", "New Tab")));
    EXPECT_TRUE(gtk_widget_get_sensitive(menu_item("main-5", "New Window")));

    // A check item's click flips its mark; the back end's answer puts it back,
    // and the installed menu reports what the bar shows.
    auto* sidebar = GTK_CHECK_MENU_ITEM(menu_item("main-5", "Sidebar"));
    // The check of `enabled` at the end relies on this; writing the marks in between must not undo
    // it.
    ASSERT_TRUE(gui().shell().menus().set_enabled("menu:toggle-sidebar", true).has_value());
    gtk_menu_item_activate(GTK_MENU_ITEM(sidebar));
    EXPECT_TRUE(gtk_check_menu_item_get_active(sidebar));
    auto installed = gui().shell().menus().installed_menu();
    ASSERT_TRUE(installed.has_value());
    EXPECT_TRUE(shell::find_menu_item(*installed, "menu:toggle-sidebar")->checked);
    // The click has just set the mark, so writing false must really change the widget; writing
    // true afterwards covers the other direction.
    ASSERT_TRUE(gui().shell().menus().set_checked("menu:toggle-sidebar", false).has_value());
    EXPECT_FALSE(gtk_check_menu_item_get_active(sidebar));
    ASSERT_TRUE(gui().shell().menus().set_checked("menu:toggle-sidebar", true).has_value());
    EXPECT_TRUE(gtk_check_menu_item_get_active(sidebar));
    // Asked for again, since the earlier answer was taken before the marks were written back.
    installed = gui().shell().menus().installed_menu();
    EXPECT_TRUE(shell::find_menu_item(*installed, "menu:toggle-sidebar")->checked);
    EXPECT_TRUE(shell::find_menu_item(*installed, "menu:toggle-sidebar")->enabled);
    // The fourth choice is the click on Sidebar; the three before it are the click, the export id
    // and the unknown id.
    EXPECT_EQ(gui().menu_choices().size(), before + 4) << "writing marks back is not a choice";

    ASSERT_TRUE(gui().shell().menus().set_app_menu({}).has_value());
    gui().close_window("main-5");
}

} // namespace
