// The quick-entry palette as a real GTK window: built hidden with its
// settings, shown by the toggle once its page reports ready, placed on the
// work area of the pointer's monitor, and hidden by the dismiss.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/runtime.h"
#include "services/app_services.h"
#include "shell/gtk/gtk_shell.h"
#include "state/app_state.h"
#include "tests/gui/gui_harness.h"
#include "windows/quick_entry.h"

using namespace quorval;
using namespace std::chrono_literals;
using quorval::test::gui;

namespace {

GtkWindow* quick_entry_toplevel()
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (std::string_view("quick-entry") == gtk_widget_get_name(GTK_WIDGET(it->data)))
            found = GTK_WINDOW(it->data);
    }
    g_list_free(toplevels);
    return found;
}

bool page_loaded()
{
    auto answer = std::make_shared<std::optional<Result<Json>>>();
    gui().shell().call_script("quick-entry", "return document.readyState;",
        [answer](Result<Json> result) { *answer = std::move(result); });
    if (!test::spin_until([&] { return answer->has_value(); }, 2s) || !answer->value().has_value())
        return false;
    return *answer->value() == Json("complete");
}

TEST(GuiQuickEntry, TheHiddenPaletteShowsWhenReadyAndHidesOnDismiss)
{
    auto& app = gui().shell();
    if (app.try_state<QuickEntryState>() == nullptr)
        app.manage(std::make_shared<QuickEntryState>());
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    AppServices services;
    services.runtime = &runtime;
    services.clock = rt::system_clock();

    ASSERT_TRUE(build_quick_entry_window(app).has_value());
    auto window = app.window("quick-entry");
    ASSERT_TRUE(window);
    auto* toplevel = quick_entry_toplevel();
    ASSERT_NE(toplevel, nullptr);
    EXPECT_FALSE(gtk_window_get_decorated(toplevel));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(toplevel));
    EXPECT_FALSE(gtk_window_get_resizable(toplevel));
    EXPECT_EQ(window->is_visible(), Result<bool>(false));

    // Before the page reports ready a toggle only leaves a show waiting.
    toggle_quick_entry(app, services);
    test::spin_until([] { return false; }, 300ms);
    EXPECT_EQ(window->is_visible(), Result<bool>(false));

    ASSERT_TRUE(test::spin_until(page_loaded, 15s)) << "the palette's page never finished loading";
    report_quick_entry_ready(app);
    ASSERT_TRUE(test::spin_until([&] { return window->is_visible().value_or(false); }, 5s));
    EXPECT_TRUE(app.state<QuickEntryState>().visible);

    // Kept above the other windows, which the window manager reports once mapped.
    EXPECT_TRUE(test::spin_until([&] {
        auto* gdk = gtk_widget_get_window(GTK_WIDGET(toplevel));
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0;
    }, 5s));

    // Centred on the work area with its bottom edge on the work area's bottom.
    auto const monitor = quick_entry_monitor(app, *window);
    ASSERT_TRUE(monitor.has_value());
    auto const want = quick_entry_placement(*monitor);
    bool const placed = test::spin_until([&] {
        auto const at = window->outer_position();
        return at.has_value() && *at == want.position;
    }, 5s);
    auto const at = window->outer_position();
    EXPECT_TRUE(placed) << "at " << (at ? at->x : -1) << "," << (at ? at->y : -1) << ", wanted " << want.position.x
                        << "," << want.position.y;
    int width = 0, height = 0;
    gtk_window_get_size(toplevel, &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 580);

    // The dismiss hides it after the page had its time.
    dismiss_quick_entry(app, services);
    test::spin_until([] { return false; }, 300ms);
    EXPECT_EQ(window->is_visible(), Result<bool>(true)) << "hidden before the page had its 600 ms";
    EXPECT_TRUE(test::spin_until([&] { return !window->is_visible().value_or(true); }, 5s));
    EXPECT_FALSE(app.state<QuickEntryState>().visible);

    gui().close_window("quick-entry");
}

} // namespace
