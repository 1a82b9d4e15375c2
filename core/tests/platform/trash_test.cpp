/*
 * Moves real files, folders and links with move_to_trash and then checks what stands in the
 * trash's files and info folders. The fixture aims the options at its own temporary data folder
 * and fixes both the deletion time and the time zone, so record() can spell out the exact text
 * each info file must hold. The last two move tests cover an item that is not there and one that
 * cannot be moved, and the closing test checks the path escaping alone.
 */
#include "platform/trash.h"
#include "support/text_files.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

using namespace quorval;
using namespace quorval::platform;
namespace fs = std::filesystem;

namespace {

using test::read_text;

// A home trash in a temporary data folder, items beside it (so on its
// device), a fixed deletion time and the time zone held at UTC.
class TrashTest : public ::testing::Test {
protected:
    TrashTest()
    {
        work = folder / "work";
        fs::create_directories(work);
        options.data_home = folder / "data";
        // 1704164645 is 97445 seconds after 2024-01-01 00:00:00 UTC, which is one day, 3 hours, 4
        // minutes and 5 seconds: the date that record() writes out.
        options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'704'164'645)); };
        // Copied into a string before setenv, which may invalidate the pointer getenv gave. An
        // unset TZ leaves saved_zone empty, so the destructor knows to unset it again.
        if (char const* zone = std::getenv("TZ"))
            saved_zone = zone;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~TrashTest() override
    {
        if (saved_zone)
            ::setenv("TZ", saved_zone->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    fs::path make_file(fs::path const& relative, std::string_view contents = "x")
    {
        auto const path = work / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the contents are in
        // the file before the path is handed back.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    fs::path trash() const { return *options.data_home / "Trash"; }

    static std::string record(fs::path const& path)
    {
        return "[Trash Info]\nPath=" + trash_info_escape(path.native()) + "\nDeletionDate=2024-01-02T03:04:05\n";
    }

    test::TempFolder temp { "quorval-trash" };
    // Initialised from temp, so temp has to stay declared above it.
    fs::path folder = temp.path();
    fs::path work;
    TrashOptions options;
    std::optional<std::string> saved_zone;
};

TEST_F(TrashTest, FileLandsInTheHomeTrashWithItsRecord)
{
    auto const item = make_file("notes.md", "draft");
    ASSERT_TRUE(move_to_trash(item, options).has_value());

    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(read_text(trash() / "files" / "notes.md"), "draft");
    EXPECT_EQ(read_text(trash() / "info" / "notes.md.trashinfo"), record(item));
    EXPECT_EQ(fs::status(trash()).permissions(), fs::perms::owner_all);
}

TEST_F(TrashTest, NameClashesGetFreshNamesAndKeepEachRecord)
{
    auto const first = make_file("a/notes.md", "one");
    auto const second = make_file("b/notes.md", "two");
    auto const third = make_file("c/notes.md", "three");
    for (auto const& item : { first, second, third })
        ASSERT_TRUE(move_to_trash(item, options).has_value()) << item;

    EXPECT_EQ(read_text(trash() / "files" / "notes.md"), "one");
    EXPECT_EQ(read_text(trash() / "files" / "notes.md.2"), "two");
    EXPECT_EQ(read_text(trash() / "files" / "notes.md.3"), "three");
    // The info file takes the fresh name with its number, while the path inside is still the one
    // the item was deleted from.
    EXPECT_EQ(read_text(trash() / "info" / "notes.md.2.trashinfo"), record(second));
    EXPECT_EQ(read_text(trash() / "info" / "notes.md.3.trashinfo"), record(third));
}

TEST_F(TrashTest, FoldersMoveWholeAndLinksMoveThemselves)
{
    make_file("paper/metadata.yaml", "title: x");
    auto const target = make_file("kept.txt", "kept");
    fs::create_symlink(target, work / "link.txt");

    ASSERT_TRUE(move_to_trash(work / "paper", options).has_value());
    ASSERT_TRUE(move_to_trash(work / "link.txt", options).has_value());

    EXPECT_EQ(read_text(trash() / "files" / "paper" / "metadata.yaml"), "title: x");
    EXPECT_TRUE(fs::is_symlink(trash() / "files" / "link.txt"));
    EXPECT_EQ(read_text(target), "kept");
}

TEST_F(TrashTest, RecordNamesTheItemByItsRealFolder)
{
    auto const item = make_file("real/data.csv");
    fs::create_directory_symlink(work / "real", work / "alias");
    auto const previous = fs::current_path();
    fs::current_path(work);
    auto const moved = move_to_trash("alias/data.csv", options);
    // Restored before the assertion, which would leave the test early and keep the whole process
    // in the temporary folder.
    fs::current_path(previous);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    // The alias step is resolved to real. The work folder goes through canonical too, since the
    // temporary folder may itself be reached through a link.
    EXPECT_EQ(read_text(trash() / "info" / "data.csv.trashinfo"), record(fs::canonical(work) / "real" / "data.csv"));
}

TEST_F(TrashTest, MissingItemIsSuccessAndTouchesNothing)
{
    EXPECT_TRUE(move_to_trash(work / "never-there", options).has_value());
    EXPECT_TRUE(move_to_trash(work / "no-folder" / "never-there", options).has_value());
    EXPECT_FALSE(fs::exists(trash()));
}

TEST_F(TrashTest, ItemThatCannotBeTrashedStaysWhereItIs)
{
    // /proc is another device than the home trash, and no trash can be made
    // at its top: the move fails and nothing is deleted in its place.
    auto const result = move_to_trash("/proc/version", options);
    ASSERT_FALSE(result.has_value());
    // The text after the last colon is the system's own reason, so only the start is compared.
    EXPECT_TRUE(result.error().starts_with("could not move /proc/version to the trash: no trash folder can be made in /proc: "))
        << result.error();
    EXPECT_TRUE(fs::exists("/proc/version"));
}

TEST(TrashInfoEscape, KeepsUnreservedBytesAndSlashes)
{
    EXPECT_EQ(trash_info_escape("/home/u/A-z_0.9~/x"), "/home/u/A-z_0.9~/x");
    EXPECT_EQ(trash_info_escape("/tmp/a b%c#d?é"), "/tmp/a%20b%25c%23d%3F%C3%A9");
}

} // namespace
