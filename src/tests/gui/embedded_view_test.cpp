// Embedded views in real windows: where the child web view lies in its
// window, that its page has no way to the back end, what its page does as
// the host's hooks hear it, and real key and mouse presses.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "tests/gui/gui_harness.h"
#include "tests/gui/gui_widgets.h"
#include "tests/gui/x_input.h"

using namespace std::chrono_literals;

namespace quorval {
namespace {

using test::gui;
using test::marked_webview;
using test::placement_in;
using test::Placement;
using test::toplevel_count;
using test::toplevel_named;

// What the hooks of one view heard, in order.
struct HookRecord {
    // Loads, addresses and titles share one list, so a test can check their order across different
    // hooks.
    std::vector<std::string> events;   // "start <url>", "finish <url>", "address <url>", "title <title>"
    std::vector<shell::NewWindowRequest> new_windows;
    std::vector<shell::KeyPress> keys;
    int presses = 0;
    // While this is empty, recording_hooks answers false for each key: the press is recorded and
    // the page still gets it.
    std::function<bool(shell::KeyPress const&)> keep;   // what on_key keeps from the page

    // Compares the whole string, prefix included, so the URL must be spelled exactly as the hook
    // reported it.
    bool has(std::string const& event) const { return std::ranges::find(events, event) != events.end(); }
};

// Each hook holds its own shared pointer to the record, so a hook that fires late still writes to
// live memory. Nothing here empties the record; a test that counts events clears the list itself
// before the step it measures.
shell::EmbeddedViewHooks recording_hooks(std::shared_ptr<HookRecord> const& record)
{
    shell::EmbeddedViewHooks hooks;
    hooks.on_new_window = [record](shell::NewWindowRequest const& request) { record->new_windows.push_back(request); };
    hooks.on_page_load = [record](std::string const& url, shell::PageLoadPhase phase) {
        record->events.push_back((phase == shell::PageLoadPhase::Started ? "start " : "finish ") + url);
    };
    hooks.on_address_changed = [record](std::string const& url) { record->events.push_back("address " + url); };
    hooks.on_title_changed = [record](std::string const& title) { record->events.push_back("title " + title); };
    hooks.on_pressed = [record] { ++record->presses; };
    hooks.on_key = [record](shell::KeyPress const& press) {
        record->keys.push_back(press);
        return record->keep && record->keep(press);
    };
    return hooks;
}

// Turns the callback of evaluate into a return value by running the main loop until the answer is
// there. The error is either the refusal of the call itself, "no answer" after ten seconds, or
// what the script reported.
Result<std::string> evaluated(shell::WebView& view, std::string const& script)
{
    // Shared with the callback, which may still run after this function gave up waiting. The
    // optional tells "not answered yet" from an answer that is itself an error.
    auto answer = std::make_shared<std::optional<Result<std::string>>>();
    QV_TRY(view.evaluate(script, [answer](Result<std::string> result) { *answer = std::move(result); }));
    if (!test::spin_until([&] { return answer->has_value(); }, 10s))
        return std::unexpected(std::string("no answer"));
    // The first star opens the shared pointer, the second the optional; what is left is the
    // script's own Result, good or bad.
    return **answer;
}

// Each test gets a window of its own showing the application's page.
class GuiEmbeddedView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name makes the label, for example "host-HookMayCloseItsView", so the windows
        // of two tests in this class never share one.
        m_host = std::string("host-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(gui().open_window(m_host, "index.html"));
    }

    void TearDown() override
    {
        // ViewsGoWithTheirWindow has already closed its host by the time this runs.
        if (gui().shell().window(m_host))
            gui().close_window(m_host);
    }

    // The path must begin with a slash, because origin() ends with the port. The result belongs to
    // another origin than the application's own page.
    std::string outside(std::string const& path) const { return gui().server().origin() + path; }

