/*
 * Checks which model file names are accepted, how a model folder is listed, how a model and its
 * partial download are deleted, and where the model folders are made. The name tests run tables of
 * plain strings, while the others build real files in temporary folders and look at the disk
 * afterwards. The name rules show up again in the file operations: a file without an extension is
 * not listed, and a name with a separator is refused with its file left in place. Failures come
 * back as values whose message text is compared, so new wording breaks these tests.
 */
#include <gtest/gtest.h>

#include "platform/app_dirs.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "voice/model_files.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorval::voice {
namespace {

namespace fs = std::filesystem;

struct FilenameCase {
    std::string_view name;
    bool valid;
};
// A leading dot or several separate dots are fine; two dots in a row and both kinds of slash are
// not. A backslash is refused although POSIX allows it in a file name.
constexpr FilenameCase kFilenameCases[] = {
    { "ggml-base.en.bin", true },
    { "silero_vad.onnx", true },
    { ".bin", true },
    { "a.b.c", true },
    { "", false },
    { "../x.bin", false },
    { "a/b.bin", false },
    { "a\\b.bin", false },
    { "a..b.bin", false }, // ".." anywhere, not only as a component.
    { "..", false },
    { "x.bin/", false },
};

TEST(ModelFilename, RefusesEverythingThatIsNotOneSafeComponent)
{
    for (auto const& c : kFilenameCases) {
        SCOPED_TRACE(c.name);
        auto const checked = validate_model_filename(c.name);
        EXPECT_EQ(checked.has_value(), c.valid);
        // error() may be read only when there is no value, so a name that was wrongly accepted
        // fails the check above and skips this one.
        if (!c.valid && !checked) {
            EXPECT_EQ(checked.error(), "Invalid model filename.");
        }
    }
}

struct ExtensionCase {
    std::string_view name;
    std::string_view extension;
};
// The last dot counts unless it is the first character. In "..bin" it stands at index 1, so the
// extension is "bin"; in ".." it also stands at index 1, but nothing follows it.
constexpr ExtensionCase kExtensionCases[] = {
    { "a.bin", "bin" },
    { "a.b.onnx", "onnx" },
    { ".bin", "" }, // Its only dot is the first character.
    { "..", "" },
    { "..bin", "bin" },
    { "plain", "" },
    { "trailing.", "" },
};

TEST(ModelFilename, ExtensionIsTheTextAfterTheLastDotOfANameThatHasOne)
{
    for (auto const& c : kExtensionCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_file_extension(c.name), c.extension);
    }
}

// Keeps the order it is given, so comparing the result also checks how the listing was sorted.
std::vector<std::string> listed_names(std::vector<InstalledModel> const& models)
{
    std::vector<std::string> names;
    for (auto const& m : models)
        names.push_back(m.file);
    return names;
}

TEST(ListModelFiles, KeepsRegularFilesOfTheExactExtensionSortedByLowerCasedName)
{
    test::TempFolder folder("models");
    test::write_text(folder / "c.bin", "ccc");
    test::write_text(folder / "B.bin", "bb");
    test::write_text(folder / "a.bin", "a");
    test::write_text(folder / "x.BIN", "case differs");
    test::write_text(folder / ".bin", "no extension");
    test::write_text(folder / "model.bin.part", "a download in progress");
    test::write_text(folder / "model.onnx", "another kind");
    // Lower-cased, "ä" (C3 A4) sorts before "å" (C3 A5); as written, "Å"
    // (C3 85) would come first.
    test::write_text(folder / "\xc3\xa4.bin", "umlaut");
    test::write_text(folder / "\xc3\x85.bin", "ring");
    fs::create_directory(folder / "folder.bin");
    // A link counts by what it leads to: link.bin reaches a regular file and is listed under its
    // own name, while dangling.bin reaches nothing and is left out.
    fs::create_symlink(folder / "c.bin", folder / "link.bin");
    fs::create_symlink(folder / "gone", folder / "dangling.bin");
    test::write_text(folder / "\xff.bin", "not UTF-8");

    auto const models = list_model_files(folder.path(), "bin");

    EXPECT_EQ(listed_names(models),
        (std::vector<std::string> { "a.bin", "B.bin", "c.bin", "link.bin", "\xc3\xa4.bin", "\xc3\x85.bin" }));
    // The indexes below need six entries, so a wrong count ends the test here instead of reading
    // past the end.
    ASSERT_EQ(models.size(), 6U);
    EXPECT_EQ(models[1].size_bytes, 2U);
    EXPECT_EQ(models[3].size_bytes, 3U); // The size of the file the link leads to.
    EXPECT_EQ(installed_model_json(models[2]).dump(), R"({"file":"c.bin","sizeBytes":3})");
}

// Both failures give an empty list, so a caller cannot tell them from a folder that holds no
// models.
TEST(ListModelFiles, AFolderThatCannotBeReadListsAsEmpty)
{
    test::TempFolder folder("models");
    EXPECT_TRUE(list_model_files(folder / "missing", "bin").empty());
    test::write_text(folder / "file", "not a folder");
    EXPECT_TRUE(list_model_files(folder / "file", "bin").empty());
}

