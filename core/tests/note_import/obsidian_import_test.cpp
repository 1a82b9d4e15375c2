// The vault import run on real folders: the tree it writes, numbered names
// for colliding notes, links never followed out of the vault, the import
// folder's name, destination checks, merging into a paper's notes, the
// progress messages and cancellation.
#include "note_import/obsidian_import.h"

#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace quorval::note_import;
using quorval::test::read_tree;
using quorval::test::TempFolder;
using quorval::test::write_text;
namespace fs = std::filesystem;

struct ImportRecorder {
    std::vector<ImportProgress> progress;
    std::vector<std::string> messages;
    std::size_t cancel_after = SIZE_MAX;
    std::size_t progress_calls = 0;
    std::function<std::optional<fs::path>(std::string_view)> match;

    ObsidianImportHooks hooks()
    {
        ObsidianImportHooks h;
        h.send_progress = [this](ImportProgress const& p) { progress.push_back(p); };
        h.cancel_requested = [this] { return progress_calls >= cancel_after; };
        h.set_task_progress = [this](std::uint64_t, std::uint64_t) { ++progress_calls; };
        h.set_task_message = [this](std::string const& m) { messages.push_back(m); };
        h.now = [] { return std::chrono::steady_clock::time_point {}; };
        h.match_paper = match;
        return h;
    }
};

ObsidianImportOptions import_full_options()
{
    return { .convert_wikilinks = true, .copy_attachments = true, .convert_callouts_and_math = true,
        .strip_comments = true, .merge_into_papers = false, .keep_obsidian_syntax = false };
}

std::vector<std::string> warning_sources(std::vector<ImportWarning> const& warnings)
{
    std::vector<std::string> out;
    for (auto const& w : warnings)
        out.push_back(w.kind + " " + w.source);
    return out;
}

TEST(ObsidianImportRun, WritesTheVaultTreeWithoutOverwritingOrLeavingTheVault)
{
    TempFolder temp;
    auto const vault = temp.path() / "My:Vault";
    auto const root = temp.path() / "U";
    fs::create_directories(root);
    write_text(vault / "Summary.MD", "See [[Deep]] and ![[pic.png]]\n");
    write_text(vault / "T.md", "first");
    write_text(vault / "T .md", "second"); // meets "T" once trimmed
    write_text(vault / "?.md", "nameless");
    write_text(vault / "a:b" / "Deep.md", "[[Summary#Top]]");
    write_text(vault / "img" / "pic.png", "PNG");
    write_text(vault / ".obsidian" / "app.md", "hidden");
    write_text(temp.path() / "secret" / "id_rsa", "KEY");
    write_text(vault / "empty-dir" / ".keep", "");
    fs::create_symlink(temp.path() / "secret" / "id_rsa", vault / "img" / "key.png");
    fs::create_symlink(vault / "T.md", vault / "alias.md"); // inside the vault: passed over quietly
    write_text(vault / "Uses key.md", "![[key.png]]");

    ImportRecorder recorder;
    ObsidianImportArgs const args { vault.string(), root.string(), std::nullopt, import_full_options() };
    auto const summary = obsidian_import_run(3, args, {}, recorder.hooks());
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->dest_path, (root / "notes" / "MyVault").string());
    EXPECT_EQ(summary->imported_notes, 5U);
    EXPECT_EQ(summary->skipped, 1U);
    EXPECT_EQ(summary->copied_attachments, 1U);
    EXPECT_EQ(warning_sources(summary->issues), (std::vector<std::string> {
                                          "read_error img/key.png",
                                          "invalid_name ?.md",
                                          "missing_attachment Uses key.md",
                                          "unresolved_wikilink Uses key.md",
                                      }));
    EXPECT_EQ(read_tree(root / "notes"), (std::map<std::string, std::string> {
                                             { "MyVault/Summary.md", "See [Deep](ab/Deep.md) and ![](./_assets/Summary/pic.png)\n" },
                                             { "MyVault/T 2.md", "first" },
                                             { "MyVault/T.md", "second" },
                                             { "MyVault/Uses key.md", "![[key.png]]" },
                                             { "MyVault/_assets/Summary/pic.png", "PNG" },
                                             { "MyVault/ab/Deep.md", "[Summary § Top](../Summary.md#top)" },
                                         }));
    EXPECT_EQ(recorder.messages, (std::vector<std::string> { "Scanning vault", "Importing notes" }));
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_EQ(recorder.progress.back(), (ImportProgress { 3, "done", 6, 6, std::nullopt }));

    // The same vault again goes beside the first import, never into it.
    auto const again = obsidian_import_run(4, args, {}, recorder.hooks());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->dest_path, (root / "notes" / "MyVault 2").string());
}