    /// Adds a view at the outside page and waits until that page has loaded.
    std::shared_ptr<shell::WebView> add_view(std::string const& label, std::shared_ptr<HookRecord> const& record,
        shell::LogicalPosition position = { 10, 10 }, shell::LogicalSize size = { 300, 200 }, std::string url = {})
    {
        shell::EmbeddedViewOptions options;
        options.label = label;
        // An empty url stands for the outside page, which is what nearly all tests here load.
        options.url = url.empty() ? outside("/page.html") : url;
        options.position = position;
        options.size = size;
        options.hooks = recording_hooks(record);
        auto added = gui().shell().add_embedded_view(m_host, options);
        if (!added.has_value()) {
            // The ASSERT macros return void and cannot be used in a function with a result, so the
            // failure is recorded by hand and the caller checks for null.
            ADD_FAILURE() << "adding " << label << ": " << added.error();
            return nullptr;
        }
        // A page that does not load in time marks the test as failed, but the view is still handed
        // back.
        EXPECT_TRUE(test::spin_until([&] { return record->has("finish " + options.url); }))
            << "the first page of " << label << " did not load";
        return *added;
    }

    std::string m_host;
};

// Positions go in as fractions and come out as whole pixels, so the expected numbers are the
// rounded ones. Placement is read from the GTK widgets themselves and not from what the shell says
// about the view.
TEST_F(GuiEmbeddedView, LiesInTheLayerOverThePageWhereItIsPut)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("geometry-1", record, { 10.6, 20.4 }, { 200.5, 100.2 });
    ASSERT_TRUE(view);
    auto* toplevel = toplevel_named(m_host);
    // The embedded flag keeps the window's own web view apart from one laid over it.
    auto* page = marked_webview(toplevel, m_host, /*embedded=*/false);
    auto* child = marked_webview(toplevel, "geometry-1", /*embedded=*/true);
    ASSERT_NE(page, nullptr);
    ASSERT_NE(child, nullptr);
    // A GtkFixed places its children by coordinates, so the child's placement measured against its
    // parent is the position the host asked for.
    auto* layer = gtk_widget_get_parent(child);
    ASSERT_TRUE(GTK_IS_FIXED(layer));

    // The layer covers exactly the page's area.
    Placement const page_area = placement_in(page, toplevel);
    // Two widgets that were never laid out could have equal, tiny areas. Asking for a real width
    // first gives the next comparison its meaning.
    EXPECT_GT(page_area.width, 300);
    EXPECT_EQ(placement_in(layer, toplevel), page_area);

    struct Case {
        shell::LogicalPosition position;
        shell::LogicalSize size;
        Placement expected;
    };
    // Each number is rounded on its own, halves upwards: 10.6 becomes 11, 20.4 becomes 20 and
    // 200.5 becomes 201. In the last row 0.5 becomes 1 while 7.49 stays at 7.
    Case const cases[] = {
        { { 10.6, 20.4 }, { 200.5, 100.2 }, { 11, 20, 201, 100 } },   // as added
        { { 40, 5 }, { 150, 90 }, { 40, 5, 150, 90 } },
        { { 0.5, 7.49 }, { 320.4, 240.6 }, { 1, 7, 320, 241 } },
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(view->set_position(c.position).has_value());
        ASSERT_TRUE(view->set_size(c.size).has_value());
        Placement seen;
        // GTK applies a new place or size in a later layout pass, so the loop has to run before it
        // can be seen. The last value read is kept for the failure message.
        EXPECT_TRUE(test::spin_until([&] {
            seen = placement_in(child, layer);
            return seen == c.expected;
        }, 5s)) << "at " << seen << ", expected " << c.expected;
    }

    // Visibility is read without running the loop in between: set_visible must have changed the
    // widget by the time it returns.
    ASSERT_TRUE(view->set_visible(false).has_value());
    EXPECT_FALSE(gtk_widget_get_visible(child));
    ASSERT_TRUE(view->set_visible(true).has_value());
    EXPECT_TRUE(gtk_widget_get_visible(child));
}