TEST(DeleteModelFile, RemovesTheFileAndItsPartialDownloadAndRefusesUnsafeNames)
{
    test::TempFolder folder("models");
    struct Case {
        char const* label;
        std::string name;
        bool make_file;
        bool make_folder;
        bool make_partial;
        bool succeeds;
        bool partial_left;
    };
    // All rows share one folder, so each has its own file name. With no model there the call still
    // succeeds and still clears the partial file.
    Case const cases[] = {
        { "file and partial", "a.bin", true, false, true, true, false },
        { "only a left-over partial", "b.bin", false, false, true, true, false },
        { "nothing there", "c.bin", false, false, false, true, false },
        { "a folder of that name stays", "d.bin", false, true, true, true, false },
        { "unsafe name", "sub/e.bin", false, false, false, false, false },
    };
    fs::create_directory(folder / "sub");
    // A real file at the refused path lets the loop show that the refusal left it alone.
    test::write_text(folder / "sub" / "e.bin", "outside the rule");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.make_file)
            test::write_text(folder / c.name, "model");
        if (c.make_folder)
            fs::create_directory(folder / c.name);
        if (c.make_partial)
            test::write_text(folder / (c.name + ".part"), "partial");

        auto const deleted = delete_model_file(folder.path(), c.name);

        EXPECT_EQ(deleted.has_value(), c.succeeds);
        EXPECT_EQ(fs::exists(folder / (c.name + ".part")), c.partial_left);
        // The name still exists if a folder was made there (d.bin) or the call was refused
        // (sub/e.bin). For the other three rows both are false.
        EXPECT_EQ(fs::exists(folder / c.name), c.make_folder || !c.succeeds);
    }
    EXPECT_EQ(delete_model_file(folder.path(), "sub/e.bin").error(), "Invalid model filename.");
}

TEST(DeleteModelFile, AFailedDeleteSaysWhyAndLeavesThePartialFile)
{
    // Removing a file needs write permission on its folder. Root is not bound by that, so there
    // would be no failure to examine.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root deletes from a read-only folder";
    test::TempFolder folder("models");
    test::write_text(folder / "a.bin", "model");
    test::write_text(folder / "a.bin.part", "partial");
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);

    auto const deleted = delete_model_file(folder.path(), "a.bin");

    // Restored before the assertions, because ASSERT_FALSE leaves the test at once and the folder
    // would stay read-only.
    fs::permissions(folder.path(), fs::perms::owner_all);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().starts_with("Delete failed: Permission denied")) << deleted.error();
    EXPECT_TRUE(fs::exists(folder / "a.bin.part"));
}

TEST(ModelFolders, AreMadeInTheShellDataFolderOrSayWhyNot)
{
    test::TempFolder home("home");
    platform::AppDirs dirs;
    dirs.local_data = home.path();
    auto const data_dir = *dirs.shell_data_dir(platform::kShellIdentifier);

    auto const whisper = whisper_models_dir(dirs, platform::kShellIdentifier);
    auto const voice = voice_models_dir(dirs, platform::kShellIdentifier);

    ASSERT_TRUE(whisper.has_value()) << whisper.error();
    ASSERT_TRUE(voice.has_value()) << voice.error();
    EXPECT_EQ(*whisper, data_dir / "whisper-models");
    EXPECT_EQ(*voice, data_dir / "voice-models");
    EXPECT_TRUE(fs::is_directory(*whisper));
    EXPECT_TRUE(fs::is_directory(*voice));
    // A second call finds them there.
    EXPECT_TRUE(whisper_models_dir(dirs, platform::kShellIdentifier).has_value());

    platform::AppDirs unresolved;
    unresolved.local_data.reset();
    unresolved.roaming_data.reset();
    auto const no_home = whisper_models_dir(unresolved, platform::kShellIdentifier);
    ASSERT_FALSE(no_home.has_value());
    EXPECT_TRUE(no_home.error().starts_with("No app data dir: ")) << no_home.error();

    test::TempFolder blocked_home("home");
    platform::AppDirs blocked;
    blocked.local_data = blocked_home.path();
    auto const blocked_data = *blocked.shell_data_dir(platform::kShellIdentifier);
    // The parent has to exist before plain files can take the names the folders need. Such a file
    // blocks creation for root too, so this part needs no skip.
    fs::create_directories(blocked_data);
    test::write_text(blocked_data / "whisper-models", "a file in the way");
    test::write_text(blocked_data / "voice-models", "a file in the way");
    auto const whisper_blocked = whisper_models_dir(blocked, platform::kShellIdentifier);
    auto const voice_blocked = voice_models_dir(blocked, platform::kShellIdentifier);
    ASSERT_FALSE(whisper_blocked.has_value());
    ASSERT_FALSE(voice_blocked.has_value());
    EXPECT_TRUE(whisper_blocked.error().starts_with("Couldn't create whisper models dir: ")) << whisper_blocked.error();
    EXPECT_TRUE(voice_blocked.error().starts_with("Couldn't create the voice models dir: ")) << voice_blocked.error();
}

} // namespace
} // namespace quorval::voice
