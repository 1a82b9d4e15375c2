#include "git/sync_status.h"

#include "base/text.h"
#include "git/git_runner.h"
#include "git/porcelain.h"
#include "support/repo_template.h"
#include "support/temp_folder.h"
#include "support/test_git.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using Counts = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(SyncStatusReaders, LeftRightCounts)
{
    struct Case {
        std::string_view text;
        Counts want;
    };
    Case const cases[] = {
        { "2\t3\n", std::pair { 2u, 3u } },
        { "  +0 \t +4294967295 ", std::pair { 0u, 4294967295u } },
        { "4294967296\t0", std::nullopt }, // Past 32 bits.
        { "+\t1", std::nullopt },          // A lone sign is not a number.
        { "-1\t1", std::nullopt },
        { "++1\t1", std::nullopt },
        { "1\t2\t3", std::nullopt },
        { "1", std::nullopt },
        { "1x\t2", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_left_right_counts(c.text), c.want);
    }
}

TEST(SyncStatusReaders, PorcelainEntriesAndCommitTimes)
{
    EXPECT_EQ(count_porcelain_entries(" M a\n?? b\r\nA  c\n"), 3u);
    EXPECT_EQ(count_porcelain_entries("## main...origin/main\n   \n\n M a"), 1u);
    EXPECT_EQ(count_porcelain_entries("##x\n"), 1u) << "only \"## \" with its blank is the branch line";
    EXPECT_EQ(count_porcelain_entries(""), 0u);

    struct Case {
        std::string_view text;
        std::optional<std::int64_t> want;
    };
    Case const times[] = {
        { "1700000000", 1700000000000 },
        { "+5", 5000 },
        { "-5", -5000 },
        { "9223372036854775807", std::nullopt }, // Fits as seconds, not as milliseconds.
        { "-9223372036854776", std::nullopt },
        { "-9223372036854775", -9223372036854775000 },
        { "12a", std::nullopt },
        { "+", std::nullopt },
        { " 1", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : times) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_commit_seconds_as_ms(c.text), c.want);
    }
}

TEST(SyncStatusReaders, PeerHeadsAreTrimmedLoweredDedupedAndCapped)
{
    EXPECT_EQ(normalize_peer_heads({ " \u00a0ABCDEF0\t", "abcdef0", "abc", "1234567", "12345g7", std::string(65, 'a'),
                  std::string(64, 'b') }),
        (std::vector<std::string> { "abcdef0", "1234567", std::string(64, 'b') }));
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(std::to_string(1000000 + i));
    auto const kept = normalize_peer_heads(many);
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(kept.back(), "1000015");
}

TEST(SyncStatusReaders, TheErrorShownFollowsItsPrecedence)
{
    struct Case {
        char const* name;
        SyncRecordView record;
        std::optional<std::string> error;
        std::optional<std::string> kind;
    };
    Case const cases[] = {
        { "commit before all", { 1, 2, "pull", "push", "commit", true }, "commit", "commit" },
        { "conflict before push", { {}, {}, "pull", "push", {}, true }, "Local and remote changes conflict.",
            "conflict" },
        { "push before pull", { {}, {}, "pull", "push", {}, false }, "push", "push" },
        { "pull alone", { {}, {}, "pull", {}, {}, false }, "pull", "pull" },
        { "nothing", {}, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        UniverseGitSyncStatus status;
        apply_sync_record(c.record, status);
        EXPECT_EQ(status.last_error, c.error);
        EXPECT_EQ(status.error_kind, c.kind);
        EXPECT_EQ(status.paused, c.record.paused);
        EXPECT_EQ(status.last_pull_at, c.record.last_pull_at_ms);
        EXPECT_EQ(status.last_push_at, c.record.last_push_at_ms);
    }
}

TEST(SyncStatusReaders, JsonMembersInOrderWithoutCredentials)
{
    UniverseGitSyncStatus status;
    status.remote_url = "https://me:secret@host.example/r.git";
    status.last_error = "fatal: unable to access 'https://me:secret@host.example/r.git/'";
    status.peers = { { "abcdef0", true, 1, 2 } };
    auto const json = sync_status_to_json(status);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "isGit", "branch", "head", "upstreamHead", "remoteUrl", "ahead", "behind", "dirty",
            "state", "lastCommitAt", "lastPullAt", "lastPushAt", "lastError", "errorKind", "paused", "autoSync",
            "peers" }));
    EXPECT_EQ(json.dump().find("secret"), std::string::npos) << json.dump();
    EXPECT_EQ(json["state"], "notGit");
    EXPECT_EQ(json["peers"][0].dump(), R"({"head":"abcdef0","known":true,"missing":1,"extra":2})");
}