// Labels form one namespace for the windows' own views and the embedded ones. Lookup by label and
// the full list cover both kinds, and embedded() tells them apart.
TEST_F(GuiEmbeddedView, ShellListsTheViewAndRefusesTakenLabels)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("listed-1", record);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->window_label(), m_host);
    EXPECT_TRUE(view->embedded());
    auto found = gui().shell().webview("listed-1");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->embedded());
    auto own = gui().shell().webview(m_host);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->embedded());
    std::vector<std::string> labels;
    for (auto const& each : gui().shell().webviews())
        labels.push_back(each->label());
    EXPECT_NE(std::ranges::find(labels, "listed-1"), labels.end());
    EXPECT_NE(std::ranges::find(labels, m_host), labels.end());

    struct Case {
        std::string parent;
        std::string label;
        std::string error;
    };
    // The last row takes the label of the host window, which is also the label of that window's
    // own web view, and is refused just like a second embedded view of the same name.
    Case const cases[] = {
        { "no-such-window", "listed-2", "no window has the label `no-such-window`" },
        { m_host, "listed-1", "a web view with the label `listed-1` already exists" },
        { m_host, m_host, "a web view with the label `" + m_host + "` already exists" },
    };
    for (auto const& c : cases) {
        shell::EmbeddedViewOptions options;
        options.label = c.label;
        options.url = outside("/page.html");
        auto added = gui().shell().add_embedded_view(c.parent, options);
        ASSERT_FALSE(added.has_value()) << c.label;
        EXPECT_EQ(added.error(), c.error);
    }

    // The checks after this do not run the loop, so close must remove the view from the shell and
    // from the widget tree before it returns.
    ASSERT_TRUE(view->close().has_value());
    EXPECT_FALSE(gui().shell().webview("listed-1"));
    EXPECT_EQ(marked_webview(toplevel_named(m_host), "listed-1", true), nullptr);
    // The test still holds the closed view. Calls on it have to answer with this error, and the
    // expected value is wrapped in a Result so that both sides have one type.
    EXPECT_EQ(view->navigate(outside("/page.html")), Result<void>(std::unexpected(std::string("The view is closed."))));
}

// The page of an embedded view gets its start script and nothing else: no
// bridge, and a call it makes on the IPC scheme by hand never reaches the
// back end, whatever origin the page has and whatever the command.
TEST_F(GuiEmbeddedView, PageHasNoWayToTheBackEnd)
{
    auto record = std::make_shared<HookRecord>();
    shell::EmbeddedViewOptions options;
    options.label = "isolated-1";
    options.url = outside("/page.html");
    // Writing down the address shows for which page the start script ran; a script that ran only
    // for the first page would leave the second one without the value expected below.
    options.init_script = "window.__started = location.href;";
    options.hooks = recording_hooks(record);
    // Added directly, because add_view has no way to pass a start script.
    auto added = gui().shell().add_embedded_view(m_host, options);
    ASSERT_TRUE(added.has_value()) << added.error();
    auto view = *added;
    ASSERT_TRUE(test::spin_until([&] { return record->has("finish " + options.url); }));

    // The second address has the application's own origin, so the refusal is shown not to depend
    // on where the page comes from.
    for (std::string const& page : { outside("/page.html"), std::string("quorval://localhost/index.html") }) {
        SCOPED_TRACE(page);
        // The outside page is already loaded when the loop starts, so only the second address is
        // navigated to.
        if (!record->has("finish " + page)) {
            ASSERT_TRUE(view->navigate(page).has_value());
            ASSERT_TRUE(test::spin_until([&] { return record->has("finish " + page); }));
        }
        // evaluated returns JSON text, so the expected array is dumped to text as well: the string
        // "undefined" for the missing bridge, then the address the start script saw.
        EXPECT_EQ(evaluated(*view, "[typeof window.__QUORVAL__, window.__started]"),
            Result<std::string>(nlohmann::json::array({ "undefined", page }).dump()));
        // The harness would answer the first command, and the second would announce an event the
        // harness listens for, so either would leave a trace if it got through.
        for (std::string const command : { "test_sync_echo", "plugin:event|emit" }) {
            // The command is spliced into the address between two raw strings. A fetch that
            // rejects is turned into a value, so that both outcomes come back as an ordinary
            // answer.
            auto const answer = gui().script("isolated-1", std::string(R"js(
                try {
                  const r = await fetch('quorval-ipc://localhost/)js") + command + R"js(',
                    { method: 'POST', body: JSON.stringify({ event: 'test:leak', payload: 'embedded' }) });
                  return { status: r.status, text: await r.text() };
                } catch (e) { return { failed: true }; }
            )js");
            // Only the application's own origin may read the answer.
            if (page.starts_with("quorval:"))
                EXPECT_EQ(answer, nlohmann::json::parse(
                    R"({"status": 400, "text": "\"app commands aren't available in embedded webviews\""})")) << command;
            else
                EXPECT_EQ(answer, nlohmann::json::parse(R"({"failed": true})")) << command;
        }
    }
    // The harness keeps the calls of the whole run, so they are told apart by this view's label.
    // It records a call before it looks at the command, so even one it does not know would be
    // listed.
    for (auto const& call : gui().seen_calls())
        EXPECT_NE(call.webview_label, "isolated-1") << call.command << " reached the back end";
    // Other tests may announce the same event; the payload "embedded" is sent only by the script
    // above.
    for (auto const& payload : gui().announced("test:leak"))
        EXPECT_NE(payload, Json("embedded"));
}

TEST_F(GuiEmbeddedView, EachNewWindowRequestReachesTheHookOnce)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("popups-1", record);
    ASSERT_TRUE(view);
    auto const windows_before = toplevel_count();
    struct Case {
        std::string script;
        std::string url;
    };
    // A script and a clicked link with a target ask for a window in different ways. Both give a
    // path only, and the hook is expected to see the full address resolved against the page.
    Case const cases[] = {
        { "window.open('/opened-by-script')", outside("/opened-by-script") },
        { "const a = document.createElement('a'); a.href = '/opened-by-link'; a.target = '_blank';"
          "document.body.appendChild(a); a.click();",
            outside("/opened-by-link") },
    };
    for (auto const& c : cases) {
        record->new_windows.clear();
        ASSERT_TRUE(view->run_script(c.script).has_value());
        ASSERT_TRUE(test::spin_until([&] { return !record->new_windows.empty(); }, 5s)) << c.url;
        // A second call for the same request would come right behind the first.
        test::spin_until([] { return false; }, 500ms);
        ASSERT_EQ(record->new_windows.size(), 1u) << c.url;
        EXPECT_EQ(record->new_windows[0].url, c.url);
        // The request also names the page that asked, which here stays the same for both rows.
        EXPECT_EQ(record->new_windows[0].page_url, outside("/page.html"));
    }
    // No window was opened for them.
    EXPECT_EQ(toplevel_count(), windows_before);
}

