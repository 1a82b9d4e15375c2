#include "git/merge_preview.h"

#include "git/git_runner.h"
#include "git/pull.h"
#include "private_git.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;

using MaybeText = std::optional<std::string>;

// A row of what a conflicted file should look like, printed short when a
// version is megabytes long.
std::string describe_versions(MergeFileVersions const& v)
{
    auto const text = [](MaybeText const& t) {
        if (!t)
            return std::string("null");
        return "\"" + t->substr(0, 24) + (t->size() > 24 ? "...\" (" + std::to_string(t->size()) + " bytes)" : "\"");
    };
    std::ostringstream out;
    out << v.path << " base=" << text(v.base) << " ours=" << text(v.ours) << " theirs=" << text(v.theirs)
        << " binary=" << v.binary << " exists=" << v.base_exists << v.ours_exists << v.theirs_exists;
    return out.str();
}

struct BatchCheckCase {
    char const* name;
    std::string_view output;
    std::vector<std::string> ids;
};

TEST(ParseBatchCheck, KeepsOnlySmallEnoughBlobs)
{
    BatchCheckCase const cases[] = {
        { "nothing", "", {} },
        { "each kind of line", "a blob 5\nb tree 3\nc missing\nd blob 8388609\ne blob 8388608\nf commit 1\n",
            { "a", "e" } },
        { "plus sign, CR LF, blank lines, no final newline", "a blob +12\r\n\n\nb blob 0", { "a", "b" } },
        { "malformed sizes and fields",
            "a blob -1\nb blob 1x\nc blob +\nd  blob 1\ne blob 1 more\nf blob 99999999999999999999999999\ng blob\n"
            "h blob \n",
            {} },
        { "a bare CR is part of the size", "a blob 1\r", {} },
        { "output order, repeats kept", "b blob 1\na blob 2\nb blob 1\n", { "b", "a", "b" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_batch_check(c.output), c.ids);
    }
}

struct CatFileCase {
    char const* name;
    std::string_view output;
    BlobContents objects;
};

TEST(ParseCatFileBatch, ReadsWholeObjectsAndStopsAtTheFirstBadOne)
{
    CatFileCase const cases[] = {
        { "nothing", "", {} },
        { "two objects, one empty", "a blob 3\nabc\nb blob 0\n\n", { { "a", "abc" }, { "b", "" } } },
        { "contents keep newlines, CR and NUL", "a blob 7\nx\r\n\0y\n\n\n"sv, { { "a", "x\r\n\0y\n\n"s } } },
        { "a missing object is passed over", "x missing\na blob 2\nhi\n", { { "a", "hi" } } },
        { "a later copy replaces an earlier one", "a blob 2\nhi\na blob 3\nbye\n", { { "a", "bye" } } },
        { "contents cut short", "a blob 2\nhi\nb blob 10\nshort\n", { { "a", "hi" } } },
        { "a bad size stops the reading", "a blob 2\nhi\nb blob x1\nzz\nc blob 1\nz\n", { { "a", "hi" } } },
        { "a negative size stops the reading", "a blob -1\nz\nc blob 1\nz\n", {} },
        { "a huge size stops the reading", "a blob 99999999999999999999999999\nz\n", {} },
        { "a header without its newline", "a blob 2\nhi\nb blob 1", { { "a", "hi" } } },
        { "plus sign and no newline after the last contents", "a blob +2\nhi", { { "a", "hi" } } },
        { "no newline between objects", "a blob 2\nhib blob 1\nz\n", { { "a", "hi" }, { "b", "z" } } },
        { "a CR in the header spoils the size", "a blob 3\r\nabc\n", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_cat_file_batch(c.output), c.objects);
    }
}

TEST(MergeFileVersions, AnyVersionThatIsNotShownMakesTheWholeFileBinary)
{
    BlobContents const contents { { "t1", "one\n" }, { "t2", "two\n" }, { "bad", "caf\xE9\n" }, { "sub", "x" } };
    struct Case {
        char const* name;
        ConflictEntry conflict;
        MergeFileVersions want;
    };
    Case const cases[] = {
        { "text everywhere",
            { "a.md", StageEntry { "100644", "t1" }, StageEntry { "100755", "t2" }, StageEntry { "100644", "t1" } },
            { "a.md", "one\n", "two\n", "one\n", false, true, true, true } },
        { "a blob that was not read", { "b.md", StageEntry { "100644", "t1" }, StageEntry { "100644", "gone" }, {} },
            { "b.md", {}, {}, {}, true, true, true, false } },
        { "a submodule, though its id is in the map",
            { "c", {}, StageEntry { "160000", "sub" }, StageEntry { "100644", "t2" } },
            { "c", {}, {}, {}, true, false, true, true } },
        { "a mode that is almost a file's",
            { "d.md", {}, StageEntry { "100664", "t1" }, StageEntry { "100644", "t2" } },
            { "d.md", {}, {}, {}, true, false, true, true } },
        { "not UTF-8", { "e.md", {}, StageEntry { "100644", "t1" }, StageEntry { "100644", "bad" } },
            { "e.md", {}, {}, {}, true, false, true, true } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = merge_file_versions(c.conflict, contents);
        EXPECT_EQ(got, c.want) << describe_versions(got);
    }
}

TEST(MergePreviewJson, WritesTheMembersInTheirOrder)
{
    MergePreview const preview { .head = "h1", .upstream = "u1", .unrelated = false,
        .files = { { "a.md", std::nullopt, "", "x\r\n", false, false, true, true },
            { "b.bin", std::nullopt, std::nullopt, std::nullopt, true, true, true, false } } };
    EXPECT_EQ(merge_preview_to_json(preview).dump(),
        R"({"head":"h1","upstream":"u1","unrelated":false,"files":[)"
        R"({"path":"a.md","base":null,"ours":"","theirs":"x\r\n","binary":false,)"
        R"("baseExists":false,"oursExists":true,"theirsExists":true},)"
        R"({"path":"b.bin","base":null,"ours":null,"theirs":null,"binary":true,)"
        R"("baseExists":true,"oursExists":true,"theirsExists":false}]})");
}

// A bare remote and two clones of it: "mine" (the universe whose preview is
// read) and "theirs" (another device that pushes). Each repository set lives
// in its own folder so that table rows do not share history.
class MergePreviewRepos : public test::PrivateGit {
protected:
    struct Repos {
        fs::path remote;
        fs::path mine;
        fs::path theirs;
    };

    Repos make_repos(std::string const& name, std::function<void(fs::path const&)> const& start)
    {
        Repos repos { folder / (name + "/remote.git"), folder / (name + "/mine"), folder / (name + "/theirs") };
        fs::create_directories(repos.remote.parent_path());
        git(folder.path(), { "init", "-q", "--bare", "-b", "main", repos.remote.string() });
        git(folder.path(), { "clone", "-q", repos.remote.string(), repos.theirs.string() });
        start(repos.theirs);
        commit_all(repos.theirs, "start");
        git(repos.theirs, { "push", "-q", "-u", "origin", "main" });
        git(folder.path(), { "clone", "-q", repos.remote.string(), repos.mine.string() });
        return repos;
    }

    void commit_all(fs::path const& repo, std::string const& message)
    {
        git(repo, { "add", "-A" });
        git(repo, { "commit", "-q", "--allow-empty", "-m", message });
    }

    // "theirs" commits its changes and pushes them; "mine" fetches.
    void publish(Repos const& repos, std::function<void(fs::path const&)> const& change_theirs)
    {
        change_theirs(repos.theirs);
        commit_all(repos.theirs, "theirs");
        git(repos.theirs, { "push", "-q" });
        git(repos.mine, { "fetch", "-q" });
    }

    // Both sides commit, so the two branches have diverged and "mine" knows it.
    void diverge(Repos const& repos, std::function<void(fs::path const&)> const& change_theirs,
        std::function<void(fs::path const&)> const& change_mine)
    {
        change_mine(repos.mine);
        commit_all(repos.mine, "mine");
        publish(repos, change_theirs);
    }

    // Points `other` at a git, first on its PATH, that runs the shell lines
    // `cat_file` for "git cat-file" (with the real git as "$REAL") and is the
    // real git otherwise.
    void use_cat_file_stand_in(GitContext& other, std::string const& name, std::string const& cat_file)
    {
        std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        std::string real;
        std::istringstream dirs(path);
        for (std::string dir; real.empty() && std::getline(dirs, dir, ':');) {
            if (!dir.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0)
                real = (fs::path(dir) / "git").string();
        }
        auto const bin = folder / name;
        test::write_text(bin / "git",
            "#!/bin/sh\nREAL='" + real + "'\nif [ \"$1\" = cat-file ]; then\n" + cat_file
                + "\nfi\nexec \"$REAL\" \"$@\"\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        other.child_env = context.child_env;
        other.child_env.push_back({ "PATH", bin.string() + ":" + path });
    }

    std::string rev(fs::path const& repo, std::string const& revision)
    {
        auto const out = git(repo, { "rev-parse", revision });
        return out.substr(0, out.find_last_not_of('\n') + 1);
    }
};

void write_at(fs::path const& repo, std::string const& path, std::string_view text)
{
    test::write_text(repo / path, text);
}

void link_at(fs::path const& repo, std::string const& path, std::string const& target)
{
    std::error_code ignored;
    fs::remove(repo / path, ignored);
    fs::create_symlink(target, repo / path);
}

TEST_F(MergePreviewRepos, RefusesAFolderThatIsNotARepositoryTop)
{
    auto const repos = make_repos("top", [](fs::path const& repo) { write_at(repo, "notes/a.md", "a\n"); });
    fs::create_directories(folder / "plain");
    for (auto const& root : { folder / "plain", repos.mine / "notes" }) {
        SCOPED_TRACE(root.string());
        auto const preview = read_merge_preview(context, root);
        ASSERT_FALSE(preview.has_value());
        EXPECT_EQ(preview.error(), "Not a git repository.");
    }
}

TEST_F(MergePreviewRepos, HistoriesThatNeedNoSettlingGiveNullAndTheOthersAnObject)
{
    enum class Want { Null, Clean, Unrelated };
    auto const seed = [](fs::path const& repo) { write_at(repo, "readme.md", "start\n"); };
    struct Case {
        char const* name;
        std::function<void(Repos const&)> arrange;
        Want want;
    };
    Case const cases[] = {
        { "no upstream",
            [&](Repos const& r) { git(r.mine, { "branch", "-q", "--unset-upstream" }); }, Want::Null },
        { "same commit", [](Repos const&) {}, Want::Null },
        { "only the remote moved",
            [&](Repos const& r) { publish(r, [](fs::path const& repo) { write_at(repo, "b.md", "b\n"); }); },
            Want::Null },
        { "only this device moved", [&](Repos const& r) { write_at(r.mine, "c.md", "c\n"), commit_all(r.mine, "c"); },
            Want::Null },
        { "diverged, merging cleanly",
            [&](Repos const& r) {
                diverge(r, [](fs::path const& repo) { write_at(repo, "b.md", "b\n"); },
                    [](fs::path const& repo) { write_at(repo, "c.md", "c\n"); });
            },
            Want::Clean },
        { "unrelated histories",
            [&](Repos const& r) {
                auto const other = r.remote.parent_path() / "other";
                make_repo(other, { { "other.md", "other\n" } });
                git(other, { "push", "-q", "--force", r.remote.string(), "main" });
                write_at(r.mine, "c.md", "c\n");
                commit_all(r.mine, "c");
                git(r.mine, { "fetch", "-q" });
            },
            Want::Unrelated },
    };
    int row = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const repos = make_repos("row" + std::to_string(row++), seed);
        c.arrange(repos);
        auto const preview = read_merge_preview(context, repos.mine);
        ASSERT_TRUE(preview.has_value()) << preview.error();
        if (c.want == Want::Null) {
            EXPECT_FALSE(preview->has_value());
            auto const json = merge_preview_json(context, repos.mine);
            ASSERT_TRUE(json.has_value()) << json.error();
            EXPECT_TRUE(json->is_null());
            continue;
        }
        ASSERT_TRUE(preview->has_value());
        EXPECT_EQ((*preview)->head, rev(repos.mine, "HEAD"));
        EXPECT_EQ((*preview)->upstream, rev(repos.mine, "@{upstream}"));
        EXPECT_EQ((*preview)->unrelated, c.want == Want::Unrelated);
        EXPECT_TRUE((*preview)->files.empty());
    }
}

TEST_F(MergePreviewRepos, EachConflictedFileShowsItsThreeVersions)
{
    // Exactly the size limit in two-byte characters, and one byte more.
    std::string at_limit;
    at_limit.reserve(kMaxPreviewBlobBytes + 1);
    while (at_limit.size() < kMaxPreviewBlobBytes)
        at_limit += "\xC3\xA9";
    std::string const over_limit = at_limit + "\n";

    auto const repos = make_repos("conflicts", [](fs::path const& repo) {
        write_at(repo, "gone.md", "v1\n");
        write_at(repo, "run.sh", "echo base\n");
        fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        link_at(repo, "link", "target-base");
        write_at(repo, "latin1.txt", "plain\n");
        write_at(repo, "empty.md", "line\n");
        write_at(repo, "copy-a.md", "shared base\n");
        write_at(repo, "copy-b.md", "shared base\n");
        write_at(repo, "big-ok.txt", "small\n");
        write_at(repo, "big-over.txt", "small\n");
        write_at(repo, "clean.md", "clean\n");
    });
    diverge(
        repos,
        [](fs::path const& repo) {
            write_at(repo, "both.md", "theirs added\r\n");
            fs::remove(repo / "gone.md");
            write_at(repo, "run.sh", "echo theirs\n");
            link_at(repo, "link", "target-theirs");
            write_at(repo, "latin1.txt", "caf\xE9\n");
            write_at(repo, "empty.md", "changed\n");
            write_at(repo, "copy-a.md", "shared theirs\n");
            write_at(repo, "copy-b.md", "shared theirs\n");
            write_at(repo, "big-ok.txt", "other\n");
            write_at(repo, "big-over.txt", "other\n");
            write_at(repo, "clean.md", "clean, changed on one side only\n");
        },
        [&](fs::path const& repo) {
            write_at(repo, "both.md", "mine added\n");
            write_at(repo, "gone.md", "v2 mine\n");
            write_at(repo, "run.sh", "echo mine\n");
            link_at(repo, "link", "target-mine");
            write_at(repo, "latin1.txt", "cafe\n");
            write_at(repo, "empty.md", "");
            write_at(repo, "copy-a.md", "shared mine\n");
            write_at(repo, "copy-b.md", "shared mine\n");
            write_at(repo, "big-ok.txt", at_limit);
            write_at(repo, "big-over.txt", over_limit);
        });

    // The fixture must really hold an executable file and a link.
    EXPECT_TRUE(git(repos.mine, { "ls-tree", "HEAD", "run.sh", "link" }).starts_with("120000 blob"));
    EXPECT_NE(git(repos.mine, { "ls-tree", "HEAD", "run.sh" }).find("100755 blob"), std::string::npos);

    auto const log = folder / "cat-file.log";
    // Notes each cat-file run's mode and the ids it was given.
    GitContext logged;
    use_cat_file_stand_in(logged, "logging-git",
        "printf '%s\\n' \"$2\" >> '" + log.string() + "'\n"
        "tee -a '" + log.string() + "' | \"$REAL\" \"$@\"\n"
        "exit $?");
    auto const preview = read_merge_preview(logged, repos.mine);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    ASSERT_TRUE(preview->has_value());
    EXPECT_FALSE((*preview)->unrelated);

    std::vector<MergeFileVersions> const want {
        { "big-ok.txt", "small\n", at_limit, "other\n", false, true, true, true },
        { "big-over.txt", {}, {}, {}, true, true, true, true },
        { "both.md", {}, "mine added\n", "theirs added\r\n", false, false, true, true },
        { "copy-a.md", "shared base\n", "shared mine\n", "shared theirs\n", false, true, true, true },
        { "copy-b.md", "shared base\n", "shared mine\n", "shared theirs\n", false, true, true, true },
        { "empty.md", "line\n", "", "changed\n", false, true, true, true },
        { "gone.md", "v1\n", "v2 mine\n", {}, false, true, true, false },
        { "latin1.txt", {}, {}, {}, true, true, true, true },
        { "link", {}, {}, {}, true, true, true, true },
        { "run.sh", "echo base\n", "echo mine\n", "echo theirs\n", false, true, true, true },
    };
    auto const& files = (*preview)->files;
    ASSERT_EQ(files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].path);
        EXPECT_TRUE(files[i] == want[i]) << "got " << describe_versions(files[i]) << "\nwant "
                                         << describe_versions(want[i]);
    }

    // Two cat-file runs: the first asks for each regular file's blob once,
    // the second reads only those within the limit.
    std::vector<std::string> modes;
    std::vector<std::vector<std::string>> asked;
    std::istringstream lines(test::read_text(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("--")) {
            modes.push_back(line);
            asked.emplace_back();
        } else if (!asked.empty()) {
            asked.back().push_back(line);
        }
    }
    ASSERT_EQ(modes, (std::vector<std::string> { "--batch-check", "--batch" }));
    EXPECT_EQ(std::set<std::string>(asked[0].begin(), asked[0].end()).size(), asked[0].size());
    auto const asked_for = [&](std::size_t run, std::string const& revision) {
        return std::ranges::find(asked[run], rev(repos.mine, revision)) != asked[run].end();
    };
    EXPECT_TRUE(asked_for(0, "HEAD:big-over.txt"));
    EXPECT_FALSE(asked_for(1, "HEAD:big-over.txt"));
    EXPECT_TRUE(asked_for(1, "HEAD:big-ok.txt"));
    EXPECT_FALSE(asked_for(0, "HEAD:link"));
    EXPECT_TRUE(asked_for(1, "HEAD:copy-a.md"));
    EXPECT_EQ(std::ranges::count(asked[1], rev(repos.mine, "HEAD:copy-b.md")), 1);
}

TEST_F(MergePreviewRepos, AFailedCatFileRunIsReportedWithGitsWords)
{
    auto const repos = make_repos("failing", [](fs::path const& repo) { write_at(repo, "a.md", "base\n"); });
    diverge(
        repos, [](fs::path const& repo) { write_at(repo, "a.md", "theirs\n"); },
        [](fs::path const& repo) { write_at(repo, "a.md", "mine\n"); });
    struct Case {
        char const* name;
        std::string cat_file;
        std::string error;
    };
    Case const cases[] = {
        { "git explains", "echo '  fatal: object store unreadable ' >&2\nexit 128",
            "git cat-file failed: fatal: object store unreadable" },
        { "git says nothing", "exit 1", "git cat-file failed." },
    };
    int row = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitContext failing;
        use_cat_file_stand_in(failing, "failing-git-" + std::to_string(row++), c.cat_file);
        auto const preview = read_merge_preview(failing, repos.mine);
        ASSERT_FALSE(preview.has_value());
        EXPECT_EQ(preview.error(), c.error);
    }
}

} // namespace
} // namespace quorval::git