class SyncStatusRepo : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        test::write_test_git_config(folder / "gitconfig");
        context.child_env = { { "GIT_CONFIG_GLOBAL", (folder / "gitconfig").string() },
            { "GIT_CONFIG_NOSYSTEM", "1" }, { "HOME", folder.path().string() },
            { "GIT_AUTHOR_NAME", "T" }, { "GIT_AUTHOR_EMAIL", "t@example.org" }, { "GIT_COMMITTER_NAME", "T" },
            { "GIT_COMMITTER_EMAIL", "t@example.org" } };
        static test::RepoTemplate<> start;
        start.copy_to(folder.path(), context, [this](fs::path const& root, auto&) { make_clones(root); });
    }

    /// The remote, "mine" with one commit pushed to it and tracking it, and
    /// "theirs" cloned after the push.
    void make_clones(fs::path const& root)
    {
        auto const remote = root / "remote.git";
        auto const mine = root / "mine";
        ASSERT_TRUE(git(root, { "init", "-q", "--bare", "-b", "main", remote.string() }));
        ASSERT_TRUE(git(root, { "init", "-q", "-b", "main", mine.string() }));
        ASSERT_TRUE(commit(mine, "base"));
        ASSERT_TRUE(git(mine, { "remote", "add", "origin", remote.string() }));
        ASSERT_TRUE(git(mine, { "push", "-q", "-u", "origin", "main" }));
        ASSERT_TRUE(git(root, { "clone", "-q", remote.string(), (root / "theirs").string() }));
    }

    bool git(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = run_git(context, cwd, std::move(args), std::nullopt, std::chrono::seconds(20));
        return ran && ran->exit_code == 0;
    }

    bool commit(fs::path const& repo, std::string const& name)
    {
        test::write_text(repo / (name + ".md"), name);
        return git(repo, { "add", "-A" }) && git(repo, { "commit", "-q", "-m", name });
    }

    UniverseGitSyncStatus status(std::vector<std::string> peers = {}, std::optional<SyncRecordView> record = {})
    {
        return read_sync_status(context, mine, peers, record);
    }

    test::TempFolder folder { "quorval-sync-status" };
    fs::path remote = folder / "remote.git";
    fs::path mine = folder / "mine";
    fs::path theirs = folder / "theirs";
    GitContext context;
};

TEST_F(SyncStatusRepo, AheadBehindAndDiverged)
{
    EXPECT_EQ(status().state, UniverseGitSyncState::InSync);
    ASSERT_TRUE(commit(theirs, "t1") && commit(theirs, "t2") && commit(theirs, "t3"));
    ASSERT_TRUE(git(theirs, { "push", "-q" }));
    ASSERT_TRUE(commit(mine, "m1") && commit(mine, "m2"));
    EXPECT_EQ(status().state, UniverseGitSyncState::Ahead) << "nothing fetched yet";
    ASSERT_TRUE(git(mine, { "fetch", "-q" }));
    test::write_text(mine / "loose.md", "x");

    auto const found = status();
    EXPECT_TRUE(found.is_git);
    EXPECT_EQ(found.branch, "main");
    EXPECT_EQ(found.ahead, 2u);
    EXPECT_EQ(found.behind, 3u);
    EXPECT_EQ(found.state, UniverseGitSyncState::Diverged);
    EXPECT_EQ(found.dirty, 1u);
    EXPECT_EQ(found.remote_url, remote.string());
    ASSERT_TRUE(found.head && found.upstream_head);
    EXPECT_EQ(found.head->size(), 40u);
    EXPECT_NE(found.head, found.upstream_head);
    EXPECT_TRUE(found.last_commit_at.has_value());
    EXPECT_FALSE(found.auto_sync);
    EXPECT_FALSE(found.last_error.has_value());

    ASSERT_TRUE(git(mine, { "reset", "-q", "--hard", "origin/main" }));
    auto const behind_only = status();
    EXPECT_EQ(behind_only.state, UniverseGitSyncState::InSync);
}

TEST_F(SyncStatusRepo, EveryUntrackedFileIsDirtyWhateverTheUserConfigured)
{
    ASSERT_TRUE(git(mine, { "config", "status.showUntrackedFiles", "no" }));
    test::write_text(mine / "new-paper" / "metadata.yaml", "title: x\n");
    test::write_text(mine / "new-paper" / "notes.md", "x");
    test::write_text(mine / "base.md", "changed");
    EXPECT_EQ(status().dirty, 3u);
}