TEST_F(GuiEmbeddedView, LoadsAddressesAndTitlesReachTheHooks)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("hooks-1", record);
    ASSERT_TRUE(view);
    auto const first = outside("/page.html");
    // The title may arrive after the load has finished, and add_view waited only for the latter.
    ASSERT_TRUE(test::spin_until([&] { return record->has("title outside"); }, 5s));
    // A search that finds nothing gives end(), so a missing start or address fails the comparison
    // below. The finish event needs no such care, as add_view has waited for it.
    auto const start = std::ranges::find(record->events, "start " + first);
    auto const address = std::ranges::find(record->events, "address " + first);
    auto const finish = std::ranges::find(record->events, "finish " + first);
    EXPECT_TRUE(start < address && address < finish) << ::testing::PrintToString(record->events);
    EXPECT_EQ(std::ranges::count(record->events, "address " + first), 1);

    // Addresses the document gives itself.
    record->events.clear();
    // These steps change the address without loading anything, so the exact list expected next
    // also shows that no start or finish is reported for them.
    ASSERT_TRUE(view->run_script("history.pushState({}, '', '/pushed'); location.hash = 'part'; "
                                 "history.replaceState({}, '', '/replaced'); document.title = 'renamed';")
                    .has_value());
    // The hash is added to the pushed address, giving "/pushed#part"; replaceState then swaps the
    // whole address, so the hash is gone again.
    std::vector<std::string> const expected { "address " + outside("/pushed"), "address " + outside("/pushed#part"),
        "address " + outside("/replaced"), "title renamed" };
    // Waiting for at least this many lets a surplus event end the wait too, and the comparison
    // then prints it.
    EXPECT_TRUE(test::spin_until([&] { return record->events.size() >= expected.size(); }, 5s));
    EXPECT_EQ(record->events, expected);

    // A load that has started but not committed has no address yet, whether
    // the host or the page started it. (A load the page starts begins while
    // the view is still at the page's own address.)
    struct Case {
        // The bare path is kept beside the full address because the server releases pages by path.
        std::string path;
        std::function<Result<void>(std::string const& url)> go;
    };
    // A released page stays released, so a repeated run holds pages of its own.
    static int run = 0;
    // On the first run the paths are "/held/navigated-1" and "/held/assigned-1".
    auto const held_path = [](std::string const& name) { return "/held/" + name + "-" + std::to_string(run); };
    ++run;
    Case const cases[] = {
        { held_path("navigated"), [&](std::string const& url) { return view->navigate(url); } },
        { held_path("assigned"), [&](std::string const& url) { return view->run_script("location.href = '" + url + "';"); } },
    };
    for (auto const& c : cases) {
        record->events.clear();
        auto const held = outside(c.path);
        ASSERT_TRUE(c.go(held).has_value());
        ASSERT_TRUE(test::spin_until([&] { return !record->events.empty(); }, 5s)) << held;
        // Gives an address reported too early the time to show up; the server sends nothing for
        // this page until it is released.
        test::spin_until([] { return false; }, 300ms);
        ASSERT_EQ(record->events.size(), 1u) << ::testing::PrintToString(record->events);
        EXPECT_TRUE(record->events[0].starts_with("start ")) << record->events[0];
        gui().server().release(c.path);
        // Finish and title can come in either order, so the wait asks for both.
        ASSERT_TRUE(test::spin_until([&] { return record->has("finish " + held) && record->has("title held"); }, 5s))
            << ::testing::PrintToString(record->events);
        EXPECT_EQ(std::ranges::count(record->events, "address " + held), 1) << ::testing::PrintToString(record->events);
    }
}

