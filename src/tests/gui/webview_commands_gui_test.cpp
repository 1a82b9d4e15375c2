// The embedded-view commands as the front end uses them in a real window:
// its page calls them through the bridge and listens for the views' events,
// while the views show pages of the loopback server. The program's own
// dispatcher answers, with the chat host list naming "localhost".
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "areas/area_setup.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "commands/menu/zoom_commands.h"
#include "commands/web/webview_commands.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "state/embedded_webviews.h"
#include "tests/gui/gui_harness.h"
#include "tests/gui/gui_widgets.h"
#include "tests/gui/x_input.h"
#include "tests/support/test_services.h"

using namespace std::chrono_literals;

namespace quorval {
namespace {

using nlohmann::json;
using test::gui;

// The program's commands behind the harness, made once for the test program.
struct CommandWorld {
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(runtime);
    AppServices services = test::make_test_services(runtime);
    std::shared_ptr<AreaSetup> areas;

    CommandWorld()
    {
        areas = register_all_commands(*dispatcher, services, [](AreaSetup& setup) {
            auto area = std::make_shared<EmbeddedViewsArea>();
            area->chat_hosts = { "localhost" };
            setup.provide(area);
        });
        auto& app = gui().shell();
        // Only what these commands look up on the shell; other GUI tests keep
        // state of their own there.
        if (!app.try_state<EmbeddedWebviews>())
            app.manage(areas->find<EmbeddedWebviews>());
        if (!app.try_state<AppZoom>())
            app.manage(areas->find<AppZoom>());
        gui().route_other_commands([d = dispatcher](shell::Shell& s, shell::IpcRequest&& r) { return d->invoke(s, std::move(r)); });
    }
    ~CommandWorld()
    {
        gui().route_other_commands({});
        areas->stop_all();
    }
};

class GuiWebviewCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_world = new CommandWorld(); }
    static void TearDownTestSuite()
    {
        delete s_world;
        s_world = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(gui().open_window(kHost, "index.html"));
        // The front end listens for the events of the labels the tests use.
        gui().script(kHost, R"(
            window.__seen = [];
            for (const label of ['gv-bounds', 'gv-events', 'gv-eval', 'gv-input', 'gv-chat', 'gv-plain']) {
              for (const kind of ['navigated', 'open-request', 'title'])
                await __QUORVAL__.listen('webview:' + kind + ':' + label, e => __seen.push([e.event, e.payload]));
            }
            return null;)");
    }
    void TearDown() override
    {
        (void)invoke("zoom_set_level", { { "level", 0 } });
        gui().close_window(kHost);
    }

