// Which Pandoc and Typst an export runs: version lines, the search folders,
// the resolution order with its cache, the status record and the removal,
// with small shell scripts standing in for the tools.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "export/export_tools.h"
#include "export/tool_archive_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::exporting;
namespace fs = std::filesystem;

namespace {

TEST(ParseToolVersion, ReadsTheFirstLineOfTheToolsOwnWords)
{
    struct Case {
        std::string_view output;
        ExportTool tool;
        std::optional<ToolVersion> want;
    };
    Case const cases[] = {
        { "pandoc 3.1.11.1\nFeatures: +server +lua\n", ExportTool::Pandoc, ToolVersion { 3, 1, 11 } },
        { "typst 0.13.1 (8ace67d9)\n", ExportTool::Typst, ToolVersion { 0, 13, 1 } },
        { "Pandoc v3.2-rc\r\nmore", ExportTool::Pandoc, ToolVersion { 3, 2, 0 } },
        { "  PANDOC   vv4  ", ExportTool::Pandoc, ToolVersion { 4, 0, 0 } },
        { "pandoc 3.x.7", ExportTool::Pandoc, ToolVersion { 3, 0, 7 } },
        { "pandoc 3.99999999999.1", ExportTool::Pandoc, ToolVersion { 3, 0, 1 } },
        { "pandoc 99999999999.1", ExportTool::Pandoc, std::nullopt }, // Major past 32 bits.
        { "pandoc-citeproc 0.17", ExportTool::Pandoc, std::nullopt },
        { "typst 0.12.0", ExportTool::Pandoc, std::nullopt },
        { "pandoc", ExportTool::Pandoc, std::nullopt },
        { "pandoc x3.1", ExportTool::Pandoc, std::nullopt },
        { "\npandoc 3.1", ExportTool::Pandoc, std::nullopt }, // Only the first line counts.
        { "", ExportTool::Pandoc, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parse_tool_version(c.output, c.tool), c.want);
    }
}

TEST(ToolVersionUsable, ComparesMajorThenMinorAndIgnoresThePatch)
{
    struct Case {
        ExportTool tool;
        ToolVersion version;
        bool usable;
    };
    Case const cases[] = {
        { ExportTool::Typst, { 0, 12, 0 }, true },
        { ExportTool::Typst, { 0, 11, 9 }, false },
        { ExportTool::Pandoc, { 3, 2, 0 }, true },
        { ExportTool::Pandoc, { 3, 1, 99 }, false },
        { ExportTool::Pandoc, { 4, 0, 0 }, true },
        { ExportTool::Pandoc, { 2, 99, 0 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(tool_version_text(c.version));
        EXPECT_EQ(tool_version_usable(c.tool, c.version), c.usable);
    }
}

TEST(ExportToolSearchDirs, PathEntriesOnceThenTheHomeFolders)
{
    auto const dirs = export_tool_search_dirs(fixed_environment({
        { "PATH", "/opt/a::/usr/bin:/opt/a:/home/u/.local/bin:" },
        { "HOME", "/home/u" },
    }));
    EXPECT_EQ(dirs, (std::vector<fs::path> { "/opt/a", "/usr/bin", "/home/u/.local/bin", "/home/u/.cargo/bin" }));
    EXPECT_TRUE(export_tool_search_dirs(fixed_environment({})).empty());
}

// Only absolute folders are searched: an empty entry is the current folder
// and a relative one lies below it, either of which a document's folder
// could fill with its own "pandoc".
TEST(ExportToolSearchDirs, EntriesThatAreNotAbsoluteAreSkipped)
{
    struct Case {
        std::string_view path;
        std::vector<fs::path> dirs;
    };
    std::vector<Case> const cases {
        { "", {} },
        { ".", {} },
        { "bin", {} },
        { "./bin:../tools", {} },
        { "/usr/bin", { "/usr/bin" } },
        { ":/usr/bin", { "/usr/bin" } },
        { "/usr/bin:", { "/usr/bin" } },
        { ".:bin:/usr/bin::/opt/b", { "/usr/bin", "/opt/b" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(export_tool_search_dirs(fixed_environment({ { "PATH", std::string(c.path) } })), c.dirs);
    }
    // A relative HOME would place its .local/bin below the current folder too.
    EXPECT_TRUE(export_tool_search_dirs(fixed_environment({ { "HOME", "home/u" } })).empty());
}

// A tools folder inside a temporary application data folder and search
// folders whose fake tools record every run into a shared log.
class ExportToolResolutionTest : public ::testing::Test {
protected:
    ExportToolsContext context(std::vector<fs::path> const& path_dirs)
    {
        std::string path;
        for (auto const& dir : path_dirs)
            path += (path.empty() ? "" : ":") + dir.string();
        return ExportToolsContext {
            .state = m_state,
            .app_data_dir = [this]() -> Result<fs::path> { return m_folder / "data"; },
            .env = fixed_environment({ { "PATH", path }, { "HOME", (m_folder / "home").string() } }),
        };
    }

    /// A fake tool in `dir` that logs its run and prints `version_line`.
    void fake_tool(fs::path const& dir, std::string const& name, std::string const& version_line, int exit_code = 0)
    {
        auto const file = dir / name;
        test::write_text(file, "#!/bin/sh\necho \"" + file.string() + "\" >> \"" + log_file().string() + "\"\necho '"
                + version_line + "'\nexit " + std::to_string(exit_code) + "\n");
        fs::permissions(file, fs::perms::owner_all);
    }

    fs::path log_file() const { return m_folder / "runs.log"; }
    std::vector<std::string> runs() const
    {
        std::vector<std::string> lines;
        std::istringstream text(test::read_text(log_file()));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    fs::path dir(std::string_view name) const { return m_folder / name; }
    fs::path own_pandoc() const { return m_folder / "data" / "tools" / "pandoc-3.13" / "pandoc"; }

    test::TempFolder m_folder { "export-tools" };
    std::shared_ptr<ExportToolState> m_state = std::make_shared<ExportToolState>();
};

TEST_F(ExportToolResolutionTest, TheFirstUsableCopyWinsAndTooOldOnesAreOnlyRemembered)
{
    fake_tool(dir("first"), "pandoc", "pandoc 3.1");
    fake_tool(dir("second"), "pandoc", "pandoc 3.6");
    fake_tool(dir("third"), "pandoc", "pandoc 3.7");
    auto const found = resolve_export_tool(context({ dir("first"), dir("second"), dir("third") }), ExportTool::Pandoc, true);
    EXPECT_EQ(found.source, ExportToolSource::Installed);
    EXPECT_EQ(found.path, dir("second") / "pandoc");
    EXPECT_EQ(found.version, (ToolVersion { 3, 6, 0 }));
    EXPECT_EQ(found.outdated, std::nullopt);
    // The search stops at the first usable copy.
    EXPECT_EQ(runs(), (std::vector<std::string> { (dir("first") / "pandoc").string(), (dir("second") / "pandoc").string() }));

    fake_tool(dir("old"), "pandoc", "pandoc 3.1.12");
    fake_tool(dir("older"), "pandoc", "pandoc 2.19");
    auto const missing = resolve_export_tool(context({ dir("old"), dir("older") }), ExportTool::Pandoc, true);
    EXPECT_EQ(missing.source, ExportToolSource::Missing);
    EXPECT_EQ(missing.path, std::nullopt);
    EXPECT_EQ(missing.outdated, "3.1.12");
}

TEST_F(ExportToolResolutionTest, TheOwnCopyComesFirstButOnlyWhenItRuns)
{
    fake_tool(own_pandoc().parent_path(), "pandoc", "pandoc 3.13");
    fake_tool(dir("bin"), "pandoc", "pandoc 3.6");
    auto const own = resolve_export_tool(context({ dir("bin") }), ExportTool::Pandoc, true);
    EXPECT_EQ(own.source, ExportToolSource::Downloaded);
    EXPECT_EQ(own.path, own_pandoc());
    EXPECT_EQ(own.version, (ToolVersion { 3, 13, 0 }));
    EXPECT_EQ(runs(), (std::vector<std::string> { own_pandoc().string() })); // The search folders were not probed.

    // An own copy that fails to run leaves the choice to the search folders,
    // while the status still says it is there.
    fake_tool(own_pandoc().parent_path(), "pandoc", "pandoc 3.13", 1);
    auto const status = build_export_tool_status(context({ dir("bin") }), ExportTool::Pandoc, true);
    EXPECT_EQ(status.resolution.source, ExportToolSource::Installed);
    EXPECT_EQ(status.resolution.path, dir("bin") / "pandoc");
    EXPECT_TRUE(status.downloaded);
}

TEST_F(ExportToolResolutionTest, ARepeatedOrEmptyPathEntryIsProbedOnceOrNotAtAll)
{
    fake_tool(dir("bin"), "typst", "typst 0.11.9");
    auto const result = resolve_export_tool(context({ dir("bin"), "", dir("bin") }), ExportTool::Typst, true);
    EXPECT_EQ(result.source, ExportToolSource::Missing);
    EXPECT_EQ(result.outdated, "0.11.9");
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ExportToolResolutionTest, TheCacheAnswersUntilARefresh)
{
    auto const ctx = context({ dir("bin") });
    EXPECT_EQ(resolve_export_tool(ctx, ExportTool::Typst, false).source, ExportToolSource::Missing);
    fake_tool(dir("bin"), "typst", "typst 0.13.1 (8ace67d9)");
    EXPECT_EQ(resolve_export_tool(ctx, ExportTool::Typst, false).source, ExportToolSource::Missing);
    EXPECT_TRUE(runs().empty());

    auto const refreshed = resolve_export_tool(ctx, ExportTool::Typst, true);
    EXPECT_EQ(refreshed.source, ExportToolSource::Installed);
    EXPECT_EQ(refreshed.version, (ToolVersion { 0, 13, 1 }));
    EXPECT_EQ(resolve_export_tool(ctx, ExportTool::Typst, false).path, dir("bin") / "typst");
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ExportToolResolutionTest, ProbesThatFailAreNotTaken)
{
    fake_tool(dir("exit"), "pandoc", "pandoc 3.6", 2);
    fake_tool(dir("words"), "pandoc", "This is not pandoc 3.6");
    test::write_text(dir("noexec") / "pandoc", "#!/bin/sh\necho 'pandoc 3.6'\n"); // Not executable.
    fs::create_directories(dir("folder") / "pandoc");
    auto const result = resolve_export_tool(
        context({ dir("exit"), dir("words"), dir("noexec"), dir("folder"), dir("none") }), ExportTool::Pandoc, true);
    EXPECT_EQ(result.source, ExportToolSource::Missing);
    EXPECT_EQ(result.outdated, std::nullopt);
}

TEST_F(ExportToolResolutionTest, StatusRecordKeepsItsKeyOrderAndWritesTheSizeAsAFloat)
{
    fake_tool(dir("bin"), "pandoc", "pandoc 3.6.4");
    auto const ctx = context({ dir("bin") });
    EXPECT_EQ(json::to_compact(export_tool_status_json(build_export_tool_status(ctx, ExportTool::Pandoc, false))),
        R"({"tool":"pandoc","source":"installed","path":)" + json::string_literal((dir("bin") / "pandoc").string())
            + R"(,"version":"3.6.4","outdated":null,"download":{"version":"3.13","sizeBytes":42983200.0},"downloaded":false})");
    EXPECT_EQ(json::to_compact(export_tool_status_json(build_export_tool_status(ctx, ExportTool::Typst, false))),
        R"({"tool":"typst","source":"missing","path":null,"version":null,"outdated":null,)"
        R"("download":{"version":"0.15.1","sizeBytes":22463684.0},"downloaded":false})");
}

TEST_F(ExportToolResolutionTest, WithoutAnAppDataFolderTheStatusStillAnswersAndRemovalFails)
{
    fake_tool(dir("bin"), "pandoc", "pandoc 3.6");
    auto ctx = context({ dir("bin") });
    ctx.app_data_dir = []() -> Result<fs::path> { return std::unexpected(std::string("HOME is not set")); };
    auto const status = build_export_tool_status(ctx, ExportTool::Pandoc, true);
    EXPECT_EQ(status.resolution.source, ExportToolSource::Installed);
    EXPECT_FALSE(status.downloaded);
    auto const removed = remove_export_tool(ctx, ExportTool::Pandoc);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "No app data dir: HOME is not set");

    // A file where the tools folder belongs.
    auto blocked = context({});
    test::write_text(m_folder / "data" / "tools", "a file");
    auto const refused = export_tools_dir(blocked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Couldn't create the tools folder: Not a directory (os error 20)");
}

TEST_F(ExportToolResolutionTest, RemovalSweepsEveryEntryOfTheToolAndForgetsTheCache)
{
    auto const tools = m_folder / "data" / "tools";
    fake_tool(own_pandoc().parent_path(), "pandoc", "pandoc 3.13");
    for (auto const* name : { "pandoc-3.12/pandoc", ".pandoc-3.13.unpack/pandoc", "typst-0.15.1/typst", "pandocs/keep" })
        test::write_text(tools / name, "x");
    for (auto const* name : { ".pandoc-3.13.download", ".pandoc-3.13.old", "pandoc-notes.txt", "pandoc", ".typst-0.15.1.download" })
        test::write_text(tools / name, "x");
    fs::create_directory_symlink(m_folder / "home", tools / "pandoc-link");
    test::write_text(m_folder / "home" / "precious", "kept");

    auto const ctx = context({});
    EXPECT_EQ(resolve_export_tool(ctx, ExportTool::Pandoc, false).source, ExportToolSource::Downloaded);
    auto const removed = remove_export_tool(ctx, ExportTool::Pandoc);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(removed->resolution.source, ExportToolSource::Missing);
    EXPECT_FALSE(removed->downloaded);

    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(tools))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { ".typst-0.15.1.download", "pandoc", "pandocs", "typst-0.15.1" }));
    // The link went, not what it pointed to.
    EXPECT_EQ(test::read_text(m_folder / "home" / "precious"), "kept");
    EXPECT_EQ(resolve_export_tool(ctx, ExportTool::Pandoc, false).source, ExportToolSource::Missing);
}

TEST(ExportToolState, CancelReachesOnlyTheRegisteredDownloadAndASecondOfOneToolIsRefused)
{
    ExportToolState state;
    auto const first = state.begin_download(ExportTool::Pandoc, "a");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(state.begin_download(ExportTool::Pandoc, "a").has_value());
    auto const typst = state.begin_download(ExportTool::Typst, "b");
    ASSERT_TRUE(typst.has_value());

    state.cancel_download("nobody");
    state.cancel_download("a");
    EXPECT_TRUE((*first)->load());
    EXPECT_FALSE((*typst)->load());

    state.end_download(ExportTool::Pandoc, "a", *first);
    auto const again = state.begin_download(ExportTool::Pandoc, "a");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE((*again)->load());
}

} // namespace