TEST_F(GuiEmbeddedView, EvaluateAnswersJsonOrWhatWasThrown)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("evaluate-1", record);
    ASSERT_TRUE(view);
    struct Case {
        std::string script;
        std::string json;
    };
    // The answer is JSON text, so a string keeps its quotes, while undefined and functions, which
    // JSON cannot express, come back as null. The object and the function stand in parentheses
    // because a script would otherwise read them as a block and a declaration.
    Case const cases[] = {
        { "1+1", "2" },
        { "undefined", "null" },
        { "({ a: [1, 'x'], b: null })", R"({"a":[1,"x"],"b":null})" },
        { "document.title", R"("outside")" },
        { "(function () {})", "null" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(evaluated(*view, c.script), Result<std::string>(c.json)) << c.script;

    auto thrown = evaluated(*view, "throw new Error('boom')");
    ASSERT_FALSE(thrown.has_value());
    // Only the message is looked for, since the text around it is up to the web engine.
    EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();

    // An answer that comes after the view closed is never handed over.
    bool called = false;
    // The script keeps the page busy for 300 ms, so its answer cannot be ready when close is
    // called right after. The 800 ms wait further down then outlasts the script.
    ASSERT_TRUE(view->evaluate("const until = Date.now() + 300; while (Date.now() < until) {} 5",
                        [&](Result<std::string>) { called = true; })
                    .has_value());
    ASSERT_TRUE(view->close().has_value());
    test::spin_until([] { return false; }, 800ms);
    EXPECT_FALSE(called);
    EXPECT_EQ(view->evaluate("1", nullptr), Result<void>(std::unexpected(std::string("The view is closed."))));
}

TEST_F(GuiEmbeddedView, RealKeyPressesReachTheHookBeforeThePage)
{
    auto record = std::make_shared<HookRecord>();
    // Everything but the plain "f" is kept from the page.
    record->keep = [](shell::KeyPress const& press) { return press.key != "f" || press.ctrl; };
    auto view = add_view("keys-1", record);
    ASSERT_TRUE(view);
    // Each press carries the page's title, so the title has to be known before the first key.
    ASSERT_TRUE(test::spin_until([&] { return record->has("title outside"); }, 5s));
    ASSERT_TRUE(view->run_script("window.__keys = []; addEventListener('keydown', e => __keys.push(e.key));").has_value());
    auto* toplevel = toplevel_named(m_host);
    auto* child = marked_webview(toplevel, "keys-1", true);
    ASSERT_NE(child, nullptr);
    gtk_window_present(GTK_WINDOW(toplevel));
    gtk_widget_grab_focus(child);
    // Real key events go to whichever window and widget has the focus; pressing before both
    // conditions hold would send them elsewhere.
    ASSERT_TRUE(test::spin_until([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)) && gtk_widget_has_focus(child); },
        5s));

    struct Case {
        std::vector<unsigned> keyvals;   // held together, the last one is the key
        std::string key;
        std::string code;
        bool ctrl = false;
        bool shift = false;
    };
    // The key follows the modifiers and the code names the place on the keyboard: Shift with 1
    // gives "!" but still "Digit1". Control pressed alone expects ctrl to be false, as the state
    // is the one from before the press. The "f" comes last, so a key that slipped through earlier
    // would stand before it in the page's list.
    Case const cases[] = {
        { { GDK_KEY_Control_L, GDK_KEY_Shift_L, GDK_KEY_i }, "I", "KeyI", true, true },
        { { GDK_KEY_Control_L }, "Control", "ControlLeft" },
        { { GDK_KEY_Shift_L, GDK_KEY_1 }, "!", "Digit1", false, true },
        { { GDK_KEY_Return }, "Enter", "Enter" },
        { { GDK_KEY_Up }, "ArrowUp", "ArrowUp" },
        { { GDK_KEY_F5 }, "F5", "F5" },
        { { GDK_KEY_space }, " ", "Space" },
        { { GDK_KEY_bracketleft }, "[", "BracketLeft" },
        { { GDK_KEY_Shift_L, GDK_KEY_Tab }, "Tab", "Tab", false, true },
        { { GDK_KEY_f }, "f", "KeyF" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        record->keys.clear();
        ASSERT_EQ(test::press_keys(c.keyvals), Result<void>());
        ASSERT_TRUE(test::spin_until([&] { return record->keys.size() >= c.keyvals.size(); }, 5s));
        ASSERT_EQ(record->keys.size(), c.keyvals.size());
        auto const& press = record->keys.back();
        EXPECT_EQ(press.key, c.key);
        EXPECT_EQ(press.code, c.code);
        EXPECT_EQ(press.ctrl, c.ctrl);
        EXPECT_EQ(press.shift, c.shift);
        EXPECT_FALSE(press.alt);
        EXPECT_FALSE(press.meta);
        EXPECT_EQ(press.title, "outside");
    }

    // The page sees the key the hook let through, and none it kept.
    nlohmann::json keys;
    // The predicate runs a script, which runs the main loop itself, so the two waits are nested.
    EXPECT_TRUE(test::spin_until([&] {
        keys = gui().script("keys-1", "return __keys;");
        return keys.size() >= 1;
    }, 5s));
    EXPECT_EQ(keys, nlohmann::json::array({ "f" }));
}