// Reading and converting ahead on other threads must not change a thing:
// notes whose names meet, links between them, embeds, unreadable notes and
// the progress reports come out the same, and in the same order, on one
// thread and on several. More notes than the read-ahead holds, so its ring
// wraps many times.
TEST(ObsidianImportRun, ReadingAheadGivesTheOneThreadOutcome)
{
    TempFolder temp;
    auto const vault = temp.path() / "Vault";
    for (int n = 0; n < 240; ++n) {
        auto const folder = vault / ("topic " + std::to_string(n % 5));
        std::string text = "# Note " + std::to_string(n) + "\nSee [[Note " + std::to_string((n * 7) % 240) + "#Top|it]] %%c%%\n";
        if (n % 30 == 0)
            text += "![[fig " + std::to_string(n / 30) + ".png]] ![[missing " + std::to_string(n) + ".png]]\n";
        if (n % 45 == 7)
            text = "caf\xE9"; // not UTF-8
        write_text(folder / ("Note " + std::to_string(n) + ".md"), text);
        if (n % 40 == 1) // meets "Note n" once trimmed
            write_text(folder / ("Note " + std::to_string(n) + " .md"), "twin of " + std::to_string(n));
    }
    for (int n = 0; n < 8; ++n)
        write_text(vault / "assets" / ("fig " + std::to_string(n) + ".png"), "PNG " + std::to_string(n));

    auto const run_with = [&](std::size_t threads) {
        auto const root = temp.path() / ("universe-" + std::to_string(threads));
        fs::create_directories(root);
        ImportRecorder recorder;
        auto hooks = recorder.hooks();
        hooks.read_ahead_threads = threads;
        auto summary = obsidian_import_run(5, { vault.string(), root.string(), std::nullopt, import_full_options() },
            {}, hooks);
        EXPECT_TRUE(summary.has_value()) << summary.error();
        return std::tuple { summary.value_or(ObsidianImportSummary {}), read_tree(root / "notes"), recorder.progress };
    };
    auto const [alone, alone_notes, alone_progress] = run_with(0);
    auto const [ahead, ahead_notes, ahead_progress] = run_with(3);
    EXPECT_EQ(ahead.imported_notes, alone.imported_notes);
    EXPECT_EQ(ahead.copied_attachments, alone.copied_attachments);
    EXPECT_EQ(ahead.skipped, alone.skipped);
    EXPECT_EQ(ahead.issues, alone.issues);
    EXPECT_EQ(ahead_notes, alone_notes);
    EXPECT_EQ(ahead_progress, alone_progress);
    // The run had each kind of outcome to keep in order.
    EXPECT_EQ(alone.imported_notes, 240u); // 6 twins in, 6 notes that are not UTF-8 out
    EXPECT_EQ(alone.copied_attachments, 8u);
    EXPECT_EQ(alone.skipped, 6u);
    EXPECT_TRUE(alone_notes.contains("Vault/topic 1/Note 1 2.md"));
}

