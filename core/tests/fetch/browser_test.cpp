/*
 * Runs the search for a headless browser against a temporary folder tree and a made-up set of
 * variables, then checks the text given for a failed snapshot. The fixture writes small files
 * under browser names and hands the search a folder of its own in place of the system one.
 * Expected paths are built from the same root, so a test can tell which of several candidates won.
 */
#include "fetch/browser.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace quorval::fetch {
namespace {

// Browsers installed into temporary folders: small scripts, as the search only
// asks whether a file is there.
class BrowserSearch : public ::testing::Test {
protected:
    std::filesystem::path install(std::string const& folder, std::string const& name)
    {
        auto const dir = m_root / folder;
        std::filesystem::create_directories(dir);
        auto const file = dir / name;
        // The unnamed stream closes at the end of this statement, so the file exists with its
        // content before its permissions are set.
        std::ofstream(file) << "#!/bin/sh\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }
    std::optional<std::filesystem::path> find(std::map<std::string, std::string> variables)
    {
        // Only the given variables and the fixture's own "usr-bin" go in, so that a browser on the
        // machine running the tests does not decide the result.
        return find_headless_browser(fixed_environment(std::move(variables)), m_root / "usr-bin");
    }
    std::string folder(std::string const& name) const { return (m_root / name).string(); }

    test::TempFolder m_root { "browser-search" };
};

TEST_F(BrowserSearch, ChosenPathWinsWhenItIsAFile)
{
    install("usr-bin", "google-chrome");
    auto const chosen = install("elsewhere", "my browser (beta)");
    EXPECT_EQ(find({ { "OV_CHROME_PATH", chosen.string() } }), chosen);
}

TEST_F(BrowserSearch, ChosenFolderOrMissingFileIsPassedOver)
{
    // A usable browser waits in the system folder, so each unusable choice below shows that the
    // search goes on instead of giving up.
    auto const chrome = install("usr-bin", "google-chrome");
    std::filesystem::create_directories(m_root / "a-folder");
    EXPECT_EQ(find({ { "OV_CHROME_PATH", folder("a-folder") } }), chrome);
    EXPECT_EQ(find({ { "OV_CHROME_PATH", folder("missing") } }), chrome);
    EXPECT_EQ(find({ { "OV_CHROME_PATH", "" } }), chrome);
}

TEST_F(BrowserSearch, NamesAreTriedBeforeFolders)
{
    // Brave sits in the earlier folder and Chrome in the later one. A search that finished one
    // folder before the next would return Brave.
    install("first", "brave-browser");
    auto const chrome = install("last", "google-chrome");
    EXPECT_EQ(find({ { "PATH", folder("first") + ":" + folder("last") } }), chrome);
}

TEST_F(BrowserSearch, SystemFolderComesBeforePathAndPathKeepsItsOrder)
{
    install("usr-bin", "chromium");
    auto const early = install("early", "chromium");
    install("late", "chromium");
    EXPECT_EQ(find({ { "PATH", folder("early") + ":" + folder("late") } }), m_root / "usr-bin" / "chromium");
    // With the system copy gone, the same PATH now decides, and its first entry wins over "late".
    std::filesystem::remove(m_root / "usr-bin" / "chromium");
    EXPECT_EQ(find({ { "PATH", folder("early") + ":" + folder("late") } }), early);
}

TEST_F(BrowserSearch, RelativeAndEmptyPathEntriesAreSkipped)
{
    install("relative", "google-chrome");
    auto const saved = std::filesystem::current_path();
    // From here "relative" and "./relative" do lead to the installed file, so finding nothing
    // means the entries were skipped, not that they failed to resolve.
    std::filesystem::current_path(m_root.path());
    auto const found = find({ { "PATH", "relative::./relative" } });
    // The working directory belongs to the whole process, so it is put back before anything else
    // runs.
    std::filesystem::current_path(saved);
    EXPECT_EQ(found, std::nullopt);
}

TEST_F(BrowserSearch, LinksAreFollowedAndFoldersNamedLikeBrowsersAreNot)
{
    // Three entries with browser names: a folder, a link to a real file and a link to nothing.
    // Only the second counts, and the result is the path of the link, not that of its target.
    std::filesystem::create_directories(m_root / "usr-bin" / "google-chrome");
    auto const target = install("opt", "edge-binary");
    std::filesystem::create_symlink(target, m_root / "usr-bin" / "microsoft-edge");
    std::filesystem::create_symlink(m_root / "nowhere", m_root / "usr-bin" / "chromium");
    EXPECT_EQ(find({}), m_root / "usr-bin" / "microsoft-edge");
}

TEST_F(BrowserSearch, NothingInstalledFindsNothing)
{
    EXPECT_EQ(find({ { "PATH", folder("empty") } }), std::nullopt);
}

TEST(SnapshotFailureDetail, PassesAnErrorThroughAndNamesTheMissingEngineOtherwise)
{
    auto const detail = snapshot_failure_detail(std::nullopt);
    EXPECT_EQ(detail, "no PDF rendering engine is available on this system \u2014 install Chrome, Edge, Chromium, "
                      "or Brave to enable web\u2192PDF snapshots");
    // The size is in bytes: 122 characters, of which the dash and the arrow take three bytes each
    // in UTF-8, give 126.
    EXPECT_EQ(detail.size(), 126u);
    // An empty error is still an error that was given, so it stays empty and does not turn into
    // the missing engine text.
    EXPECT_EQ(snapshot_failure_detail(""), "");
    EXPECT_EQ(snapshot_failure_detail("chrome exited with status 1"), "chrome exited with status 1");
}

} // namespace
} // namespace quorval::fetch
