/*
 * Builds small zip archives in memory, opens them through ZipArchive and checks what comes back,
 * both content and errors. Opening reports failure as plain text, while reading an entry reports
 * an EntryError whose kind tells a name that is not there from data that could not be read. Tests
 * of damaged or dishonest archives change the zip bytes between building and opening. Tests of the
 * size limits lower them before the first read, since the total is counted across the reads of one
 * archive.
 */
#include "doctext/zip_archive.h"

#include "doctext/zip_maker.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace quorval::doctext {
namespace {

using test::make_zip;
using test::ZipItem;

// For tests in which opening is not the point. Tests that expect trouble, or need the bytes first,
// call from_bytes themselves.
ZipArchive open_zip_bytes(std::vector<ZipItem> const& items)
{
    auto archive = ZipArchive::from_bytes(make_zip(items));
    if (!archive.has_value()) {
        ADD_FAILURE() << archive.error();
        // There is no archive to return, and gtest's ASSERT macros work only in functions
        // returning void, so this ends the whole test program after the error is recorded.
        std::abort();
    }
    return std::move(*archive);
}

// Sets every record of the entry's uncompressed size (local header, data
// descriptor, central directory) to `size`, as a zip bomb declares a small one.
void declare_uncompressed_size(std::string& zip, std::uint32_t size)
{
    // `offset` counts from the start of the signature. Each match in the raw bytes is patched, so
    // entry data must not happen to contain a signature.
    auto const patch = [&](std::string_view signature, std::size_t offset) {
        for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1)) {
            // Zip numbers are little-endian: 1000 is 0x3E8 and is written as E8 03 00 00.
            for (std::size_t i = 0; i < 4; ++i)
                zip[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        }
    };
    // The size sits at a different place in each record. In the descriptor, for example, it
    // follows the signature, the checksum and the compressed size, 4 bytes each, hence 12.
    patch(std::string_view("PK\x03\x04", 4), 22);
    patch(std::string_view("PK\x07\x08", 4), 12);
    patch(std::string_view("PK\x01\x02", 4), 24);
}

TEST(ZipArchive, ListsRegularFilesInArchiveOrder)
{
    auto const archive = open_zip_bytes({
        { .name = "word/" , .kind = ZipItem::Kind::Folder },
        { .name = "word/document.xml", .content = "<doc/>" },
        { .name = "link", .content = "word/document.xml", .kind = ZipItem::Kind::Link },
        { .name = "[Content_Types].xml", .content = "types" },
        { .name = "a/ünïcode.xml", .content = "u" },
    });
    // Sorting would put "[Content_Types].xml" first, so this also shows that names() keeps the
    // order of writing.
    EXPECT_EQ(archive.names(), (std::vector<std::string> { "word/document.xml", "[Content_Types].xml", "a/ünïcode.xml" }));
    EXPECT_TRUE(archive.contains("a/ünïcode.xml"));
    EXPECT_FALSE(archive.contains("word/"));
    EXPECT_FALSE(archive.contains("link"));
    auto const folder = archive.read("word/");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, EntryError::Kind::missing);
}

TEST(ZipArchive, ReadsEntriesByNameInAnyOrder)
{
    std::vector<ZipItem> items;
    // Length and letter both depend on the index, so a mix-up shows: e0 is empty, e7 is 700 times
    // 'h', and e26 shares e0's letter but not its length.
    for (int i = 0; i < 40; ++i)
        items.push_back({ .name = "e" + std::to_string(i), .content = std::string(static_cast<std::size_t>(i) * 100, static_cast<char>('a' + i % 26)) });
    auto const archive = open_zip_bytes(items);
    // Forward, backward and repeated reads: each finds its own entry whatever
    // the previous read left the pass at.
    for (int i : { 3, 7, 39, 0, 7, 7, 38, 1 }) {
        SCOPED_TRACE(i);
        auto const content = archive.read("e" + std::to_string(i));
        ASSERT_TRUE(content.has_value()) << content.error().message;
        EXPECT_EQ(*content, items[static_cast<std::size_t>(i)].content);
    }
    auto const missing = archive.read("e40");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, EntryError::Kind::missing);
    EXPECT_EQ(missing.error().message, "no such entry in the archive");
}

