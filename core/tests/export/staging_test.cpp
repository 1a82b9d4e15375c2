// The private folder of the staging folders, the staging folders made in it,
// and what remove_export_stage agrees to delete.
#include "export/staging.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace quorval::exporting {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(fs::path const& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

class ExportStaging : public ::testing::Test {
protected:
    ExportStaging()
    {
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory(temp);
    }

    EnvLookup env_with_runtime() const
    {
        return fixed_environment({ { "XDG_RUNTIME_DIR", runtime.string() }, { "TMPDIR", temp.string() } });
    }

    test::TempFolder folder;
    fs::path runtime = folder / "run";
    fs::path temp = folder / "tmp";
    fs::path temp_root = temp / ("quorval-export-" + std::to_string(::getuid()));
};

TEST_F(ExportStaging, TheRuntimeFolderWhenUsableElseThePerUserTempFolder)
{
    struct Case {
        std::string_view name;
        std::map<std::string, std::string> env;
        fs::path want;
    };
    test::write_text(folder / "a-file", "");
    Case const cases[] = {
        { "runtime folder", { { "XDG_RUNTIME_DIR", runtime.string() }, { "TMPDIR", temp.string() } },
            runtime / "quorval-export" },
        { "unset", { { "TMPDIR", temp.string() } }, temp_root },
        { "relative", { { "XDG_RUNTIME_DIR", "run" }, { "TMPDIR", temp.string() } }, temp_root },
        { "missing", { { "XDG_RUNTIME_DIR", (folder / "none").string() }, { "TMPDIR", temp.string() } }, temp_root },
        { "a file", { { "XDG_RUNTIME_DIR", (folder / "a-file").string() }, { "TMPDIR", temp.string() } }, temp_root },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const env = fixed_environment(c.env);
        auto const root = export_stage_root(env);
        ASSERT_TRUE(root.has_value()) << root.error();
        EXPECT_EQ(*root, c.want);
        EXPECT_EQ(mode_of(*root), fs::perms::owner_all);

        auto const first = export_temp_dir(env);
        auto const second = export_temp_dir(env);
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_NE(*first, *second);
        EXPECT_EQ(first->parent_path(), c.want);
        auto const name = first->filename().string();
        ASSERT_EQ(name.size(), 36u);
        EXPECT_EQ(name[14], '4'); // Version 4.
        EXPECT_EQ(mode_of(*first), fs::perms::owner_all);
    }
}

TEST_F(ExportStaging, RefusesAPrivateFolderSomeoneElseCouldReach)
{
    auto const env = fixed_environment({ { "TMPDIR", temp.string() } });
    auto const elsewhere = folder / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        std::string_view name;
        void (*prepare)(fs::path const& root, fs::path const& elsewhere);
        std::string want_end;
    };
    Case const cases[] = {
        { "a link to a private folder", [](fs::path const& root, fs::path const& target) { fs::create_directory_symlink(target, root); },
            temp_root.string() + " is not a folder" },
        { "open to the group",
            [](fs::path const& root, fs::path const&) {
                fs::create_directory(root);
                fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
            },
            temp_root.string() + " is open to other users" },
        { "a file", [](fs::path const& root, fs::path const&) { test::write_text(root, ""); },
            temp_root.string() + " is not a folder" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(temp_root, elsewhere);
        auto const root = export_stage_root(env);
        ASSERT_FALSE(root.has_value());
        EXPECT_EQ(root.error(), "Couldn't create a temporary folder: " + c.want_end);
        EXPECT_FALSE(export_temp_dir(env).has_value());
        EXPECT_TRUE(fs::is_empty(elsewhere));
        fs::remove_all(temp_root);
    }
}

TEST_F(ExportStaging, RemovesOnlyWhatLiesStrictlyInsideThePrivateFolder)
{
    auto const env = env_with_runtime();
    auto const root = *export_stage_root(env);
    auto const outside = folder / "outside";
    test::write_text(outside / "keep.txt", "mine");
    struct Case {
        std::string_view name;
        fs::path given;     // Relative to the private folder when not absolute.
        fs::path made;      // The staging folder the case makes first (empty: none).
        bool removed;
    };
    Case const cases[] = {
        { "a staging folder", "stage-a", "stage-a", true },
        { "a folder deeper inside", "stage-b/sub", "stage-b/sub", true },
        { "the private folder itself", ".", "", false },
        { "the private folder with a trailing separator", root / "", "", false },
        { "a path outside", outside, "", false },
        { "a way back in through ..", "stage-c/../stage-c", "stage-c", false },
        { "a link inside pointing out", "link-out", "", false },
        { "missing", "never-made", "", false },
        { "relative text", "stage-d", "stage-d", false },
    };
    fs::create_directory_symlink(outside, root / "link-out");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.made.empty())
            test::write_text(root / c.made / "input.md", "# note");
        auto const given = c.name == "relative text" ? c.given : (c.given.is_absolute() ? c.given : root / c.given);
        remove_export_stage(given, env);
        if (!c.made.empty()) {
            EXPECT_EQ(!fs::exists(root / c.made), c.removed);
        }
        EXPECT_TRUE(fs::is_directory(root));
        EXPECT_EQ(test::read_text(outside / "keep.txt"), "mine");
    }
    // A link inside a staging folder goes with it; what it points to stays.
    auto const stage = *export_temp_dir(env);
    fs::create_directory_symlink(outside, stage / "images");
    remove_export_stage(stage, env);
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_EQ(test::read_text(outside / "keep.txt"), "mine");
}

} // namespace
} // namespace quorval::exporting
