// The git panel's status subscriptions, on real repositories with git reading
// a configuration of the test's own, and pollers waiting on a clock the test
// moves itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "areas/area_setup.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "dispatch/dispatcher.h"
#include "git/git_runner.h"
#include "git/status_watches.h"
#include "services/app_services.h"
#include "shell/ipc.h"
#include "shell/memory_shell.h"
#include "support/temp_folder.h"
#include "support/test_git.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/test_services.h"
#include "windows/app_windows.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// Waits up to 20 s of real time for `done`.
bool wait_until(std::function<bool()> const& done)
{
    // Real time is used here rather than the test's manual clock, which stands still unless a test
    // advances it. A wait that can never succeed therefore ends in false after 20 s instead of
    // hanging the run.
    auto const give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// A channel that keeps what it is sent, for tests that drive the table itself.
struct RecordingChannel {
    // Both members are shared pointers because a sender may outlive this object: a poller can
    // still hold one when the test body returns. Copies of the struct also share one mutex and one
    // list.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Json>> got = std::make_shared<std::vector<Json>>();

    shell::ChannelSender sender(std::uint32_t id) const
    {
        // The init-captures copy the two pointers rather than `this`, so the callback stays valid
        // on its own. It runs on whichever thread sends, hence the lock here and in count().
        return shell::ChannelSender(id, "main", [mutex = mutex, got = got](Json const& message) {
            std::lock_guard lock(*mutex);
            got->push_back(message);
            return true;
        });
    }
    std::size_t count() const
    {
        std::lock_guard lock(*mutex);
        return got->size();
    }
};

// Runs the subscriptions through the real command path: call() invokes a command on the in-memory
// shell, the dispatcher answers it, and statuses come back as channel messages that received()
// filters out. Only the clock is artificial; git runs as a real child process on folders below the
// temporary one.
class GitStatusSubscriptionTest : public ::testing::Test {
protected:
    GitStatusSubscriptionTest()
    {
        services = test::make_test_services(runtime);
        test::use_private_git_config(services, folder.path());
        areas = register_all_commands(*dispatcher, services);
        test::route_invokes(app, dispatcher);
        test::hold_universe_open(services, folder.path().string());
    }

    void SetUp() override
    {
        // The check sits in SetUp because a skip there also keeps the test body from running.
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
    }

    void git(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = git::run_git(*services.git, cwd, args, std::nullopt, 30s);
        // A fatal assertion returns only from this helper, so the calling test carries on after a
        // failure. The message shows git's stderr if it ran and exited non-zero, or the runner's
        // error if it could not be run. `args` must not be empty, as its front names the command.
        ASSERT_TRUE(ran && ran->exit_code == 0) << args.front() << ": " << (ran ? ran->err : ran.error());
    }

    fs::path make_repo(std::string const& name)
    {
        auto const path = folder / name;
        fs::create_directories(path);
        git(path, { "init", "-q" });
        test::write_text(path / "notes.md", "hello\n");
        return path;
    }

    Json call(std::string const& window, std::string const& command, Json args)
    {
        auto result = app.invoke(window, command, std::move(args));
        // These checks are not fatal, so the value is still read and returned after a failed one.
        // A caller that needs the answer sees the failure reported here first.
        EXPECT_TRUE(result.wait_for(20s)) << command << " did not answer";
        EXPECT_TRUE(result.ok()) << result.value().dump();
        return result.value();
    }

    Json subscribe(std::string const& window, fs::path const& cwd, std::uint32_t channel)
    {
        // The channel travels as text, so channel 7 is sent as "__CHANNEL__:7". The answer is the
        // subscription id that git_status_unsubscribe takes as `subId`.
        return call(window, "git_status_subscribe",
            { { "cwd", cwd.string() }, { "channel", "__CHANNEL__:" + std::to_string(channel) } });
    }

    /// What the page of `window` received on its channel `id`, in order.
    std::vector<Json> received(std::string const& window, std::uint32_t id) const
    {
        std::vector<Json> out;
        // Both label and id must match, as the shell keeps the messages of all windows in one
        // list.
        for (auto const& message : app.channel_messages())
            if (message.webview_label == window && message.id == id)
                out.push_back(message.message);
        return out;
    }

    bool wait_for_messages(std::string const& window, std::uint32_t id, std::size_t count)
    {
        // Having more messages than asked for also counts as success. Tests that must rule out
        // extra ones compare the exact size afterwards.
        return wait_until([&] { return received(window, id).size() >= count; });
    }

    /// Moves the clock one polling period on once a poller waits on it.
    void next_period()
    {
        // The order matters: a poller that starts its wait after the clock has moved would count
        // its period from the new time and sleep through this one.
        ASSERT_TRUE(wait_until([&] { return clock->pending_wakeups() > 0; })) << "no poller is waiting";
        clock->advance(GitStatusWatches::kPollPeriod);
    }

    // Members are built in this order and destroyed in reverse: the runtime takes the clock, and
    // the dispatcher takes the runtime, so neither may move above what it uses.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2, .clock = clock } };
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(runtime);
    std::shared_ptr<AreaSetup> areas;
    GitStatusWatches& watches() const { return *areas->find<GitStatusWatches>(); }
    shell::MemoryShell app;
    test::TempFolder folder { "quorval-git-status" };
    AppServices services;
};

TEST_F(GitStatusSubscriptionTest, WindowsOnOneFolderShareOnePollerEveryPeriod)
{
    auto const repo = make_repo("repo");
    EXPECT_EQ(subscribe("main", repo, 1), Json(1));
    ASSERT_TRUE(wait_for_messages("main", 1, 1));
    EXPECT_EQ(received("main", 1)[0],
        Json::parse(R"({"ok":true,"raw":"## No commits yet on main\n?? notes.md\n","stderr":"","exitCode":0,"notRepo":false,"gitMissing":false})"));

    // The second window hears the last status before its answer comes back.
    EXPECT_EQ(subscribe("main-2", repo, 7), Json(2));
    // There is deliberately no wait before this check, since waiting would hide a status that
    // arrives after the answer.
    ASSERT_EQ(received("main-2", 7).size(), 1u);
    EXPECT_EQ(received("main-2", 7)[0], received("main", 1)[0]);
    EXPECT_EQ(watches().running_pollers(), 1u);

    // Nothing before the period has passed; then one status for each window,
    // sent whether or not anything changed.
    ASSERT_TRUE(wait_until([&] { return clock->pending_wakeups() > 0; }));
    // Stops 100 ms short of the period. The real sleep that follows gives a poller that woke too
    // early time to send, and the later 100 ms completes exactly one period.
    clock->advance(GitStatusWatches::kPollPeriod - 100ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received("main", 1).size(), 1u);
    clock->advance(100ms);
    ASSERT_TRUE(wait_for_messages("main", 1, 2));
    ASSERT_TRUE(wait_for_messages("main-2", 7, 2));
    EXPECT_EQ(received("main", 1)[1], received("main", 1)[0]);

    test::write_text(repo / "more.md", "x\n");
    next_period();
    ASSERT_TRUE(wait_for_messages("main", 1, 3));
    EXPECT_EQ(received("main", 1)[2]["raw"], "## No commits yet on main\n?? more.md\n?? notes.md\n");
    EXPECT_EQ(watches().running_pollers(), 1u);
}

struct UnpollableCase {
    char const* name;
    char const* folder; // Below the test's folder; "repo/sub" lies inside a repository.
    bool without_git;
    char const* want;
};

TEST_F(GitStatusSubscriptionTest, AFolderThatCannotBePolledIsReportedOnce)
{
    make_repo("repo");
    fs::create_directories(folder / "repo" / "sub");
    fs::create_directories(folder / "plain");
    fs::create_directories(folder / "empty-bin");
    UnpollableCase const cases[] = {
        { "subfolder of a repository", "repo/sub", false,
            R"({"ok":false,"raw":"","stderr":"","exitCode":0,"notRepo":true,"gitMissing":false})" },
        { "no repository", "plain", false,
            R"({"ok":false,"raw":"","stderr":"","exitCode":0,"notRepo":true,"gitMissing":false})" },
        { "no git on the system", "repo", true,
            R"({"ok":false,"raw":"","stderr":"","exitCode":-1,"notRepo":false,"gitMissing":true})" },
    };
    std::uint32_t channel = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The changed PATH stays in the shared git settings for the rest of the test, so this case
        // has to come last. The repository was made beforehand, while git could still be found.
        if (c.without_git)
            services.git->child_env.emplace_back("PATH", (folder / "empty-bin").string());
        // Each case gets a channel of its own, so the count of one message below is not disturbed
        // by earlier cases.
        ++channel;
        auto const id = subscribe("main", folder / c.folder, channel);
        ASSERT_TRUE(wait_for_messages("main", channel, 1));
        ASSERT_TRUE(wait_until([&] { return watches().running_pollers() == 0; }));
        // With no wakeup pending, the poller has ended rather than gone to sleep, and the ten
        // periods that follow have nothing to wake.
        EXPECT_EQ(clock->pending_wakeups(), 0u);
        clock->advance(10 * GitStatusWatches::kPollPeriod);
        std::this_thread::sleep_for(100ms);
        auto const got = received("main", channel);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Json::parse(c.want));
        call("main", "git_status_unsubscribe", { { "subId", id } });
    }
}

TEST_F(GitStatusSubscriptionTest, AFolderMadeARepositoryIsPolledOnceCheckedAgain)
{
    // A new subscription checks again while the old one still stands; a
    // refresh of the panel does the same for the folder's subscribers.
    struct Case {
        char const* name;
        bool by_refresh;
    };
    for (auto const& c : { Case { "second subscription", false }, Case { "refresh", true } }) {
        SCOPED_TRACE(c.name);
        auto const plain = folder / (std::string("plain-") + (c.by_refresh ? "r" : "s"));
        fs::create_directories(plain);
        std::uint32_t const first = c.by_refresh ? 20 : 10;
        subscribe("main", plain, first);
        ASSERT_TRUE(wait_for_messages("main", first, 1));
        EXPECT_TRUE(received("main", first)[0]["notRepo"]);
        // The first poller must be gone before the folder becomes a repository. The second message
        // can then only come from the new check that the subscription or refresh starts.
        ASSERT_TRUE(wait_until([&] { return watches().running_pollers() == 0; }));

        git(plain, { "init", "-q" });
        if (c.by_refresh)
            watches().refresh(plain.string());
        else
            subscribe("main-2", plain, first + 1);
        ASSERT_TRUE(wait_for_messages("main", first, 2));
        EXPECT_EQ(received("main", first)[1]["ok"], true);
        EXPECT_EQ(received("main", first)[1]["raw"], "## No commits yet on main\n");
        if (!c.by_refresh) {
            // The settled message was dropped, so the newcomer's first is the fresh status.
            ASSERT_TRUE(wait_for_messages("main-2", first + 1, 1));
            EXPECT_EQ(received("main-2", first + 1)[0]["ok"], true);
        }
        EXPECT_EQ(watches().running_pollers(), 1u);
        watches().drop_window("main");
        watches().drop_window("main-2");
        // Dropping the windows does not wake a sleeping poller. It notices that nobody is left
        // when its period ends, so the clock has to move before the count can reach zero.
        next_period();
        ASSERT_TRUE(wait_until([&] { return watches().running_pollers() == 0; }));
    }
}

TEST_F(GitStatusSubscriptionTest, UnsubscribingTheLastEndsThePollerWithoutAnotherMessage)
{
    auto const repo = make_repo("repo");
    auto const id = subscribe("main", repo, 1);
    ASSERT_TRUE(wait_for_messages("main", 1, 1));
    // Cancelling the same id twice and cancelling an id that was never given out both answer null,
    // just like the first cancel.
    for (Json const& sub : { id, id, Json(999) })
        EXPECT_EQ(call("main", "git_status_unsubscribe", { { "subId", sub } }), Json(nullptr));
    next_period();
    ASSERT_TRUE(wait_until([&] { return watches().running_pollers() == 0; }));
    EXPECT_EQ(received("main", 1).size(), 1u);
    // Refreshing a folder nobody watches runs nothing and sends nothing.
    watches().refresh(repo.string());
    EXPECT_EQ(received("main", 1).size(), 1u);
}

TEST_F(GitStatusSubscriptionTest, AQuickUnsubscribeAndSubscribeLeavesOnePoller)
{
    auto const repo = make_repo("repo");
    auto& watches = this->watches();
    RecordingChannel old_page;
    RecordingChannel new_page;
    // The old poller has not even looked at the folder when its watch is
    // replaced: it must end rather than serve the new one beside its own poller.
    watches.cancel(watches.subscribe(repo.string(), "main", old_page.sender(1)));
    watches.subscribe(repo.string(), "main", new_page.sender(2));
    ASSERT_TRUE(wait_until([&] { return new_page.count() >= 1; }));
    // The count may briefly be 2 while the cancelled poller is still ending, so it is waited for
    // rather than checked at once.
    ASSERT_TRUE(wait_until([&] { return watches.running_pollers() == 1; }));
    for (std::size_t period = 1; period <= 3; ++period) {
        next_period();
        ASSERT_TRUE(wait_until([&] { return new_page.count() >= period + 1; }));
        // A second poller would send its own status for the same period, and this pause lets it
        // show up. The expected total is the first status plus one per period, so 4 after the
        // third.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(new_page.count(), period + 1) << "one status per period";
        EXPECT_EQ(watches.running_pollers(), 1u);
    }
    EXPECT_EQ(old_page.count(), 0u);
}

struct EndedWindowCase {
    char const* name;
    std::function<void(shell::Shell&, AreaSetup const&)> end_window_two;
    bool dropped;
};

TEST_F(GitStatusSubscriptionTest, AnEndedWindowLosesOnlyItsOwnSubscriptions)
{
    auto const page_load = [](shell::PageLoadPhase phase) {
        // `phase` is captured by value because the returned function runs long after the outer
        // call has ended.
        return [phase](shell::Shell& shell, AreaSetup const& areas) {
            on_page_load(shell, areas, shell::PageLoad { "main-2", "orvantis://localhost/", phase });
        };
    };
    EndedWindowCase const cases[] = {
        { "window destroyed",
            [](shell::Shell& shell, AreaSetup const& areas) { areas.window_destroyed(shell, "main-2"); }, true },
        // A page that loads anew has lost the channels the old page made.
        { "page loads anew", page_load(shell::PageLoadPhase::Started), true },
        { "page finished loading", page_load(shell::PageLoadPhase::Finished), false },
    };
    auto const repo = make_repo("repo");
    std::uint32_t channel = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const mine = ++channel;
        auto const theirs = ++channel;
        subscribe("main", repo, mine);
        // Once this status has arrived, there is a last status to hand to main-2 on subscribing.
        // Without the wait, the counts expected below would depend on timing.
        ASSERT_TRUE(wait_for_messages("main", mine, 1));
        subscribe("main-2", repo, theirs);
        // The second subscription of the same window shows that ending it drops all it holds. In
        // the first case the channels are 1 for main, and 2 and 102 for main-2.
        subscribe("main-2", repo, theirs + 100);
        c.end_window_two(app, *areas);
        next_period();
        ASSERT_TRUE(wait_for_messages("main", mine, 2));
        std::this_thread::sleep_for(100ms);
        std::size_t const want = c.dropped ? 1 : 2; // The first is the last status, sent at subscription.
        EXPECT_EQ(received("main-2", theirs).size(), want);
        EXPECT_EQ(received("main-2", theirs + 100).size(), want);
        EXPECT_EQ(watches().running_pollers(), 1u);
        // Leaves no subscription and no poller behind, so the next case starts afresh and its
        // count of one poller is its own.
        watches().drop_window("main");
        watches().drop_window("main-2");
        next_period();
        ASSERT_TRUE(wait_until([&] { return watches().running_pollers() == 0; }));
    }
}

} // namespace
