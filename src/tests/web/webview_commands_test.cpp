// The embedded-view commands through the dispatcher on the in-memory shell,
// whose views record what they were asked, and the hooks that turn a page's
// signals into the front end's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <string>
#include <vector>

#include "commands/menu/zoom_commands.h"
#include "commands/web/embedded_hooks.h"
#include "commands/web/embedded_page_script.h"
#include "commands/web/page_requests.h"
#include "commands/web/webview_commands.h"
#include "shell/shell_config.h"
#include "state/embedded_webviews.h"
#include "tests/support/command_fixture.h"

namespace quorval {
namespace {

using shell::KeyPress;
using shell::MemoryEmbeddedView;

// Two application windows, main and main-2, stand open on the in-memory shell before a test
// begins. Tests send commands through call(), which gives an ok flag with the answered value, and
// then look at three places: the view the shell holds, the records in EmbeddedWebviews, and the
// events the shell has collected. The shell's loop does not run by itself, so work left for it is
// carried out in run_pending().
class WebviewCommands : public test::CommandFixture {
protected:
    WebviewCommands()
    {
        bind(test::make_test_services(runtime));
        areas->install_shell_state(app);
        // The second window lets tests put a view under another parent and ask as another caller.
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        for (auto const* label : { "main", "main-2" }) {
            WindowConfig config;
            config.label = label;
            EXPECT_TRUE(app.build_window(config, {}).has_value());
        }
    }