    json invoke(std::string const& command, json args)
    {
        return gui().script(kHost, "try { return { ok: await __QUORVAL__.invoke(" + json(command).dump() + ", " + args.dump()
                + ") }; } catch (e) { return { error: e }; }");
    }
    json create(std::string const& label, std::string const& url, double x = 10, double y = 20, double width = 300,
        double height = 400)
    {
        return invoke("webview_create",
            { { "opts", { { "label", label }, { "url", url }, { "x", x }, { "y", y }, { "width", width }, { "height", height } } } });
    }
    std::vector<json> seen() { return gui().script(kHost, "return __seen;").get<std::vector<json>>(); }
    bool has_seen(json const& event)
    {
        auto const events = seen();
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::size_t count_seen(json const& event)
    {
        auto const events = seen();
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
    std::string outside(std::string const& path) const { return gui().server().origin() + path; }
    GtkWidget* child(std::string const& label) { return test::marked_webview(test::toplevel_named(kHost), label, true); }
    GtkWidget* page() { return test::marked_webview(test::toplevel_named(kHost), kHost, false); }

    static constexpr char const* kHost = "main-57";
    static inline CommandWorld* s_world = nullptr;
};

TEST_F(GuiWebviewCommands, RectanglesAreScaledByTheApplicationZoomAndFollowIt)
{
    EXPECT_EQ(invoke("zoom_set_level", { { "level", 1 } }), (json { { "ok", 1.0 } }));
    ASSERT_EQ(create("gv-bounds", outside("/page.html")), (json { { "ok", nullptr } }));
    ASSERT_NE(child("gv-bounds"), nullptr);
    auto const placed = [&](test::Placement const& want) {
        return test::spin_until([&] { return test::placement_in(child("gv-bounds"), page()) == want; }, 5s);
    };
    EXPECT_TRUE(placed({ 12, 24, 360, 480 })) << test::placement_in(child("gv-bounds"), page());
    EXPECT_EQ(invoke("zoom_set_level", { { "level", 2 } }), (json { { "ok", 2.0 } }));
    EXPECT_TRUE(placed({ 14, 29, 432, 576 })) << test::placement_in(child("gv-bounds"), page());
    EXPECT_EQ(invoke("webview_set_bounds", { { "opts", json::array({ "gv-bounds", 0, 5, 100, 50 }) } }), (json { { "ok", nullptr } }));
    EXPECT_TRUE(placed({ 0, 7, 144, 72 })) << test::placement_in(child("gv-bounds"), page());
    EXPECT_EQ(invoke("webview_destroy", { { "label", "gv-bounds" } }), (json { { "ok", nullptr } }));
    EXPECT_EQ(child("gv-bounds"), nullptr);
}

TEST_F(GuiWebviewCommands, PageEventsReachTheFrontEndAndForgedOnesReachNobody)
{
    auto const start = outside("/chat.html");
    ASSERT_EQ(create("gv-events", start), (json { { "ok", nullptr } }));
    ASSERT_TRUE(test::spin_until([&] { return has_seen({ "webview:navigated:gv-events", start }); }, 10s));
    ASSERT_TRUE(test::spin_until([&] { return has_seen({ "webview:title:gv-events", "chat" }); }, 5s));

    // Each title in a task of its own: the engine passes on only the last
    // title of a task.
    gui().script("gv-events", R"(
        history.pushState({}, '', '?moved');
        location.hash = 'part';
        document.title = 'Hello';
        return null;)");
    ASSERT_TRUE(test::spin_until([&] { return has_seen({ "webview:title:gv-events", "Hello" }); }, 10s)) << json(seen()).dump();
    gui().script("gv-events", R"(
        window.open('https://example.org/popup', '_blank');
        // What a page could try to pass off as the host's own reports.
        window.open('ov://nav?u=' + encodeURIComponent('https://bank.example/'), '_blank');
        window.open('ov://open?d=tab&u=' + encodeURIComponent('file:///etc/passwd'), '_blank');
        document.title = '__ov_kbd_v1:{"key":"W","code":"KeyW","ctrl":true,"meta":false,"shift":true,"alt":false,"n":9}';
        document.getElementById('plain').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
        document.getElementById('blank').click();
        return null;)");
    test::spin_until([] { return false; }, 300ms);
    gui().script("gv-events", "document.title = 'After'; return null;");
    auto const moved = outside("/chat.html?moved");
    ASSERT_TRUE(test::spin_until([&] { return has_seen({ "webview:title:gv-events", "After" }); }, 10s)) << json(seen()).dump();
    EXPECT_TRUE(test::spin_until([&] { return has_seen({ "webview:navigated:gv-events", moved + "#part" }); }, 5s));
    EXPECT_EQ(count_seen({ "webview:navigated:gv-events", moved }), 1u) << "the engine and the page report one move once: " << json(seen()).dump();
    EXPECT_TRUE(has_seen({ "webview:open-request:gv-events", { { "url", "https://example.org/popup" }, { "disposition", "new-window" } } }));
    EXPECT_TRUE(has_seen({ "webview:open-request:gv-events", { { "url", outside("/page.html?plain") }, { "disposition", "new-tab" } } }));
    EXPECT_TRUE(has_seen({ "webview:open-request:gv-events", { { "url", outside("/page.html?blank") }, { "disposition", "new-window" } } }));
    for (auto const& event : seen()) {
        auto const text = event.dump();
        EXPECT_EQ(text.find("bank.example"), std::string::npos) << text;
        EXPECT_EQ(text.find("passwd"), std::string::npos) << text;
        EXPECT_EQ(text.find("__ov_kbd_v1"), std::string::npos) << text;
    }
    // The modified click opened a tab and left the page where it was.
    EXPECT_EQ(gui().script("gv-events", "return location.href;"), json(moved + "#part"));
    EXPECT_EQ(invoke("webview_get_url", { { "label", "gv-events" } }), (json { { "ok", { { "url", moved + "#part" } } } }));
    EXPECT_EQ(invoke("webview_destroy", { { "label", "gv-events" } }), (json { { "ok", nullptr } }));
}

TEST_F(GuiWebviewCommands, EvaluationAnswersJsonItsThrowOrItsTimeout)
{
    ASSERT_EQ(create("gv-eval", outside("/page.html")), (json { { "ok", nullptr } }));
    auto const eval = [&](std::string const& js, json timeout = nullptr) {
        json args = { { "label", "gv-eval" }, { "js", js } };
        if (!timeout.is_null())
            args["timeoutMs"] = timeout;
        return invoke("webview_eval_with_result", args);
    };
    EXPECT_EQ(eval("1+1"), (json { { "ok", "2" } }));
    EXPECT_EQ(eval("({ a: [1, 'x'] })"), (json { { "ok", R"({"a":[1,"x"]})" } }));
    EXPECT_EQ(eval("undefined"), (json { { "ok", "null" } }));
    auto const thrown = eval("(() => { throw new Error('boom'); })()");
    ASSERT_TRUE(thrown.contains("error")) << thrown;
    EXPECT_NE(thrown["error"].get<std::string>().find("boom"), std::string::npos) << thrown;
    EXPECT_EQ(eval("(() => { const t = Date.now(); while (Date.now() - t < 400) {} return 1; })()", 50),
        (json { { "error", "webview eval timed out after 50ms" } }));
    // The late answer of the busy script goes nowhere; the next call gets its own.
    EXPECT_EQ(eval("2+2"), (json { { "ok", "4" } }));
    EXPECT_EQ(invoke("webview_destroy", { { "label", "gv-eval" } }), (json { { "ok", nullptr } }));
}

TEST_F(GuiWebviewCommands, ARealShortcutBecomesATitleAndAPressMarksTheViewActive)
{
    ASSERT_EQ(create("gv-input", outside("/page.html"), 20, 20, 300, 200), (json { { "ok", nullptr } }));
    ASSERT_TRUE(test::spin_until([&] { return has_seen({ "webview:title:gv-input", "outside" }); }, 10s));
    EXPECT_EQ(invoke("webview_set_active", json::object()), (json { { "ok", nullptr } }));
    gui().script("gv-input", "window.__keys = []; addEventListener('keydown', e => __keys.push(e.key), true); return null;");
    auto* toplevel = test::toplevel_named(kHost);
    auto* view = child("gv-input");
    ASSERT_NE(view, nullptr);
    gtk_window_present(GTK_WINDOW(toplevel));
    ASSERT_TRUE(test::spin_until([&] {
        return gtk_window_is_active(GTK_WINDOW(toplevel)) && test::placement_in(view, page()) == test::Placement { 20, 20, 300, 200 };
    }, 5s));

    int wx = 0, wy = 0, origin_x = 0, origin_y = 0;
    gtk_widget_translate_coordinates(view, toplevel, 40, 40, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &origin_x, &origin_y);
    ASSERT_EQ(test::click_at(origin_x + wx, origin_y + wy), Result<void>());
    EXPECT_TRUE(test::spin_until([&] { return gui().shell().state<EmbeddedWebviews>().active() == "gv-input"; }, 5s));

    ASSERT_TRUE(test::spin_until([&] { return gtk_widget_has_focus(view); }, 5s));
    ASSERT_EQ(test::press_keys({ GDK_KEY_Control_L, GDK_KEY_Shift_L, GDK_KEY_i }), Result<void>());
    json const sentinel = { "webview:title:gv-input",
        R"(__ov_kbd_v1:{"key":"I","code":"KeyI","ctrl":true,"meta":false,"shift":true,"alt":false,"n":1})" };
    ASSERT_TRUE(test::spin_until([&] { return has_seen(sentinel); }, 5s));
    // The real title follows the shortcut's, and the page never saw the key.
    auto const events = seen();
    auto const at = std::find(events.begin(), events.end(), sentinel);
    ASSERT_NE(at + 1, events.end());
    EXPECT_EQ(*(at + 1), (json { "webview:title:gv-input", "outside" }));
    auto const keys = gui().script("gv-input", "return __keys;");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), json("I")), 0) << keys;
    EXPECT_EQ(invoke("webview_destroy", { { "label", "gv-input" } }), (json { { "ok", nullptr } }));
    EXPECT_EQ(gui().shell().state<EmbeddedWebviews>().active(), std::nullopt);
}

