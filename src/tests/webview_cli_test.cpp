// The embedded-view commands through quorval-cli as the front end calls them:
// the memory shell's views take each navigation as a finished load, so the
// front end hears where its views are.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/temp_home.h"
#include "tests/cli_session.h"

namespace quorval {
namespace {

using WebviewCliJson = nlohmann::json;

// Runs the commands through a real quorval-cli session. home is declared before cli, so it is
// built first and removed last, after the session has ended.
class WebviewCli : public ::testing::Test {
protected:
    test::TempHome home;
    test::CliSession cli { "QUORVAL_SECRETS=memory" };

    // Turns a reply line into one comparable value: what stands under "ok", or an object with the
    // "error". The key is looked for and not its value, because most commands succeed with null.
    WebviewCliJson answer_of(std::string const& command, WebviewCliJson args)
    {
        auto const line = cli.request(command, std::move(args));
        return line.contains("ok") ? line["ok"] : WebviewCliJson { { "error", line.value("error", WebviewCliJson()) } };
    }
};

// One view is followed through its whole life, so the steps depend on each other: later answers
// rest on the address, level and label set earlier.
TEST_F(WebviewCli, AViewLivesFromCreateToDestroyAndReportsWhereItIs)
{
    WebviewCliJson const opts = { { "label", "chat:claude" }, { "url", "https://claude.ai/new" }, { "x", 10 }, { "y", 20 },
        { "width", 300 }, { "height", 400 } };
    EXPECT_EQ(answer_of("webview_create", { { "opts", opts } }), WebviewCliJson(nullptr));
    // Any payload will do, since no navigation has been asked for apart from the creation.
    auto const arrived = cli.wait_for_event("webview:navigated:chat:claude", [](WebviewCliJson const&) { return true; });
    EXPECT_EQ(arrived, WebviewCliJson("https://claude.ai/new"));

    EXPECT_EQ(answer_of("webview_create", { { "opts", WebviewCliJson { { "label", "main-3" }, { "url", "https://a.org/" }, { "x", 0 },
                                                                 { "y", 0 }, { "width", 1 }, { "height", 1 } } } }),
        (WebviewCliJson { { "error", "'main-3' is reserved for the app's own windows" } }));
    // Refused for its scheme, so the view stays on its first page until the next navigation.
    EXPECT_EQ(answer_of("webview_navigate", { { "label", "chat:claude" }, { "url", "file:///etc/passwd" } }),
        (WebviewCliJson { { "error", "refusing to navigate embedded webview to scheme: file" } }));
    EXPECT_EQ(answer_of("webview_navigate", { { "label", "chat:claude" }, { "url", "https://claude.ai/chat/1" } }), WebviewCliJson(nullptr));
    // The creation may have left further events of this name, so the wait passes over those with
    // another address.
    EXPECT_EQ(cli.wait_for_event("webview:navigated:chat:claude", [](WebviewCliJson const& url) { return url == "https://claude.ai/chat/1"; }),
        WebviewCliJson("https://claude.ai/chat/1"));
    EXPECT_EQ(answer_of("webview_get_url", { { "label", "chat:claude" } }), (WebviewCliJson { { "url", "https://claude.ai/chat/1" } }));
    EXPECT_EQ(answer_of("webview_set_bounds", { { "opts", WebviewCliJson::array({ "chat:claude", 1, 2, 3, 4 }) } }), WebviewCliJson(nullptr));
    EXPECT_EQ(answer_of("webview_set_visible", { { "label", "chat:claude" }, { "visible", false } }), WebviewCliJson(nullptr));
    // The memory shell's view answers with the text null whatever the script is.
    EXPECT_EQ(answer_of("webview_eval_with_result", { { "label", "chat:claude" }, { "js", "document.title" } }), WebviewCliJson("null"));
    // Level 4 is above the limit and becomes 3, which is the level read again at the end.
    EXPECT_EQ(answer_of("webview_zoom_set", { { "label", "chat:claude" }, { "level", 4 } }), WebviewCliJson(3.0));
    EXPECT_EQ(answer_of("webview_list_native_labels", WebviewCliJson::object()), WebviewCliJson::array({ "chat:claude" }));
    EXPECT_EQ(answer_of("webview_set_active", { { "label", "chat:claude" } }), WebviewCliJson(nullptr));
    EXPECT_EQ(answer_of("webview_reload", { { "label", "chat:claude" } }), WebviewCliJson(nullptr));

    EXPECT_EQ(answer_of("webview_destroy", { { "label", "chat:claude" } }), WebviewCliJson(nullptr));
    // After the destroy the address is empty and still an answer, while a command that needs the
    // view fails.
    EXPECT_EQ(answer_of("webview_get_url", { { "label", "chat:claude" } }), (WebviewCliJson { { "url", "" } }));
    EXPECT_EQ(answer_of("webview_list_native_labels", WebviewCliJson::object()), WebviewCliJson::array());
    EXPECT_EQ(answer_of("webview_reload", { { "label", "chat:claude" } }),
        (WebviewCliJson { { "error", "webview 'chat:claude' not found" } }));
    // The level outlives the view.
    EXPECT_EQ(answer_of("webview_zoom_get", { { "label", "chat:claude" } }), WebviewCliJson(3.0));
}

} // namespace
} // namespace quorval
