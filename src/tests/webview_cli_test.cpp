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

using nlohmann::json;

class WebviewCli : public ::testing::Test {
protected:
    test::TempHome home;
    test::CliSession cli { "QUORVAL_SECRETS=memory" };

    json answer_of(std::string const& command, json args)
    {
        auto const line = cli.request(command, std::move(args));
        return line.contains("ok") ? line["ok"] : json { { "error", line.value("error", json()) } };
    }
};

TEST_F(WebviewCli, AViewLivesFromCreateToDestroyAndReportsWhereItIs)
{
    json const opts = { { "label", "chat:claude" }, { "url", "https://claude.ai/new" }, { "x", 10 }, { "y", 20 },
        { "width", 300 }, { "height", 400 } };
    EXPECT_EQ(answer_of("webview_create", { { "opts", opts } }), json(nullptr));
    auto const arrived = cli.wait_for_event("webview:navigated:chat:claude", [](json const&) { return true; });
    EXPECT_EQ(arrived, json("https://claude.ai/new"));

    EXPECT_EQ(answer_of("webview_create", { { "opts", json { { "label", "main-3" }, { "url", "https://a.org/" }, { "x", 0 },
                                                                 { "y", 0 }, { "width", 1 }, { "height", 1 } } } }),
        (json { { "error", "'main-3' is reserved for the app's own windows" } }));
    EXPECT_EQ(answer_of("webview_navigate", { { "label", "chat:claude" }, { "url", "file:///etc/passwd" } }),
        (json { { "error", "refusing to navigate embedded webview to scheme: file" } }));
    EXPECT_EQ(answer_of("webview_navigate", { { "label", "chat:claude" }, { "url", "https://claude.ai/chat/1" } }), json(nullptr));
    EXPECT_EQ(cli.wait_for_event("webview:navigated:chat:claude", [](json const& url) { return url == "https://claude.ai/chat/1"; }),
        json("https://claude.ai/chat/1"));
    EXPECT_EQ(answer_of("webview_get_url", { { "label", "chat:claude" } }), (json { { "url", "https://claude.ai/chat/1" } }));
    EXPECT_EQ(answer_of("webview_set_bounds", { { "opts", json::array({ "chat:claude", 1, 2, 3, 4 }) } }), json(nullptr));
    EXPECT_EQ(answer_of("webview_set_visible", { { "label", "chat:claude" }, { "visible", false } }), json(nullptr));
    EXPECT_EQ(answer_of("webview_eval_with_result", { { "label", "chat:claude" }, { "js", "document.title" } }), json("null"));
    EXPECT_EQ(answer_of("webview_zoom_set", { { "label", "chat:claude" }, { "level", 4 } }), json(3.0));
    EXPECT_EQ(answer_of("webview_list_native_labels", json::object()), json::array({ "chat:claude" }));
    EXPECT_EQ(answer_of("webview_set_active", { { "label", "chat:claude" } }), json(nullptr));
    EXPECT_EQ(answer_of("webview_reload", { { "label", "chat:claude" } }), json(nullptr));

    EXPECT_EQ(answer_of("webview_destroy", { { "label", "chat:claude" } }), json(nullptr));
    EXPECT_EQ(answer_of("webview_get_url", { { "label", "chat:claude" } }), (json { { "url", "" } }));
    EXPECT_EQ(answer_of("webview_list_native_labels", json::object()), json::array());
    EXPECT_EQ(answer_of("webview_reload", { { "label", "chat:claude" } }),
        (json { { "error", "webview 'chat:claude' not found" } }));
    // The level outlives the view.
    EXPECT_EQ(answer_of("webview_zoom_get", { { "label", "chat:claude" } }), json(3.0));
}

} // namespace
} // namespace quorval
