// The autocommit cycle as `universe_git_autocommit_now` runs it, on real
// repositories: clones of one bare remote in a temporary folder, git reading
// a configuration of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "git/autocommit_cycle.h"
#include "git/autocommit_loops.h"
#include "git/git_runner.h"
#include "git/repo_facts.h"
#include "support/temp_home.h"
#include "support/test_git.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"
#include "universe/universe_settings.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

class AutocommitCycleTest : public test::CommandFixture {
protected:
    AutocommitCycleTest()
    {
        auto services = test::make_test_services(runtime);
        test::use_private_git_config(services, home.root());
        m_services = services;
        bind(services);
        // Roots are registered for their sync record only: no loop runs a
        // cycle beside the ones the test asks for (the git area installed
        // the cycle as it registered).
        services.autocommit->set_cycle({});
        for (auto const& root : { a, b })
            hold_open(root);
    }
    ~AutocommitCycleTest() override
    {
        m_services.autocommit->stop(a.string());
        m_services.autocommit->stop(b.string());
    }

    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        fs::create_directories(remote);
        git(remote, { "init", "-q", "--bare", "-b", "main" });
    }

    std::string git(fs::path const& cwd, std::vector<std::string> args, bool must_succeed = true)
    {
        auto ran = git::run_git(*m_services.git, cwd, args, std::nullopt, std::chrono::seconds(30));
        if (must_succeed) {
            EXPECT_TRUE(ran && ran->exit_code == 0) << args.front() << ": " << (ran ? ran->err : ran.error());
        }
        return ran ? ran->out : std::string();
    }

    /// A universe whose settings switch autocommit on, registered in the
    /// autocommit table so repeated failures are recorded.
    void enable(fs::path const& root, bool pull = true, bool push = true)
    {
        auto settings = universe::universe_settings_default();
        settings.git_autocommit.enabled = true;
        settings.git_autocommit.pull = pull;
        settings.git_autocommit.push = push;
        settings.git_autocommit.commit_message = "sync";
        ASSERT_TRUE(universe::save_universe_settings_blocking(*m_services.credentials, root, settings).has_value());
        m_services.autocommit->start(app, root.string(), settings.git_autocommit);
    }

    /// `a` as a new repository pointing at the empty remote; `b` cloned once
    /// `a` has pushed.
    void start_a()
    {
        fs::create_directories(a);
        git(a, { "init", "-q", "-b", "main" });
        git(a, { "remote", "add", "origin", remote.string() });
        enable(a);
    }
    void clone_b()
    {
        // A cycle writes the .gitignore block after its commit; the next one
        // commits it, and only then does a clone start from the same block.
        EXPECT_EQ(now(a), answer(nullptr));
        take_events();
        git(home.root(), { "clone", "-q", remote.string(), b.string() });
        enable(b);
    }

    /// `a` publishes `file` and `b` is cloned from the remote.
    void publish_and_clone(std::string const& file)
    {
        start_a();
        write(a / file, "start\n");
        ASSERT_EQ(now(a), answer(nullptr));
        clone_b();
    }
    /// Both change a file (the same one for a conflict); `a` publishes its change first.
    void diverge(std::string const& a_file, std::string const& b_file)
    {
        write(a / a_file, "from a\n");
        write(b / b_file, "from b\n");
        ASSERT_EQ(now(a), answer(nullptr));
        take_events();
    }

    std::pair<bool, Json> now(fs::path const& root)
    {
        return call("universe_git_autocommit_now", Json { { "args", { { "rootPath", root.string() } } } },
            std::chrono::seconds(60));
    }

    /// The "universe:autocommit" payloads since the last take, as "kind root" lines
    /// plus the whole payloads.
    std::vector<Json> take_events()
    {
        std::vector<Json> out;
        auto const all = app.events();
        for (std::size_t i = m_seen; i < all.size(); ++i) {
            if (all[i].event == "universe:autocommit")
                out.push_back(all[i].payload);
        }
        m_seen = all.size();
        return out;
    }
    static std::vector<std::string> kinds(std::vector<Json> const& events)
    {
        std::vector<std::string> out;
        for (auto const& e : events)
            out.push_back(e["kind"].get<std::string>() + (e.contains("pushed") ? (e["pushed"] == true ? " pushed" : " local") : ""));
        return out;
    }

    static void write(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    test::TempHome home;
    fs::path remote = home.root() / "remote.git";
    fs::path a = home.root() / "a";
    fs::path b = home.root() / "b";
    AppServices m_services;
    std::size_t m_seen = 0;
};