TEST_F(GuiEmbeddedView, RealMousePressReachesTheHookAndBesideItThePage)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("mouse-1", record, { 20, 20 }, { 200, 150 });
    ASSERT_TRUE(view);
    // Listens in the capture phase, so the count does not depend on what the page's own elements
    // do with the event.
    gui().script(m_host, "window.__pressed = 0; addEventListener('mousedown', () => { __pressed++; }, true); return null;");
    auto* toplevel = toplevel_named(m_host);
    auto* child = marked_webview(toplevel, "mouse-1", true);
    auto* page = marked_webview(toplevel, m_host, false);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(page, nullptr);
    gtk_window_present(GTK_WINDOW(toplevel));
    // The click points are worked out from the layout, so the view must have reached its place
    // before the mouse moves.
    ASSERT_TRUE(test::spin_until([&] {
        return gtk_window_is_active(GTK_WINDOW(toplevel)) && placement_in(child, page) == Placement { 20, 20, 200, 150 };
    }, 5s));

    // Goes from the widget's coordinates to those of the toplevel, then adds the toplevel's origin
    // on the screen, since the mouse is driven in screen coordinates. The ASSERT inside leaves
    // only this lambda, not the test.
    auto const click = [&](GtkWidget* widget, int x, int y) {
        int wx = 0, wy = 0, origin_x = 0, origin_y = 0;
        gtk_widget_translate_coordinates(widget, toplevel, x, y, &wx, &wy);
        gdk_window_get_origin(gtk_widget_get_window(toplevel), &origin_x, &origin_y);
        ASSERT_EQ(test::click_at(origin_x + wx, origin_y + wy), Result<void>());
    };
    // With the view at 20, 20 this is the point 70, 70 of the page below, well inside the 200 by
    // 150 area.
    click(child, 50, 50);
    EXPECT_TRUE(test::spin_until([&] { return record->presses == 1; }, 5s));

    // Beside the view the click goes through the layer to the window's page.
    click(page, 400, 300);
    EXPECT_TRUE(test::spin_until([&] { return gui().script(m_host, "return __pressed;") == 1; }, 5s));
    EXPECT_EQ(record->presses, 1);
}