    // Sends webview_create with a fixed rectangle of 10, 20, 300 by 400, so the scaled numbers in
    // the tests start from these. A success gives the command's own value, which is null; a
    // refusal comes back as an object with the text under "error", so one comparison covers both.
    Json create(std::string const& label, std::string const& url = "https://example.org/",
        std::optional<std::string> parent = std::nullopt)
    {
        Json opts = { { "label", label }, { "url", url }, { "x", 10 }, { "y", 20 }, { "width", 300 }, { "height", 400 } };
        // Without a parent the field is left out altogether, and the view then goes to main.
        if (parent)
            opts["parent"] = *parent;
        auto [ok, value] = call("webview_create", Json { { "opts", opts } });
        // The load finishes on the loop, so this must run before a test looks at the recorded
        // address or at the navigation events.
        app.run_pending();
        return ok ? value : Json { { "error", value } };
    }
    std::shared_ptr<MemoryEmbeddedView> view(std::string const& label) { return app.memory_embedded_view(label); }
    // The same state object the commands use, which also shows what is recorded for a label that
    // has no view.
    EmbeddedWebviews& registries() { return app.state<EmbeddedWebviews>(); }
    // Gives the payloads in the order the events went out. The shell keeps collecting until
    // clear_events(), so a test that cares about later events clears first.
    std::vector<Json> payloads(std::string const& event) const
    {
        std::vector<Json> found;
        for (auto const& e : app.events()) {
            if (e.event == event)
                found.push_back(e.payload);
        }
        return found;
    }
};

// Every refusal is checked twice: for its exact text, and for leaving no view, address or
// rectangle behind.
TEST_F(WebviewCommands, CreateRefusesReservedAndUnusableLabelsAndAddressesLeavingNothing)
{
    struct Case {
        std::string label;
        std::string url;
        std::string error;
    };
    // The first three labels are reserved, main-12 because main- is followed by digits alone. The
    // next three break the character rule, the empty label among them. The rest have a good label,
    // so the address is what fails, either for its scheme or because it cannot be parsed.
    Case const cases[] = {
        { "main", "https://a.org/", "'main' is reserved for the app's own windows" },
        { "quick-entry", "https://a.org/", "'quick-entry' is reserved for the app's own windows" },
        { "main-12", "https://a.org/", "'main-12' is reserved for the app's own windows" },
        { "chat one", "https://a.org/", "'chat one' can't name an embedded webview: use only letters, digits and the characters - / : _" },
        { "x'y", "https://a.org/", "'x'y' can't name an embedded webview: use only letters, digits and the characters - / : _" },
        { "", "https://a.org/", "'' can't name an embedded webview: use only letters, digits and the characters - / : _" },
        { "web", "file:///etc/passwd", "refusing to navigate embedded webview to scheme: file" },
        { "web", "javascript:alert(1)", "refusing to navigate embedded webview to scheme: javascript" },
        { "web", "quorval://localhost/index.html", "refusing to navigate embedded webview to scheme: quorval" },
        { "web", "about:srcdoc", "refusing to navigate embedded webview to scheme: about" },
        { "web", "example.org/page", "relative URL without a base" },
        { "web", "https://", "empty host" },
        { "web", "https://a.org:99999/", "invalid port number" },
        { "web", "https://a<b.org/", "invalid domain character" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label + " " + c.url);
        EXPECT_EQ(create(c.label, c.url), (Json { { "error", c.error } }));
        // A label such as main does name a window here, so it is not enough to ask whether
        // something exists under it; what must not exist is an embedded view.
        EXPECT_FALSE(app.webview(c.label) && app.webview(c.label)->embedded());
        EXPECT_FALSE(registries().has_url(c.label));
        EXPECT_TRUE(registries().all_bounds().empty());
    }
    // Label and address are both acceptable here, which leaves the parent as the one fault.
    auto const missing_parent = create("web", "https://a.org/", "main-9");
    EXPECT_EQ(missing_parent, (Json { { "error", "parent window 'main-9' not found" } }));
    EXPECT_FALSE(registries().has_url("web"));
}

// The counterpart of the refusals: labels that come close to the reserved pattern, and addresses
// that must get through.
TEST_F(WebviewCommands, CreateAcceptsLabelsNearTheReservedOnesAndWebAddresses)
{
    struct Case {
        std::string label;
        std::string url;
        std::string loaded;
    };
    Case const cases[] = {
        { "main-", "https://a.org/x", "https://a.org/x" },
        { "main-1a", "HTTPS://A.org/x", "HTTPS://A.org/x" },
        { "mainx", "http://127.0.0.1:8080/p?q=1", "http://127.0.0.1:8080/p?q=1" },
        { "chat/claude:1_a", "about:blank", "about:blank" },
        { "blob-view", "blob:https://a.org/1b2c", "blob:https://a.org/1b2c" },
        { "spaced", "  https://a.org/a b\n", "https://a.org/a%20b" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(create(c.label, c.url), Json(nullptr));
        ASSERT_TRUE(view(c.label));
        EXPECT_EQ(view(c.label)->options().url, c.loaded);
        EXPECT_EQ(view(c.label)->window_label(), "main");
        // The finished load records where the view is; an empty page is
        // no address, so the one the front end gave stays.
        EXPECT_EQ(registries().url(c.label), c.loaded.starts_with("about:") ? c.url : c.loaded);
    }
}

// Two zooms meet here. The application zoom scales the rectangle of a view, while the page zoom
// belongs to the single view. Both turn a level into a factor as 1.2 to the power of the level.
TEST_F(WebviewCommands, RectanglesFollowTheApplicationZoomAndPageZoomIsPerView)
{
    // Stored before the view is made, because creation already scales by the level in force.
    app.state<AppZoom>().store(1);
    ASSERT_EQ(create("web", "https://a.org/", "main-2"), Json(nullptr));
    auto const web = view("web");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->window_label(), "main-2");
    // Level 1 is the factor 1.2: 10 becomes 12, 20 becomes 24, 300 becomes 360 and 400 becomes
    // 480.
    EXPECT_NEAR(web->position().x, 12, 1e-9);
    EXPECT_NEAR(web->position().y, 24, 1e-9);
    EXPECT_NEAR(web->size().width, 360, 1e-9);
    EXPECT_NEAR(web->size().height, 480, 1e-9);
    // A new view without a level of its own starts at the application's factor.
    EXPECT_NEAR(web->zoom(), 1.2, 1e-9);
    // The record keeps the rectangle as the front end gave it, without the factor. Scaling at a
    // later level starts from these numbers; had the scaled ones been kept, the factors would pile
    // up.
    EXPECT_EQ(registries().all_bounds().at("web"), (WebviewBounds { 10, 20, 300, 400 }));

    // The array form takes label, x, y, width and height in this order.
    EXPECT_EQ(call("webview_set_bounds", R"({"opts": ["web", 1, 2, 3, 4]})"), answer(nullptr));
    EXPECT_EQ(registries().all_bounds().at("web"), (WebviewBounds { 1, 2, 3, 4 }));
    // Puts the first rectangle back, through the object form, so that the numbers after the next
    // zoom step can be compared with it.
    EXPECT_EQ(call("webview_set_bounds", R"({"opts": {"label": "web", "x": 10, "y": 20, "width": 300, "height": 400}})"),
        answer(nullptr));

    // The application zoom moves the view and leaves its page zoom alone.
    web->clear_requests();
    EXPECT_EQ(call("zoom_set_level", R"({"level": 2})"), answer(2.0));
    // Level 2 is 1.2 * 1.2 = 1.44, applied to the recorded rectangle: 10 gives 14.4, 20 gives
    // 28.8, 300 gives 432 and 400 gives 576.
    EXPECT_NEAR(web->position().x, 14.4, 1e-9);
    EXPECT_NEAR(web->position().y, 28.8, 1e-9);
    EXPECT_NEAR(web->size().width, 432, 1e-9);
    EXPECT_NEAR(web->size().height, 576, 1e-9);
    for (auto const& request : web->requests())
        EXPECT_FALSE(request.starts_with("set_zoom")) << request;
    // The application window takes the new factor as its own page zoom.
    EXPECT_NEAR(*app.memory_window("main")->zoom(), 1.44, 1e-9);

    // Levels are held between -3 and 3 and the answer is the level really set: 5 becomes 3, a
    // factor of 1.2 * 1.2 * 1.2 = 1.728, and -10 becomes -3.
    EXPECT_EQ(call("webview_zoom_set", R"({"label": "web", "level": 5})"), answer(3.0));
    EXPECT_NEAR(web->zoom(), 1.728, 1e-9);
    EXPECT_EQ(call("webview_zoom_set", R"({"label": "web", "level": -10})"), answer(-3.0));
    EXPECT_EQ(call("webview_zoom_get", R"({"label": "web"})"), answer(-3.0));
    // Reading an unknown label gives level 0 and no error, while setting one fails and must not
    // leave a level behind for a later view of that name.
    EXPECT_EQ(call("webview_zoom_get", R"({"label": "never"})"), answer(0.0));
    EXPECT_EQ(call("webview_zoom_set", R"({"label": "never", "level": 1})"), failure("webview 'never' not found"));
    EXPECT_FALSE(registries().recorded_zoom_level("never"));

    // A level outlives its view and comes back with the next one.
    EXPECT_EQ(call("webview_destroy", R"({"label": "web"})"), answer(nullptr));
    EXPECT_EQ(call("webview_zoom_get", R"({"label": "web"})"), answer(-3.0));
    ASSERT_EQ(create("web"), Json(nullptr));
    // The recorded level -3 gives about 0.579. Without it the new view would start at the
    // application's 1.44, as the application level is still 2.
    EXPECT_NEAR(view("web")->zoom(), std::pow(1.2, -3), 1e-9);
}

// Commands differ in what they keep when the view is missing: a rectangle is not recorded, but an
// address and the active label are.
TEST_F(WebviewCommands, MissingViewsFailAndWhatEachCommandRecordsAnyway)
{
    EXPECT_EQ(call("webview_set_bounds", R"({"opts": {"label": "gone", "x": 1, "y": 2, "width": 3, "height": 4}})"),
        failure("webview 'gone' not found"));
    EXPECT_TRUE(registries().all_bounds().empty());
    // The command fails, yet the address is recorded, as the next answer shows.
    EXPECT_EQ(call("webview_navigate", R"({"label": "gone", "url": "https://b.org/"})"), failure("webview 'gone' not found"));
    EXPECT_EQ(call("webview_get_url", R"({"label": "gone"})"), answer(Json { { "url", "https://b.org/" } }));
    // The scheme is reported although the view is missing too, so the address is checked before
    // the view is looked up.
    EXPECT_EQ(call("webview_navigate", R"({"label": "gone", "url": "file:///etc/hosts"})"),
        failure("refusing to navigate embedded webview to scheme: file"));
    // A label that was never used has an empty address, which is an answer and not a failure.
    EXPECT_EQ(call("webview_get_url", R"({"label": "nothing"})"), answer(Json { { "url", "" } }));
    for (auto const* command : { "webview_back", "webview_forward", "webview_reload" })
        EXPECT_EQ(call(command, R"({"label": "gone"})"), failure("webview 'gone' not found")) << command;
    EXPECT_EQ(call("webview_set_visible", R"({"label": "gone", "visible": true})"), failure("webview 'gone' not found"));
    EXPECT_EQ(call("webview_eval_with_result", R"({"label": "gone", "js": "1"})"), failure("webview 'gone' not found"));

    // Destroying a label without a view still clears what was recorded for it.
    EXPECT_EQ(call("webview_set_active", R"({"label": "gone"})"), answer(nullptr));
    EXPECT_EQ(registries().active(), "gone");
    EXPECT_EQ(call("webview_destroy", R"({"label": "gone"})"), answer(nullptr));
    EXPECT_FALSE(registries().has_url("gone"));
    EXPECT_EQ(registries().active(), std::nullopt);
}

// Faults in the arguments are reported in fixed texts that name the argument and the command, so
// the texts are compared whole.
TEST_F(WebviewCommands, ArgumentFormsAndTheirFaults)
{
    struct Case {
        char const* command;
        char const* args;
        std::string error;
    };
    // The faults in turn: a missing field, an array too short, a text where a number belongs, an
    // array too long, and a negative number for an unsigned argument. The short array has five
    // elements; the message speaks of seven because it counts the optional parent, though six are
    // accepted further down.
    Case const cases[] = {
        { "webview_create", R"({"opts": {"label": "a", "x": 1, "y": 2, "width": 3, "height": 4}})",
            "invalid args `opts` for command `webview_create`: missing field `url`" },
        { "webview_create", R"({"opts": ["a", "https://a.org/", 1, 2, 3]})",
            "invalid args `opts` for command `webview_create`: invalid length 5, expected struct CreateOpts with 7 elements" },
        { "webview_create", R"({"opts": {"label": "a", "url": "https://a.org/", "x": "1", "y": 2, "width": 3, "height": 4}})",
            "invalid args `opts` for command `webview_create`: invalid type: string \"1\", expected f64" },
        { "webview_set_bounds", R"({"opts": ["a", 1, 2, 3, 4, 5]})",
            "invalid args `opts` for command `webview_set_bounds`: invalid length 6, expected fewer elements in array" },
        { "webview_eval_with_result", R"({"label": "a", "js": "1", "timeoutMs": -1})",
            "invalid args `timeoutMs` for command `webview_eval_with_result`: invalid value: integer `-1`, expected u64" },
    };
    // No view is called a at this point. The faults about the arguments still come out, so they
    // are found before any view is looked up.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const [ok, value] = call(c.command, c.args);
        EXPECT_FALSE(ok);
        EXPECT_EQ(value, Json(c.error));
    }
    // The array forms, with and without the parent.
    EXPECT_EQ(call("webview_create", R"({"opts": ["six", "https://a.org/", 1, 2, 3, 4]})"), answer(nullptr));
    EXPECT_EQ(call("webview_create", R"({"opts": ["seven", "https://a.org/", 1, 2, 3, 4, "main-2"]})"), answer(nullptr));
    EXPECT_EQ(view("six")->window_label(), "main");
    EXPECT_EQ(view("seven")->window_label(), "main-2");
}

// Creating under a label in use closes the old view and puts a new one in its place, while what
// belongs to the label, its level and its being active, carries over.
TEST_F(WebviewCommands, AStaleLayerIsReplacedAndAFailedAddLeavesNoEntry)
{
    ASSERT_EQ(create("web", "https://a.org/"), Json(nullptr));
    // Holding the pointer keeps the first view alive after the shell has let it go, so it can
    // still be asked whether it was closed.
    auto const first = view("web");
    EXPECT_EQ(call("webview_set_active", R"({"label": "web"})"), answer(nullptr));
    EXPECT_EQ(call("webview_zoom_set", R"({"label": "web", "level": 1})"), answer(1.0));
    ASSERT_EQ(create("web", "https://b.org/"), Json(nullptr));
    EXPECT_TRUE(first->closed());
    ASSERT_TRUE(view("web"));
    EXPECT_NE(view("web"), first);
    EXPECT_EQ(view("web")->options().url, "https://b.org/");
    // The level 1 set on the first view gives 1.2 on the second.
    EXPECT_NEAR(view("web")->zoom(), 1.2, 1e-9);
    EXPECT_EQ(registries().active(), "web");

    // Makes the shell fail for this label, which is a failure later than the checks on label and
    // address. The text of the shell reaches the caller unchanged.
    app.fail_window_build("broken", "the engine refused the view");
    EXPECT_EQ(create("broken"), (Json { { "error", "the engine refused the view" } }));
    EXPECT_FALSE(registries().has_url("broken"));
    EXPECT_FALSE(registries().all_bounds().contains("broken"));

    // A close the shell refuses keeps every entry.
    view("web")->fail("close", "busy");
    // The entries may be cleared once the close has worked; otherwise a view still on screen would
    // lose its address and its active mark.
    EXPECT_EQ(call("webview_destroy", R"({"label": "web"})"), failure("busy"));
    EXPECT_TRUE(registries().has_url("web"));
    EXPECT_EQ(registries().active(), "web");
}

// The list holds labels from the calling window alone, and leaves out a view that has no recorded
// address.
TEST_F(WebviewCommands, ListsTheCallersWindowsViewsWithAnAddress)
{
    ASSERT_EQ(create("a"), Json(nullptr));
    ASSERT_EQ(create("b"), Json(nullptr));
    ASSERT_EQ(create("c", "https://a.org/", "main-2"), Json(nullptr));
    {
        // The address of b is taken out by hand while its view stays, which is how the two
        // conditions are told apart. The map is shared, so its mutex is held in a scope that ends
        // before the next command needs it.
        std::lock_guard lock(registries().urls_mutex);
        registries().urls.erase("b");
    }
    EXPECT_EQ(call("webview_list_native_labels", "{}"), answer(Json::array({ "a" })));
    // The first argument is the calling window. Asked from main-2, the same command gives c and
    // not a.
    auto from_other = app.invoke("main-2", "webview_list_native_labels", Json::object());
    ASSERT_TRUE(from_other.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(from_other.value(), Json::array({ "c" }));
    EXPECT_EQ(call("webview_destroy", R"({"label": "a"})"), answer(nullptr));
    EXPECT_EQ(call("webview_list_native_labels", "{}"), answer(Json::array()));
}

// An evaluation ends in one of three ways, and the caller gets exactly one answer for it.
TEST_F(WebviewCommands, EvaluationAnswersItsValueItsThrowOrItsTimeout)
{
    ASSERT_EQ(create("web"), Json(nullptr));
    auto web = view("web");
    auto result = app.invoke("main", "webview_eval_with_result", Json { { "label", "web" }, { "js", "void 0" } });
    // The evaluation needs the loop, which this thread has to run while it waits: at most 200
    // rounds of 10 ms, about two seconds.
    for (int i = 0; i < 200 && !result.wait_for(std::chrono::milliseconds(10)); ++i)
        app.run_pending();
    ASSERT_TRUE(result.ok());
    // The value arrives as JSON text, so a script without a result gives the four-letter string
    // null and not a JSON null.
    EXPECT_EQ(result.value(), Json("null"));

    // From here evaluations stay open in the view until finish_evaluations() gives them their
    // result.
    web->hold_evaluations();
    auto thrown = app.invoke("main", "webview_eval_with_result", Json { { "label", "web" }, { "js", "boom()" } });
    auto const asked = [&] {
        auto const requests = web->requests();
        return std::find(requests.begin(), requests.end(), "evaluate boom()") != requests.end();
    };
    // The command runs on another thread, so the request has to show up in the view before it can
    // be finished. The wait ends after about five seconds at most.
    for (int i = 0; i < 500 && !asked(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    web->finish_evaluations(std::unexpected(std::string("ReferenceError: Can't find variable: boom")));
    ASSERT_TRUE(thrown.wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(thrown.ok());
    // The thrown text becomes the failure as it is, with nothing put before it.
    EXPECT_EQ(thrown.value(), Json("ReferenceError: Can't find variable: boom"));

    web->hold_evaluations();
    // The evaluation is still held, so a limit of 0 ms has to run out.
    EXPECT_EQ(call("webview_eval_with_result", R"({"label": "web", "js": "1+1", "timeoutMs": 0})"),
        failure("webview eval timed out after 0ms"));
    // The late result finds its call answered and is dropped.
    web->finish_evaluations(std::string("2"));
}

// With an active view the zoom menu changes that view's level and not the application's. Each
// zoom.in adds half a level, so two of them give level 1, the factor 1.2.
TEST_F(WebviewCommands, TheZoomMenuActsOnTheActiveView)
{
    ASSERT_EQ(create("web"), Json(nullptr));
    EXPECT_EQ(call("webview_set_active", R"({"label": "web"})"), answer(nullptr));
    handle_zoom_menu(app, "zoom.in");
    handle_zoom_menu(app, "zoom.in");
    EXPECT_EQ(registries().zoom_level("web"), 1.0);
    EXPECT_NEAR(view("web")->zoom(), 1.2, 1e-9);
    EXPECT_EQ(app.state<AppZoom>().level(), 0.0);
    // A null label means that no view is active any more.
    EXPECT_EQ(call("webview_set_active", R"({"label": null})"), answer(nullptr));
    EXPECT_EQ(registries().active(), std::nullopt);
}

// A page sends its signals by trying to open ov: addresses. A navigation signal counts when it
// agrees with where the engine says the view is, and an open request when its address is one a
// view could show on the web.
TEST_F(WebviewCommands, PageSignalsBecomeEventsOnlyWhenTheHostCanVouchForThem)
{
    ASSERT_EQ(create("web", "https://a.org/start"), Json(nullptr));
    auto web = view("web");
    // The first page is reported once it has loaded.
    EXPECT_EQ(payloads("webview:navigated:web"), (std::vector<Json> { Json("https://a.org/start"), Json("https://a.org/start") }));
    app.clear_events();

    // url is what the page tries to open, and page_url is where the engine says the view is at
    // that moment.
    struct Case {
        std::string url;
        std::string page_url;
        std::vector<std::string> events; // "<event> <payload>"
    };
    Case const cases[] = {
        { "ov://nav?u=https%3A%2F%2Fa.org%2Fnext", "https://a.org/next", { "webview:navigated:web \"https://a.org/next\"" } },
        // Reported by the engine already: no second event.
        { "ov://nav?u=https%3A%2F%2Fa.org%2Fnext", "https://a.org/next", {} },
        // Anywhere but where the engine says the view is: the page's own word.
        { "ov://nav?u=https%3A%2F%2Fbank.example%2F", "https://a.org/next", {} },
        { "ov://nav?u=about%3Ablank", "about:blank", {} },
        { "ov://nav", "https://a.org/next", {} },
        { "ov://open?d=tab&u=https%3A%2F%2Fb.org%2Fx%3Fq%3D1", "https://a.org/next",
            { "webview:open-request:web {\"url\":\"https://b.org/x?q=1\",\"disposition\":\"new-tab\"}" } },
        { "ov://open?d=tab&u=ov%3A%2F%2Fnav", "https://a.org/next", {} },
        { "ov://open?d=tab&u=about%3Ablank", "https://a.org/next", {} },
        { "ov://open?d=tab&u=file%3A%2F%2F%2Fetc%2Fpasswd", "https://a.org/next", {} },
        { "https://c.org/popup", "https://a.org/next",
            { "webview:open-request:web {\"url\":\"https://c.org/popup\",\"disposition\":\"new-window\"}" } },
        { "about:blank", "https://a.org/next", {} },
        { "javascript:alert(1)", "https://a.org/next", {} },
        { "ov://activate", "https://a.org/next", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        app.clear_events();
        web->open_window({ c.url, c.page_url });
        app.run_pending();
        std::vector<std::string> seen;
        // Dumping the payload keeps its JSON quotes, so a string and an object can be compared in
        // one list of texts.
        for (auto const& e : app.events())
            seen.push_back(e.event + " " + e.payload.dump());
        EXPECT_EQ(seen, c.events);
    }
    EXPECT_EQ(registries().active(), "web");
    // Neither the bank.example claim nor about:blank has replaced the recorded address.
    EXPECT_EQ(registries().url("web"), "https://a.org/next");

    // In-page moves come from the engine; a page cannot write a shortcut title.
    app.clear_events();
    web->change_address("https://a.org/next#part");
    web->change_title("__ov_kbd_v1:{\"key\":\"W\",\"code\":\"KeyW\",\"ctrl\":true,\"meta\":false,\"shift\":true,\"alt\":false,\"n\":1}");
    web->change_title("Real title");
    app.run_pending();
    std::vector<std::string> seen;
    for (auto const& e : app.events())
        seen.push_back(e.event + " " + e.payload.dump());
    // The fragment move is reported as a navigation, and of the two titles the one with the
    // shortcut prefix is dropped.
    EXPECT_EQ(seen, (std::vector<std::string> { "webview:navigated:web \"https://a.org/next#part\"", "webview:title:web \"Real title\"" }));
}

// A key press taken from a page reaches the front end inside a title event, marked by a prefix,
// and the page's real title follows at once so that the shown title does not stay wrong.
TEST_F(WebviewCommands, ForwardedShortcutsReachTheFrontEndAsTitlesAndNeverThePage)
{
    ASSERT_EQ(create("web"), Json(nullptr));
    auto web = view("web");
    struct Case {
        KeyPress press;
        bool forwarded;
    };
    // After key and code the four flags are ctrl, meta, shift and alt, and the last text is the
    // page's title. Copy and paste stay with the page, as do a press with alt, Tab with meta, a
    // modifier pressed alone, and a letter without ctrl or meta.
    Case const cases[] = {
        { { "I", "KeyI", true, false, true, false, "" }, true },
        { { "f", "KeyF", true, false, false, false, "" }, true },
        { { "F", "KeyF", false, true, false, false, "" }, true },
        { { "Tab", "Tab", true, false, false, false, "" }, true },
        { { "T", "KeyT", false, true, true, false, "" }, true },
        { { "c", "KeyC", true, false, false, false, "" }, false },
        { { "v", "KeyV", false, true, false, false, "" }, false },
        { { "f", "KeyF", true, false, false, true, "" }, false },
        { { "Tab", "Tab", false, true, false, false, "" }, false },
        { { "Shift", "ShiftLeft", true, false, true, false, "" }, false },
        { { "Control", "ControlLeft", true, false, true, false, "" }, false },
        { { "I", "KeyI", false, false, true, false, "" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.press.key + " " + c.press.code);
        EXPECT_EQ(is_forwarded_shortcut(c.press), c.forwarded);
    }

    app.clear_events();
    KeyPress const devtools { "I", "KeyI", true, false, true, false, "Inbox" };
    // The same press twice gives two events with n at 1 and 2, so a repeated shortcut differs from
    // the one before it. For the copy shortcut key() answers false and no title goes out.
    EXPECT_TRUE(web->key(devtools));
    EXPECT_TRUE(web->key(devtools));
    EXPECT_FALSE(web->key({ "c", "KeyC", true, false, false, false, "Inbox" }));
    std::vector<Json> titles = payloads("webview:title:web");
    // Left open after "n":, so that a test adds the count and the closing brace.
    std::string const sentinel = R"(__ov_kbd_v1:{"key":"I","code":"KeyI","ctrl":true,"meta":false,"shift":true,"alt":false,"n":)";
    EXPECT_EQ(titles, (std::vector<Json> { Json(sentinel + "1}"), Json("Inbox"), Json(sentinel + "2}"), Json("Inbox") }));

    // A new document counts its shortcuts from 1 again.
    app.clear_events();
    ASSERT_EQ(call("webview_navigate", R"({"label": "web", "url": "https://a.org/other"})"), answer(nullptr));
    app.run_pending();
    EXPECT_TRUE(web->key(devtools));
    EXPECT_EQ(payloads("webview:title:web").front(), Json(sentinel + "1}"));
}

// The label becomes the tail of an event name, as in webview:title:web, so it may hold just what
// such a name can carry.
TEST(WebviewLabels, EventsGoOutOnlyUnderLabelsTheShellsCarry)
{
    struct Case {
        std::string label;
        bool carried;
    };
    // Letters here means ASCII letters: é is refused. The label with a line break shows that the
    // whole text is checked and not its first line.
    Case const cases[] = {
        { "chat", true }, { "a-b/c:d_e9", true }, { "", false }, { "a b", false }, { "a.b", false }, { "é", false },
        { "a\nwebview:x", false },
    };
    // Both functions have to agree, or a view could be created whose events can't be sent.
    for (auto const& c : cases) {
        EXPECT_EQ(is_event_safe_label(c.label), c.carried) << c.label;
        EXPECT_EQ(check_embedded_label(c.label).has_value(), c.carried) << c.label;
    }
}

// The hosts go into the script as a JSON array passed to its function. The second host holds a
// quote that would end the string and start code if it were pasted in raw; escaped, it stays one
// string.
TEST(EmbeddedPageScript, NamesTheChatHostsItIsGivenAsData)
{
    std::vector<std::string> const hosts { "claude.ai", "x\"');alert(1)//" };
    auto const script = embedded_page_script(hosts);
    // On a failure the last 80 characters are shown, which is where the array stands.
    EXPECT_TRUE(script.ends_with(R"(})(["claude.ai","x\"');alert(1)//"]);)")) << script.substr(script.size() - 80);
    EXPECT_NE(script.find("__ov_hide_share"), std::string::npos);
}

} // namespace
} // namespace quorval
