/*
 * Exercises merging a diverged branch with a decision per conflicting file, first through the
 * separate stages and then against real repositories. The early tests feed plain values to path
 * checking, pairing, copy-target checking, settlement building, message writing and argument
 * reading, so they need no git. The later ones share a fixture holding a remote and two clones,
 * and call the whole merge with the commit ids the conflict was read at. Their recurring check is
 * a text snapshot of refs, index and working tree, taken before an attempt and compared after a
 * refusal. Expected messages are compared word for word, so a change of wording in the merge code
 * has to be made here too.
 */
#include "git/merge_resolved.h"

#include "base/json_record.h"
#include "git/git_runner.h"
#include "private_git.h"
#include "support/repo_template.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// The error of a result, or `otherwise` when it holds a value.
template <class T>
std::string merge_error_of(Result<T> const& result, std::string otherwise = "")
{
    // error() may be read only when there is no value, which the condition ensures. With the
    // default `otherwise` a success reads as "", so tables can use an empty error to mean
    // "accepted".
    return result ? otherwise : result.error();
}

// The table tests pass short made-up ids such as "b2": they compare strings and never look an
// object up.
StageEntry resolved_stage(char const* mode, char const* object) { return StageEntry { mode, object }; }

// Both copy targets default to none. Ours comes first, so a copy of the remote side alone needs an
// explicit std::nullopt before it.
FileResolution decision_for(std::string path, Resolved resolved, std::optional<std::string> ours_to = std::nullopt,
    std::optional<std::string> theirs_to = std::nullopt)
{
    return FileResolution { std::move(path), std::move(resolved), std::move(ours_to), std::move(theirs_to) };
}