using Kinds = std::vector<std::string>;

TEST_F(AutocommitCycleTest, CommitsAndPushesAndTheOtherCloneFastForwards)
{
    start_a();
    write(a / "papers" / "smith2020" / "metadata.yaml", "title: One\n");
    EXPECT_EQ(now(a), answer(nullptr));
    auto const first = take_events();
    EXPECT_EQ(kinds(first), (Kinds { "committed pushed" }));
    EXPECT_EQ(first[0]["message"], "sync");
    EXPECT_EQ(first[0]["rootPath"], a.string());
    // The first push made the branch track the remote's.
    EXPECT_EQ(git(a, { "rev-parse", "--abbrev-ref", "@{upstream}" }), "origin/main\n");
    EXPECT_EQ(git(remote, { "rev-parse", "main" }), git(a, { "rev-parse", "HEAD" }));

    clone_b();
    write(a / "papers" / "jones2021" / "metadata.yaml", "title: Two\n");
    EXPECT_EQ(now(a), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "committed pushed" }));
    EXPECT_EQ(now(b), answer(nullptr));
    auto const pulled = take_events();
    EXPECT_EQ(kinds(pulled), (Kinds { "pulled" })) << Json(pulled).dump();
    EXPECT_EQ(pulled[0]["rootPath"], b.string());
    EXPECT_TRUE(fs::exists(b / "papers" / "jones2021" / "metadata.yaml"));

    // Nothing new anywhere: a cycle says nothing.
    EXPECT_EQ(now(b), answer(nullptr));
    EXPECT_TRUE(take_events().empty());
}

TEST_F(AutocommitCycleTest, TheUniversesPrivateFolderIsNeverPushedAndLeavesTheRemoteWhenFoundTracked)
{
    auto const private_files = [&](fs::path const& repo, std::string const& revision) {
        auto const listing = git(repo, { "ls-tree", "-r", "--name-only", revision });
        return listing.find(".orvantis") != std::string::npos;
    };
    start_a();
    ASSERT_TRUE(fs::exists(a / ".orvantis" / "settings.json"));
    write(a / ".orvantis" / "index.db", "index\n");
    write(a / "papers" / "smith2020" / "metadata.yaml", "title: One\n");
    ASSERT_FALSE(fs::exists(a / ".gitignore"));
    // The first cycle commits before its upkeep writes the .gitignore block.
    EXPECT_EQ(now(a), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "committed pushed" }));
    EXPECT_FALSE(private_files(remote, "main"));
    // The second commits the block.
    EXPECT_EQ(now(a), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "committed pushed" }));
    EXPECT_FALSE(private_files(remote, "main"));
    git(home.root(), { "clone", "-q", remote.string(), b.string() });
    EXPECT_FALSE(fs::exists(b / ".orvantis"));

    // A universe that pushed its private folder before this program kept it
    // out: the next cycle takes it out of the repository, not off the disk.
    git(a, { "add", "-f", ".orvantis" });
    git(a, { "commit", "-q", "-m", "tracked by mistake" });
    git(a, { "push", "-q", "origin", "main" });
    ASSERT_TRUE(private_files(remote, "main"));
    EXPECT_EQ(now(a), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "committed pushed" }));
    EXPECT_FALSE(private_files(remote, "main"));
    EXPECT_EQ(git(remote, { "rev-parse", "main" }), git(a, { "rev-parse", "HEAD" }));
    EXPECT_TRUE(fs::exists(a / ".orvantis" / "settings.json"));
    EXPECT_TRUE(fs::exists(a / ".orvantis" / "index.db"));
}