TEST(ZipArchive, FirstOfTwoEntriesWithOneNameIsRead)
{
    auto const archive = open_zip_bytes({ { .name = "a", .content = "first" }, { .name = "a", .content = "second" } });
    // Duplicates stay in the list, so names() can be longer than the set of names that can be told
    // apart by read().
    EXPECT_EQ(archive.names().size(), 2u);
    EXPECT_EQ(archive.read("a").value(), "first");
}

TEST(ZipArchive, PrefixReadCutsLongEntries)
{
    auto const archive = open_zip_bytes({ { .name = "long", .content = std::string(100000, 'x') + "end" }, { .name = "short", .content = "abc" } });
    // The length is an upper bound: a shorter entry comes back whole, and 0 gives an empty
    // success, not an error. The full read at the end shows that earlier prefix reads cut nothing
    // for later ones.
    EXPECT_EQ(archive.read_prefix("long", 10).value(), std::string(10, 'x'));
    EXPECT_EQ(archive.read_prefix("short", 10).value(), "abc");
    EXPECT_EQ(archive.read_prefix("long", 0).value(), "");
    EXPECT_EQ(archive.read("long").value().size(), 100003u);
}

TEST(ZipArchive, ReadEachVisitsInArchiveOrderAndStopsWhenAsked)
{
    auto const archive = open_zip_bytes({ { .name = "a", .content = "A" }, { .name = "b", .content = "B" }, { .name = "c", .content = "C" } });
    std::vector<std::string> const names { "c", "nope", "a", "c", "b" };
    std::vector<std::pair<std::size_t, std::string>> seen;
    archive.read_each(names, [&](std::size_t index, std::expected<std::string, EntryError> content) {
        seen.emplace_back(index, content.has_value() ? *content : "missing:" + content.error().message);
        return true;
    });
    // The index is the position in `names`, not in the archive. "a" is stored first and was asked
    // for at 2, so it leads; "c" was asked for twice and is delivered for 0 and then 3. Names not
    // found come after all the entries.
    std::vector<std::pair<std::size_t, std::string>> const want {
        { 2, "A" }, { 4, "B" }, { 0, "C" }, { 3, "C" }, { 1, "missing:no such entry in the archive" },
    };
    EXPECT_EQ(seen, want);

    std::size_t visits = 0;
    // The first call returns 1 < 2, true, and the second 2 < 2, false, so the other three requests
    // get no callback.
    archive.read_each(names, [&](std::size_t, std::expected<std::string, EntryError>) { return ++visits < 2; });
    EXPECT_EQ(visits, 2u);
}