TEST(ObsidianImportRun, ChoosesAndChecksTheImportFolder)
{
    struct Case {
        char const* name;
        char const* vault_name;
        std::optional<std::string> dest; // "@" stands for an absolute path into the root
        std::string want;                // relative to the root, or the error
    };
    Case const cases[] = {
        { "knowledgebase into notes", "Knowledgebase", std::nullopt, "notes/Knowledgebase (Imported)" },
        { "knowledgebase into a sub-folder", "Knowledgebase", "sub", "notes/sub/Knowledgebase" },
        { "only removed characters", "???", "", "notes/Obsidian Vault" },
        { "absolute inside the universe", "V", "@elsewhere", "elsewhere/V" },
        { "dot-dot refused", "V", "../out", "error: destSubpath must not contain \"..\": ../out" },
        { "absolute outside refused", "V", "/tmp", "error: destSubpath must lie inside the universe: /tmp" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto const vault = temp.path() / c.vault_name;
        auto const root = temp.path() / "U";
        write_text(vault / "n.md", "x");
        fs::create_directories(root);
        auto dest = c.dest;
        if (dest && dest->starts_with('@'))
            dest = (root / dest->substr(1)).string();
        ImportRecorder recorder;
        auto const summary = obsidian_import_run(1, { vault.string(), root.string(), dest, import_full_options() }, {},
            recorder.hooks());
        std::string const got = summary ? fs::path(summary->dest_path).lexically_relative(root).string()
                                        : "error: " + summary.error();
        EXPECT_EQ(got, c.want);
    }

    ImportRecorder recorder;
    auto const missing = obsidian_import_run(1, { "/no/such/vault", "/tmp", std::nullopt, import_full_options() }, {},
        recorder.hooks());
    EXPECT_EQ(missing.error(), "Vault folder does not exist: /no/such/vault");
    EXPECT_TRUE(recorder.progress.empty());
}

TEST(ObsidianImportRun, MergesMatchedNotesAndStopsWhenCancelled)
{
    TempFolder temp;
    auto const vault = temp.path() / "V";
    auto const root = temp.path() / "U";
    auto const paper = root / "paper-1";
    write_text(paper / "notes.md", "Old\n");
    write_text(vault / "a.md", "---\ndoi: 10.1000/xyz\n---\nMine ![[p.png]]");
    write_text(vault / "b.md", "b");
    write_text(vault / "c.md", "c");
    write_text(vault / "p.png", "P");
    ImportRecorder recorder;
    recorder.match = [&](std::string_view front_matter) -> std::optional<fs::path> {
        if (front_matter == "doi: 10.1000/xyz")
            return paper;
        return std::nullopt;
    };
    recorder.cancel_after = 2; // after a and b
    auto options = import_full_options();
    options.merge_into_papers = true;
    auto const summary = obsidian_import_run(9, { vault.string(), root.string(), std::nullopt, options }, {},
        recorder.hooks());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->merged_notes, 1U);
    EXPECT_EQ(summary->imported_notes, 1U);
    EXPECT_EQ(summary->copied_attachments, 0U);
    EXPECT_EQ(quorval::test::read_text(paper / "notes.md"),
        "Old\n\n```yaml\ndoi: 10.1000/xyz\n```\n\nMine ![](./_assets/a/p.png)");
    EXPECT_EQ(read_tree(root / "notes"), (std::map<std::string, std::string> { { "V/b.md", "b" } }));
    EXPECT_EQ(recorder.progress.back(), (ImportProgress { 9, "done", 3, 3, std::nullopt }));
}

