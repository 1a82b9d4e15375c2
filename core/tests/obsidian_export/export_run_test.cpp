// The Obsidian export run on a temporary universe and vault, with note text
// steps of the test's own: they show which file the run picks for each paper
// and what it does with it, apart from how a note is rendered and merged.
#include "base/keyed_lock.h"
#include "obsidian_export/export_names.h"
#include "obsidian_export/note_render.h"
#include "obsidian_export/export_run.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorval::obsidian;

std::string const kStart(kManagedBlockStart);
std::string const kEnd(kManagedBlockEnd);

// A file that appears under the next new note's name just before it is
// written, as another program could make it.
std::optional<fs::path> g_appearing_file;

// The deep link goes inside the block because a note with no front matter can be recognised by
// that link alone, as Beta.md is in the adoption test below. Tags, highlight count and notes link
// become plain lines, so a test can see what the run read from the sidecars.
RenderedNote test_render(ObsidianNoteInput const& input)
{
    RenderedNote note;
    note.front_matter[0] = { "title", "title: " + input.metadata.title + "\n" };
    note.front_matter[1] = { "doi",
        input.metadata.doi ? std::optional<std::string>("doi: " + *input.metadata.doi + "\n") : std::nullopt };
    note.front_matter[2] = { "quorval-id", "quorval-id: " + input.id + "\n" };
    std::string tags;
    for (auto const& tag : input.tags)
        tags += " " + tag;
    note.block = kStart + "\n[Open](" + paper_deep_link(input.id) + ")\ncitekey: " + input.citekey + "\ntags:" + tags
        + "\nhighlights: " + std::to_string(input.highlights.size()) + "\nnotes: " + input.notes_link.value_or("-")
        + "\n" + kEnd;
    return note;
}

// Stops right at the end marker, with no line break. test_new_note adds the break and test_merge
// adds whatever followed the old marker, so merging a new note that nobody edited gives the same
// text again and the run can count it as unchanged.
std::string test_head(RenderedNote const& note)
{
    std::string text = "---\n";
    for (auto const& [key, entry] : note.front_matter) {
        if (entry)
            text += *entry;
    }
    return text + "---\n" + note.block;
}

std::string test_new_note(RenderedNote const& note)
{
    // The path is cleared once the file is written, so the file shows up on the first new note
    // only and a later call does not write it again.
    if (g_appearing_file) {
        quorval::test::write_text(*g_appearing_file, "someone else's\n");
        g_appearing_file.reset();
    }
    return test_head(note) + "\n";
}

// Keeps what follows the block, as the real merge keeps the user's text.
std::optional<std::string> test_merge(std::string_view existing, RenderedNote const& note)
{
    // npos is passed on from start to end, so the one check below covers a missing start marker, a
    // missing end marker and an end marker that stands only before the start. The run reports
    // nullopt as MarkersMissing.
    auto const start = existing.find(kStart);
    auto const end = start == std::string_view::npos ? start : existing.find(kEnd, start);
    if (end == std::string_view::npos)
        return std::nullopt;
    // Front matter and block are built anew and text above the block is dropped: "# Mine\n", a
    // block and "\nkept\n" come out as new front matter, new block and "\nkept\n". Tests with
    // these steps can only expect text below the block to survive.
    return test_head(note) + std::string(existing.substr(end + kEnd.size()));
}

std::optional<std::string> test_front_matter_value(std::string_view text, std::string_view key)
{
    if (!text.starts_with("---\n"))
        return std::nullopt;
    std::size_t at = 4;
    while (at < text.size()) {
        // On a last line without a line break find gives npos, which min turns into the text size;
        // `at` then becomes size + 1 and the loop ends.
        auto const end = std::min(text.find('\n', at), text.size());
        auto const line = text.substr(at, end - at);
        if (line == "---")
            break;
        // Requiring ": " right after the key keeps a longer key with the same beginning from
        // matching. For "quorval-id: p6" the value starts at 10 + 2 and is "p6".
        if (line.starts_with(key) && line.substr(key.size()).starts_with(": "))
            return std::string(line.substr(key.size() + 2));
        at = end + 1;
    }
    return std::nullopt;
}