TEST_F(SyncStatusRepo, WhatIsNotARepositoryOrHasNoUpstream)
{
    fs::create_directories(mine / "inner");
    for (auto const& root : { folder / "missing", mine / "inner" }) {
        SCOPED_TRACE(root.string());
        auto const found = read_sync_status(context, root, { "abcdef0" }, SyncRecordView {});
        EXPECT_FALSE(found.is_git);
        EXPECT_EQ(found.state, UniverseGitSyncState::NotGit);
        EXPECT_TRUE(found.peers.empty());
        EXPECT_FALSE(found.auto_sync);
    }

    ASSERT_TRUE(git(mine, { "checkout", "-q", "--detach" }));
    auto const detached = status();
    EXPECT_EQ(detached.branch, std::nullopt);
    EXPECT_EQ(detached.upstream_head, std::nullopt);
    EXPECT_EQ(detached.state, UniverseGitSyncState::NoUpstream);
    EXPECT_TRUE(detached.head.has_value());

    auto const fresh = folder / "fresh";
    ASSERT_TRUE(git(folder.path(), { "init", "-q", "-b", "main", fresh.string() }));
    auto const empty = read_sync_status(context, fresh, {}, std::nullopt);
    EXPECT_TRUE(empty.is_git);
    EXPECT_EQ(empty.head, std::nullopt);
    EXPECT_EQ(empty.last_commit_at, std::nullopt);
    EXPECT_EQ(empty.state, UniverseGitSyncState::NoUpstream);
}

TEST_F(SyncStatusRepo, PeersAreComparedWithTheLocalHead)
{
    ASSERT_TRUE(commit(theirs, "t1"));
    ASSERT_TRUE(git(theirs, { "push", "-q" }));
    ASSERT_TRUE(git(mine, { "fetch", "-q" }));
    ASSERT_TRUE(commit(mine, "m1") && commit(mine, "m2"));
    auto const first = run_git(context, mine, { "rev-parse", "HEAD~2" }, std::nullopt, std::chrono::seconds(5));
    auto const peer_run = run_git(context, theirs, { "rev-parse", "HEAD" }, std::nullopt, std::chrono::seconds(5));
    ASSERT_TRUE(first && peer_run);
    std::string const base(text::trim_ascii_space(first->out));
    std::string const peer(text::trim_ascii_space(peer_run->out));
    std::string upper = peer;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto const found = status({ "  " + upper + " ", peer, "0000000", base });
    ASSERT_EQ(found.peers.size(), 3u);
    // The peer lacks this copy's two commits and has one of its own.
    EXPECT_EQ(found.peers[0], (UniverseGitPeer { peer, true, 2, 1 }));
    EXPECT_EQ(found.peers[1], (UniverseGitPeer { "0000000", false, 0, 0 }));
    EXPECT_EQ(found.peers[2], (UniverseGitPeer { base, true, 2, 0 }));
}

// A count that fails must not read as "in sync": a stand-in git refuses the
// count and hands everything else to the real one.
TEST_F(SyncStatusRepo, AFailedCountIsUnknownNotInSync)
{
    ASSERT_TRUE(commit(mine, "m1"));
    auto const bin = folder / "bin";
    fs::create_directories(bin);
    auto const real = std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    test::write_text(bin / "git",
        "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = rev-list ] && exit 128; done\nPATH='" + real
            + "' exec git \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    context.child_env.emplace_back("PATH", bin.string() + ":" + real);
    auto const found = status();
    EXPECT_EQ(found.state, UniverseGitSyncState::Unknown);
    EXPECT_EQ(found.ahead, 0u);
    EXPECT_EQ(found.behind, 0u);
    EXPECT_TRUE(found.upstream_head.has_value());
}

TEST_F(SyncStatusRepo, TheSyncRecordIsShownForARegisteredRoot)
{
    auto const found = status({}, SyncRecordView { 10, 20, {}, "rejected", {}, true });
    EXPECT_TRUE(found.auto_sync);
    EXPECT_TRUE(found.paused);
    EXPECT_EQ(found.last_pull_at, 10);
    EXPECT_EQ(found.last_push_at, 20);
    EXPECT_EQ(found.error_kind, "conflict");
}

} // namespace
} // namespace quorval::git