// A clone made while the private folder was tracked keeps its own settings
// and index when the other clone's removal arrives: its cycle commits its
// own removal before it pulls, so the two removals meet without a conflict.
TEST_F(AutocommitCycleTest, ASecondCloneKeepsItsPrivateFolderWhenTheRemovalArrives)
{
    start_a();
    write(a / "papers" / "smith2020" / "metadata.yaml", "title: One\n");
    ASSERT_EQ(now(a), answer(nullptr));
    ASSERT_EQ(now(a), answer(nullptr));
    // Pushed by a copy of the program that did not keep the folder out.
    write(a / ".orvantis" / "index.db", "a's index\n");
    git(a, { "add", "-f", ".orvantis" });
    git(a, { "commit", "-q", "-m", "tracked by mistake" });
    git(a, { "push", "-q", "origin", "main" });
    take_events();

    git(home.root(), { "clone", "-q", remote.string(), b.string() });
    enable(b);
    write(b / ".orvantis" / "index.db", "b's index\n");
    auto const b_settings = test::read_text(b / ".orvantis" / "settings.json");

    EXPECT_EQ(now(a), answer(nullptr));
    EXPECT_EQ(now(b), answer(nullptr));
    auto const events = take_events();
    for (auto const& kind : kinds(events))
        EXPECT_EQ(kind.find("conflict"), std::string::npos) << Json(events).dump();
    EXPECT_EQ(test::read_text(b / ".orvantis" / "index.db"), "b's index\n");
    EXPECT_EQ(test::read_text(b / ".orvantis" / "settings.json"), b_settings);
    EXPECT_EQ(test::read_text(a / ".orvantis" / "index.db"), "a's index\n");
    EXPECT_EQ(git(remote, { "ls-tree", "-r", "--name-only", "main" }).find(".orvantis"), std::string::npos);
    EXPECT_EQ(git(b, { "status", "--porcelain" }), "");
}

TEST_F(AutocommitCycleTest, DivergedClonesMergeCleanlyAndPushTheMerge)
{
    publish_and_clone("shared.md");
    diverge("from-a.md", "from-b.md");
    ASSERT_EQ(now(b), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "pulled", "committed pushed" }));
    EXPECT_EQ(git(b, { "rev-list", "--parents", "-n", "1", "HEAD" }).size(), 3 * 41u) << "not a merge commit";
    EXPECT_TRUE(fs::exists(b / "from-a.md"));
    EXPECT_EQ(git(remote, { "rev-parse", "main" }), git(b, { "rev-parse", "HEAD" }));
}

TEST_F(AutocommitCycleTest, AConflictChangesNothingAndIsAnnouncedOnce)
{
    publish_and_clone("notes.md");
    diverge("notes.md", "notes.md");

    // The universe's command clears the record first; the loop's cycles do not.
    ASSERT_EQ(now(b), answer(nullptr));
    auto const events = take_events();
    ASSERT_EQ(kinds(events), (Kinds { "syncConflict", "committed local" }));
    EXPECT_EQ(events[0]["upstream"], git(b, { "rev-parse", "@{upstream}" }).substr(0, 40));
    EXPECT_EQ(events[0]["files"], Json::array({ "notes.md" }));
    auto const head = git(b, { "rev-parse", "HEAD" });
    EXPECT_EQ(git(b, { "rev-list", "--parents", "-n", "1", "HEAD" }).size(), 2 * 41u);
    std::ifstream in(b / "notes.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from b\n");

    // The same conflict again from a loop's cycle stays quiet.
    m_services.autocommit->report_sync_conflict(app, b.string(), events[0]["upstream"].get<std::string>(), {});
    EXPECT_TRUE(take_events().empty());
    auto const status = call("universe_git_sync_status", Json { { "args", { { "rootPath", b.string() } } } });
    EXPECT_EQ(status.second["paused"], true) << status.second.dump();
    EXPECT_EQ(git(b, { "rev-parse", "HEAD" }), head);
}

