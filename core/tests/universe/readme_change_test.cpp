/*
 * Checks which changed paths call for a new build of the README index. The fixture builds once,
 * keeps the snapshot of that build and then alters the folder without building again, so
 * readme_index_path_is_relevant has to weigh the old snapshot against what is on disk now. Other
 * tests ask the same question of a state that was never built, and check how README file names are
 * recognised.
 */
#include "universe/readme_index.h"

#include "universe/readme_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorval::universe;
using quorval::universe::testing::TempUniverse;

namespace {

struct RelevanceCase {
    std::string_view path; // Relative to the root.
    bool want;
};

// One build over a fixture, then the changes the watcher would report.
class ReadmeChange : public ::testing::Test {
protected:
    // Works in two phases: what is written before the build is known to the snapshot, what comes
    // after exists only on disk. A failed ASSERT here keeps the test body from running, so
    // m_snapshot is not dereferenced while null.
    void SetUp() override
    {
        m_universe.write("notes/a.md", "");
        m_universe.write("notes/link.paperlink", "{}");
        m_universe.write("notes/Folder/x.md", "");
        m_universe.write("notes/Latex/.workspace.space", "");
        m_universe.write("notes/Latex/main.tex", "");
        m_universe.write("notes/Repo/.universe-repo.json", "{}");
        m_universe.write("notes/Gone/y.md", "");
        m_universe.write("notes/gone.md", "");
        m_universe.write("p1/metadata.yaml", "title: One\n");
        m_universe.write("p2/metadata.yaml", "title: Two\n");
        m_universe.write("p2/notes.md", "");
        m_universe.write("p4/metadata.yaml", "title: Four\n");
        auto const built = build_readme_index(*m_state, m_universe.root());
        ASSERT_TRUE(built.has_value()) << built.error();
        m_snapshot = readme_index_snapshot(*m_state);

        // From here on the disk drifts away from the snapshot. The changes cover additions, plain
        // edits, removals, and marker files that appear, vanish or are swapped for another kind.
        m_universe.write("notes/new.md", "");
        m_universe.write("notes/new.txt", "");
        m_universe.mkdir("notes/NewFolder");
        m_universe.write("notes/_assets/img.md", "");
        m_universe.write("notes/.hidden/x.md", "");
        // Folder was an ordinary folder at build time and now carries a repository marker; Latex
        // below trades its workspace marker for a repository one.
        m_universe.write("notes/Folder/.universe-repo.json", "{}");
        m_universe.write("notes/a.md", "edited");
        m_universe.remove("notes/Latex/.workspace.space");
        m_universe.write("notes/Latex/.universe-repo.json", "{}");
        m_universe.write("notes/Latex/main.tex", "edited");
        m_universe.remove("notes/Repo/.universe-repo.json");
        m_universe.remove("notes/Gone");
        m_universe.remove("notes/gone.md");
        m_universe.write("p1/notes.md", "");
        m_universe.write("p1/new.PDF", "");
        m_universe.write("p1/sub/x.pdf", "");
        m_universe.write("p1/fulltext.txt", "");
        m_universe.write("p2/notes.md", "edited");
        m_universe.write("p3/metadata.yaml", "title: Three\n");
        // Without metadata.yaml p4 is no longer a paper, though the snapshot still lists it as
        // one.
        m_universe.remove("p4/metadata.yaml");
        m_universe.write("orvantis.json", "{}");
        m_universe.write("README.md", "edited");
        m_universe.write(".orvantis/index.db", "");
        m_universe.write("loose/file.txt", "");
    }

    bool relevant(std::string_view relative) const
    {
        return readme_index_path_is_relevant(*m_snapshot, m_universe.root(), m_universe.path(relative));
    }