// Filled by position, so the order must match the struct. read_ahead_threads and new_note_written
// keep their defaults; the tests that kill a run set the latter on a copy.
NoteTextSteps const kSteps { test_render, test_new_note, test_merge, test_front_matter_value };

// Gives each test its own universe and vault in a temporary folder, with helpers that write the
// inputs and flatten a result into text. The Papers folder is not made here, so unless a test
// creates it, the run has to.
class ObsidianExportRun : public ::testing::Test {
protected:
    // A second call for the same id rewrites the whole metadata.yaml but leaves the sidecars, so a
    // DOI has to be passed again when only the title changes. The title is put between double
    // quotes as it is and must not hold a quote or backslash; `extra` is raw YAML in whole lines.
    void paper(std::string const& id, std::string const& title, std::string const& extra = "")
    {
        fs::create_directories(root / id);
        quorval::test::write_text(root / id / "metadata.yaml", "title: \"" + title + "\"\n" + extra);
    }

    void note(std::string const& name, std::string const& text) { quorval::test::write_text(folder / name, text); }

    std::string read(std::string const& name) const { return quorval::test::read_text(folder / name); }

    // For runs that must succeed as a whole; tests of a refused run call the export function
    // directly. The message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value. The empty fallback lets the test go on to its own checks.
    ObsidianExportResult run(std::vector<ObsidianExportPaper> const& papers)
    {
        auto result = obsidian_export_papers_run(root, vault.string(), "Papers", papers, runs, kSteps);
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(ObsidianExportResult {});
    }

    // One string lets a single comparison cover the number, order, file and reason of the skips.
    // Each ends in a space, so the expected text does too, and a skip without a file prints
    // "null".
    static std::string skips(ObsidianExportResult const& result)
    {
        std::string text;
        for (auto const& skip : result.skipped)
            text += skip.paper_id + ":" + skip.file.value_or("null") + ":"
                + (skip.reason == ExportSkipReason::MarkersMissing ? "markersMissing" : "notInLibrary") + " ";
        return text;
    }

    static std::string failures(ObsidianExportResult const& result)
    {
        std::string text;
        for (auto const& failure : result.failed)
            text += failure.paper_id + ": " + failure.error + "\n";
        return text;
    }

    // Members are initialised in the order of declaration and the paths below are built from the
    // ones above them, so `temp` has to stay first.
    quorval::test::TempFolder temp;
    fs::path root = temp.path() / "universe";
    fs::path vault = temp.path() / "vault";
    fs::path folder = vault / "Papers";
    quorval::rt::KeyedLocks runs;

    ObsidianExportRun()
    {
        fs::create_directories(root);
        fs::create_directories(vault);
    }
};

using Names = std::vector<std::string>;