TEST_F(AutocommitCycleTest, SettingsAndRepositoryStateDecideWhichStepsRun)
{
    publish_and_clone("one.md");
    write(a / "two.md", "2\n");
    ASSERT_EQ(now(a), answer(nullptr));
    take_events();

    // Pull off, push on, and nothing new in b: nothing is pushed, so the
    // remote being ahead is no failure.
    enable(b, /*pull=*/false, /*push=*/true);
    ASSERT_EQ(now(b), answer(nullptr));
    EXPECT_TRUE(take_events().empty());

    // A commit of b's own: b pushes it without fetching, and is refused.
    write(b / "three.md", "3\n");
    ASSERT_EQ(now(b), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "pushFailed", "committed local" }))
        << "a push that is behind is refused by the remote";
    EXPECT_FALSE(fs::exists(b / "two.md"));

    // Without remotes: a commit, and neither pull nor push.
    git(b, { "remote", "remove", "origin" });
    write(b / "four.md", "4\n");
    ASSERT_EQ(now(b), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "committed local" }));

    // A detached HEAD: the commit step waits for the user.
    git(a, { "checkout", "-q", "--detach" });
    write(a / "five.md", "5\n");
    ASSERT_EQ(now(a), answer(nullptr));
    auto const waiting = take_events();
    ASSERT_EQ(kinds(waiting), (Kinds { "commitFailed" }));
    EXPECT_TRUE(waiting[0]["error"].get<std::string>().starts_with("Sync is waiting:")) << waiting[0].dump();
}

TEST_F(AutocommitCycleTest, AFolderThatIsNotARepositoryTopRunsNothing)
{
    start_a();
    write(a / "one.md", "1\n");
    ASSERT_EQ(now(a), answer(nullptr));
    take_events();
    auto const inner = a / "inner";
    fs::create_directories(inner);
    hold_open(inner);
    enable(inner);
    auto const head = git(a, { "rev-parse", "HEAD" });
    ASSERT_EQ(now(inner), answer(nullptr));
    EXPECT_TRUE(take_events().empty());
    EXPECT_FALSE(fs::exists(inner / ".gitignore"));
    EXPECT_EQ(git(a, { "rev-parse", "HEAD" }), head);
    m_services.autocommit->stop(inner.string());
}

TEST_F(AutocommitCycleTest, NowAnswersDisabledWithoutRunningGit)
{
    fs::create_directories(a);
    git(a, { "init", "-q", "-b", "main" });
    write(a / "one.md", "1\n");
    EXPECT_EQ(now(a), failure("autocommit is disabled"));
    EXPECT_EQ(git(a, { "status", "--porcelain" }), "?? one.md\n");
}