TEST_F(GuiEmbeddedView, PasteLandsInTheViewsPage)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("paste-2", record);
    ASSERT_TRUE(view);
    // Pasting needs an editable element that has the focus. The listener counts paste events, so
    // text that got in some other way can be told from a paste.
    gui().script("paste-2",
        "document.body.innerHTML = '<div id=\"composer\" contenteditable=\"true\" style=\"min-height:40px\"></div>';"
        "window.pastes = 0;"
        "const composer = document.getElementById('composer');"
        "composer.addEventListener('paste', () => { window.pastes += 1; });"
        "composer.focus();"
        "return true;");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pasted into the view", -1);
    ASSERT_TRUE(view->paste().has_value());
    // The text reaches the page only while the loop runs, as this process owns the clipboard and
    // has to hand its content over.
    EXPECT_TRUE(test::spin_until([&] {
        return gui().script("paste-2", "return document.getElementById('composer').textContent;") == "pasted into the view";
    }, 5s));
    EXPECT_EQ(gui().script("paste-2", "return window.pastes;"), 1);
}

// A host may close the view from inside one of its hooks; nothing of the
// view runs afterwards, and the view is let go once the hook returns.
TEST_F(GuiEmbeddedView, HookMayCloseItsView)
{
    // The hook needs the view, but the view exists only after it was added with that hook. The
    // holder is shared by both sides and filled in afterwards; until then the hook finds it empty.
    auto holder = std::make_shared<std::shared_ptr<shell::WebView>>();
    auto titles = std::make_shared<std::vector<std::string>>();
    shell::EmbeddedViewOptions options;
    options.label = "self-closing-1";
    options.url = outside("/page.html");
    options.hooks.on_title_changed = [holder, titles](std::string const& title) {
        titles->push_back(title);
        if (title == "closing" && *holder) {
            EXPECT_TRUE((*holder)->close().has_value());
            // Gives up the test's only strong reference while the hook is still running, which is
            // the moment this test is about.
            holder->reset();
        }
    };
    auto added = gui().shell().add_embedded_view(m_host, options);
    ASSERT_TRUE(added.has_value()) << added.error();
    // Taken before the move below, which leaves the added pointer empty and the holder as the
    // test's only owner.
    std::weak_ptr<shell::WebView> const weak = *added;
    *holder = std::move(*added);
    ASSERT_TRUE(test::spin_until([&] { return std::ranges::find(*titles, "outside") != titles->end(); }, 5s));

    // The second title is set 50 ms after the first. If the page or its hooks were still alive by
    // then, "after" would end up in the list.
    ASSERT_TRUE((*holder)->run_script("document.title = 'closing'; setTimeout(() => { document.title = 'after'; }, 50);")
                    .has_value());
    // Expiry shows that the shell has dropped its references too, not only the test.
    EXPECT_TRUE(test::spin_until([&] { return weak.expired(); }, 5s));
    test::spin_until([] { return false; }, 300ms);
    EXPECT_EQ(titles->back(), "closing");
    EXPECT_FALSE(gui().shell().webview("self-closing-1"));
}

TEST_F(GuiEmbeddedView, ViewsGoWithTheirWindow)
{
    auto record = std::make_shared<HookRecord>();
    auto view = add_view("orphan-1", record);
    ASSERT_TRUE(view);
    // Returns only once the window's label is gone, so the checks below need no further wait. The
    // test keeps its own pointer to the view throughout.
    gui().close_window(m_host);
    EXPECT_FALSE(gui().shell().webview("orphan-1"));
    for (auto const& each : gui().shell().webviews())
        EXPECT_NE(each->label(), "orphan-1");
    Result<void> const closed = std::unexpected(std::string("The view is closed."));
    EXPECT_EQ(view->set_position({ 1, 1 }), closed);
    EXPECT_EQ(view->run_script("1"), closed);
    // Closing a view that went with its window is reported as an error and not passed over as
    // done.
    EXPECT_EQ(view->close(), closed);
}

} // namespace
} // namespace quorval
