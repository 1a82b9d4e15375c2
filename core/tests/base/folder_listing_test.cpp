/*
 * Checks listing a folder through an open descriptor and telling real folders from symbolic links
 * to them. Each test builds its own temporary folder, opens it with the POSIX call and passes the
 * raw descriptor on, while UniqueFd keeps ownership.
 */
#include <gtest/gtest.h>

#include "base/folder_listing.h"
#include "base/unique_fd.h"
#include "support/temp_folder.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace quorval;

namespace {

TEST(FolderListing, ListsEveryEntryOnceAndTellsFoldersFromLinksToThem)
{
    test::TempFolder temp("folder-listing");
    fs::create_directory(temp / "paper");
    std::ofstream(temp / "notes.md") << "x";
    fs::create_directory_symlink(temp / "paper", temp / "link-to-paper");
    fs::create_directory(temp / ".hidden");

    files::UniqueFd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // Twice over the same descriptor: a listing starts from the beginning and
    // leaves the caller's descriptor usable.
    for (int round = 0; round < 2; ++round) {
        auto const entries = files::list_folder_entries(folder.get());
        ASSERT_TRUE(entries.has_value()) << entries.error();
        std::map<std::string, bool> folders;
        for (auto const& entry : *entries)
            folders[entry.name] = files::entry_is_folder(folder.get(), entry);
        // Hidden names are listed, while "." and ".." are not. The link counts as no folder
        // although its target is one.
        EXPECT_EQ(folders, (std::map<std::string, bool> {
                               { ".hidden", true }, { "link-to-paper", false }, { "notes.md", false }, { "paper", true } }));
    }
    // An unknown type is looked up without following the link.
    EXPECT_FALSE(files::entry_is_folder(folder.get(), files::FolderEntry { "link-to-paper", 0 }));
    // Type 0 forces the lookup by name relative to the descriptor, which must still recognise a
    // real folder.
    EXPECT_TRUE(files::entry_is_folder(folder.get(), files::FolderEntry { "paper", 0 }));
}

TEST(FolderListing, ADescriptorThatIsNoFolderIsAnError)
{
    test::TempFolder temp("folder-listing");
    std::ofstream(temp / "file") << "x";
    // Opened without O_DIRECTORY so that the open succeeds and the failure comes from the listing,
    // as an errno value.
    files::UniqueFd file(::open((temp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    auto const entries = files::list_folder_entries(file.get());
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(), ENOTDIR);
}

} // namespace