TEST(ZipArchive, OpenFailsForMissingFilesFoldersAndOtherFormats)
{
    test::TempFolder folder("zip-archive");
    EXPECT_EQ(ZipArchive::open(folder / "missing.docx").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(ZipArchive::open(folder.path()).error(), "Is a directory (os error 21)");
    EXPECT_EQ(ZipArchive::from_bytes("plain text, not an archive").error(), "Unrecognized archive format");
    EXPECT_FALSE(ZipArchive::from_bytes("").has_value());
    // A tar archive is no office document, even though libarchive reads it.
    std::string tar(1024, '\0');
    std::memcpy(tar.data(), "name.txt", 8);
    std::memcpy(tar.data() + 257, "ustar", 5);
    EXPECT_FALSE(ZipArchive::from_bytes(tar).has_value());
}

TEST(ZipArchive, ReadsFromAnOpenFileAndKeepsWorkingAfterMoves)
{
    test::TempFolder folder("zip-archive");
    test::write_zip(folder / "a.zip", { { .name = "x", .content = "X" }, { .name = "y", .content = "Y" } });
    auto archive = ZipArchive::from_file(files::UniqueFd(::open((folder / "a.zip").c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    ZipArchive moved = std::move(*archive);
    // "y" is stored after "x", so the second read has to go back in the file, through the moved-to
    // object.
    EXPECT_EQ(moved.read("y").value(), "Y");
    EXPECT_EQ(moved.read("x").value(), "X");
}

TEST(ZipArchive, DamagedEntryIsAReadError)
{
    auto zip = make_zip({ { .name = "good", .content = "fine" }, { .name = "bad", .content = std::string(5000, 'q') + "tail" } });
    // Garble the second entry's deflated data.
    auto const data = test::zip_entry_data_offset(zip, "bad");
    // Without this check, npos + 2 would wrap around to a small index and the loop would overwrite
    // the start of the zip.
    ASSERT_NE(data, std::string::npos);
    for (std::size_t i = data + 2; i < data + 8; ++i)
        zip[i] = static_cast<char>(0xFF);
    // Only entry data was changed, so opening still succeeds and the damage shows when "bad" is
    // read.
    auto archive = ZipArchive::from_bytes(zip);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    auto const bad = archive->read("bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, EntryError::Kind::read);
    EXPECT_EQ(archive->read("good").value(), "fine");
}

TEST(ZipArchive, EntryLargerThanTheCapFails)
{
    // One byte over the cap, the smallest size that must fail.
    auto const archive = open_zip_bytes({ { .name = "huge", .zeros = kMaxEntryBytes + 1 }, { .name = "small", .content = "s" } });
    auto const huge = archive.read("huge");
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind, EntryError::Kind::read);
    EXPECT_EQ(huge.error().message, "entry is larger than 256 MiB");
    // A prefix of it is fine, and so is the next entry.
    EXPECT_EQ(archive.read_prefix("huge", 4).value(), std::string(4, '\0'));
    EXPECT_EQ(archive.read("small").value(), "s");
}

TEST(ZipArchive, ZipBombThatDeclaresASmallSizeStopsAtTheCap)
{
    // Smaller caps keep the test quick; the count is the same code.
    auto zip = make_zip({ { .name = "bomb.xml", .zeros = 64u << 20 } });
    EXPECT_LT(zip.size(), 1u << 20);
    // The declared 1000 bytes are far below the cap set below, so the read can fail only by
    // counting the bytes actually unpacked.
    declare_uncompressed_size(zip, 1000);
    auto archive = ZipArchive::from_bytes(std::move(zip));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    // The first limit is per entry, the second for all reads together. The second is set high so
    // that the first is the one reached.
    archive->set_limits_for_testing(4u << 20, 1u << 30);
    auto const bomb = archive->read("bomb.xml");
    ASSERT_FALSE(bomb.has_value());
    EXPECT_EQ(bomb.error().kind, EntryError::Kind::read);
    EXPECT_EQ(bomb.error().message, "entry is larger than 4 MiB");
}

TEST(ZipArchive, EntriesReadTogetherAreCapped)
{
    auto archive = open_zip_bytes({ { .name = "a", .content = std::string(100, 'a') }, { .name = "b", .content = std::string(100, 'b') },
        { .name = "c", .content = std::string(100, 'c') } });
    // Each entry passes the limit of 150. "a" and "b" bring the total to 200, and "c" would make
    // it 300, over 250. The prefix of 50 then lands on exactly 250, which is still allowed.
    archive.set_limits_for_testing(150, 250);
    EXPECT_TRUE(archive.read("a").has_value());
    EXPECT_TRUE(archive.read("b").has_value());
    auto const third = archive.read("c");
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().kind, EntryError::Kind::read);
    EXPECT_EQ(third.error().message, "entries read from the archive are larger than 250 bytes together");
    // What would not fit is not counted: a small read still fits.
    EXPECT_EQ(archive.read_prefix("c", 50).value(), std::string(50, 'c'));
}

} // namespace
} // namespace quorval::doctext