TEST_F(AutocommitCycleTest, CyclesOfOneRootNeverInterleave)
{
    start_a();
    ASSERT_EQ(now(a), answer(nullptr));
    ASSERT_EQ(now(a), answer(nullptr));
    take_events();
    for (int i = 0; i < 20; ++i)
        write(a / "papers" / ("p" + std::to_string(i)) / "metadata.yaml", "title: " + std::to_string(i) + "\n");
    // Two at once, as a loop's cycle and the command's may start together.
    auto first = app.invoke("main", "universe_git_autocommit_now", Json { { "args", { { "rootPath", a.string() } } } });
    auto second = app.invoke("main", "universe_git_autocommit_now", Json { { "args", { { "rootPath", a.string() } } } });
    ASSERT_TRUE(first.wait_for(std::chrono::seconds(60)));
    ASSERT_TRUE(second.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(kinds(take_events()), (Kinds { "committed pushed" }));
}

// a and b both changed notes.md; b's cycle found the conflict and paused.
class ConflictedClones : public AutocommitCycleTest {
protected:
    void SetUp() override
    {
        AutocommitCycleTest::SetUp();
        if (IsSkipped())
            return;
        publish_and_clone("notes.md");
        diverge("notes.md", "notes.md");
        ASSERT_EQ(now(b), answer(nullptr));
        ASSERT_EQ(kinds(take_events()), (Kinds { "syncConflict", "committed local" }));
        head = trimmed(git(b, { "rev-parse", "HEAD" }));
        upstream = trimmed(git(b, { "rev-parse", "@{upstream}" }));
    }
    static std::string trimmed(std::string text)
    {
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    bool paused()
    {
        auto const status = call("universe_git_sync_status", Json { { "args", { { "rootPath", b.string() } } } });
        return status.second["paused"] == true;
    }
    std::pair<bool, Json> settle(std::string const& head_id, Json resolved)
    {
        return call("universe_git_merge_resolved",
            Json { { "args",
                { { "rootPath", b.string() }, { "head", head_id }, { "upstream", upstream },
                    { "resolutions", Json::array({ { { "path", "notes.md" }, { "resolved", resolved } } }) } } } },
            std::chrono::seconds(60));
    }
    std::string head;
    std::string upstream;
};

TEST_F(ConflictedClones, PreviewShowsBothSidesAndASettledMergeResumesTheSync)
{
    auto const [ok, preview] = call("universe_git_merge_preview", Json { { "args", { { "rootPath", b.string() } } } });
    ASSERT_TRUE(ok) << preview.dump();
    EXPECT_EQ(preview["head"], head);
    EXPECT_EQ(preview["upstream"], upstream);
    ASSERT_EQ(preview["files"].size(), 1u) << preview.dump();
    EXPECT_EQ(preview["files"][0]["ours"], "from b\n");
    EXPECT_EQ(preview["files"][0]["theirs"], "from a\n");

    // A refusal leaves the pause on.
    EXPECT_EQ(settle(head.substr(0, 7), { { "kind", "ours" } }),
        failure("This device committed again since the conflict was read. Nothing was merged."));
    EXPECT_TRUE(paused());

    EXPECT_EQ(settle(head, { { "kind", "text" }, { "text", "both\n" } }), answer(true));
    EXPECT_EQ(kinds(take_events()), (Kinds { "pulled" }));
    EXPECT_FALSE(paused());
    EXPECT_EQ(git(b, { "log", "-1", "--format=%P" }), head + " " + upstream + "\n");
    std::ifstream in(b / "notes.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "both\n");
    // The next cycle pushes the merge.
    ASSERT_EQ(now(b), answer(nullptr));
    EXPECT_EQ(git(remote, { "rev-parse", "main" }), git(b, { "rev-parse", "HEAD" }));
}

TEST_F(ConflictedClones, AnUncommittedEditOfAMergedFileMergesNothingButEndsThePause)
{
    write(b / "notes.md", "edited since\n");
    EXPECT_EQ(settle(head, { { "kind", "theirs" } }), answer(false));
    EXPECT_FALSE(paused());
    EXPECT_EQ(trimmed(git(b, { "rev-parse", "HEAD" })), head);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(ConflictedClones, ResetToTheRemoteKeepsTheLocalCommitsUnderABackup)
{
    auto const [ok, preview] = call("universe_git_reset_preview",
        Json { { "args", { { "rootPath", b.string() }, { "upstream", upstream } } } });
    ASSERT_TRUE(ok) << preview.dump();
    EXPECT_EQ(preview["head"], head);
    EXPECT_EQ(preview["commits"], 1);
    EXPECT_EQ(preview["files"], 1);
    EXPECT_TRUE(preview["oldestAt"].is_number());

    // The preview's head is gone (b committed since): nothing is reset, and
    // the ordinary cycle run instead finds the conflict again.
    write(b / "more.md", "more\n");
    ASSERT_EQ(now(b), answer(nullptr));
    take_events();
    auto const reset = [&](std::string const& head_id) {
        return call("universe_git_reset_to_remote",
            Json { { "args", { { "rootPath", b.string() }, { "upstream", upstream }, { "head", head_id } } } },
            std::chrono::seconds(60));
    };
    EXPECT_EQ(reset(head), answer(nullptr));
    EXPECT_EQ(kinds(take_events()), (Kinds { "syncConflict" }));
    auto const moved_head = trimmed(git(b, { "rev-parse", "HEAD" }));
    EXPECT_NE(moved_head, upstream);

    write(b / "uncommitted.md", "kept\n");
    EXPECT_EQ(reset(moved_head), answer(nullptr));
    auto const events = take_events();
    ASSERT_EQ(kinds(events), (Kinds { "hardResetToRemote" }));
    auto const backup = events[0]["backup"].get<std::string>();
    EXPECT_TRUE(backup.starts_with("refs/quorval/before-reset/")) << backup;
    EXPECT_EQ(trimmed(git(b, { "rev-parse", "HEAD" })), upstream);
    EXPECT_FALSE(fs::exists(b / "uncommitted.md"));
    // The backup holds the commit of the uncommitted work, on top of the old head.
    EXPECT_EQ(trimmed(git(b, { "rev-parse", backup + "^" })), moved_head);
    EXPECT_EQ(git(b, { "show", backup + ":uncommitted.md" }), "kept\n");
    EXPECT_FALSE(paused());
}

TEST_F(AutocommitCycleTest, WritesTheWorkspaceFirstAndReadsItAgainAfterThePull)
{
    publish_and_clone("one.md");
    write(a / "two.md", "2\n");
    ASSERT_EQ(now(a), answer(nullptr));

    std::vector<std::string> calls;
    AutocommitCycleParts parts { .git = m_services.git, .clock = m_services.clock, .hooks = {} };
    parts.hooks.flush_workspace = [&](std::string const& root) { calls.push_back("flush " + root); };
    parts.hooks.refresh_readme = [&](std::string const& root) { calls.push_back("readme " + root); };
    parts.hooks.reload_workspace = [&](std::string const& root) { calls.push_back("reload " + root); };
    auto section = universe::universe_settings_default().git_autocommit;
    section.enabled = true;

    run_autocommit_cycle(parts, app, *m_services.autocommit, b.string(), section);
    EXPECT_EQ(calls, (std::vector<std::string> { "flush " + b.string(), "readme " + b.string(), "reload " + b.string() }));
    calls.clear();
    // Nothing came in: nothing to read again.
    run_autocommit_cycle(parts, app, *m_services.autocommit, b.string(), section);
    EXPECT_EQ(calls, (std::vector<std::string> { "flush " + b.string(), "readme " + b.string() }));
    calls.clear();
    run_autocommit_cycle(parts, app, *m_services.autocommit, (home.root() / "none").string(), section);
    EXPECT_TRUE(calls.empty());
}

// The loop keeps what git said of a root from cycle to cycle; each of these
// changes, made from outside between two cycles, must steer the very next one.
class KeptFactsCycleTest : public AutocommitCycleTest {
public:
    using AutocommitCycleTest::a;
    using AutocommitCycleTest::git;
    using AutocommitCycleTest::remote;
    using AutocommitCycleTest::write;

    /// A cycle as the installed loop runs it, with the table kept between calls.
    void cycle(fs::path const& root)
    {
        auto section = universe::universe_settings_default().git_autocommit;
        section.enabled = true;
        section.commit_message = "sync";
        AutocommitCycleParts const parts { .git = m_services.git, .clock = m_services.clock, .hooks = {}, .facts = m_facts };
        run_autocommit_cycle(parts, app, *m_services.autocommit, root.string(), section);
    }

    /// Puts a stand-in that logs each git subcommand first on the children's PATH.
    void log_git_calls()
    {
        std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string real;
        std::istringstream dirs(path);
        for (std::string dir; real.empty() && std::getline(dirs, dir, ':');) {
            if (!dir.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0)
                real = (fs::path(dir) / "git").string();
        }
        ASSERT_FALSE(real.empty());
        write(home.root() / "bin" / "git",
            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_log.string() + "'\nexec '" + real + "' \"$@\"\n");
        fs::permissions(home.root() / "bin" / "git", fs::perms::owner_all);
        m_services.git->child_env.push_back({ "PATH", (home.root() / "bin").string() + ":" + path });
    }
    std::vector<std::string> take_calls()
    {
        std::vector<std::string> calls;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        std::ofstream truncate(m_log, std::ios::trunc);
        return calls;
    }

    /// Dates the work tree's files back and refreshes the index, so that a
    /// status no longer rewrites the index (test::backdate_work_tree).
    void settle_index(fs::path const& root)
    {
        test::backdate_work_tree(root);
        git(root, { "update-index", "-q", "--refresh" });
    }

    std::string head_of(fs::path const& repo, std::string const& revision = "HEAD")
    {
        auto const out = git(repo, { "rev-parse", revision }, /*must_succeed=*/false);
        return out.substr(0, out.find_last_not_of('\n') + 1);
    }

    std::shared_ptr<git::RepoFactsTable> m_facts = std::make_shared<git::RepoFactsTable>();
    fs::path m_log = home.root() / "calls.log";
};

TEST_F(KeptFactsCycleTest, AnIdleCycleWithoutRemotesStartsOnlyTheStatus)
{
    fs::create_directories(a);
    git(a, { "init", "-q", "-b", "main" });
    enable(a, /*pull=*/true, /*push=*/true);
    write(a / "one.md", "1\n");
    log_git_calls();
    // The commit, then the commit of the .gitignore block the first one wrote.
    cycle(a);
    cycle(a);
    EXPECT_EQ(kinds(take_events()), (Kinds { "committed local", "committed local" }));
    settle_index(a);
    cycle(a);
    take_calls();
    cycle(a);
    EXPECT_EQ(take_calls(), std::vector<std::string> { "status" });
    EXPECT_TRUE(take_events().empty());
}

struct OutsideChange {
    std::string_view name;
    bool with_remote;
    std::function<void(KeptFactsCycleTest&)> change;
    /// The events of the cycle after the change and a new file.
    std::vector<std::string> kinds;
    std::function<void(KeptFactsCycleTest&)> check;
};

TEST_F(KeptFactsCycleTest, AChangeMadeOutsideSteersTheNextCycle)
{
    std::vector<OutsideChange> const cases {
        { "add a remote", false,
            [](KeptFactsCycleTest& t) { t.git(t.a, { "remote", "add", "origin", t.remote.string() }); },
            { "committed pushed" },
            [](KeptFactsCycleTest& t) { EXPECT_EQ(t.head_of(t.remote, "main"), t.head_of(t.a)); } },
        { "remove the remote", true, [](KeptFactsCycleTest& t) { t.git(t.a, { "remote", "remove", "origin" }); },
            { "committed local" }, nullptr },
        { "switch branch", true, [](KeptFactsCycleTest& t) { t.git(t.a, { "checkout", "-q", "-b", "side" }); },
            { "committed pushed" },
            [](KeptFactsCycleTest& t) { EXPECT_EQ(t.head_of(t.remote, "side"), t.head_of(t.a)); } },
        { "detach HEAD", true, [](KeptFactsCycleTest& t) { t.git(t.a, { "checkout", "-q", "--detach" }); },
            { "commitFailed" }, nullptr },
        { "commit from outside", true,
            [](KeptFactsCycleTest& t) {
                t.write(t.a / "outside.md", "outside\n");
                t.git(t.a, { "add", "outside.md" });
                t.git(t.a, { "commit", "-q", "-m", "outside" });
            },
            { "committed pushed" },
            [](KeptFactsCycleTest& t) {
                EXPECT_EQ(t.head_of(t.remote, "main"), t.head_of(t.a));
                EXPECT_EQ(t.head_of(t.a, "HEAD~1"), t.head_of(t.a, ":/outside"));
            } },
        { "force a private file in", true,
            [](KeptFactsCycleTest& t) {
                t.write(t.a / ".orvantis" / "index.db", "index\n");
                t.git(t.a, { "add", "-f", ".orvantis/index.db" });
            },
            { "committed pushed" },
            [](KeptFactsCycleTest& t) {
                EXPECT_EQ(t.git(t.remote, { "ls-tree", "-r", "--name-only", "main" }).find(".orvantis"),
                    std::string::npos);
            } },
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(a, ignored);
        fs::remove_all(remote, ignored);
        fs::create_directories(remote);
        git(remote, { "init", "-q", "--bare", "-b", "main" });
        fs::create_directories(a);
        git(a, { "init", "-q", "-b", "main" });
        if (c.with_remote)
            git(a, { "remote", "add", "origin", remote.string() });
        enable(a);
        write(a / "one.md", "1\n");
        // Up to idle, so every fact is kept when the change comes.
        cycle(a);
        cycle(a);
        cycle(a);
        take_events();
        c.change(*this);
        write(a / ("new" + std::to_string(++round) + ".md"), "new\n");
        cycle(a);
        EXPECT_EQ(kinds(take_events()), c.kinds);
        if (c.check)
            c.check(*this);
    }
}

} // namespace