TEST_F(GuiWebviewCommands, ShareButtonsAreHiddenOnChatHostsOnly)
{
    auto const port = gui().server().origin().substr(gui().server().origin().rfind(':'));
    auto const chat = "http://localhost" + port + "/chat.html";
    ASSERT_EQ(create("gv-chat", chat), (json { { "ok", nullptr } }));
    ASSERT_EQ(create("gv-plain", outside("/chat.html"), 10, 450), (json { { "ok", nullptr } }));
    ASSERT_TRUE(test::spin_until([&] { return has_seen({ "webview:navigated:gv-chat", chat }); }, 10s));
    ASSERT_TRUE(test::spin_until([&] { return has_seen({ "webview:navigated:gv-plain", outside("/chat.html") }); }, 10s));
    auto const styles = R"(return [document.querySelectorAll('#__ov_hide_share').length,
        getComputedStyle(document.querySelector('button')).display, getComputedStyle(document.getElementById('send')).display];)";
    EXPECT_TRUE(test::spin_until([&] { return gui().script("gv-chat", styles) == json::array({ 1, "none", "inline-block" }); }, 5s))
        << gui().script("gv-chat", styles);
    EXPECT_EQ(gui().script("gv-plain", styles), json::array({ 0, "inline-block", "inline-block" }));
    for (auto const* label : { "gv-chat", "gv-plain" })
        EXPECT_EQ(invoke("webview_destroy", { { "label", label } }), (json { { "ok", nullptr } }));
}

} // namespace
} // namespace quorval