TEST(ObsidianImportRun, AMergeIntoANotesFileLinkedOutOfTheUniverseIsRefusedAndReported)
{
    quorval::test::TempHome home;
    auto const user = home.root() / "home";
    std::string const secret = "-----BEGIN OPENSSH PRIVATE KEY----- s3cr3t";
    write_text(user / ".ssh" / "id_rsa", secret);
    auto const vault = user / "V";
    auto const root = user / "U";
    fs::create_directories(root / "paper-1");
    fs::create_symlink(user / ".ssh" / "id_rsa", root / "paper-1" / "notes.md");
    write_text(vault / "a.md", "---\ndoi: 10.1000/xyz\n---\nMine");
    ImportRecorder recorder;
    recorder.match = [&](std::string_view) -> std::optional<fs::path> { return root / "paper-1"; };
    auto options = import_full_options();
    options.merge_into_papers = true;
    auto const summary = obsidian_import_run(3, { vault.string(), root.string(), std::nullopt, options }, {},
        recorder.hooks());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->merged_notes, 0U);
    EXPECT_EQ(summary->imported_notes, 1U) << "the note is kept as a note of its own";
    EXPECT_EQ(warning_sources(summary->issues), (std::vector<std::string> { "merge_error a.md" }));
    EXPECT_EQ(quorval::test::read_text(user / ".ssh" / "id_rsa"), secret);
    EXPECT_TRUE(fs::is_symlink(root / "paper-1" / "notes.md")) << "never written through or replaced";
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_symlink() && entry.is_regular_file())
            EXPECT_EQ(quorval::test::read_text(entry.path()).find("s3cr3t"), std::string::npos) << entry.path();
    }
}

} // namespace

namespace {

// Every note file under `folder`, by its path below it.
std::map<std::string, std::string> import_test_notes(fs::path const& folder)
{
    std::map<std::string, std::string> notes;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".md")
            notes[it->path().lexically_relative(folder).string()] = quorval::test::read_text(it->path());
    }
    return notes;
}

bool import_test_any_note(fs::path const& folder)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".md")
            return true;
    }
    return false;
}

} // namespace

// An import killed while it names its notes leaves each one whole or absent:
// a note is only ever seen complete, because it gets its name once its
// bytes are on disk.
TEST(ObsidianImportRun, AKilledImportLeavesOnlyWholeNotes)
{
    TempFolder temp;
    auto const vault = temp.path() / "Vault";
    for (int n = 0; n < 300; ++n)
        write_text(vault / ("topic " + std::to_string(n % 7)) / ("Note " + std::to_string(n) + ".md"),
            "# Note " + std::to_string(n) + "\n" + std::string(3000 + 37 * n, 'x') + "\nSee [[Note " + std::to_string((n + 1) % 300)
                + "]]\n");
    ObsidianImportArgs args { vault.string(), "", std::nullopt, import_full_options() };
    ImportRecorder recorder;

    auto const whole_root = temp.path() / "whole";
    fs::create_directories(whole_root);
    args.root_path = whole_root.string();
    ASSERT_TRUE(obsidian_import_run(1, args, {}, recorder.hooks()).has_value());
    auto const whole = import_test_notes(whole_root / "notes" / "Vault");
    ASSERT_EQ(whole.size(), 300u);

    auto const killed_root = temp.path() / "killed";
    fs::create_directories(killed_root);
    args.root_path = killed_root.string();
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)obsidian_import_run(2, args, {}, recorder.hooks());
        ::_exit(0);
    }
    // Killed as soon as the first note has its name, in the middle of
    // naming; the wait ends with the child at the latest.
    auto const dest = killed_root / "notes" / "Vault";
    bool named = false;
    bool exited = false;
    while (!named && !exited) {
        named = import_test_any_note(dest);
        int status = 0;
        exited = ::waitpid(child, &status, WNOHANG) == child;
        if (!named && !exited)
            ::usleep(100);
    }
    if (!exited) {
        ::kill(child, SIGKILL);
        int status = 0;
        (void)::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(named || import_test_any_note(dest)) << "no note was ever named";
    for (auto const& [name, text] : import_test_notes(dest)) {
        SCOPED_TRACE(name);
        auto const expected = whole.find(name);
        ASSERT_NE(expected, whole.end());
        EXPECT_EQ(text, expected->second);
    }
}
