// The shut-down's shipping run: when the window "main" is destroyed, after
// the workspaces' final save, one batch of the stored events goes out; the
// destruction of any other window ships nothing.
#include "app_context.h"
#include "areas/area_setup.h"
#include "base/runtime.h"
#include "dispatch/dispatcher.h"
#include "menu/app_menu.h"
#include "services/analytics.h"
#include "services/analytics_store.h"
#include "shell/memory_shell.h"
#include "startup.h"
#include "state/app_state.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "tests/support/test_services.h"
#include "windows/app_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// One event is stored, then the window event handler is called by hand, first for "main-2" and
// then for "main", while a fake HTTP server collects the requests that arrive. The database path
// and the endpoint are set before the event is emitted and before a window is destroyed. The test
// then checks the request count, the request body and the store that is left behind.
TEST(AnalyticsShutdown, DestroyingMainShipsOneBatchAndOtherWindowsShipNothing)
{
    test::TempHome home;
    testing::FakeHttpServer server;
    server.route("POST", "/api/events/batch", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    // The flag is set through a free function and not on app, so a value left by an earlier test
    // in the same process could reach this one.
    set_exit_requested(false);
    shell::MemoryShell app;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    AppServices services = test::make_test_services(runtime);
    Dispatcher dispatcher { runtime };
    AreaSetup areas { dispatcher, std::make_shared<AppServices const>(services) };
    app.manage(std::make_shared<FreshWindows>());
    app.manage(std::make_shared<LastFocusedWindow>());
    app.manage(std::make_shared<QuickEntryState>());
    app.manage(std::make_shared<AppMenuState>());
    app.manage(std::make_shared<VoiceEngine>());
    auto analytics = std::make_shared<Analytics>();
    app.manage(analytics);
    ASSERT_TRUE(app.build(make_app_context()).has_value());
    app.adopt_loop_thread();

    analytics->record_db_path_once(home.root() / "analytics.db");
    analytics->set_endpoint(server.base_url(), "k", std::nullopt, std::nullopt);
    analytics->emit("closing", nullptr);

    // Waits up to ten seconds for `count` requests and returns the number really seen, so a second
    // batch gives 2 where 1 is expected. With a count of 0 the loop ends at once and only the last
    // pause is waited.
    auto const wait_for_batches = [&server](std::size_t count) {
        auto const limit = std::chrono::steady_clock::now() + 10s;
        while (server.requests().size() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        // Long enough for a run that should not happen to show.
        std::this_thread::sleep_for(200ms);
        return server.requests().size();
    };
    // The event is still stored at this point, so zero requests means the window was passed over
    // and not that there was nothing to send.
    on_window_event(app, areas, "main-2", shell::WindowEvent { shell::WindowEventKind::Destroyed, false, {} });
    EXPECT_EQ(wait_for_batches(0), 0u);
    on_window_event(app, areas, "main", shell::WindowEvent { shell::WindowEventKind::Destroyed, false, {} });
    ASSERT_EQ(wait_for_batches(1), 1u);
    EXPECT_NE(server.requests()[0].body.find("\"type\":\"closing\""), std::string::npos);
    // An empty batch shows that the delivered event was also deleted from the store.
    EXPECT_TRUE((*analytics->open_store())->select_batch()->empty());
    EXPECT_TRUE(runtime.stop_within(10s));
}

} // namespace
} // namespace quorval
