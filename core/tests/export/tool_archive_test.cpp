// Taking the executable out of release archives: where it lies, which
// members are passed over, and what a broken or empty archive gives.
#include <gtest/gtest.h>

#include "export/tool_archive.h"
#include "export/tool_archive_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::exporting;
using quorval::test::ToolArchiveKind;
using quorval::test::ToolArchiveMember;
namespace fs = std::filesystem;

namespace {

struct UnpackCase {
    char const* label;
    ToolArchiveKind kind;
    std::vector<ToolArchiveMember> members;
    std::string want_content; // Empty: the unpack fails with want_error.
    std::string want_error;
};

TEST(UnpackToolArchive, FindsTheExecutableAndPassesOverUnsafeMembers)
{
    std::string const missing = "The download doesn't contain pandoc.";
    UnpackCase const cases[] = {
        { "tar.gz, executable in a sub-folder", ToolArchiveKind::TarGz,
            { { "pandoc-3.13/", "", ToolArchiveMember::Folder }, { "pandoc-3.13/bin/pandoc", "real" },
                { "pandoc-3.13/share/man/pandoc.1", "manual" } },
            "real", "" },
        { "zip, executable at the top", ToolArchiveKind::Zip, { { "README", "read me" }, { "pandoc", "zipped" } },
            "zipped", "" },
        { "tar.xz", ToolArchiveKind::TarXz, { { "typst-x86_64/LICENSE", "l" }, { "typst-x86_64/pandoc", "xz" } }, "xz",
            "" },
        { "other letter case", ToolArchiveKind::Zip, { { "bin/Pandoc", "upper" }, { "bin/pandoc.exe", "windows" } },
            "", missing },
        { "climbing out is skipped, the safe copy is taken", ToolArchiveKind::TarGz,
            { { "../pandoc", "evil" }, { "a/../../pandoc", "evil" }, { "/pandoc", "absolute" }, { "ok/pandoc", "safe" } },
            "safe", "" },
        { "a link and a folder named like it", ToolArchiveKind::TarGz,
            { { "bin/pandoc", "/bin/sh", ToolArchiveMember::Link }, { "pandoc", "", ToolArchiveMember::Folder } }, "",
            missing },
        { "a name that only seems to climb", ToolArchiveKind::Zip, { { "a/b/../pandoc", "inside" } }, "inside", "" },
        { "empty archive", ToolArchiveKind::Zip, {}, "", missing },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempFolder folder("tool-archive");
        auto const archive = folder / "download";
        test::write_text(archive, test::tool_archive_bytes(c.kind, c.members));
        auto const unpack = folder / "tools" / ".pandoc-3.13.unpack";

        auto const result = unpack_tool_archive(archive, unpack, "pandoc");
        // Only the executable is ever written, and nothing outside the folder.
        std::vector<std::string> names;
        for (auto const& entry : fs::recursive_directory_iterator(folder.path()))
            names.push_back(fs::relative(entry.path(), folder.path()).string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string> { "download", "tools", "tools/.pandoc-3.13.unpack",
                             "tools/.pandoc-3.13.unpack/pandoc" }));
        if (c.want_content.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.want_error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(test::read_text(unpack / "pandoc"), c.want_content);
        struct stat status {};
        ASSERT_EQ(::stat((unpack / "pandoc").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
    }
}

TEST(UnpackToolArchive, EmptiesTheFolderFirstAndRefusesWhatIsNoArchive)
{
    test::TempFolder folder("tool-archive");
    auto const unpack = folder / ".typst-0.15.1.unpack";
    test::write_text(unpack / "stale", "left from before");

    auto const archive = folder / "download";
    test::write_text(archive, "<html>Not Found</html>");
    auto const bad = unpack_tool_archive(archive, unpack, "typst");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Bad archive: ")) << bad.error();
    EXPECT_FALSE(fs::exists(unpack / "stale"));

    // A gzip stream cut short fails while it is read, not as "no such member".
    auto const whole = test::tool_archive_bytes(ToolArchiveKind::TarGz, { { "big", std::string(200000, 'x') } });
    test::write_text(archive, whole.substr(0, whole.size() / 2));
    auto const cut = unpack_tool_archive(archive, unpack, "typst");
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error(), "The download doesn't contain typst.");

    auto const missing = unpack_tool_archive(folder / "nothing-here", unpack, "typst");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(UnpackToolArchive, StopsAtTheSizeCap)
{
    test::TempFolder folder("tool-archive");
    auto const archive = folder / "download";
    test::write_text(archive, test::tool_archive_bytes(ToolArchiveKind::TarGz, { { "pandoc", std::string(5000, 'x') } }));
    auto const capped = unpack_tool_archive(archive, folder / "unpack", "pandoc", 4096);
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error(), "pandoc in the download is larger than 4096 bytes.");
    EXPECT_TRUE(unpack_tool_archive(archive, folder / "unpack", "pandoc", 5000).has_value());
}

TEST(SafeMemberName, RefusesAbsoluteClimbingAndNulNames)
{
    struct Case {
        std::string name;
        bool safe;
    };
    Case const cases[] = {
        { "pandoc", true },
        { "./pandoc-3.13/bin/pandoc", true },
        { "a/../pandoc", true },
        { "a/../../pandoc", false },
        { "../pandoc", false },
        { "/usr/bin/pandoc", false },
        { std::string("pandoc\0/../..", 13), false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_safe_member_name(c.name), c.safe);
    }
}

} // namespace