    TempUniverse m_universe;
    std::shared_ptr<ReadmeIndexState> m_state = new_readme_index_state();
    std::shared_ptr<ReadmeIndexSnapshot const> m_snapshot;
};

TEST_F(ReadmeChange, JudgesPathsAgainstTheLastBuild)
{
    // Some files matter by content, so they are relevant whenever touched: paper links, order
    // files, folder markers, metadata.yaml and attachments.json. For a paper's notes.md only its
    // existence counts: p1 had none at build time, p2 did. A new PDF counts in any letter case,
    // but only directly in the paper's folder, not in p1/sub. The folder p1 was a paper and still
    // is, so it is irrelevant; p3 became one and p4 stopped being one, so both are relevant.
    constexpr RelevanceCase kCases[] = {
        { "", false },
        { "notes/new.md", true },
        { "notes/new.txt", false },
        { "notes/NewFolder", true },
        { "notes/Folder", false },
        { "notes/_assets", false },
        { "notes/_assets/img.md", false },
        { "notes/.hidden/x.md", false },
        { "notes/.hidden", false },
        { "notes/a.md", false },
        { "notes/link.paperlink", true },
        { "notes/Folder/x.md", false },
        { "notes/Folder/.universe-repo.json", true },
        { "notes/.universe-order.json", true },
        { "notes/Folder/.universe-order.json", true },
        { "notes/Latex/.workspace.space", true },
        { "notes/Latex/.universe-repo.json", true },
        { "notes/Latex/main.tex", false },
        { "notes/Latex/sub/deep.md", false },
        { "notes/Repo/.universe-repo.json", true },
        { "notes/Repo/new.md", false },
        { "notes/Gone", true },
        { "notes/Gone/y.md", true },
        { "notes/gone.md", true },
        { "notes/never-there.md", false },
        { "notes/.DS_Store", false },
        { "p1/notes.md", true },
        { "p2/notes.md", false },
        { "p1/new.PDF", true },
        { "p1/sub/x.pdf", false },
        { "p1/sub", false },
        { "p1/fulltext.txt", false },
        { "p1/metadata.yaml", true },
        { "p1/attachments.json", true },
        { "p1", false },
        { "p3", true },
        { "p3/metadata.yaml", true },
        { "p4", true },
        { "orvantis.json", false },
        { "README.md", false },
        { ".orvantis", false },
        { ".orvantis/index.db", false },
        { "loose", false },
        { "loose/file.txt", false },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(relevant(c.path), c.want);
    }
}

// A path that cannot be placed under the root is answered with true, so an unclear report leads to
// a build instead of being missed.
TEST_F(ReadmeChange, PathOutsideTheRootIsRelevant)
{
    EXPECT_TRUE(readme_index_path_is_relevant(*m_snapshot, m_universe.root(), m_universe.root().parent_path() / "x"));
    // This path begins with the root's text but is a sibling folder, so a plain prefix comparison
    // would wrongly take it for inside.
    EXPECT_TRUE(readme_index_path_is_relevant(*m_snapshot, m_universe.root(), m_universe.root().string() + "-other/p1"));
    // Spelling differences that name the same components still count as inside.
    EXPECT_FALSE(readme_index_path_is_relevant(*m_snapshot, m_universe.root().string() + "/",
        m_universe.root().string() + "/./notes/Folder/x.md"));
    // The name is not valid UTF-8. It is relevant although no such file was written, unlike a
    // readable name that is neither known nor present.
    EXPECT_TRUE(readme_index_path_is_relevant(*m_snapshot, m_universe.root(),
        m_universe.root() / std::string("notes/bad\xff.md")));
}

TEST(ReadmeChangeBeforeFirstBuild, EveryNewNodeAndPaperIsRelevant)
{
    TempUniverse universe;
    universe.write("notes/a.md", "");
    universe.mkdir("notes/Folder");
    universe.write("notes/b.txt", "");
    universe.write("p/metadata.yaml", "");
    universe.mkdir("q");
    auto const state = new_readme_index_state();
    // A state that was never built still hands out a snapshot, an empty one, so callers need no
    // null check before the first build.
    auto const snapshot = readme_index_snapshot(*state);
    ASSERT_NE(snapshot, nullptr);

    // With nothing known yet, whatever exists and would be shown counts as new, including the
    // notes folder itself. b.txt is not a kind the index shows, and q lacks the metadata.yaml that
    // makes a folder a paper; an empty one is enough for p.
    constexpr RelevanceCase kCases[] = {
        { "notes/a.md", true },
        { "notes/Folder", true },
        { "notes", true },
        { "notes/b.txt", false },
        { "p", true },
        { "q", false },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readme_index_path_is_relevant(*snapshot, universe.root(), universe.path(c.path)), c.want);
    }
}

// Letter case is ignored throughout. A temporary name needs ".tmp." with the second dot, so
// "README.md.tmp.1234.0" matches and "README.md.tmp" does not.
TEST(ReadmeFileName, MatchesTheReadmeAndItsTemporaryFiles)
{
    struct Case {
        std::string_view name;
        bool want;
    };
    constexpr Case kCases[] = {
        { "README.md", true },
        { "readme.MD", true },
        { "ReadMe.md", true },
        { "README.md.tmp.1234.0", true },
        { "readme.MD.TMP.99", true },
        { "README.markdown", false },
        { "README.md.bak", false },
        { "README.md.tmp", false },
        { "README", false },
        { "my-README.md", false },
        { "", false },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_readme_file_name(c.name), c.want);
    }
}

} // namespace
