// The embedded-view commands through quorval-cli as the front end calls them:
// the memory shell's views take each navigation as a finished load, so the
// front end hears where its views are.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/temp_home.h"
#include "tests/support/cli_session.h"

namespace quorval {
namespace {

using WebviewJson = nlohmann::json;

// Members are built in this order and destroyed in reverse, so the temporary home is there before
// the session starts and is removed only after it ends.
class WebviewCli : public ::testing::Test {
protected:
    test::TempHome home;
    test::CliSession cli { "QUORVAL_SECRETS=memory" };

    WebviewJson answer_of(std::string const& command, WebviewJson args)
    {
        // Unwraps one reply: a success gives the bare value, a failure an object with only
        // "error". The test is for the presence of "ok", not its value, because a command with
        // nothing to return answers with a null "ok".
        auto const line = cli.request(command, std::move(args));
        return line.contains("ok") ? line["ok"] : WebviewJson { { "error", line.value("error", WebviewJson()) } };
    }
};

// One long test, since each step relies on the state the earlier ones left behind.
TEST_F(WebviewCli, AViewLivesFromCreateToDestroyAndReportsWhereItIs)
{
    WebviewJson const opts = { { "label", "chat:claude" }, { "url", "https://claude.ai/new" }, { "x", 10 }, { "y", 20 },
        { "width", 300 }, { "height", 400 } };
    EXPECT_EQ(answer_of("webview_create", { { "opts", opts } }), WebviewJson(nullptr));
    // Any event will do here, as the view has only been sent to one address so far.
    auto const arrived = cli.wait_for_event("webview:navigated:chat:claude", [](WebviewJson const&) { return true; });
    EXPECT_EQ(arrived, WebviewJson("https://claude.ai/new"));

    // A label of the app's own windows is refused, and the view list further down shows that no
    // such view was made.
    EXPECT_EQ(answer_of("webview_create", { { "opts", WebviewJson { { "label", "main-3" }, { "url", "https://a.org/" }, { "x", 0 },
                                                                 { "y", 0 }, { "width", 1 }, { "height", 1 } } } }),
        (WebviewJson { { "error", "'main-3' is reserved for the app's own windows" } }));
    EXPECT_EQ(answer_of("webview_navigate", { { "label", "chat:claude" }, { "url", "file:///etc/passwd" } }),
        (WebviewJson { { "error", "refusing to navigate embedded webview to scheme: file" } }));
    EXPECT_EQ(answer_of("webview_navigate", { { "label", "chat:claude" }, { "url", "https://claude.ai/chat/1" } }), WebviewJson(nullptr));
    // Waits for this particular address, so the event from the creation cannot be taken for the
    // new one.
    EXPECT_EQ(cli.wait_for_event("webview:navigated:chat:claude", [](WebviewJson const& url) { return url == "https://claude.ai/chat/1"; }),
        WebviewJson("https://claude.ai/chat/1"));
    EXPECT_EQ(answer_of("webview_get_url", { { "label", "chat:claude" } }), (WebviewJson { { "url", "https://claude.ai/chat/1" } }));
    // The options may also come as an array: label, x, y, width, height.
    EXPECT_EQ(answer_of("webview_set_bounds", { { "opts", WebviewJson::array({ "chat:claude", 1, 2, 3, 4 }) } }), WebviewJson(nullptr));
    EXPECT_EQ(answer_of("webview_set_visible", { { "label", "chat:claude" }, { "visible", false } }), WebviewJson(nullptr));
    // The result of a script is passed back as text, so this is the string "null" and not a JSON
    // null.
    EXPECT_EQ(answer_of("webview_eval_with_result", { { "label", "chat:claude" }, { "js", "document.title" } }), WebviewJson("null"));
    // A level of 4 is asked for and 3.0 comes back: the answer is the level in force, not the one
    // requested.
    EXPECT_EQ(answer_of("webview_zoom_set", { { "label", "chat:claude" }, { "level", 4 } }), WebviewJson(3.0));
    EXPECT_EQ(answer_of("webview_list_native_labels", WebviewJson::object()), WebviewJson::array({ "chat:claude" }));
    EXPECT_EQ(answer_of("webview_set_active", { { "label", "chat:claude" } }), WebviewJson(nullptr));
    EXPECT_EQ(answer_of("webview_reload", { { "label", "chat:claude" } }), WebviewJson(nullptr));

    EXPECT_EQ(answer_of("webview_destroy", { { "label", "chat:claude" } }), WebviewJson(nullptr));
    // Asking a destroyed view for its address gives an empty one, while reloading it is an error.
    EXPECT_EQ(answer_of("webview_get_url", { { "label", "chat:claude" } }), (WebviewJson { { "url", "" } }));
    EXPECT_EQ(answer_of("webview_list_native_labels", WebviewJson::object()), WebviewJson::array());
    EXPECT_EQ(answer_of("webview_reload", { { "label", "chat:claude" } }),
        (WebviewJson { { "error", "webview 'chat:claude' not found" } }));
    // The level outlives the view.
    EXPECT_EQ(answer_of("webview_zoom_get", { { "label", "chat:claude" } }), WebviewJson(3.0));
}

} // namespace
} // namespace quorval
