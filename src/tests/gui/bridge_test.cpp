// The bridge between pages and the back end: calls, channels and events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/facilities.h"
#include "tests/gui/gui_harness.h"

using namespace quorval;
using quorval::test::gui;

namespace {

// The application page, opened once and shared by the tests that need it.
void open_main()
{
    // Whichever test comes first opens the page. Later tests get the same one with its state, such
    // as the window title or window.testEvents, so they must set up what they depend on.
    if (!gui().shell().window("main"))
        gui().open_window("main", "index.html");
}

TEST(GuiBridge, PlaceholderPageCallsSyncAndTaskCommands)
{
    open_main();
    // A command that answers when it should fail pushes 'answered', so the mistake shows at its
    // own place in the list. The version text is filled in after loading, hence the polling: at
    // most 200 rounds of 10 ms, about two seconds.
    auto const result = gui().script("main", R"js(
        const sync = await __QUORVAL__.invoke('test_sync_echo', { word: 'hello' });
        const task = await __QUORVAL__.invoke('test_task_add', { a: 2, b: 40 });
        const failures = [];
        for (const command of ['test_fail', 'no_such_command', 'plugin:tray|new', 'plugin:window|set_size']) {
          try { await __QUORVAL__.invoke(command); failures.push('answered'); } catch (e) { failures.push(e); }
        }
        const version = document.getElementById('version');
        for (let i = 0; i < 200 && !version.textContent; i++) await new Promise(r => setTimeout(r, 10));
        return { sync, task, failures, title: document.querySelector('h1').textContent, version: version.textContent };
    )js");
    EXPECT_EQ(result["sync"], nlohmann::json::parse(R"({"word": "hello", "onLoop": true})"));
    EXPECT_EQ(result["task"], 42);
    // One refusal of each kind, in the order of the script's list: the command's own error, an
    // unknown name, a plugin command the shell lacks, and one this page has no grant for.
    EXPECT_EQ(result["failures"], nlohmann::json::parse(R"([
        "It failed.",
        "Command no_such_command not found",
        "Command plugin:tray|new is not supported by this shell",
        "Command plugin:window|set_size not allowed by ACL"])"));
    EXPECT_EQ(result["title"], "Quorval");
    EXPECT_EQ(result["version"], "Version 1.1.117");

    auto const calls = gui().seen_calls();
    auto const sync = std::ranges::find(calls, std::string("test_sync_echo"), &test::SeenCall::command);
    // Stops the test here if the call was not seen, since the lines below dereference the
    // iterator.
    ASSERT_NE(sync, calls.end());
    // The script passed neither origin nor label; both were attached to the call on its way to the
    // back end.
    EXPECT_EQ(sync->origin, "quorval://localhost");
    EXPECT_EQ(sync->webview_label, "main");
}

TEST(GuiBridge, ChannelDeliversEveryMessageInOrder)
{
    open_main();
    // The handler is set before the invoke so that no early message is missed. The script waits
    // for the answer and for the 300th message separately, so it does not depend on which of them
    // arrives first.
    auto const result = gui().script("main", R"js(
        const channel = __QUORVAL__.channel();
        const got = [];
        const all = new Promise(resolve => {
          channel.onmessage = message => { got.push(message); if (got.length === 300) resolve(); };
        });
        const answer = await __QUORVAL__.invoke('test_stream', { channel, count: 300 });
        await all;
        return { answer, got };
    )js");
    EXPECT_EQ(result["answer"], 300);
    // Comparing with the whole run 0 to 299 catches lost, repeated and swapped messages alike.
    nlohmann::json want = nlohmann::json::array();
    for (int i = 0; i < 300; ++i)
        want.push_back(i);
    EXPECT_EQ(result["got"], want);
}

TEST(GuiBridge, EventsReachTheListeningWindowsOnly)
{
    open_main();
    // The list is reset because the page is shared. Awaiting stop() makes sure that the second
    // listener is gone before the back end emits anything.
    ASSERT_EQ(gui().script("main", R"js(
        window.testEvents = [];
        await __QUORVAL__.listen('test:ping', event => window.testEvents.push(event.payload));
        const stop = await __QUORVAL__.listen('test:stopped', event => window.testEvents.push('stopped'));
        await stop();
        return true;
    )js"),
        true);
    // Of the five events only 2 and {"n": 3} may arrive: 1 is addressed to another label, 4 has
    // lost its listener and 5 never had one. An emit that no page hears still succeeds.
    ASSERT_TRUE(gui().shell().emit_to("elsewhere", "test:ping", 1).has_value());
    ASSERT_TRUE(gui().shell().emit_to("main", "test:ping", 2).has_value());
    ASSERT_TRUE(gui().shell().emit("test:ping", Json { { "n", 3 } }).has_value());
    ASSERT_TRUE(gui().shell().emit("test:stopped", 4).has_value());
    ASSERT_TRUE(gui().shell().emit("test:other", 5).has_value());
    // Events and scripts reach the page in the order they were sent.
    auto const got = gui().script("main", "return window.testEvents;");
    EXPECT_EQ(got, nlohmann::json::parse(R"([2, {"n": 3}])"));
}

TEST(GuiBridge, PageEventsReachOtherPagesAndTheBackEnd)
{
    open_main();
    gui().open_window("main-2", "index.html");
    // The listener has to be in place before the other page emits, as the script below sends its
    // event just once.
    ASSERT_EQ(gui().script("main-2", R"js(
        window.testEvents = [];
        await __QUORVAL__.listen('test:hello', event => window.testEvents.push(event.payload));
        return true;
    )js"),
        true);
    // The first event goes to a single page, the second to everyone. The second page does not
    // listen for test:leak, so only 'to you' shows up there, while the back end sees 'announced'
    // exactly once.
    gui().script("main", "await __QUORVAL__.emitTo('main-2', 'test:hello', 'to you'); "
                         "await __QUORVAL__.emit('test:leak', 'announced'); return true;");
    EXPECT_EQ(gui().script("main-2", "return window.testEvents;"), nlohmann::json::parse(R"(["to you"])"));
    EXPECT_EQ(gui().announced("test:leak"), std::vector<Json> { Json("announced") });
    gui().close_window("main-2");
}

TEST(GuiBridge, RawBodiesArriveWithTheirHeaders)
{
    open_main();
    // The bytes are the whole body, so the key has to travel as a header beside them. The value
    // 250 would show up any signed or text conversion on the way.
    auto const result = gui().script("main", R"js(
        return await __QUORVAL__.invoke('test_raw', new Uint8Array([1, 2, 250]), { headers: { 'x-preview-key': 'p-7' } });
    )js");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"raw": true, "bytes": [1, 2, 250], "key": "p-7"})"));
}

