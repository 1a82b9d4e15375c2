#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "git/autocommit_event.h"
#include "git/autocommit_loops.h"
#include "shell/memory_shell.h"

using namespace quorval;

namespace {

TEST(AutocommitEventJson, MembersFollowTheKindInFixedOrder)
{
    struct Case {
        AutocommitEvent event;
        std::string_view want;
    };
    Case const cases[] = {
        { autocommit_event::Committed { "/u", "sync", true, 3 },
            R"({"kind":"committed","rootPath":"/u","message":"sync","pushed":true,"filesChanged":3})" },
        { autocommit_event::Committed { "/u", "", false, 0 },
            R"({"kind":"committed","rootPath":"/u","message":"","pushed":false,"filesChanged":0})" },
        { autocommit_event::Pulled { "/u" }, R"({"kind":"pulled","rootPath":"/u"})" },
        { autocommit_event::SyncConflict { "/u", "abc", { "a.md", "b/c.md" } },
            R"({"kind":"syncConflict","rootPath":"/u","upstream":"abc","files":["a.md","b/c.md"]})" },
        { autocommit_event::SyncConflict { "/u", "abc", {} },
            R"({"kind":"syncConflict","rootPath":"/u","upstream":"abc","files":[]})" },
        { autocommit_event::HardResetToRemote { "/u", std::nullopt },
            R"({"kind":"hardResetToRemote","rootPath":"/u","backup":null})" },
        { autocommit_event::HardResetToRemote { "/u", "refs/quorval/before-reset/1" },
            R"({"kind":"hardResetToRemote","rootPath":"/u","backup":"refs/quorval/before-reset/1"})" },
        { autocommit_event::PushFailed { "/u", "e" }, R"({"kind":"pushFailed","rootPath":"/u","error":"e"})" },
        { autocommit_event::PullFailed { "/u", "e" }, R"({"kind":"pullFailed","rootPath":"/u","error":"e"})" },
        { autocommit_event::CommitFailed { "/u", "e" }, R"({"kind":"commitFailed","rootPath":"/u","error":"e"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(autocommit_event_json(c.event).dump(), c.want);
    }
}

class AutocommitRecordTest : public ::testing::Test {
protected:
    AutocommitRecordTest()
        : clock(std::make_shared<rt::ManualClock>(rt::SystemTime(std::chrono::milliseconds(1'700'000'000'123))))
        , runtime(rt::Runtime::Options { .workers = 1, .clock = clock })
        , loops(runtime)
    {
    }
    ~AutocommitRecordTest() override { runtime.shutdown(); }

    void enable(std::string const& root, std::uint32_t interval = 5)
    {
        universe::GitAutocommitSettings on;
        on.enabled = true;
        on.interval_minutes = interval;
        loops.start(app, root, on);
    }
    void disable(std::string const& root) { loops.start(app, root, universe::GitAutocommitSettings {}); }

    std::vector<Json> autocommit_events() const
    {
        std::vector<Json> out;
        for (auto const& e : app.events()) {
            if (e.event == "universe:autocommit") {
                EXPECT_FALSE(e.target.has_value()) << "sent to one window only";
                out.push_back(e.payload);
            }
        }
        return out;
    }

    std::shared_ptr<rt::ManualClock> clock;
    rt::Runtime runtime;
    shell::MemoryShell app;
    AutocommitLoops loops;
};

struct FailureKind {
    std::string_view kind;
    std::string_view log;
    void (AutocommitLoops::*report)(shell::Shell&, std::string_view, std::string_view);
    void (AutocommitLoops::*clear)(std::string_view);
    std::optional<std::string> GitSyncSnapshot::*field;
};

const FailureKind kFailureKinds[] = {
    { "pushFailed", "git autocommit push failed", &AutocommitLoops::report_push_failed,
        &AutocommitLoops::clear_push_error, &GitSyncSnapshot::push_error },
    { "pullFailed", "git autocommit pull failed", &AutocommitLoops::report_pull_failed,
        &AutocommitLoops::clear_pull_error, &GitSyncSnapshot::pull_error },
    { "commitFailed", "git autocommit could not commit", &AutocommitLoops::report_commit_failed,
        &AutocommitLoops::clear_commit_error, &GitSyncSnapshot::commit_error },
};

TEST_F(AutocommitRecordTest, RepeatedFailureReachesTheUserOnceUntilCleared)
{
    for (auto const& k : kFailureKinds) {
        SCOPED_TRACE(k.kind);
        std::string const root = "/univ/" + std::string(k.kind);
        enable(root);
        log::ScopedCapture capture;
        (loops.*k.report)(app, root, "boom");
        (loops.*k.report)(app, root, "boom");
        EXPECT_EQ((*loops.git_sync_snapshot(root)).*k.field, "boom");
        (loops.*k.report)(app, root, "bang"); // A new text is news.
        (loops.*k.clear)(root);
        EXPECT_EQ((*loops.git_sync_snapshot(root)).*k.field, std::nullopt);
        (loops.*k.report)(app, root, "bang"); // After a clearing, the same text is news again.

        auto const logged = capture.sink().find(k.log);
        ASSERT_EQ(logged.size(), 3u);
        EXPECT_EQ(logged[0].level, log::Level::Warn);
        EXPECT_EQ(*logged[0].field("root"), root);
        EXPECT_EQ(*logged[0].field("error"), "boom");
        std::vector<Json> want;
        for (auto const* error : { "boom", "bang", "bang" })
            want.push_back(Json { { "kind", k.kind }, { "rootPath", root }, { "error", error } });
        auto events = autocommit_events();
        EXPECT_EQ(std::vector<Json>(events.end() - 3, events.end()), want);
    }
}

TEST_F(AutocommitRecordTest, RootWithoutEntryDropsPushAndPullButNotCommitOrConflict)
{
    struct Case {
        std::string_view name;
        std::function<void(AutocommitLoops&, shell::Shell&)> report;
        std::string_view log; // Empty: nothing is logged or emitted.
    };
    Case const cases[] = {
        { "push", [](auto& l, auto& a) { l.report_push_failed(a, "/nowhere", "e"); }, "" },
        { "pull", [](auto& l, auto& a) { l.report_pull_failed(a, "/nowhere", "e"); }, "" },
        { "commit", [](auto& l, auto& a) { l.report_commit_failed(a, "/nowhere", "e"); },
            "git autocommit could not commit" },
        { "conflict", [](auto& l, auto& a) { l.report_sync_conflict(a, "/nowhere", "abc", { "x" }); },
            "git autocommit: local and remote conflict, sync paused" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture capture;
        auto const before = autocommit_events().size();
        // Twice: with nothing stored, nothing marks the second as a repeat.
        c.report(loops, app);
        c.report(loops, app);
        std::size_t const want = c.log.empty() ? 0 : 2;
        EXPECT_EQ(capture.sink().records().size(), want);
        EXPECT_EQ(autocommit_events().size() - before, want);
        if (!c.log.empty()) {
            EXPECT_EQ(capture.sink().find(c.log).size(), 2u);
        }
        EXPECT_FALSE(loops.git_sync_snapshot("/nowhere").has_value());
    }
}

TEST_F(AutocommitRecordTest, ConflictPausesOncePerUpstreamCommit)
{
    std::string const root = "/univ";
    enable(root);
    log::ScopedCapture capture;
    loops.report_sync_conflict(app, root, "aaa", { "notes.md", "papers/x/metadata.yaml" });
    loops.report_sync_conflict(app, root, "aaa", { "notes.md" });
    EXPECT_TRUE(loops.git_sync_snapshot(root)->paused);
    loops.report_sync_conflict(app, root, "bbb", { "notes.md" });
    // What "sync now" does before its cycle: the same conflict is shown again.
    loops.clear_sync_errors(root);
    EXPECT_FALSE(loops.git_sync_snapshot(root)->paused);
    loops.report_sync_conflict(app, root, "bbb", { "notes.md" });
    loops.clear_sync_conflict(root);
    EXPECT_FALSE(loops.git_sync_snapshot(root)->paused);

    auto const events = autocommit_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0],
        (Json { { "kind", "syncConflict" }, { "rootPath", root }, { "upstream", "aaa" },
            { "files", { "notes.md", "papers/x/metadata.yaml" } } }));
    EXPECT_EQ(events[1]["upstream"], "bbb");
    EXPECT_EQ(events[2]["upstream"], "bbb");
    auto const logged = capture.sink().find("git autocommit: local and remote conflict, sync paused");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(*logged[0].field("files"), "2");
}

TEST_F(AutocommitRecordTest, SnapshotCopiesTheRecordOfExactlyThatRootText)
{
    enable("/univ");
    loops.mark_pulled("/univ");
    clock->advance(std::chrono::seconds(2));
    loops.mark_pushed("/univ");
    loops.report_push_failed(app, "/univ", "rejected");
    loops.report_pull_failed(app, "/univ", "offline");
    loops.report_commit_failed(app, "/univ", "Sync is waiting: a file is locked.");
    loops.report_sync_conflict(app, "/univ", "abc", {});
    GitSyncSnapshot const want {
        .last_pull_at_ms = 1'700'000'000'123,
        .last_push_at_ms = 1'700'000'002'123,
        .pull_error = "offline",
        .push_error = "rejected",
        .commit_error = "Sync is waiting: a file is locked.",
        .paused = true,
    };
    EXPECT_EQ(loops.git_sync_snapshot("/univ"), want);
    for (auto const* other : { "/univ/", "/UNIV", "/univ/.", "" }) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(loops.git_sync_snapshot(other).has_value());
        loops.mark_pulled(other); // Nothing to mark: no entry appears.
        EXPECT_FALSE(loops.git_sync_snapshot(other).has_value());
    }

    // New settings keep the record; switching off drops it, and on again starts empty.
    enable("/univ", 9);
    EXPECT_EQ(loops.git_sync_snapshot("/univ"), want);
    disable("/univ");
    EXPECT_FALSE(loops.git_sync_snapshot("/univ").has_value());
    enable("/univ");
    EXPECT_EQ(loops.git_sync_snapshot("/univ"), GitSyncSnapshot {});
}

TEST_F(AutocommitRecordTest, ReportedErrorsCarryNoCredentials)
{
    enable("/univ");
    log::ScopedCapture capture;
    loops.report_push_failed(app, "/univ", "fatal: unable to access 'https://me:hunter2@example.org/r.git/': 403");
    std::string const want = "fatal: unable to access 'https://example.org/r.git/': 403";
    EXPECT_EQ(loops.git_sync_snapshot("/univ")->push_error, want);
    EXPECT_EQ(autocommit_events().back()["error"], want);
    EXPECT_EQ(*capture.sink().find("git autocommit push failed").front().field("error"), want);
}

} // namespace
