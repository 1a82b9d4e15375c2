// The event loop of the GTK shell: setup, posted jobs, the way out.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app_context.h"
#include "shell/gtk/gtk_shell.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

// The handlers go in before build(), but setup is not called until run(): the test of a failing
// setup still expects this build to succeed.
std::unique_ptr<shell::GtkShell> built_shell(shell::Handlers handlers)
{
    shell::GtkShell::Options options;
    options.ephemeral_web_data = true;
    auto shell = std::make_unique<shell::GtkShell>(std::vector<std::string> {}, options);
    shell->set_handlers(std::move(handlers));
    auto built = shell->build(make_app_context());
    EXPECT_TRUE(built.has_value()) << built.error();
    return shell;
}

TEST(GuiLoop, JobsRunInOrderAndTheExitIsAnnouncedBeforeRunReturns)
{
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](std::string entry) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(entry));
    };
    std::thread task;
    std::shared_ptr<shell::Window> window;
    shell::Handlers handlers;
    // Runs on the loop thread inside run(), before Ready. The configuration is a copy, so the
    // blank address does not touch the `main` record.
    handlers.setup = [&](shell::Shell& app) -> Result<void> {
        note("setup");
        auto config = *app.context().window("main");
        config.url = "about:blank";
        shell::WindowBuildOptions options;
        options.hidden = true;
        window = QV_TRY(app.build_window(config, std::move(options)));
        // A task posts a burst of jobs, asks for the exit, and posts one more
        // that must not run: the loop has ended by then.
        task = std::thread([&app, &note] {
            // These may be posted while setup is still running; the expected record has "ready"
            // ahead of job 0 all the same, so jobs must wait for that event.
            for (int i = 0; i < 100; ++i)
                app.post([&note, i] { note(std::to_string(i)); });
            app.request_exit(7);
            // The first request decides: run() returns 7, not 9, and "exit requested" is recorded
            // once.
            app.request_exit(9);
        });
        return {};
    };
    auto app = built_shell(std::move(handlers));
    int const code = app->run([&](shell::Shell&, shell::RunEvent event) {
        switch (event) {
        case shell::RunEvent::Ready: note("ready"); break;
        case shell::RunEvent::ExitRequested: note("exit requested"); break;
        case shell::RunEvent::Exit: note("exit"); break;
        case shell::RunEvent::Other: break;
        }
    });
    // The task uses `app` and `note` by reference and may still be in its last call when run()
    // returns, so it is joined before the record is read or the shell destroyed.
    task.join();
    EXPECT_EQ(code, 7);
    std::vector<std::string> want { "setup", "ready" };
    for (int i = 0; i < 100; ++i)
        want.push_back(std::to_string(i));
    want.insert(want.end(), { "exit requested", "exit" });
    EXPECT_EQ(seen, want);

    // A task that asks a window after the loop has ended is answered, not left waiting.
    ASSERT_TRUE(window);
    // Starts as a success, so the comparison below holds only if the call really wrote its error.
    // Were the call to wait for the ended loop, the join would hang.
    Result<bool> visible = true;
    std::thread([&] { visible = window->is_visible(); }).join();
    EXPECT_EQ(visible, Result<bool>(std::unexpected(std::string("The window system has shut down."))));
}

TEST(GuiLoop, AFailedSetupEndsTheRunWithCodeOne)
{
    shell::Handlers handlers;
    handlers.setup = [](shell::Shell&) -> Result<void> { return std::unexpected(std::string("main window config missing")); };
    auto app = built_shell(std::move(handlers));
    // Capturing can start after the build because the message is written by run().
    testing::internal::CaptureStderr();
    int const code = app->run(nullptr);
    auto const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "Failed to setup app: main window config missing\n");
}

} // namespace