TEST(GuiBridge, ByteAnswersArriveAsAnArrayBuffer)
{
    open_main();
    // An ArrayBuffer has no useful JSON form, so the script copies its bytes into a plain array
    // before returning. 0 and 255 are the two ends of the byte range.
    auto const result = gui().script("main", R"js(
        const answer = await __QUORVAL__.invoke('test_bytes');
        return { buffer: answer instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(answer)) };
    )js");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"buffer": true, "bytes": [0, 7, 255]})"));
}

TEST(GuiBridge, FacilityGrantsFollowTheCallingWindowsLabel)
{
    gui().open_window("helper", "index.html");
    // Each refusal is caught and kept as a value, so one script reports all three outcomes. The
    // label "helper" has no grant for the app and event plugins yet, but the application's own
    // command answers it.
    auto const before = gui().script("helper", R"js(
        const out = {};
        try { out.version = await __QUORVAL__.invoke('plugin:app|version'); } catch (e) { out.version = e; }
        try { await __QUORVAL__.listen('test:helper', () => {}); out.listen = 'granted'; } catch (e) { out.listen = e; }
        out.app = (await __QUORVAL__.invoke('test_sync_echo', {})).onLoop;
        return out;
    )js");
    EXPECT_EQ(before, nlohmann::json::parse(R"({"version": "Command plugin:app|version not allowed by ACL",
        "listen": "Command plugin:event|listen not allowed by ACL", "app": true})"));

    // The grant is added while the page is open, and the same page can listen right afterwards
    // without a reload, so grants are looked up at the time of the call.
    shell::Capability capability;
    capability.identifier = "helper";
    capability.windows = { "helper" };
    capability.permissions = { "core:event:default" };
    ASSERT_TRUE(gui().shell().capabilities().add_capability(capability).has_value());
    EXPECT_EQ(gui().script("helper", "await __QUORVAL__.listen('test:helper', () => {}); return 'granted';"), "granted");
    gui().close_window("helper");
}

TEST(GuiBridge, PagesAskTheirWindowAboutItself)
{
    open_main();
    // The title is set and awaited before it is read back, and the store entry likewise. The join
    // resolves the parent step: /papers, a and ../b.pdf give /papers/b.pdf.
    auto const result = gui().script("main", R"js(
        await __QUORVAL__.invoke('plugin:window|set_title', { value: 'Quorval - notes' });
        return {
          title: await __QUORVAL__.invoke('plugin:window|title'),
          visible: await __QUORVAL__.invoke('plugin:window|is_visible'),
          windows: (await __QUORVAL__.invoke('plugin:window|get_all_windows')).includes('main'),
          name: await __QUORVAL__.invoke('plugin:app|name'),
          joined: await __QUORVAL__.invoke('plugin:path|join', { paths: ['/papers', 'a', '../b.pdf'] }),
          stored: await (async () => {
            await __QUORVAL__.invoke('plugin:store|set', { path: 'settings.json', key: 'zoom', value: 1.25 });
            return await __QUORVAL__.invoke('plugin:store|get', { path: 'settings.json', key: 'zoom' });
          })(),
        };
    )js");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"title": "Quorval - notes", "visible": true, "windows": true,
        "name": "Quorval", "joined": "/papers/b.pdf", "stored": 1.25})"));
    // The page and the back end share one store, so the value is visible from this side too.
    EXPECT_EQ(gui().shell().store().get("settings.json", "zoom"), Json(1.25));
}

} // namespace
