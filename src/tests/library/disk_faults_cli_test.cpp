// quorval-cli on a full disk, a read-only file system and folders it may not
// write, as a user meets them. The universe's index folder, or everything of
// it but the index folder, is put on a small file system the test controls
// (a tmpfs in a mount namespace of the run's own, filled or mounted
// read-only), or the run is a user the folders do not let write. Whatever
// the program answers, nothing it answers as saved may be missing, nothing it
// answers as failed may have changed, and it must not abort.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"

namespace fs = std::filesystem;
using DiskJson = nlohmann::json;

namespace {

// Runs its command with a folder of the universe on a file system of its own:
//   tmpfs-full TARGET UNDER KEEP FREE_KB -- command...
//   tmpfs-ro   TARGET UNDER KEEP -      -- command...
//   bind-ro    FILE   -     -    -      -- command...
// The tmpfs gets TARGET's entries but KEEP, which stays the real folder (bound
// back in); UNDER is where the real TARGET is reached meanwhile, and gets the
// tmpfs's entries back when the command has ended, so the test reads what the
// run left in the usual places. Exit 97: the system does not allow the mounts.
constexpr char const* kDiskScript = R"(set -u
mode=$1 target=$2 under=$3 keep=$4 free=$5
shift 6
if [ "$mode" = bind-ro ]; then
    mount --bind "$target" "$target" && mount -o remount,bind,ro "$target" || exit 97
    "$@"
    exit $?
fi
entries() { ls -A "$1" | while read -r e; do [ "$e" = "$keep" ] || [ "$e" = .fill ] || echo "$e"; done; }
mkdir -p "$under" && mount --bind "$target" "$under" || exit 97
mount -t tmpfs -o size=4m tmpfs "$target" || exit 97
entries "$under" | while read -r e; do cp -a "$under/$e" "$target/"; done
if [ -n "$keep" ]; then mkdir "$target/$keep" && mount --bind "$under/$keep" "$target/$keep" || exit 97; fi
if [ "$mode" = tmpfs-full ]; then
    head -c 8m /dev/zero >"$target/.fill" 2>/dev/null
    truncate -s "-${free}k" "$target/.fill"
else
    mount -o remount,ro "$target" || exit 97
fi
"$@"
status=$?
[ "$mode" = tmpfs-ro ] && mount -o remount,rw "$target"
entries "$under" | while read -r e; do rm -rf "$under/$e"; done
entries "$target" | while read -r e; do cp -a "$target/$e" "$under/"; done
exit $status
)";

enum class Condition { FullDisk, ReadOnlyFileSystem, UnwritableFolder };
// The index folder, everything of the universe but it, or both on one disk.
enum class Part { Index, Sidecars, Both };

// A long author list (a large collaboration), so that the paper's sidecar is
// some 20 KB: on a nearly full disk its rewrite fits and leaves the index no room.
std::vector<std::string> author_list(std::string const& name)
{
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i)
        names.push_back(name + " " + std::to_string(1000 + i));
    return names;
}

std::string disk_full_sentence(fs::path const& root)
{
    return "The disk that holds the universe \"" + root.string() + "\" is full. Free some space on it and try again.";
}

class DiskFaults : public ::testing::Test {
protected:
    DiskFaults()
    {
        quorval::test::write_text(script(), kDiskScript);
        for (auto const* id : { "p1", "p2", "p3" })
            quorval::test::write_text(root() / id / "metadata.yaml", metadata(id, author_list("Ada")));
        quorval::test::CliSession cli("");
        open(cli);
        auto const built = cli.ok("migrate_sidecars_to_index", { { "args", { { "rootPath", s(root()) }, { "clean", true } } } });
        EXPECT_EQ(built["imported"], 3);
        cli.ok("workspace_subscribe", { { "rootPath", s(root()) } });
    }

    fs::path root() const { return m_home.root() / "lib"; }
    fs::path script() const { return m_home.root() / "disk.sh"; }
    fs::path under() const { return m_home.root() / "under"; }
    static std::string s(fs::path const& path) { return path.string(); }
    static std::string metadata(std::string const& id, std::vector<std::string> const& authors)
    {
        std::string text = "title: \"Paper " + id + "\"\nauthors:\n";
        for (auto const& author : authors)
            text += "  - " + author + "\n";
        return text;
    }

    void open(quorval::test::CliSession& cli) const
    {
        cli.ok("universe_lock_acquire", { { "rootPath", s(root()) }, { "force", true } });
    }

    // Whether this system lets a test make the file systems; under CI it must.
    static bool namespaces_allowed(std::string& why)
    {
        for (auto const* probe : { "unshare -Urm true", "unshare -U --map-user=1000 --map-group=1000 true" }) {
            if (std::system((std::string(probe) + " 2>/dev/null").c_str()) != 0) {
                why = std::string("this system does not allow \"") + probe + "\" (user namespaces)";
                return false;
            }
        }
        return true;
    }