// Three runs over the same two papers: both notes are new, then nothing differs, then one title
// has changed and its note holds text of the user. The list order is swapped between runs and must
// not matter.
TEST_F(ObsidianExportRun, CreatesThenLeavesThenRefreshesUnderTheSameName)
{
    paper("p2", "Beta");
    paper("p1", "Alpha", "doi: 10.1/a\n");
    // The 7 is a number, not text, and is dropped: the note says "tags: ml vision".
    quorval::test::write_text(root / "p1" / "tags.yaml", "tags: [ml, 7, vision]\n");
    quorval::test::write_text(root / "p1" / "annotations.json", R"({"highlights": [{"quote": "q"}]})");
    quorval::test::write_text(root / "p1" / "notes.md", "my notes\n");
    quorval::test::write_text(root / "p2" / "notes.md", " \n\n");

    auto const first = run({ { "p2", "" }, { "p1", "key1" } });
    EXPECT_EQ(first.dir, folder.string());
    EXPECT_EQ(first.created, (Names { "Alpha.md", "Beta.md" })) << "handled in id order";
    EXPECT_EQ(failures(first), "");
    auto const alpha = read("Alpha.md");
    EXPECT_NE(alpha.find("tags: ml vision\n"), std::string::npos) << alpha;
    EXPECT_NE(alpha.find("highlights: 1\n"), std::string::npos) << alpha;
    EXPECT_NE(alpha.find("notes: file://" + (root / "p1" / "notes.md").string()), std::string::npos) << alpha;
    EXPECT_NE(read("Beta.md").find("notes: -\n"), std::string::npos) << "blank notes give no link";

    auto const second = run({ { "p1", "key1" }, { "p2", "" } });
    EXPECT_EQ(second.unchanged, 2u);
    EXPECT_TRUE(second.created.empty() && second.updated.empty() && second.skipped.empty() && second.failed.empty());

    note("Alpha.md", read("Alpha.md") + "My own text.\n");
    paper("p1", "Alpha Renamed", "doi: 10.1/a\n");
    auto const third = run({ { "p1", "key1" }, { "p2", "" } });
    EXPECT_EQ(third.updated, (Names { "Alpha.md" })) << "a note keeps its name when the title changes";
    EXPECT_EQ(third.unchanged, 1u);
    EXPECT_NE(read("Alpha.md").find("title: Alpha Renamed\n"), std::string::npos);
    EXPECT_NE(read("Alpha.md").find("My own text.\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "Alpha Renamed.md"));
}

// The user's alpha.md differs from Alpha.md only in case and still blocks that name, so three
// papers with one title get -2, -3 and -4. A file whose block links to some other paper blocks its
// name in the same way, while a link to the paper itself makes the file that paper's note.
TEST_F(ObsidianExportRun, NumberedNamesAdoptionAndFilesItNeverTouches)
{
    for (auto const* id : { "p1", "p2", "p3" })
        paper(id, "Alpha");
    paper("p4", "Beta");
    paper("p5", "Gamma");
    std::string const user_note = "a note of the user, no id\n";
    note("alpha.md", user_note);
    // There is no quorval-id here, so the link in the block is all that ties the file to p4.
    note("Beta.md", "# Mine\n" + kStart + "\n[Open](" + paper_deep_link("p4") + ")\n" + kEnd + "\nkept\n");
    std::string const other = kStart + "\n[Open](" + paper_deep_link("p9") + ")\n" + kEnd + "\n";
    note("Gamma.md", other);

    auto const result = run({ { "p1", "" }, { "p2", "" }, { "p3", "" }, { "p4", "" }, { "p5", "" } });
    EXPECT_EQ(result.created, (Names { "Alpha-2.md", "Alpha-3.md", "Alpha-4.md", "Gamma-2.md" }));
    EXPECT_EQ(result.updated, (Names { "Beta.md" })) << "its block links to p4: adopted";
    EXPECT_EQ(failures(result), "");
    EXPECT_EQ(read("alpha.md"), user_note);
    EXPECT_EQ(read("Gamma.md"), other);
    EXPECT_NE(read("Beta.md").find("quorval-id: p4\n"), std::string::npos);
    EXPECT_NE(read("Beta.md").find("\nkept\n"), std::string::npos);
}

// A paper that cannot be exported is reported by itself and the others go on. Skips and failures
// come back in id order, not list order: "../x" is first among the failures because '.' sorts
// before letters.
TEST_F(ObsidianExportRun, SkipsAndFailuresPerPaper)
{
    paper("p6", "Delta");
    paper("p7", "Eps");
    // With an empty title the note is named after the citation key, hence first.md.
    paper("p8", "");
    // The front matter names p6, but there is no block to refresh. The paper is skipped with this
    // file named, and gets no second note under a numbered name.
    std::string const no_markers = "---\nquorval-id: p6\n---\nThe user removed the block.\n";
    note("Delta.md", no_markers);
    // The byte E9 followed by a line break is not valid UTF-8. Id and markers are intact, so the
    // encoding alone fails the paper.
    std::string const latin1 = "---\nquorval-id: p7\n---\n" + kStart + "\ncaf\xE9\n" + kEnd + "\n";
    note("Eps.md", latin1);
    // The library has no paper "gone", but this note carries its id, so the skip can name a file.
    // "missing" has neither paper nor note and prints "null".
    note("Gone.md", "---\nquorval-id: gone\n---\n");
    fs::create_directories(temp.path() / "outside");
    quorval::test::write_text(temp.path() / "outside" / "metadata.yaml", "title: Outside\n");
    fs::create_directory_symlink(temp.path() / "outside", root / "linked");

    auto const result = run({ { "p8", "first" }, { "gone", "" }, { "missing", "" }, { "p6", "" }, { "p7", "" },
        { "../x", "" }, { "p8", "second" }, { "linked", "" } });
    EXPECT_EQ(skips(result), "gone:Gone.md:notInLibrary missing:null:notInLibrary p6:Delta.md:markersMissing ");
    EXPECT_EQ(failures(result), "../x: invalid paper id: \"../x\"\n"
                                "linked: the paper folder lies outside the universe: \"linked\"\n"
                                "p7: Eps.md is not UTF-8 text\n");
    EXPECT_FALSE(fs::exists(folder / "Outside.md"));
    EXPECT_EQ(result.created, (Names { "first.md" })) << "the first of a repeated id wins";
    EXPECT_EQ(read("Delta.md"), no_markers);
    EXPECT_EQ(read("Eps.md"), latin1);
}

// A note passes to another paper when the DOIs match and the paper it names is no longer in the
// library. Case does not count in the match: 10.1/X finds 10.1/x. The file keeps its name, so no
// "Fresh Title.md" is made.
TEST_F(ObsidianExportRun, TakesOverTheNoteOfAGonePaperWithTheSameDoi)
{
    paper("new", "Fresh Title", "doi: 10.1/X\n");
    // This paper is not in the list of the run, but being in the library is enough to keep its
    // note from being taken over.
    paper("kept", "Kept", "doi: 10.1/x\n");
    paper("twice", "Twice");
    note("Kept Note.md", "---\nquorval-id: kept\ndoi: 10.1/x\n---\n" + kStart + "\n" + kEnd + "\n");
    note("Old.md", "---\nquorval-id: old\ndoi: 10.1/x\n---\n" + kStart + "\n" + kEnd + "\n");
    note("A.md", "---\nquorval-id: twice\n---\n" + kStart + "\n" + kEnd + "\n");
    std::string const second_copy = "---\nquorval-id: twice\n---\n" + kStart + "\nold copy\n" + kEnd + "\n";
    note("B.md", second_copy);

    auto const result = run({ { "new", "" }, { "twice", "" } });
    EXPECT_EQ(result.updated, (Names { "Old.md", "A.md" }));
    EXPECT_TRUE(result.created.empty());
    EXPECT_NE(read("Old.md").find("quorval-id: new\n"), std::string::npos);
    EXPECT_EQ(read("B.md"), second_copy) << "of two notes with one id the first by name is used";
}

TEST_F(ObsidianExportRun, NeverWritesThroughLinksOrOverAFileThatAppeared)
{
    paper("p1", "Linked");
    paper("p2", "Raced");
    fs::create_directories(folder);
    auto const outside = temp.path() / "outside.md";
    // If the link were followed, this block would make the file p1's note and the file outside the
    // vault would be rewritten. Instead the link only uses up the name Linked.md.
    std::string const secret = kStart + "\n[Open](" + paper_deep_link("p1") + ")\n" + kEnd + "\n";
    quorval::test::write_text(outside, secret);
    fs::create_symlink(outside, folder / "Linked.md");
    // Raced.md does not exist when the run starts; test_new_note creates it while the run is under
    // way. The run has to notice that the name is taken when it places the note, and go on to the
    // next number.
    g_appearing_file = folder / "Raced.md";

    auto const result = run({ { "p1", "" }, { "p2", "" } });
    EXPECT_EQ(result.created, (Names { "Linked-2.md", "Raced-2.md" }));
    EXPECT_EQ(failures(result), "");
    EXPECT_EQ(quorval::test::read_text(outside), secret);
    EXPECT_TRUE(fs::is_symlink(folder / "Linked.md"));
    EXPECT_EQ(read("Raced.md"), "someone else's\n");
    EXPECT_NE(read("Raced-2.md").find("quorval-id: p2\n"), std::string::npos);
}

TEST_F(ObsidianExportRun, LongTitlesGiveNamesTheFileSystemTakes)
{
    std::string title;
    // Each round adds 4 + 3 bytes, 840 in all, far above the 255 bytes that common Linux file
    // systems allow for one name. The two papers share the title, so the number that sets the
    // second name apart has to fit within the limit too.
    for (int i = 0; i < 120; ++i)
        title += "\xF0\x9F\x98\x80\xE6\xBC\xA2"; // an emoji and a CJK character
    paper("p1", title);
    paper("p2", title);
    auto const result = run({ { "p1", "" }, { "p2", "" } });
    ASSERT_EQ(result.created.size(), 2u) << failures(result);
    for (auto const& name : result.created) {
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(fs::exists(folder / name));
    }
}

TEST_F(ObsidianExportRun, RunLevelOutcomes)
{
    auto const empty = obsidian_export_papers_run(root, vault.string(), "Papers/New", {}, runs, kSteps);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->dir, (vault / "Papers" / "New").string());
    EXPECT_FALSE(fs::exists(vault / "Papers")) << "an empty list creates nothing";

    // Only the start of a message is compared, since what follows can be a path or the system's
    // own wording.
    struct Case {
        std::string vault;
        std::string subfolder;
        std::string error_start;
    };
    quorval::test::write_text(vault / "file", "x");
    std::vector<Case> const cases = {
        { "vault", "", "the Obsidian vault path must be absolute" },
        { (temp.path() / "nope").string(), "", "Obsidian vault folder not found: " },
        { vault.string(), "a/../b", "invalid folder name in vault subfolder: \"..\"" },
        { vault.string(), "file/sub", "create " + (vault / "file" / "sub").string() + ": " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.vault + " | " + c.subfolder);
        paper("p1", "T");
        auto const got = obsidian_export_papers_run(root, c.vault, c.subfolder, { { "p1", "" } }, runs, kSteps);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
    }
}

// Reading and rendering ahead on other threads must not change a thing: the
// same papers, with numbered names that depend on the order, papers gone
// from the library, refused sidecars and notes to refresh, give the same
// answer and the same notes on one thread and on several. More papers than
// the read-ahead holds, so its ring wraps many times.
TEST_F(ObsidianExportRun, ReadingAheadGivesTheOneThreadOutcome)
{
    fs::create_directories(temp.path() / "outside");
    quorval::test::write_text(temp.path() / "outside" / "annotations.json", R"({"highlights": [{"quote": "q"}]})");
    std::vector<ObsidianExportPaper> papers;
    for (int n = 0; n < 300; ++n) {
        // Starting at 1000 gives the ids one width, so their order as text is also their order by
        // number.
        auto const id = "p" + std::to_string(1000 + n);
        papers.push_back({ id, "key" + std::to_string(n) });
        if (n % 10 == 3) {
            fs::create_directories(root / id); // no metadata.yaml: not in the library
            continue;
        }
        // Papers that share a title get numbered names, so those names depend on the order in
        // which papers are settled. From p1001 to p1017 only the first and last create a "Shared
        // Title" note: p1005 fails, p1009 has a note without a block and p1013 is not in the
        // library.
        paper(id, n % 4 == 1 ? "Shared Title" : "Title " + std::to_string(n), "doi: 10.1/" + std::to_string(n % 50) + "\n");
        quorval::test::write_text(root / id / "tags.yaml", "tags: [t" + std::to_string(n % 7) + "]\n");
        // A sidecar that leads out of the universe fails its paper. That is every n from 5 in
        // steps of 17, except 73 and 243, which were left without metadata above: 16 papers.
        if (n % 17 == 5)
            fs::create_symlink(temp.path() / "outside" / "annotations.json", root / id / "annotations.json");
        if (n % 9 == 2)
            quorval::test::write_text(root / id / "notes.md", "notes of " + id + "\n");
    }
    papers.push_back({ "../x", "" });
    // Each thread count gets its own vault with the same starting notes. A second run on the first
    // vault would find the notes already there and report them unchanged.
    for (int const threads : { 0, 3 }) {
        auto const into = temp.path() / ("vault-" + std::to_string(threads));
        fs::create_directories(into / "Papers");
        // A note to refresh and a note whose block is gone.
        quorval::test::write_text(into / "Papers" / "Title 8.md",
            "---\nquorval-id: p1008\n---\n" + kStart + "\nold\n" + kEnd + "\nmine\n");
        // p1009 is titled "Shared Title", as 9 % 4 is 1, so it is the id in the front matter that
        // leads the run to this file.
        quorval::test::write_text(into / "Papers" / "Title 9.md", "---\nquorval-id: p1009\n---\nno block\n");
    }

    auto const run_with = [&](std::size_t threads) {
        NoteTextSteps steps;
        steps.read_ahead_threads = threads;
        auto const into = temp.path() / ("vault-" + std::to_string(threads));
        auto result = obsidian_export_papers_run(root, into.string(), "Papers", papers, runs, steps);
        EXPECT_TRUE(result.has_value()) << result.error();
        return std::pair { result.value_or(ObsidianExportResult {}), quorval::test::read_tree(into) };
    };
    auto const [alone, alone_notes] = run_with(0);
    auto const [ahead, ahead_notes] = run_with(3);
    EXPECT_EQ(ahead.created, alone.created);
    EXPECT_EQ(ahead.updated, alone.updated);
    EXPECT_EQ(ahead.unchanged, alone.unchanged);
    EXPECT_EQ(skips(ahead), skips(alone));
    EXPECT_EQ(failures(ahead), failures(alone));
    EXPECT_EQ(ahead_notes, alone_notes);
    // The run had each kind of outcome to keep in order.
    EXPECT_GT(alone.created.size(), 200u);
    EXPECT_EQ(alone.updated, (Names { "Title 8.md" }));
    EXPECT_NE(skips(alone).find("p1003:null:notInLibrary"), std::string::npos) << skips(alone);
    EXPECT_NE(skips(alone).find("p1009:Title 9.md:markersMissing"), std::string::npos) << skips(alone);
    EXPECT_NE(failures(alone).find("p1005: read annotations.json: access denied: "), std::string::npos) << failures(alone);
    EXPECT_TRUE(alone_notes.contains("Papers/Shared Title-2.md"));
}

// Every regular file below `top`, links left out, that holds `needle`.
std::vector<std::string> files_holding(fs::path const& top, std::string const& needle)
{
    std::vector<std::string> found;
    if (!fs::exists(top))
        return found;
    for (auto const& entry : fs::recursive_directory_iterator(top)) {
        // is_regular_file follows links, so a link to a file has to be ruled out by its own check.
        if (!entry.is_symlink() && entry.is_regular_file()
            && quorval::test::read_text(entry.path()).find(needle) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

// Each case replaces one sidecar by a link. The paper fails with that sidecar named; it is not
// exported with the part left out.
TEST_F(ObsidianExportRun, SidecarsLinkedOutOfTheUniverseFailThePaperAndStayOutOfTheVault)
{
    quorval::test::TempHome home;
    auto const user = home.root() / "home";
    // This is JSON, and so readable as YAML too, with a highlight and a tag in it. If a linked
    // annotations.json or tags.yaml were read, the word could reach the note.
    std::string const secret = R"({"highlights": [{"quote": "s3cr3t"}], "tags": ["s3cr3t"]})";
    quorval::test::write_text(user / ".ssh" / "id_rsa", secret);
    quorval::test::write_text(temp.path() / "elsewhere.json", secret);
    struct Case {
        std::string sidecar;
        fs::path target;
    };
    std::vector<Case> const cases = {
        { "annotations.json", user / ".ssh" / "id_rsa" },
        { "annotations.json", temp.path() / "elsewhere.json" },
        { "tags.yaml", user / ".ssh" / "id_rsa" },
        { "notes.md", user / ".ssh" / "id_rsa" },
        { "metadata.yaml", user / ".ssh" / "id_rsa" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sidecar + " -> " + c.target.string());
        fs::remove_all(root / "p1");
        fs::remove_all(vault / "Papers");
        paper("p1", "Alpha");
        // create_symlink fails when the name exists, as metadata.yaml does after paper(). For the
        // other sidecars there is nothing to remove, which is no error.
        fs::remove(root / "p1" / c.sidecar);
        fs::create_symlink(c.target, root / "p1" / c.sidecar);

        auto const result = run({ { "p1", "" } });
        EXPECT_TRUE(result.created.empty());
        EXPECT_TRUE(failures(result).starts_with("p1: read " + c.sidecar + ": access denied: ")) << failures(result);
        EXPECT_EQ(files_holding(vault, "s3cr3t"), std::vector<std::string> {});
        EXPECT_EQ(quorval::test::read_text(c.target), secret);
    }
}

// Here the link is the folder that would take the notes, so the run as a whole is refused and
// there is no result per paper.
TEST_F(ObsidianExportRun, NeverWritesIntoAVaultSubfolderLinkedOutOfTheVault)
{
    quorval::test::TempHome home;
    auto const user = home.root() / "home";
    quorval::test::write_text(user / ".ssh" / "id_rsa", "key");
    fs::create_directories(temp.path() / "elsewhere");
    paper("p1", "Alpha");
    for (auto const& target : { user / ".ssh", temp.path() / "elsewhere" }) {
        SCOPED_TRACE(target.string());
        // Removes the link of the previous round, not the folder it points to; in the first round
        // there is nothing to remove.
        fs::remove(folder);
        fs::create_directory_symlink(target, folder);
        auto const got = obsidian_export_papers_run(root, vault.string(), "Papers", { { "p1", "" } }, runs, kSteps);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().starts_with("create " + folder.string() + ": access denied: ")) << got.error();
        EXPECT_FALSE(fs::exists(target / "Alpha.md"));
    }
    EXPECT_EQ(quorval::test::read_text(user / ".ssh" / "id_rsa"), "key");
}

// Stands for a kill -9 between writing a new note and naming it.
void kill_self(fs::path const&) { ::raise(SIGKILL); }

// The child exports until the hook raises SIGKILL. That signal cannot be caught, so no destructor
// or other cleanup runs and the folder stays as it was at that moment.
TEST_F(ObsidianExportRun, AKilledRunLeavesNoNoteAndTheNextRunKeepsTheName)
{
    paper("p1", "Alpha");
    NoteTextSteps killed = kSteps;
    killed.new_note_written = kill_self;
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    // The _exit is reached only if the hook did not kill the child; the signal check below then
    // fails. It also keeps the child from going on with the rest of the tests.
    if (child == 0) {
        (void)obsidian_export_papers_run(root, vault.string(), "Papers", { { "p1", "" } }, runs, killed);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists(folder / "Alpha.md")) << "no empty or cut note";
    std::vector<std::string> leftovers;
    for (auto const& entry : fs::directory_iterator(folder))
        leftovers.push_back(entry.path().filename().string());
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(leftovers[0].starts_with("Alpha.md.tmp.")) << leftovers[0];

    auto const result = run({ { "p1", "" } });
    EXPECT_EQ(result.created, (Names { "Alpha.md" })) << "the leftover is no note and takes no name";
    EXPECT_EQ(failures(result), "");
    EXPECT_NE(read("Alpha.md").find("quorval-id: p1\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / leftovers[0])) << "the dead run's temporary file is swept";
    EXPECT_EQ(run({ { "p1", "" } }).unchanged, 1u);
}

} // namespace

namespace {

// Set in the child after fork, so the parent's copy stays 0.
int g_names_before_kill = 0;
// A kill -9 as the run is about to name its n-th new note, with the notes
// before it named and the notes it refreshes in between replaced.
void kill_at_new_note(fs::path const&)
{
    // The value is tested before it is lowered. Starting from 2, the calls see 2, 1 and 0, so the
    // third one kills with two new notes already named.
    if (g_names_before_kill-- == 0)
        ::raise(SIGKILL);
}

} // namespace

// Compares each note found after a kill with two texts: the one from before the killed run and the
// one the following run settles on. A note equal to neither would be cut or mixed.
TEST_F(ObsidianExportRun, AKilledRunLeavesEveryNoteOldOrNewAndWhole)
{
    // Papers that already have a note alternate with papers that get one, so
    // the kill falls between creations and refreshes.
    std::vector<ObsidianExportPaper> papers;
    for (int n = 0; n < 8; ++n)
        papers.push_back({ "p" + std::to_string(n), "k" + std::to_string(n) });
    for (int n = 0; n < 8; n += 2)
        paper("p" + std::to_string(n), "Title " + std::to_string(n));
    ASSERT_EQ(run(papers).created.size(), 4u);
    std::map<std::string, std::string> old_notes;
    for (auto const& entry : fs::directory_iterator(folder))
        old_notes[entry.path().filename().string()] = read(entry.path().filename().string());
    // The DOI makes the four old notes out of date, and the odd papers now exist for the first
    // time, so a full run has four notes to refresh and four to create.
    for (int n = 0; n < 8; ++n)
        paper("p" + std::to_string(n), "Title " + std::to_string(n), "doi: 10.1000/new" + std::to_string(n) + "\n");

    // Papers are handled in id order, so 0 kills at p1, 2 at p5 and 3 at p7, the last paper
    // without a note.
    for (int const killed_at : { 0, 2, 3 }) {
        SCOPED_TRACE("killed before new note " + std::to_string(killed_at));
        fs::remove_all(vault);
        fs::create_directories(folder);
        for (auto const& [name, text] : old_notes)
            note(name, text);
        NoteTextSteps killed = kSteps;
        killed.new_note_written = kill_at_new_note;
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_names_before_kill = killed_at;
            (void)obsidian_export_papers_run(root, vault.string(), "Papers", papers, runs, killed);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::map<std::string, std::string> after;
        for (auto const& entry : fs::directory_iterator(folder)) {
            auto const name = entry.path().filename().string();
            if (name.ends_with(".md"))
                after[name] = read(name);
        }

        // The next run finishes the work; what the killed one left must be
        // what that run found before or what it writes now, nothing between.
        auto const finished = run(papers);
        EXPECT_EQ(failures(finished), "");
        EXPECT_EQ(finished.created.size() + finished.updated.size() + finished.unchanged, papers.size());
        std::size_t whole_new = 0;
        for (auto const& [name, text] : after) {
            SCOPED_TRACE(name);
            auto const old = old_notes.find(name);
            // The finishing run has no reason to alter a note that is up to date, so text equal to
            // the present file was already complete when the kill came.
            bool const is_new = text == read(name);
            EXPECT_TRUE(is_new || (old != old_notes.end() && text == old->second)) << text;
            whole_new += is_new;
        }
        // The kill fell mid-run: some of the work was done and some was not.
        EXPECT_GE(whole_new, static_cast<std::size_t>(killed_at));
        // Counts the new names: at least one of the four must still be missing. The subtraction is
        // unsigned, so fewer files than the old notes would wrap to a huge number and fail as
        // well.
        EXPECT_LT(after.size() - (old_notes.size()), 4u);
    }
}
