/*
 * Tests the tray menu, the file dialogs and the filter patterns, the first two with real GTK
 * widgets. The tray and the dialogs receive a LoopAccess, which is a function that posts a job to
 * the loop and one that tells whether the caller is on the loop's thread. Calls that wait for the
 * loop run on a second thread; meanwhile the test's thread turns the loop, plays the user by
 * answering the open chooser, and joins the task once its flag is set. The last two tests need no
 * display and so do without the fixture.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/desktop/dialogs.h"
#include "support/temp_folder.h"
#include "shell/desktop/tray.h"

using namespace quorval;
using namespace quorval::shell;
using namespace quorval::shell::desktop;
namespace fs = std::filesystem;

namespace {

// The GTK main context of the test's thread stands in for the shell's loop.
class DesktopGui : public ::testing::Test {
protected:
    // Either variable is enough, one for X11 and one for Wayland. gtk_init_check() reports a
    // display that cannot be opened, where gtk_init() would end the whole process.
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
            GTEST_SKIP() << "no display";
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "GTK cannot open the display";
        // SetUp() runs on the same thread as the test body, the one that turns the loop.
        m_loop_thread = std::this_thread::get_id();
    }

    LoopAccess loop()
    {
        return LoopAccess {
            [](std::function<void()> job) {
                // GLib allows sources to be added from any thread, which is what lets a task post
                // here. The job moves to the heap because the C callback carries only a pointer.
                // Default priority puts it ahead of idle work and redrawing.
                g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
                    // Takes the job back and frees it after its one run; the source must then be
                    // removed, as its pointer is no longer valid.
                    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
                    (*owned)();
                    return G_SOURCE_REMOVE;
                }, new std::function<void()>(std::move(job)), nullptr);
            },
            [this] { return std::this_thread::get_id() == m_loop_thread; },
        };
    }

    /// Runs the loop until `done` or five seconds have passed.
    static bool spin_until(std::function<bool()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // FALSE makes the iteration return even when nothing is pending, so `done` and the
            // deadline are checked again. The short sleep keeps the wait from using a full core.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Returns the visible file chooser, or nullptr while none is shown, which lets callers poll
    // with it. If several are visible, the last in the list wins.
    static GtkFileChooser* open_chooser()
    {
        GList* windows = gtk_window_list_toplevels();
        GtkFileChooser* found = nullptr;
        for (GList* node = windows; node != nullptr; node = node->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(node->data) && gtk_widget_get_visible(GTK_WIDGET(node->data)))
                found = GTK_FILE_CHOOSER(node->data);
        }
        // Only the list belongs to the caller. The widgets in it do not, so `found` stays usable
        // after this.
        g_list_free(windows);
        return found;
    }

    std::thread::id m_loop_thread;
};

// Sets the four fields these tests use and leaves the others of MenuItem at their defaults.
MenuItem item(MenuItem::Kind kind, std::string id, std::string label, std::vector<MenuItem> children = {})
{
    MenuItem m;
    m.kind = kind;
    m.id = std::move(id);
    m.label = std::move(label);
    m.children = std::move(children);
    return m;
}

TEST_F(DesktopGui, TrayMenuItemsReportTheirIds)
{
    std::vector<std::string> chosen;
    AyatanaTray tray(loop(), "quorval", [&](std::string const& id) { chosen.push_back(id); });
    // There is no tray icon yet, so setting a menu is refused.
    EXPECT_FALSE(tray.set_menu({}).has_value());

    TrayIcon icon;
    icon.id = "quorval-test";
    icon.tooltip = "Quorval";
    icon.menu = {
        item(MenuItem::Kind::Item, "show", "Show Quorval"),
        item(MenuItem::Kind::Check, "pin", "Keep on top"),
        item(MenuItem::Kind::Separator, "", ""),
        item(MenuItem::Kind::Submenu, "more", "More", { item(MenuItem::Kind::Item, "quit", "Quit") }),
    };
    ASSERT_TRUE(tray.create(icon).has_value());
    ASSERT_NE(tray.menu_widget(), nullptr);
    EXPECT_TRUE(tray.activate("show"));
    EXPECT_TRUE(tray.activate("pin"));
    // "quit" sits inside the "more" submenu, so the search for an id goes into nested menus.
    EXPECT_TRUE(tray.activate("quit"));
    // A submenu only opens other items: it cannot be activated, and its id is not added to
    // `chosen`.
    EXPECT_FALSE(tray.activate("more"));
    EXPECT_EQ(chosen, (std::vector<std::string> { "show", "pin", "quit" }));
    // Activating the check item switched it on, and the tray's own copy of the menu shows that.
    EXPECT_TRUE(tray.menu()[1].checked);

    // The new menu replaces the old one completely, so the former ids are no longer found.
    ASSERT_TRUE(tray.set_menu({ item(MenuItem::Kind::Item, "open", "Open") }).has_value());
    EXPECT_FALSE(tray.activate("show"));
    EXPECT_TRUE(tray.activate("open"));
    EXPECT_EQ(chosen.back(), "open");
}

TEST_F(DesktopGui, TrayCallsFromATaskRunOnTheLoop)
{
    AyatanaTray tray(loop(), "quorval", nullptr);
    std::atomic<bool> done = false;
    Result<void> created;
    // create() is called away from the loop's thread, so the loop has to be turned before the
    // join. `created` is read only after the join and needs no lock.
    std::thread task([&] {
        created = tray.create(TrayIcon { "quorval-task", "Quorval", { item(MenuItem::Kind::Item, "show", "Show") } });
        done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    task.join();
    EXPECT_TRUE(created.has_value());
    EXPECT_NE(tray.menu_widget(), nullptr);
}

TEST_F(DesktopGui, AFolderDialogAnswersTheWaitingTask)
{
    quorval::test::TempFolder const temp("quorval-dialog");
    auto const& folder = temp.path();
    fs::create_directories(folder / "papers");
    GtkDialogs dialogs(loop());

    std::atomic<bool> done = false;
    std::optional<std::string> picked;
    std::thread task([&] {
        DialogOptions options;
        options.title = "Open a universe";
        options.default_path = folder.string();
        picked = dialogs.pick_folder(options);
        done = true;
    });
    GtkFileChooser* chooser = nullptr;
    // The predicate also stores the chooser it finds. The dialog appears only once the loop has
    // run the job posted by the task.
    ASSERT_TRUE(spin_until([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    auto const wanted = (folder / "papers").string();
    gtk_file_chooser_select_filename(chooser, wanted.c_str());
    // The chooser reads the folder in the background before it selects.
    ASSERT_TRUE(spin_until([&] {
        // GTK returns a newly allocated string, or null while nothing is selected, so it is tested
        // before the comparison and freed afterwards.
        gchar* selected = gtk_file_chooser_get_filename(chooser);
        bool const there = selected != nullptr && wanted == selected;
        g_free(selected);
        return there;
    }));
    // Stands in for the user pressing the accept button, and is what lets pick_folder() return in
    // the task.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    task.join();
    EXPECT_EQ(picked, wanted);
}

TEST_F(DesktopGui, ACancelledDialogAnswersNothingAndTheLoopThreadIsRefused)
{
    GtkDialogs dialogs(loop());
    // Waiting here would block the very thread that has to show the dialog.
    EXPECT_FALSE(dialogs.pick_files({}).has_value()); // On the loop thread: refused at once.

    std::atomic<bool> done = false;
    // Starts with a value, so the empty result at the end can only come from the cancelled dialog.
    std::optional<std::vector<std::string>> picked = std::vector<std::string> { "unchanged" };
    std::thread task([&] {
        picked = dialogs.pick_files(DialogOptions { "Add PDFs", { { "PDF", { "pdf" } } }, std::nullopt, true });
        done = true;
    });
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    task.join();
    EXPECT_FALSE(picked.has_value());
}

TEST(DialogFilters, ExtensionsMatchInAnyLetterCase)
{
    struct Case {
        std::string_view extension;
        std::string_view want;
    };
    // Each letter becomes a pair of both cases, while digits and dots stay as they are: "mp3"
    // gives *.[mM][pP]3. A star inside an extension is bracketed to match literally, but a lone
    // star or an empty extension matches every name.
    Case const cases[] = {
        { "pdf", "*.[pP][dD][fF]" },
        { "PDF", "*.[pP][dD][fF]" },
        { "tar.gz", "*.[tT][aA][rR].[gG][zZ]" },
        { "mp3", "*.[mM][pP]3" },
        { "*", "*" },
        { "", "*" },
        { "a*b", "*.[aA][*][bB]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(extension_glob(c.extension), c.want);
    }
}

TEST(DialogLoop, ADialogTheLoopNeverRunsAnswersCancelled)
{
    // The loop has ended: posted jobs are dropped without running.
    GtkDialogs dialogs(LoopAccess { [](std::function<void()>) {}, [] { return false; } });
    // The second function answers false, so these calls are not refused for being on the loop's
    // thread. They go on to post a job that is dropped, and must still return empty instead of
    // waiting forever.
    EXPECT_FALSE(dialogs.pick_files({}).has_value());
    EXPECT_FALSE(dialogs.save_file({}).has_value());
}

} // namespace