// The rule works on whole components: "..a/b.." and ".gitignore" pass because no component equals
// ".." or ".git", while "sub/.GIT/config" fails on its middle one, letter case ignored.
TEST(MergeResolvedPaths, OnlyPathsInsideTheUniverseAreAccepted)
{
    struct Case {
        // A view with its own length, so that a NUL inside the text reaches the check.
        std::string_view text;
        bool inside;
    };
    // The last row needs the sv suffix. As a plain literal, "a\0b" would be measured up to its NUL
    // and arrive as "a", which the second row accepts. Empty components are refused wherever they
    // fall: in front ("/etc/passwd"), in the middle ("a//b") and at the end ("a/").
    Case const cases[] = {
        { "notes/a.md", true },
        { "a", true },
        { ".gitignore", true },
        { "x/.gitkeep", true },
        { "..a/b..", true },
        { "", false },
        { "/etc/passwd", false },
        { "a//b", false },
        { "a/", false },
        { "../x", false },
        { "a/../b", false },
        { "./x", false },
        { "a/.", false },
        { "a\\b", false },
        { ".git", false },
        { "sub/.GIT/config", false },
        { ".Git", false },
        { ".orvantis/index.db", false },
        { "x/.ORVANTIS", false },
        { "a\0b"sv, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(is_universe_relative_path(c.text), c.inside);
    }
}

// Pairing matches by exact path, takes its order from the conflicts and demands one decision per
// conflict, no more and no fewer.
TEST(MergeResolvedPairing, PairsFollowTheConflictsAndEveryMismatchIsRefused)
{
    // Deliberately not in alphabetical order: the first case gives a.md first and must still get
    // b/c.md first, which neither the given order nor sorting would produce.
    std::vector<ConflictEntry> const conflicts {
        { "b/c.md", resolved_stage("100644", "1111111"), resolved_stage("100644", "2222222"), resolved_stage("100644", "3333333") },
        { "a.md", std::nullopt, resolved_stage("100644", "4444444"), resolved_stage("100644", "5555555") },
    };
    struct Case {
        char const* name;
        std::vector<FileResolution> resolutions;
        std::vector<std::string> paired; // Paths in order; empty with an error.
        std::string error;
    };
    // Some rows break two rules at once to pin down which is reported. "../out.md" is named
    // although b/c.md has no decision, and ".git/config" although a.md has none, so path checks
    // come before the search for missing decisions. The "A.md" row decides both conflicts
    // properly, which leaves the differing letter case as the only reason to refuse.
    Case const cases[] = {
        { "given in another order", { decision_for("a.md", ResolvedOurs {}), decision_for("b/c.md", ResolvedDeleted {}) },
            { "b/c.md", "a.md" }, "" },
        { "one missing", { decision_for("a.md", ResolvedOurs {}) }, {},
            "No resolution was given for b/c.md. Nothing was merged." },
        { "one twice",
            { decision_for("b/c.md", ResolvedOurs {}), decision_for("a.md", ResolvedOurs {}), decision_for("a.md", ResolvedTheirs {}) },
            {}, "a.md was resolved twice. Nothing was merged." },
        { "byte for byte, not case-blind",
            { decision_for("b/c.md", ResolvedOurs {}), decision_for("a.md", ResolvedOurs {}), decision_for("A.md", ResolvedOurs {}) },
            {}, "A.md isn't one of the conflicting files. Nothing was merged." },
        { "an unsafe copy target before a missing decision", { decision_for("a.md", ResolvedOurs {}, "../out.md") }, {},
            "\u201c../out.md\u201d isn't a path inside the universe. Nothing was merged." },
        { "an unsafe path", { decision_for("b/c.md", ResolvedOurs {}), decision_for(".git/config", ResolvedOurs {}) }, {},
            "\u201c.git/config\u201d isn't a path inside the universe. Nothing was merged." },
        { "an unsafe theirs copy",
            { decision_for("b/c.md", ResolvedOurs {}), decision_for("a.md", ResolvedOurs {}, "ok.md", "x//y") }, {},
            "\u201cx//y\u201d isn't a path inside the universe. Nothing was merged." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const pairs = pair_resolutions(conflicts, c.resolutions);
        // A non-empty error marks a refusal. The `continue` matters, as there is no list to walk
        // after one.
        if (!c.error.empty()) {
            ASSERT_FALSE(pairs.has_value());
            EXPECT_EQ(pairs.error(), c.error);
            continue;
        }
        ASSERT_TRUE(pairs.has_value()) << pairs.error();
        std::vector<std::string> paths;
        for (auto const& pair : *pairs) {
            // Checks the partner as well as the order: a conflict joined to another file's
            // decision would settle the wrong path.
            EXPECT_EQ(pair.conflict.path, pair.resolution.path);
            paths.push_back(pair.conflict.path);
        }
        EXPECT_EQ(paths, c.paired);
    }
    // No conflicts and no decisions is a success with an empty list, not an error. A merge that
    // has nothing to settle relies on this.
    auto const none = pair_resolutions({}, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// A copy must land on a path that is free in the tree, in the conflicts and among the other
// copies. Comparison ignores letter case, since on some file systems "Keep.md" and "keep.MD" are
// one file.
TEST(MergeResolvedCopies, TargetsMayNotMeetTheTreeTheConflictsOrEachOther)
{
    ConflictEntry const conflict { "a.md", std::nullopt, resolved_stage("100644", "1111111"), resolved_stage("100644", "2222222") };
    // The tree lists files only. The folder "notes" exists just as the front part of "notes/Read
    // Me.md", and the check has to notice that.
    std::vector<std::string> const tree { "notes/Read Me.md", "a.md", "b.md" };
    struct Case {
        char const* name;
        std::optional<std::string> ours_to;
        std::optional<std::string> theirs_to;
        std::string error; // Empty: accepted.
    };
    // A path can't be a file and a folder at once, so overlap counts as well as equality. "a.md/x"
    // would need a.md to be a folder, and "keep/theirs.md" would need the first copy, "keep", to
    // be one. When two copies clash, the message names the later one, here the remote side's.
    Case const cases[] = {
        { "new paths", "a (mine).md", "copies/a.md", "" },
        { "a tree file in other letter case", "NOTES/read me.md", std::nullopt,
            "NOTES/read me.md already exists. Nothing was merged." },
        { "a folder of the tree", std::nullopt, "notes", "notes already exists. Nothing was merged." },
        { "inside a conflicted file's path", "a.md/x", std::nullopt, "a.md/x already exists. Nothing was merged." },
        { "the second inside the first", "keep", "keep/theirs.md",
            "keep/theirs.md is the path of two copies. Nothing was merged." },
        { "the same target twice, case-blind", "Keep.md", "keep.MD",
            "keep.MD is the path of two copies. Nothing was merged." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ResolutionPair> const pairs { { conflict, decision_for("a.md", ResolvedOurs {}, c.ours_to, c.theirs_to) } };
        auto const checked = check_copy_targets(pairs, tree);
        EXPECT_EQ(merge_error_of(checked), c.error);
    }
}

// Merged text has to be stored as a regular file, so the mode comes from the first side that is
// one, this device's before the remote's. With neither, it falls back to 100644.
TEST(MergeResolvedSettlement, TextTakesARegularFilesModeFromThisDeviceFirst)
{
    struct Case {
        std::optional<StageEntry> ours;
        std::optional<StageEntry> theirs;
        char const* mode;
    };
    // In git's modes 120000 is a symbolic link and 160000 a submodule commit, and neither can
    // carry merged text. So ours 120000 with theirs 100755 gives 100755, and 120000 with 160000
    // gives the fallback 100644.
    Case const cases[] = {
        { resolved_stage("100755", "a"), resolved_stage("100644", "b"), "100755" },
        { resolved_stage("100644", "a"), resolved_stage("100755", "b"), "100644" },
        { resolved_stage("120000", "a"), resolved_stage("100755", "b"), "100755" },
        { std::nullopt, resolved_stage("100755", "b"), "100755" },
        { resolved_stage("120000", "a"), resolved_stage("160000", "b"), "100644" },
        { std::nullopt, std::nullopt, "100644" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(text_resolution_mode(ConflictEntry { "f", std::nullopt, c.ours, c.theirs }), c.mode);
    }
}

// Settlement turns the pairs into input for git's index update and into notes for the commit
// message, both in pair order.
TEST(MergeResolvedSettlement, RecordsAndNotesFollowEachDecision)
{
    // Modes and ids differ between the two sides, so a record built from the wrong side, or from a
    // mix of both, shows up in the comparison.
    ConflictEntry const both { "both.md", resolved_stage("100644", "b0"), resolved_stage("100644", "b2"), resolved_stage("100755", "b3") };
    ConflictEntry const no_ours { "gone.md", resolved_stage("100644", "g0"), std::nullopt, resolved_stage("100644", "g3") };
    // The only side left is a symbolic link, so resolving it with text must take the fallback mode
    // 100644 and not 120000.
    ConflictEntry const no_theirs { "kept.md", resolved_stage("100644", "k0"), resolved_stage("120000", "k2"), std::nullopt };
    // Stands in for writing a blob: it remembers the text and answers "t1", "t2" and so on. One
    // stored entry at the end proves that the other decisions reuse existing objects.
    std::vector<std::string> stored;
    StoreText const store = [&](std::string const& text) -> Result<std::string> {
        stored.push_back(text);
        return "t" + std::to_string(stored.size());
    };
    std::vector<ResolutionPair> const pairs {
        { both, decision_for("both.md", ResolvedTheirs {}, "mine.md") },
        { no_ours, decision_for("gone.md", ResolvedOurs {}, std::nullopt, "theirs.md") },
        { no_theirs, decision_for("kept.md", ResolvedText { "merged\n" }) },
        { both, decision_for("both.md", ResolvedDeleted {}) },
    };
    // The 4 is the length of an object id here, which sets how many zeros a removal record
    // carries: "0 0000".
    auto const settled = build_settlement(pairs, 4, store);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    // Mode 0 tells git to remove the path. gone.md gets it from "ours" because this device has no
    // version, both.md from the deletion. Each record ends in a NUL, kept by the s suffix. The
    // literals are split after each \0 on purpose: written together, "\0100644" would start with
    // the octal escape \010 and lose digits.
    EXPECT_EQ(settled->index_info,
        "100755 b3\tboth.md\0"
        "100644 b2\tmine.md\0"
        "0 0000\tgone.md\0"
        "100644 g3\ttheirs.md\0"
        "100644 t1\tkept.md\0"
        "0 0000\tboth.md\0"s);
    EXPECT_EQ(stored, std::vector<std::string> { "merged\n" });
    // A "Settled" note comes for each pair, followed by the notes for its copies. Deleting and
    // choosing a side read the same here.
    EXPECT_EQ(settled->notes,
        (std::vector<std::string> { "Settled both.md", "Kept this device's version of both.md as mine.md",
            "Settled gone.md", "Kept the remote version of gone.md as theirs.md", "Settled kept.md",
            "Settled both.md" }));

    struct Refusal {
        ResolutionPair pair;
        char const* error;
    };
    // Each decision would be fine without its copy. Asking to keep a version that doesn't exist is
    // refused instead of being passed over, as the user would otherwise believe something was
    // kept.
    Refusal const refusals[] = {
        { { no_ours, decision_for("gone.md", ResolvedTheirs {}, "copy.md") },
            "There's no this device's version of gone.md to keep a copy of. Nothing was merged." },
        { { no_theirs, decision_for("kept.md", ResolvedOurs {}, std::nullopt, "copy.md") },
            "There's no the remote version of kept.md to keep a copy of. Nothing was merged." },
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(merge_error_of(build_settlement({ r.pair }, 40, store)), r.error);
    }
    // The error from storing text comes back unchanged, with no wording added around it.
    StoreText const failing = [](std::string const&) -> Result<std::string> { return std::unexpected("no room"); };
    EXPECT_EQ(merge_error_of(build_settlement({ { both, decision_for("both.md", ResolvedText { "x" }) } }, 40, failing)), "no room");
}

// The list is cut at fifty notes so that a huge conflict doesn't give a huge commit message. The
// cut falls on notes, not files, and a file with copies has several.
TEST(MergeResolvedMessage, ListsFiftyNotesAndCountsTheRest)
{
    auto const notes = [](std::size_t count) {
        std::vector<std::string> out;
        for (std::size_t i = 1; i <= count; ++i)
            out.push_back("Settled n" + std::to_string(i));
        return out;
    };
    // Both ends are included, so lines(1, 50) is exactly the part that survives the cut.
    auto const lines = [](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i <= to; ++i)
            out += "Settled n" + std::to_string(i) + "\n";
        return out;
    };
    // Ends in a blank line, which stays even when there are no notes to follow it.
    auto const head = "Merge remote-tracking branch 'origin/main', settling a conflict\n\n"s;
    struct Case {
        std::size_t count;
        std::string want;
    };
    // 50 and 51 stand on either side of the limit: 50 notes get no closing line, 51 get "and 1
    // more", and 57 leave 57 - 50 = 7.
    Case const cases[] = {
        { 0, head },
        { 2, head + lines(1, 2) },
        { 50, head + lines(1, 50) },
        { 51, head + lines(1, 50) + "\u2026and 1 more\n" },
        { 57, head + lines(1, 50) + "\u2026and 7 more\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(settled_merge_message("origin/main", notes(c.count)), c.want);
    }
}

// Arguments may come as objects with named fields or as arrays in field order, at each level and
// mixed. Both forms must read to equal values.
TEST(MergeResolvedArgs, ReadsTaggedDecisionsAndRefusesIncompleteOnes)
{
    struct Case {
        char const* json;
        std::optional<UniverseGitMergeResolvedArgs> want;
        char const* error; // Checked when want is empty.
    };
    // Expected by the first two rows alike. It has each kind of decision and a copy on either
    // side.
    UniverseGitMergeResolvedArgs const full { "/u", "abc1234", "def5678",
        { decision_for("a.md", ResolvedOurs {}, "a (mine).md"), decision_for("b.md", ResolvedTheirs {}, std::nullopt, "t.md"),
            decision_for("c.md", ResolvedDeleted {}), decision_for("d.md", ResolvedText { "x\ny" }) } };
    // Unknown fields are ignored, and a copy target that is null, absent or cut off the end of an
    // array means no copy. An empty `resolutions` list is valid, but leaving the field out is not.
    // The JSON sits in raw strings, so the \n in "x\ny" is decoded by the JSON parser and has to
    // equal the real newline in `full`.
    Case const cases[] = {
        { R"({"rootPath": "/u", "head": "abc1234", "upstream": "def5678", "extra": 1, "resolutions": [
            {"path": "a.md", "resolved": {"kind": "ours", "note": "ignored"}, "copyOursTo": "a (mine).md", "copyTheirsTo": null},
            {"path": "b.md", "resolved": {"kind": "theirs"}, "copyTheirsTo": "t.md", "other": true},
            {"path": "c.md", "resolved": {"kind": "deleted"}},
            {"path": "d.md", "resolved": {"kind": "text", "text": "x\ny"}}]})",
            full, "" },
        { R"(["/u", "abc1234", "def5678", [["a.md", ["ours"], "a (mine).md"], ["b.md", {"kind": "theirs"}, null, "t.md"],
            {"path": "c.md", "resolved": ["deleted"]}, {"path": "d.md", "resolved": ["text", "x\ny"]}]])",
            full, "" },
        { R"({"rootPath": "/u", "head": "a", "upstream": "b", "resolutions": []})",
            UniverseGitMergeResolvedArgs { "/u", "a", "b", {} }, "" },
        { R"({"rootPath": "/u", "head": "a", "upstream": "b"})", std::nullopt, "missing field `resolutions`" },
        { R"({"rootPath": "/u", "head": "a", "upstream": "b", "resolutions": [{"path": "x", "resolved": {"kind": "mine"}}]})",
            std::nullopt, "unknown variant `mine`, expected one of `ours`, `theirs`, `deleted`, `text`" },
        { R"({"rootPath": "/u", "head": "a", "upstream": "b", "resolutions": [{"path": "x", "resolved": {"kind": "text"}}]})",
            std::nullopt, "missing field `text`" },
        { R"({"rootPath": "/u", "head": "a", "upstream": "b", "resolutions": [{"path": "x", "resolved": {}}]})",
            std::nullopt, "missing field `kind`" },
        { R"({"rootPath": "/u", "head": "a", "upstream": "b", "resolutions": [{"resolved": {"kind": "ours"}}]})",
            std::nullopt, "missing field `path`" },
        { R"({"rootPath": "/u", "head": "a", "upstream": "b", "resolutions": [{"path": "x", "resolved": {"kind": "ours"}, "copyOursTo": 3}]})",
            std::nullopt, "invalid type: integer `3`, expected a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        // Parsing is asserted separately, so a typing slip in a row's JSON can't pass for a
        // refusal by the argument reader.
        auto const parsed = json::parse(c.json);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        auto const args = read_merge_resolved_args(*parsed);
        if (c.want) {
            ASSERT_TRUE(args.has_value()) << args.error();
            EXPECT_EQ(*args, *c.want);
        } else {
            EXPECT_EQ(merge_error_of(args), c.error);
        }
    }
}

// A bare remote and two clones with a real conflict. "theirs" (another
// device) changed shared.md, deleted dropped.md, changed gone.md and added
// remote-only.md; "mine" (the universe) changed shared.md and dropped.md,
// deleted gone.md and added mine-only.md, then fetched. Git names the
// conflicts dropped.md (no remote version), gone.md (no version here) and
// shared.md.
class MergeResolvedRepos : public test::PrivateGit {
protected:
    void SetUp() override
    {
        // A skip inside the base setup only returns from that function, so it has to be asked
        // about here before repositories are copied.
        PrivateGit::SetUp();
        if (IsSkipped())
            return;
        // No test here checks how the conflict came about: every test copies
        // the one the first made.
        static test::RepoTemplate<Heads> conflict;
        // The callback fills in the commit ids while building. They hold for the copies too,
        // because a commit id depends on the commit's content and not on where the repository
        // lies.
        auto const heads = conflict.copy_to(folder.path(), context,
            [this](fs::path const& root, Heads& facts) { make_conflict(root, facts); });
        head = heads.head;
        upstream = heads.upstream;
    }

    // The two sides of the divergence, as full ids: this device's commit and the remote's as last
    // fetched.
    struct Heads {
        std::string head;
        std::string upstream;
    };

    // The order makes the conflict. "start" is pushed before `mine` is cloned, which gives both a
    // common base; the other device pushes before `mine` fetches; and the commit in `mine` is
    // never pushed, so the branches stay apart.
    void make_conflict(fs::path const& root, Heads& facts)
    {
        auto const remote = root / "remote.git";
        auto const theirs = root / "theirs";
        auto const mine = root / "mine";
        // The branch is named outright, so that origin/main exists whatever default branch name
        // git is configured with.
        git(root, { "init", "-q", "--bare", "-b", "main", remote.string() });
        git(root, { "clone", "-q", remote.string(), theirs.string() });
        write_text(theirs / "shared.md", "base\n");
        write_text(theirs / "gone.md", "gone base\n");
        write_text(theirs / "dropped.md", "dropped base\n");
        commit_all(theirs, "start");
        // Sets the upstream of main, which pushes and pulls without arguments go by later.
        git(theirs, { "push", "-q", "-u", "origin", "main" });
        git(root, { "clone", "-q", remote.string(), mine.string() });

        write_text(theirs / "shared.md", "theirs\n");
        write_text(theirs / "gone.md", "gone theirs\n");
        fs::remove(theirs / "dropped.md");
        write_text(theirs / "remote-only.md", "remote\n");
        commit_all(theirs, "theirs");
        git(theirs, { "push", "-q" });

        write_text(mine / "shared.md", "mine\n");
        fs::remove(mine / "gone.md");
        write_text(mine / "dropped.md", "dropped mine\n");
        write_text(mine / "mine-only.md", "local\n");
        commit_all(mine, "mine");
        // Fetch and not pull: origin/main moves to the other device's commit while HEAD and the
        // files stay put, leaving the merge to the code under test.
        git(mine, { "fetch", "-q" });
        facts.head = trimmed(git(mine, { "rev-parse", "HEAD" }));
        facts.upstream = trimmed(git(mine, { "rev-parse", "origin/main" }));
    }

    static void write_text(fs::path const& path, std::string const& text) { test::write_text(path, text); }

    // rev-parse and log end their output with a newline, which would spoil comparisons and ids
    // passed on as arguments. Empty text is handled, since back() is only reached when there is a
    // character.
    static std::string trimmed(std::string text)
    {
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // With -A, files removed from disk are staged as deletions too, which gone.md and dropped.md
    // depend on.
    void commit_all(fs::path const& repo, std::string const& message)
    {
        git(repo, { "add", "-A" });
        git(repo, { "commit", "-q", "-m", message });
    }

    // Goes by the fixture's `head` and `upstream`, so a test that moves either branch must update
    // them first. The value false means the merge was made, true that local edits held it back,
    // and an error that it was refused.
    Result<bool> merge(std::vector<FileResolution> const& resolutions)
    {
        return merge_with_resolutions(context, mine, head, upstream, resolutions);
    }

    // A complete set of decisions for the fixture's conflict. For gone.md, "ours" means it stays
    // deleted.
    std::vector<FileResolution> all_ours() const
    {
        return { decision_for("dropped.md", ResolvedOurs {}), decision_for("gone.md", ResolvedOurs {}),
            decision_for("shared.md", ResolvedOurs {}) };
    }

    /// Refs, the real index and the working tree, as one text to compare.
    std::string snapshot()
    {
        // Each command covers what the others miss: where refs and HEAD point, the index entries,
        // what is staged against HEAD, and untracked files. The index is compared by its entries,
        // not its bytes.
        std::string out = git(mine, { "for-each-ref" }) + git(mine, { "rev-parse", "HEAD" })
            + git(mine, { "ls-files", "-s" }) + git(mine, { "diff", "--cached" })
            + git(mine, { "status", "--porcelain", "--untracked-files=all" });
        // File texts catch an edit that status would show with the same letter before and after.
        // The git folder is left out, so unreferenced objects from an abandoned attempt don't
        // count as a change.
        for (auto const& [name, text] : test::read_tree(mine))
            if (!name.starts_with(".git/"))
                out += name + ":" + text + "\n";
        return out;
    }

    /// Whether the private index, or a lock beside it, is still in the git folder.
    bool temp_index_left() const
    {
        // Matching by prefix finds the lock too, as its name is the index name with ".lock" added.
        for (auto const& entry : fs::directory_iterator(mine / ".git")) {
            if (entry.path().filename().string().starts_with("quorval-merge-index-"))
                return true;
        }
        return false;
    }

    /// The message of HEAD's commit exactly as stored.
    std::string head_message()
    {
        // A raw commit has its headers first and then a blank line, so the message begins two
        // characters after the first "\n\n". Reading the object itself avoids any tidying that log
        // does, such as to trailing newlines.
        auto const raw = git(mine, { "cat-file", "commit", "HEAD" });
        return raw.substr(raw.find("\n\n") + 2);
    }

    // Only paths, worked out at construction from the base's folder. SetUp puts the repositories
    // there afterwards.
    fs::path remote = folder / "remote.git";
    fs::path theirs = folder / "theirs";
    fs::path mine = folder / "mine";
    std::string head;
    std::string upstream;
};

// A bare pointer, so whatever is added to it must be a std::string; hence the s suffix on the
// literals joined to it.
constexpr char const* kSettledHeader = "Merge remote-tracking branch 'origin/main', settling a conflict\n\n";

// Runs each kind of decision on a file changed on both sides and on one deleted here, then checks
// commit, message, files and index together.
TEST_F(MergeResolvedRepos, EachDecisionGivesItsTreeAndAMergeOfHeadAndUpstream)
{
    struct Case {
        char const* name;
        Resolved shared;
        std::optional<std::string> shared_text; // Empty: the file is gone.
        Resolved gone;
        // No value and "" differ: the "text" row resolves gone.md with empty text and expects a
        // file of zero bytes, not a missing one.
        std::optional<std::string> gone_text;
        // Ids may arrive in upper case and must still match the lower-case ones git prints.
        bool upper_case_ids;
    };
    Case const cases[] = {
        { "ours", ResolvedOurs {}, "mine\n", ResolvedOurs {}, std::nullopt, false },
        { "theirs", ResolvedTheirs {}, "theirs\n", ResolvedTheirs {}, "gone theirs\n", false },
        { "deleted", ResolvedDeleted {}, std::nullopt, ResolvedDeleted {}, std::nullopt, true },
        { "text", ResolvedText { "both\n\u00e9\n" }, "both\n\u00e9\n", ResolvedText { "" }, "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes a copy, so the fixture's ids stay as they are. The cast is needed because
        // std::toupper is undefined for negative char values.
        auto const up = [&](std::string id) {
            if (c.upper_case_ids)
                for (auto& ch : id)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return id;
        };
        // Decisions are given as shared, gone, dropped, yet the message below lists dropped, gone,
        // shared: the order is git's, not the caller's.
        auto const merged = merge_with_resolutions(context, mine, up(head), up(upstream),
            { decision_for("shared.md", c.shared), decision_for("gone.md", c.gone), decision_for("dropped.md", ResolvedTheirs {}) });
        ASSERT_TRUE(merged.has_value()) << merged.error();
        EXPECT_FALSE(*merged);
        // The parents must be exactly these two in this order. HEAD comes first, so following
        // first parents stays on this device's history.
        EXPECT_EQ(trimmed(git(mine, { "log", "-1", "--format=%P" })), head + " " + upstream);
        EXPECT_EQ(head_message(), kSettledHeader + "Settled dropped.md\nSettled gone.md\nSettled shared.md\n"s);

        auto const expect_file = [&](char const* path, std::optional<std::string> const& text) {
            SCOPED_TRACE(path);
            EXPECT_EQ(fs::exists(mine / path), text.has_value());
            if (text) {
                EXPECT_EQ(test::read_text(mine / path), *text);
            }
        };
        expect_file("shared.md", c.shared_text);
        expect_file("gone.md", c.gone_text);
        expect_file("dropped.md", std::nullopt);
        expect_file("remote-only.md", "remote\n");
        expect_file("mine-only.md", "local\n");
        // Empty output means that HEAD, index and working tree agree and that no stray file was
        // left behind.
        EXPECT_EQ(git(mine, { "status", "--porcelain", "--untracked-files=all" }), "");
        // ls-tree starts its line with the mode and a space, seven characters for a regular file.
        if (c.shared_text) {
            EXPECT_EQ(git(mine, { "ls-tree", "HEAD", "shared.md" }).substr(0, 7), "100644 ");
        }
        EXPECT_FALSE(temp_index_left());
        // Goes back to the commit before the merge so that the next row meets the same conflict.
        // origin/main was not moved, so `upstream` still holds.
        git(mine, { "reset", "-q", "--hard", head });
    }
}

// Copies don't depend on the decision: both sides of shared.md can be kept at once, and a deleted
// file can live on under another name. gone.md and dropped.md can each offer only the side that
// still has them.
TEST_F(MergeResolvedRepos, CopiesKeepEitherSideUnderNewPaths)
{
    auto const merged = merge({ decision_for("shared.md", ResolvedTheirs {}, "copies/shared (mine).md", "shared.theirs.md"),
        decision_for("gone.md", ResolvedDeleted {}, std::nullopt, "Gone/remote.md"),
        decision_for("dropped.md", ResolvedDeleted {}, "dropped.mine.md") });
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_FALSE(*merged);
    EXPECT_EQ(test::read_text(mine / "shared.md"), "theirs\n");
    EXPECT_EQ(test::read_text(mine / "copies/shared (mine).md"), "mine\n");
    EXPECT_EQ(test::read_text(mine / "shared.theirs.md"), "theirs\n");
    EXPECT_EQ(test::read_text(mine / "Gone/remote.md"), "gone theirs\n");
    EXPECT_EQ(test::read_text(mine / "dropped.mine.md"), "dropped mine\n");
    EXPECT_FALSE(fs::exists(mine / "gone.md"));
    EXPECT_FALSE(fs::exists(mine / "dropped.md"));
    // Within one file the order is fixed: "Settled", this device's copy, then the remote's.
    EXPECT_EQ(head_message(),
        kSettledHeader
            + "Settled dropped.md\n"
              "Kept this device's version of dropped.md as dropped.mine.md\n"
              "Settled gone.md\n"
              "Kept the remote version of gone.md as Gone/remote.md\n"
              "Settled shared.md\n"
              "Kept this device's version of shared.md as copies/shared (mine).md\n"
              "Kept the remote version of shared.md as shared.theirs.md\n"s);
    EXPECT_FALSE(temp_index_left());
}

TEST_F(MergeResolvedRepos, EveryRefusalLeavesRefsIndexAndWorkingTreeAlone)
{
    // Something staged and something edited, so an untouched index and
    // working tree are told apart from a reset one.
    write_text(mine / "mine-only.md", "staged\n");
    git(mine, { "add", "mine-only.md" });
    write_text(mine / "mine-only.md", "edited after staging\n");
    // One snapshot serves all rows. They run in the same repository without a reset, since none
    // may change it.
    auto const before = snapshot();

    // Every conflict decided, with `changed` in place of the decision for its path.
    auto const with = [&](FileResolution changed) {
        // The path has to be one of the three in all_ours(), because the result of the search is
        // dereferenced unchecked. std::move is only a cast here, so the path is still intact while
        // it is searched for.
        auto all = all_ours();
        *std::ranges::find(all, changed.path, &FileResolution::path) = std::move(changed);
        return all;
    };
    // Every conflict decided, and one decision more.
    auto const plus = [&](FileResolution extra) {
        // The extra decision may repeat a conflict or name a file that has none; the list is
        // complete without it.
        auto all = all_ours();
        all.push_back(std::move(extra));
        return all;
    };
    struct Case {
        char const* name;
        std::string head;
        std::string upstream;
        std::vector<FileResolution> resolutions;
        std::string error;
    };
    auto const unsafe = [](char const* text) {
        return "\u201c"s + text + "\u201d isn't a path inside the universe. Nothing was merged.";
    };
    // Seven characters of an id pass the shape check but fail as "committed again", because HEAD
    // is compared with the full id. The moved rows swap in the other side's commit, which is real
    // but not the current one. REMOTE-ONLY.MD is refused although this device has no such file
    // yet: copies are checked against the merged tree. "gone.md/theirs.md" is refused although
    // gone.md ends up deleted, as a conflict's path stays reserved whatever is decided.
    Case const cases[] = {
        { "head not hexadecimal", "xyz1234", upstream, all_ours(), "Not a commit id." },
        { "upstream too long", head, std::string(65, 'a'), all_ours(), "Not a commit id." },
        { "head too short", head.substr(0, 6), upstream, all_ours(), "Not a commit id." },
        { "abbreviated head", head.substr(0, 7), upstream, all_ours(),
            "This device committed again since the conflict was read. Nothing was merged." },
        { "head moved", upstream, upstream, all_ours(),
            "This device committed again since the conflict was read. Nothing was merged." },
        { "upstream moved", head, head, all_ours(),
            "The remote changed since the conflict was read. Nothing was merged." },
        { ".git in any case", head, upstream, plus(decision_for("x/.GiT/hooks/post-merge", ResolvedOurs {})),
            unsafe("x/.GiT/hooks/post-merge") },
        { "empty component", head, upstream, with(decision_for("shared.md", ResolvedOurs {}, "a//b.md")),
            unsafe("a//b.md") },
        { "dot dot", head, upstream, with(decision_for("shared.md", ResolvedOurs {}, std::nullopt, "../out.md")),
            unsafe("../out.md") },
        { "dot", head, upstream, with(decision_for("shared.md", ResolvedOurs {}, "./x.md")), unsafe("./x.md") },
        { "leading slash", head, upstream, with(decision_for("shared.md", ResolvedOurs {}, "/tmp/x.md")),
            unsafe("/tmp/x.md") },
        { "backslash", head, upstream, with(decision_for("shared.md", ResolvedOurs {}, "a\\b.md")), unsafe("a\\b.md") },
        { ".orvantis", head, upstream, with(decision_for("shared.md", ResolvedOurs {}, ".Orvantis/index.db")),
            unsafe(".Orvantis/index.db") },
        { "a conflict left out", head, upstream,
            { decision_for("dropped.md", ResolvedOurs {}), decision_for("shared.md", ResolvedOurs {}) },
            "No resolution was given for gone.md. Nothing was merged." },
        { "a conflict decided twice", head, upstream, plus(decision_for("shared.md", ResolvedTheirs {})),
            "shared.md was resolved twice. Nothing was merged." },
        { "not a conflict", head, upstream, plus(decision_for("remote-only.md", ResolvedOurs {})),
            "remote-only.md isn't one of the conflicting files. Nothing was merged." },
        { "copy onto a merged file, case-blind", head, upstream,
            with(decision_for("shared.md", ResolvedOurs {}, "REMOTE-ONLY.MD")),
            "REMOTE-ONLY.MD already exists. Nothing was merged." },
        { "copy into a conflicted path", head, upstream,
            with(decision_for("shared.md", ResolvedOurs {}, std::nullopt, "gone.md/theirs.md")),
            "gone.md/theirs.md already exists. Nothing was merged." },
        { "two copies overlapping", head, upstream, with(decision_for("shared.md", ResolvedOurs {}, "keep", "keep/t.md")),
            "keep/t.md is the path of two copies. Nothing was merged." },
        { "copy of this device's missing version", head, upstream,
            with(decision_for("gone.md", ResolvedTheirs {}, "gone.mine.md")),
            "There's no this device's version of gone.md to keep a copy of. Nothing was merged." },
        { "copy of the remote's missing version", head, upstream,
            with(decision_for("dropped.md", ResolvedOurs {}, std::nullopt, "dropped.theirs.md")),
            "There's no the remote version of dropped.md to keep a copy of. Nothing was merged." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const merged = merge_with_resolutions(context, mine, c.head, c.upstream, c.resolutions);
        EXPECT_EQ(merge_error_of(merged, "(merged)"), c.error);
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(temp_index_left());
    }
}

// A git that leaves a lock beside the private index and then fails the step
// named in QV_FAIL_STEP; everything else goes to the real git.
constexpr char const* kFailingStepGit = R"(#!/bin/sh
for a in "$@"; do
  if [ "$a" = "$QV_FAIL_STEP" ]; then
    [ -n "$GIT_INDEX_FILE" ] && : > "$GIT_INDEX_FILE.lock"
    echo "fatal: $a broke" >&2; exit 1
  fi
done
exec /usr/bin/git "$@"
)";

// Fails one git command at a time and expects the error to name it, the user's state to be
// unchanged and the private index to be gone along with its lock.
TEST_F(MergeResolvedRepos, AFailedStepNamesItselfAndLeavesNoIndexBehind)
{
    // The script must be called exactly "git" and be executable, as it is found by searching PATH.
    auto const shim = folder / "failing-git";
    fs::create_directories(shim);
    write_text(shim / "git", kFailingStepGit);
    fs::permissions(shim / "git", fs::perms::owner_all);
    // Kept behind the shim's folder in the search path, so that other programs are still found.
    // The fallback covers an environment without PATH.
    auto const path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : "/usr/bin:/bin"s;
    auto const before = snapshot();
    struct Case {
        char const* step;
        char const* error;
    };
    Case const cases[] = {
        { "hash-object", "git hash-object failed: fatal: hash-object broke" },
        { "read-tree", "git read-tree failed: fatal: read-tree broke" },
        { "update-index", "git update-index failed: fatal: update-index broke" },
        { "write-tree", "git write-tree failed: fatal: write-tree broke" },
        { "commit-tree", "git commit-tree failed: fatal: commit-tree broke" },
        { "ls-tree", "git ls-tree failed: fatal: ls-tree broke" },
    };
    // Each round appends two variables, so the environment is rebuilt from this copy; otherwise
    // the previous round's QV_FAIL_STEP would still be in the list.
    auto const plain_env = context.child_env;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.step);
        context.child_env = plain_env;
        context.child_env.emplace_back("PATH", shim.string() + ":" + path);
        context.child_env.emplace_back("QV_FAIL_STEP", c.step);
        // shared.md is resolved with text so that there is something for hash-object to store;
        // with "ours" alone that row would have no such step to fail.
        auto const merged = merge({ decision_for("dropped.md", ResolvedOurs {}), decision_for("gone.md", ResolvedOurs {}),
            decision_for("shared.md", ResolvedText { "both\n" }) });
        EXPECT_EQ(merge_error_of(merged, "(merged)"), c.error);
        // Put back before the checks, so that they don't run with the failing git in the
        // environment.
        context.child_env = plain_env;
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(temp_index_left());
    }
}

TEST_F(MergeResolvedRepos, WorkInProgressInGitIsWaitedForAndNothingChanges)
{
    // A rebase stopped half-way: the merge must not write over what git
    // itself is in the middle of.
    auto const git_dir = mine / ".git";
    // An empty folder is enough: git keeps the state of a rebase under this name, and its presence
    // marks one as unfinished.
    fs::create_directories(git_dir / "rebase-merge");
    auto const before = snapshot();
    auto const merged = merge_with_resolutions(context, mine, head, upstream, all_ours());
    EXPECT_EQ(merge_error_of(merged),
        "Sync is waiting: a rebase is in progress in this folder. Finish or abort it in git.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(temp_index_left());
}

// A repository with its own first commit shares no ancestor with `mine`, so there is no base
// version to compare the files with.
TEST_F(MergeResolvedRepos, UnrelatedHistoriesAreRefused)
{
    auto const stranger = folder / "stranger";
    make_repo(stranger, { { "other.md", "other\n" } });
    git(mine, { "remote", "add", "stranger", stranger.string() });
    git(mine, { "fetch", "-q", "stranger" });
    // The branch has to track the stranger, or the id passed below would differ from the upstream
    // and be refused as a changed remote before histories are compared.
    git(mine, { "branch", "-q", "--set-upstream-to", "stranger/main" });
    auto const before = snapshot();
    auto const merged = merge_with_resolutions(context, mine, head, trimmed(git(mine, { "rev-parse", "stranger/main" })), {});
    EXPECT_EQ(merge_error_of(merged), "The local and remote histories are unrelated, so they can't be merged file by file.");
    EXPECT_EQ(snapshot(), before);
}

// A local edit holds the merge back only if the merge would write to that file. Being held back is
// an ordinary result, not an error.
TEST_F(MergeResolvedRepos, ALocalEditOfAFileTheMergeChangesMergesNothing)
{
    write_text(mine / "shared.md", "still typing\n");
    auto const before = snapshot();
    // Taking the remote's shared.md means overwriting the edited file, which would lose what was
    // typed.
    auto const merged = merge({ decision_for("dropped.md", ResolvedOurs {}), decision_for("gone.md", ResolvedOurs {}),
        decision_for("shared.md", ResolvedTheirs {}) });
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_TRUE(*merged);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(temp_index_left());

    // An edit of a file the merge leaves as it is does not hold it back.
    git(mine, { "checkout", "-q", "--", "shared.md" });
    write_text(mine / "mine-only.md", "still typing\n");
    // With "ours" throughout, shared.md stays as it is in HEAD and so does mine-only.md. The merge
    // just has to add remote-only.md, and the unsaved edit can stay where it is.
    auto const kept = merge(all_ours());
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_FALSE(*kept);
    EXPECT_EQ(test::read_text(mine / "mine-only.md"), "still typing\n");
    // Shows that files were really brought in, and that the edit didn't survive merely because
    // nothing happened.
    EXPECT_EQ(test::read_text(mine / "remote-only.md"), "remote\n");
}

TEST_F(MergeResolvedRepos, WithoutConflictsTheMergedTreeIsCommittedAsIs)
{
    // Level the two sides, then let them diverge without a conflict.
    auto const settled = merge(all_ours());
    ASSERT_TRUE(settled.has_value()) << settled.error();
    // The push is a plain fast-forward, because the merge commit has the remote's commit as its
    // second parent.
    git(mine, { "push", "-q" });
    git(theirs, { "pull", "-q", "--ff-only" });
    write_text(theirs / "later.md", "later\n");
    commit_all(theirs, "later");
    git(theirs, { "push", "-q" });
    write_text(mine / "mine-later.md", "mine later\n");
    commit_all(mine, "mine later");
    git(mine, { "fetch", "-q" });
    // Both branches have moved since SetUp. With the old ids, merge() would be refused because
    // this device had committed again.
    head = trimmed(git(mine, { "rev-parse", "HEAD" }));
    upstream = trimmed(git(mine, { "rev-parse", "origin/main" }));

    // An empty list is the complete answer when nothing conflicts; a decision for any file would
    // be refused as not conflicting.
    auto const merged = merge({});
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_FALSE(*merged);
    EXPECT_EQ(trimmed(git(mine, { "log", "-1", "--format=%P" })), head + " " + upstream);
    // No decisions means no notes, so the message is the header alone with its blank line.
    EXPECT_EQ(head_message(), kSettledHeader);
    EXPECT_EQ(test::read_text(mine / "later.md"), "later\n");
    EXPECT_EQ(test::read_text(mine / "mine-later.md"), "mine later\n");
    EXPECT_FALSE(temp_index_left());
}

} // namespace
} // namespace quorval::git
