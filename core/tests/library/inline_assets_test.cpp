/*
 * Pins how an asset path becomes a MIME type, a data URL and file bytes, and which held folder a
 * path belongs to. The first three tests work on literal paths that need not exist, while the
 * fixture builds a real folder tree so that links and dot-dot steps are resolved on disk. Reads
 * draw on an InlineAssetBudget: the fixture's helper makes a new one per call, and the limit test
 * keeps one across calls to see it fill up and be released.
 */
#include "library/inline_assets.h"
#include "support/text_files.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

using namespace quorval;
using namespace quorval::library;
namespace fs = std::filesystem;

using test::write_text;

TEST(InlineAssetMimeType, ComesFromTheTextAfterTheLastFullStopOfThePath)
{
    // In /n/folder.png/file the last full stop belongs to the folder, so the text after it is
    // png/file, which matches no image type.
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "/n/a.png", "image/png" },
        { "/n/A.PNG", "image/png" },
        { "/n/a.JPG", "image/jpeg" },
        { "/n/a.jpeg", "image/jpeg" },
        { "/n/a.gif", "image/gif" },
        { "/n/a.svg", "image/svg+xml" },
        { "/n/a.webp", "image/webp" },
        { "/n/a.avif", "image/avif" },
        { "/n/a.bmp", "application/octet-stream" },
        { "/n/noextension", "application/octet-stream" },
        { "/n/endsinpoint.", "application/octet-stream" },
        { "/n/folder.png/file", "application/octet-stream" },
    };
    for (auto const& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(inline_asset_mime_type(path), want);
        EXPECT_EQ(is_inline_image_path(path), want != "application/octet-stream");
    }
}

TEST(InlineAssetDataUrl, IsTheMimeTypeAndStandardBase64WithPadding)
{
    std::uint8_t const bytes[] = { 0x89, 'P', 'N', 'G' };
    // Four bytes leave one over after the first group of three: 89 50 4E gives iVBO, and 47 alone
    // gives Rw plus two padding signs.
    EXPECT_EQ(inline_asset_data_url("/a.png", bytes), "data:image/png;base64,iVBORw==");
    EXPECT_EQ(inline_asset_data_url("/a.gif", {}), "data:image/gif;base64,");
}

TEST(HeldRootOf, FindsTheNearestHeldFolderInEitherSpelling)
{
    std::set<std::string, std::less<>> held = { "/u", "/v/", "/u/inner" };
    auto is_held = [&](std::string_view root) { return held.contains(root); };
    EXPECT_EQ(held_root_of("/u/paper/img.png", is_held), "/u");
    // Both /u and /u/inner hold this file, and the longer one has to win.
    EXPECT_EQ(held_root_of("/u/inner/img.png", is_held), "/u/inner");
    EXPECT_EQ(held_root_of("/v/img.png", is_held), "/v/");
    EXPECT_EQ(held_root_of("/w/img.png", is_held), std::nullopt);
    EXPECT_EQ(held_root_of("u/img.png", is_held), std::nullopt);
    EXPECT_EQ(held_root_of("/u", is_held), std::nullopt); // The root itself is no file in it.
}

class ReadAssetInside : public ::testing::Test {
protected:
    ReadAssetInside()
    {
        fs::create_directories(root / "notes" / "img");
        // A sibling of the root with a real file in it, so a read that escaped would succeed and
        // the refusals can't be mistaken for a missing file.
        fs::create_directories(folder.path() / "elsewhere");
        write_text(root / "notes" / "img" / "a.png", "PNGDATA");
        write_text(folder.path() / "elsewhere" / "secret.png", "SECRET");
    }

    Result<std::string> read(fs::path const& path, InlineAssetLimits limits = {})
    {
        InlineAssetBudget budget(limits);
        return read_asset_inside(root.string(), path.string(), budget);
    }

    test::TempFolder folder;
    // Must stay below folder, because members are initialised in the order of declaration.
    fs::path root = folder.path() / "universe";
};

TEST_F(ReadAssetInside, ReadsFilesInsideTheUniverseAlsoThroughLinksThatStayInside)
{
    EXPECT_EQ(read(root / "notes/img/a.png"), "PNGDATA");
    fs::create_symlink(root / "notes/img/a.png", root / "alias.png");
    EXPECT_EQ(read(root / "alias.png"), "PNGDATA");
    EXPECT_EQ(read(root / "notes/../notes/img/a.png"), "PNGDATA");
}

TEST_F(ReadAssetInside, RefusesWhatLeadsOutOfTheUniverse)
{
    fs::create_symlink(folder.path() / "elsewhere/secret.png", root / "leak.png");
    fs::create_directory_symlink(folder.path() / "elsewhere", root / "notes/out");
    for (auto const& path : { root / "leak.png", root / "notes/out/secret.png", root / "../elsewhere/secret.png" }) {
        SCOPED_TRACE(path.string());
        auto const bytes = read(path);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), "not inside the universe");
    }
    EXPECT_FALSE(read(root / "notes/img").has_value()); // A folder is no file.
    EXPECT_FALSE(read(root / "notes/img/missing.png").has_value());
}

TEST_F(ReadAssetInside, KeepsToThePerFileAndPerCallLimits)
{
    write_text(root / "b.png", "0123456789");
    // Ten bytes against nine, with ample room per call, so the message must name the per-file
    // limit.
    EXPECT_EQ(read(root / "b.png", { .per_file = 9, .per_call = 100 }).error(), "file is larger than 9 bytes");

    InlineAssetBudget budget({ .per_file = 10, .per_call = 15 });
    EXPECT_EQ(read_asset_inside(root.string(), (root / "b.png").string(), budget), "0123456789");
    EXPECT_EQ(read_asset_inside(root.string(), (root / "b.png").string(), budget).error(),
        "the answer would exceed 15 bytes");
    // The first read took 10 of 15, so the 7 bytes of a.png don't fit in the 5 left. They fit
    // after the release only if the refused read was not charged: otherwise 20 - 10 + 7 = 17 would
    // still be too much.
    EXPECT_FALSE(read_asset_inside(root.string(), (root / "notes/img/a.png").string(), budget).has_value());
    budget.release(10);
    EXPECT_EQ(read_asset_inside(root.string(), (root / "notes/img/a.png").string(), budget), "PNGDATA");
}

} // namespace