    // The command that runs quorval-cli under `condition` of `part`.
    std::string wrapper(Condition condition, Part part, int free_kb = 8) const
    {
        auto const disk = [&](std::string const& mode, fs::path const& target, std::string const& keep) {
            return "unshare -Urm sh '" + s(script()) + "' " + mode + " '" + s(target) + "' '" + s(under()) + "' '"
                + keep + "' " + std::to_string(free_kb) + " --";
        };
        // The folders' own user may not write what their modes forbid; root
        // may, so a run as root becomes that user in a user namespace.
        std::string const as_owner = "unshare -U --map-user=1000 --map-group=1000";
        switch (condition) {
        case Condition::FullDisk:
            if (part == Part::Index)
                return disk("tmpfs-full", root() / ".orvantis", "");
            return disk("tmpfs-full", root(), part == Part::Both ? "" : ".orvantis");
        case Condition::ReadOnlyFileSystem:
            // The index folder itself must stay writable, or the universe
            // cannot even be opened (its lock lives there): the index file is
            // what is read-only.
            return part == Part::Index ? disk("bind-ro", root() / ".orvantis" / "index.db", "")
                                       : disk("tmpfs-ro", root(), ".orvantis");
        case Condition::UnwritableFolder:
            return as_owner;
        }
        std::unreachable();
    }

