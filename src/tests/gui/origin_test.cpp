// Pages of any origin but the application's own reach nothing: neither the
// application's commands nor the shell's facility commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/gui/gui_harness.h"

using namespace quorval;
using quorval::test::gui;

namespace {

// Tries commands from pages of the harness server's origin, once as a window's own page and once
// as a frame inside the application's page. What the page sees is only half the check: each test
// also searches the calls the back end recorded, by exact origin string, and the payloads
// announced for test:leak.
bool reached_back_end_from(std::string const& origin)
{
    auto const calls = gui().seen_calls();
    return std::ranges::any_of(calls, [&](test::SeenCall const& call) { return call.origin == origin; });
}

TEST(GuiOrigins, LoopbackPageIsRefused)
{
    // The label is one the grants cover, so only the page's origin stands in the way.
    gui().open_window("main-9", gui().server().origin() + "/page.html");
    // A refusal makes invoke throw, so each try is caught on its own and the later commands still
    // run.
    auto const result = gui().script("main-9", R"js(
        const results = {};
        for (const [command, args] of [['test_sync_echo', {}], ['plugin:event|emit', { event: 'test:leak', payload: 'page' }],
                                       ['plugin:app|version', {}]]) {
          try { await __QUORVAL__.invoke(command, args); results[command] = 'answered'; }
          catch (e) { results[command] = 'refused'; }
        }
        return results;
    )js");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"test_sync_echo": "refused", "plugin:event|emit": "refused",
        "plugin:app|version": "refused"})"));
    EXPECT_FALSE(reached_back_end_from(gui().server().origin()));
    // The payload names the sender: this page emits "page" and the next test looks for "frame", so
    // a leak points to its test.
    for (auto const& payload : gui().announced("test:leak"))
        EXPECT_NE(payload, "page");
    gui().close_window("main-9");
}

TEST(GuiOrigins, OutsideFrameInsideTheAppPageIsRefused)
{
    // The main window may be there already, so it is reused.
    if (!gui().shell().window("main"))
        gui().open_window("main", "index.html");
    // The message listener is in place before the frame gets its address, so an early answer is
    // not missed.
    auto const result = gui().script("main", "const frame = document.createElement('iframe');"
                                             "const answer = new Promise(resolve => addEventListener('message', e => resolve(e.data), { once: true }));"
                                             "frame.src = '"
            + gui().server().origin() + "/frame.html';"
                                        "document.body.appendChild(frame);"
                                        "const out = await answer; frame.remove(); return out;");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"app": "refused", "facility": "refused"})"));
    EXPECT_FALSE(reached_back_end_from(gui().server().origin()));
    for (auto const& payload : gui().announced("test:leak"))
        EXPECT_NE(payload, "frame");
}

} // namespace