    // Modes that keep the run's user out of `part`; undone by allow_writes.
    void forbid_writes(Condition condition, Part part) const
    {
        if (condition != Condition::UnwritableFolder)
            return;
        if (part == Part::Index) {
            fs::permissions(root() / ".orvantis" / "index.db", fs::perms::owner_read | fs::perms::group_read);
            return;
        }
        for (auto const& entry : fs::directory_iterator(root())) {
            if (entry.is_directory() && entry.path().filename() != ".orvantis")
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_exec);
        }
        fs::permissions(root(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    void allow_writes() const
    {
        auto const file_modes = fs::perms::owner_read | fs::perms::owner_write;
        fs::permissions(root(), fs::perms::owner_all);
        for (auto const& entry : fs::directory_iterator(root()))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms::owner_all : file_modes);
        fs::permissions(root() / ".orvantis" / "index.db", file_modes);
    }

    // The index as a new, unhindered process finds it: the ids it lists.
    std::vector<std::string> listed_ids() const
    {
        quorval::test::CliSession cli("");
        open(cli);
        std::vector<std::string> ids;
        for (auto const& paper : cli.ok("papers_list", { { "args", { { "rootPath", s(root()) } } } }))
            ids.push_back(paper["id"].get<std::string>());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    quorval::test::TempHome m_home;
};

struct DiskCase {
    char const* name;
    Condition condition;
    Part part;
    int free_kb = 8; ///< What a full disk has left.
    bool reads = true; ///< Whether a new process can still read the index.
};

constexpr DiskCase kDiskCases[] = {
    // Too little for the index's shared memory: a new process cannot read.
    { "full disk under the index", Condition::FullDisk, Part::Index, 8, false },
    // Room for the shared memory and the lock, not for the writes.
    { "nearly full disk under the index", Condition::FullDisk, Part::Index, 44 },
    { "full disk under the sidecars", Condition::FullDisk, Part::Sidecars },
    // Room for the paper's new sidecar; the index then finds the disk full.
    { "nearly full disk under sidecars and index", Condition::FullDisk, Part::Both, 72 },
    // A new process cannot open a read-only index in its journal mode.
    { "read-only index file", Condition::ReadOnlyFileSystem, Part::Index, 8, false },
    { "read-only file system under the sidecars", Condition::ReadOnlyFileSystem, Part::Sidecars },
    { "index file it may not write", Condition::UnwritableFolder, Part::Index, 8, false },
    { "paper folders and root it may not write", Condition::UnwritableFolder, Part::Sidecars },
};

// Walks the commands that write, in the order a user would meet them, under
// each condition, and holds every answer to what is on disk afterwards.
TEST_F(DiskFaults, EveryWritingCommandAnswersWhatHappened)
{
    std::string why;
    if (!namespaces_allowed(why)) {
        if (std::getenv("CI"))
            FAIL() << why;
        GTEST_SKIP() << why;
    }
    for (auto const& c : kDiskCases) {
        SCOPED_TRACE(c.name);
        // A paper edited by hand since it was indexed, for the reconcile.
        auto const edited = root() / "p2" / "metadata.yaml";
        quorval::test::write_text(edited, metadata("p2, edited", author_list("Ada")));
        fs::last_write_time(edited, fs::file_time_type::clock::now() + std::chrono::hours(1));
        auto const sidecar_before = quorval::test::read_text(root() / "p1" / "metadata.yaml");
        std::string const args_root = s(root());
        fs::remove(root() / "orvantis.json"); // The change below must be this row's own.

        forbid_writes(c.condition, c.part);
        quorval::test::CliSession cli("", "/dev/null", wrapper(c.condition, c.part, c.free_kb));
        open(cli);
        cli.ok("workspace_subscribe", { { "rootPath", args_root } });
        // On a full disk an index failure is the one sentence that says so;
        // elsewhere it is not put as SQLite's words for broken hardware.
        auto const index_failure_is_told = [&](DiskJson const& answer) {
            if (c.condition == Condition::FullDisk)
                EXPECT_EQ(answer["error"], disk_full_sentence(root())) << answer.dump();
            else
                EXPECT_NE(answer["error"], "disk I/O error");
        };
        // A read answers the papers, or why the index cannot be read (a new
        // process cannot set up its shared memory on a full disk, nor open a
        // read-only index in its journal mode).
        auto const listed = [&] {
            auto const answer = cli.request("papers_list", { { "args", { { "rootPath", args_root } } } });
            if (answer.contains("error")) {
                EXPECT_FALSE(c.reads) << answer.dump();
                index_failure_is_told(answer);
                return;
            }
            EXPECT_EQ(answer["ok"].size(), 3u) << answer.dump();
        };
        listed();
        auto const authors = cli.request("paper_set_authors",
            { { "args", { { "rootPath", args_root }, { "paperId", "p1" }, { "authors", author_list("Grace") } } } });
        auto const reconciled = cli.request("reconcile_index", { { "rootPath", args_root } });
        auto const rebuilt
            = cli.request("migrate_sidecars_to_index", { { "args", { { "rootPath", args_root }, { "clean", true } } } });
        listed();
        auto const mutated = cli.request("workspace_mutate",
            { { "rootPath", args_root }, { "action", { { "type", "createWorkspace" }, { "id", "w" }, { "name", "Kept" }, { "createdAt", 1 } } } });
        int const status = cli.finish();
        allow_writes();

        // No abort: the program ended by itself, as it does when its input ends.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        ASSERT_NE(WEXITSTATUS(status), 97) << "the mounts were refused";

        auto const sidecar_after = quorval::test::read_text(root() / "p1" / "metadata.yaml");
        if (authors.contains("ok")) {
            EXPECT_EQ(sidecar_after, metadata("p1", author_list("Grace")));
        } else {
            EXPECT_EQ(sidecar_after, sidecar_before) << authors.dump();
        }

        // No failure is put as SQLite's words for broken hardware.
        for (auto const* answer : { &authors, &reconciled, &rebuilt, &mutated })
            EXPECT_NE(answer->value("error", DiskJson()), "disk I/O error") << answer->dump();

        // A reconcile that could not write the edited paper says so through
        // its task; its answer keeps its shape. One that cannot even read the
        // index answers that.
        std::vector<DiskJson> reconcile_updates;
        for (auto const& update : cli.take_events("task:update")) {
            if (update["kind"] == "index.reconcile")
                reconcile_updates.push_back(update);
        }
        if (reconciled.contains("error")) {
            index_failure_is_told(reconciled);
        } else if (reconciled["ok"]["reindexed"] == 0) {
            EXPECT_EQ(reconciled["ok"]["scanned"], 3);
            ASSERT_FALSE(reconcile_updates.empty()) << reconciled.dump();
            EXPECT_EQ(reconcile_updates.back()["status"], "error") << reconcile_updates.back().dump();
            auto const& failed = reconcile_updates.back();
            auto const total = std::to_string(failed.value("progress", DiskJson::object()).value("total", 0));
            EXPECT_EQ(failed.value("error", ""), total + " of " + total + " papers of \"" + args_root
                    + "\" could not be brought up to date in the index; the log says why. The next reconcile tries again.")
                << failed.dump();
        } else {
            EXPECT_GE(reconciled["ok"]["reindexed"], 1) << reconciled.dump(); // p2, and p1 when its edit was kept.
            ASSERT_FALSE(reconcile_updates.empty());
            EXPECT_EQ(reconcile_updates.back()["status"], "done") << reconcile_updates.back().dump();
        }

        // The change is in the file, or the window heard that it is not kept.
        EXPECT_TRUE(mutated.contains("ok")) << mutated.dump();
        auto const workspace = quorval::test::read_text(root() / "orvantis.json");
        if (workspace.find("\"Kept\"") == std::string::npos) {
            auto const told = cli.take_events("workspace:read-only");
            EXPECT_FALSE(told.empty()) << "the change was lost unannounced";
            if (!told.empty())
                EXPECT_EQ(told[0], args_root);
        }

        // Whatever the rebuild answered, the index has every paper, and after
        // a reconcile the authors are those the answer to the edit implies.
        EXPECT_TRUE(rebuilt.contains("ok") || rebuilt.contains("error")) << rebuilt.dump();
        EXPECT_EQ(listed_ids(), (std::vector<std::string> { "p1", "p2", "p3" }));
        {
            quorval::test::CliSession after("");
            open(after);
            after.ok("reconcile_index", { { "rootPath", args_root } });
            auto const paper = after.ok("paper_get", { { "args", { { "rootPath", args_root }, { "paperId", "p1" } } } });
            EXPECT_EQ(paper["authors"], DiskJson(author_list(authors.contains("ok") ? "Grace" : "Ada")))
                << authors.dump();
        }
        // The next row starts from the paper as it was.
        quorval::test::write_text(root() / "p1" / "metadata.yaml", metadata("p1", author_list("Ada")));
    }
}

} // namespace
