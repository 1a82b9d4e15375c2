/*
 * Builds small tar, gzip and zip archives in memory, unpacks them into a temporary folder and
 * compares what lands on disk, the error text and the log records with what is expected. One
 * helper turns a list of items into archive bytes, another runs either unpacker and folds its
 * outcome into one string, and a third reads a folder back as a map that can be compared whole.
 * The tests go from the plain unpack calls to the blocking forms, which empty the target first,
 * and then to the jobs that run on a runtime and answer through a callback. The last ones cover
 * the file helpers. Much of the work is proving that nothing outside the target folder is read or
 * changed.
 */
#include "latex/source_archive.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "doctext/zip_maker.h"
#include "support/gzip_maker.h"
#include "support/temp_folder.h"
#include "support/tar_maker.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quorval::latex {
namespace {

namespace fs = std::filesystem;

using test::make_zip;
using test::TempFolder;
using test::ZipItem;

// Captured log records are looked up by message and target together, so these two strings must
// match the targets the unpackers log under, byte for byte.
constexpr std::string_view kSourceArchiveTestArxivTarget = "orvantis_core::pipeline::arxiv_source";
constexpr std::string_view kSourceArchiveTestOpenReviewTarget = "orvantis_core::pipeline::openreview_source";
// Compared as a whole with the arXiv unpacker's error, so a change of wording there has to be made
// here too.
constexpr std::string_view kSourceArchiveTestOnlyUnsafe
    = "the source archive holds only entries that cannot be unpacked safely (links, devices, or paths that "
      "leave its folder); nothing was unpacked";

// One entry to be written into a test tar. Designated initializers must follow the order of
// declaration, so `name`, `content` and `kind` have to stay in this order; a field left out takes
// its default, which makes an entry without `kind` a plain file.
struct SourceArchiveTarItem {
    enum class Kind { File, Folder, Symlink, Hardlink, Device, Fifo };
    std::string name;
    std::string content; ///< A file's bytes, or a link's target.
    Kind kind = Kind::File;
};

// An uncompressed pax tar written by libarchive, entries in the order given.
std::string source_archive_test_tar(std::vector<SourceArchiveTarItem> const& items)
{
    // Declared ahead of the writer because the writer appends to it until it is closed.
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    // A last block size of 1 turns off the padding at the end, so the archive is not filled up to
    // a full output block.
    archive_write_set_bytes_in_last_block(writer, 1);
    test::open_archive_into_string(writer, out);
    for (auto const& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        archive_entry_set_perm(entry, 0644);
        // Zero is the size for links, folders, devices and pipes, which carry no data. The `File`
        // case below replaces it with the length of its content.
        archive_entry_set_size(entry, 0);
        using Kind = SourceArchiveTarItem::Kind;
        switch (item.kind) {
        case Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        // A hard link has the type of a regular file and differs just by its link target, so an
        // unpacker that looks at the file type alone would take it for an empty file.
        case Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content.c_str());
            break;
        case Kind::Device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        case Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        // A fatal gtest assertion works only in a function returning void, so this helper aborts
        // instead. A mere warning from libarchive also counts, since anything but `ARCHIVE_OK`
        // ends here.
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            std::abort();
        // For links `content` is the target and already sits in the header; writing it as data too
        // would not fit the announced size of 0.
        if (item.kind == Kind::File)
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end-of-archive marker into `out`, so it has to happen before `out` is
    // returned.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::string source_archive_test_targz(std::vector<SourceArchiveTarItem> const& items)
{
    return test::gzip_bytes(source_archive_test_tar(items));
}

// Everything below `root`, links not followed: "d" for a folder, "l" for a
// link, "f:" and the bytes for a file, "?" for anything else.
std::map<std::string, std::string> source_archive_test_tree(fs::path const& root)
{
    // The map sorts by path, which makes the result independent of the order in which the file
    // system lists a folder.
    std::map<std::string, std::string> tree;
    // A missing root gives the same empty map as an empty folder. A test that must tell the two
    // apart has to ask the file system itself.
    if (!fs::exists(fs::symlink_status(root)))
        return tree;
    for (auto const& item : fs::recursive_directory_iterator(root)) {
        auto const relative = fs::relative(item.path(), root).string();
        auto const status = fs::symlink_status(item.path());
        if (fs::is_symlink(status)) {
            tree[relative] = "l";
        } else if (fs::is_directory(status)) {
            tree[relative] = "d";
        } else if (fs::is_regular_file(status)) {
            // Binary mode and a copy of the whole buffer keep the bytes as they are, so contents
            // can be compared exactly.
            std::ifstream in(item.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            tree[relative] = "f:" + content.str();
        } else {
            tree[relative] = "?";
        }
    }
    return tree;
}

// Replaces what the file held before. The stream is a temporary that closes at the end of the
// statement, so the bytes can be read back as soon as this returns. It makes no folders: the
// parent has to exist.
void source_archive_test_write(fs::path const& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

using SourceArchiveTree = std::map<std::string, std::string>;
using SourceArchiveKind = SourceArchiveTarItem::Kind;

// Chooses the unpacker in tests that give the same bytes to both, since the two word their errors
// differently and disagree on which input is a failure.
enum class SourceArchiveUnpacker { Arxiv, OpenReview };

// Runs one unpacker and gives its error, or "" on success (true for OpenReview).
std::string source_archive_test_run(SourceArchiveUnpacker which, std::string_view bytes, fs::path const& target,
    SourceArchiveLimits const& limits = {})
{
    // The arXiv unpacker has two outcomes, success or an error text, so whatever it returns on
    // success is dropped here.
    if (which == SourceArchiveUnpacker::Arxiv) {
        auto const done = unpack_arxiv_source(bytes, target, limits);
        return done.has_value() ? "" : done.error();
    }
    auto const done = unpack_openreview_source(bytes, target, limits);
    // The OpenReview unpacker has three outcomes: an error, true, or false for an attachment that
    // gave no file. False becomes the word "false", so one string comparison can tell all three
    // apart.
    if (!done.has_value())
        return done.error();
    return *done ? "" : "false";
}

// Three harmless entries are mixed with eleven that must be refused. The refused ones do not make
// the run fail: the rest is unpacked and the result is still a success.
TEST(SourceArchiveTar, WritesOnlyFilesAndFoldersInsideTheTarget)
{
    for (auto const which : { SourceArchiveUnpacker::Arxiv, SourceArchiveUnpacker::OpenReview }) {
        SCOPED_TRACE(which == SourceArchiveUnpacker::Arxiv ? "arxiv" : "openreview");
        // Made inside the loop, so the second unpacker cannot pass on files left by the first.
        TempFolder temp("source-archive");
        fs::create_directory(temp / "outside");
        auto const absolute = (temp / "outside" / "abs.tex").string();
        // Listed in the order of the archive entries below, because the logged paths are compared
        // as a sequence. `sub/../../y.tex` goes down one level and up two, which ends one level
        // above the target. `figs\b.tex` is a legal file name on Linux and is refused all the
        // same.
        std::vector<std::string> const unsafe {
            "link.tex", "hard.tex", "dev", "pipe", "../x.tex", absolute, "C:\\x", "c:/y.tex", "figs\\b.tex",
            "\\\\server\\share\\z.tex", "sub/../../y.tex",
        };
        // `./figs/a.png` has to lose its leading `./`, and its folder `figs` has no entry of its
        // own, so the unpacker must create it.
        auto const bytes = source_archive_test_targz({
            { .name = "main.tex", .content = "\\documentclass{article}" },
            { .name = "./figs/a.png", .content = "PNG" },
            { .name = "sec/", .kind = SourceArchiveKind::Folder },
            { .name = "link.tex", .content = "/etc/passwd", .kind = SourceArchiveKind::Symlink },
            { .name = "hard.tex", .content = "main.tex", .kind = SourceArchiveKind::Hardlink },
            { .name = "dev", .kind = SourceArchiveKind::Device },
            { .name = "pipe", .kind = SourceArchiveKind::Fifo },
            { .name = "../x.tex", .content = "up" },
            { .name = absolute, .content = "abs" },
            { .name = "C:\\x", .content = "drive" },
            { .name = "c:/y.tex", .content = "drive" },
            { .name = "figs\\b.tex", .content = "backslash" },
            { .name = "\\\\server\\share\\z.tex", .content = "unc" },
            { .name = "sub/../../y.tex", .content = "climb" },
        });
        // Must exist before the unpacker runs, or its warnings would not be captured.
        log::ScopedCapture capture;
        EXPECT_EQ(source_archive_test_run(which, bytes, temp / "source"), "");
        EXPECT_EQ(source_archive_test_tree(temp / "source"), (SourceArchiveTree {
            { "main.tex", "f:\\documentclass{article}" },
            { "figs", "d" },
            { "figs/a.png", "f:PNG" },
            { "sec", "d" },
        }));
        // Six paths: `outside`, `source`, and in `source` the file `main.tex`, the folders `figs`
        // and `sec`, and `figs/a.png`. A file written through `../x.tex` or the absolute name
        // would make it more.
        EXPECT_EQ(source_archive_test_tree(temp.path()).size(), 6u) << "nothing beside the target folder";
        auto const warnings = capture.sink().find("skipping unsafe tar entry", kSourceArchiveTestArxivTarget);
        // The lookup asks for the arXiv target, so for OpenReview the list has to be empty and
        // there are no paths to compare.
        if (which == SourceArchiveUnpacker::OpenReview) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        std::vector<std::string> logged;
        for (auto const& record : warnings) {
            EXPECT_EQ(record.level, log::Level::Warn);
            logged.push_back(*record.field("path"));
        }
        EXPECT_EQ(logged, unsafe);
    }
}

// Each link entry is followed by a file that uses the same name. If the link were created, the
// second entry would be written through it into `outside`; since it is skipped, the name is free
// and becomes an ordinary folder or file.
TEST(SourceArchiveTar, LinkEntriesNeverLeadOutOfTheFolder)
{
    TempFolder temp("source-archive");
    fs::create_directory(temp / "outside");
    source_archive_test_write(temp / "outside" / "secret.tex", "secret");
    auto const bytes = source_archive_test_targz({
        { .name = "evil", .content = (temp / "outside").string(), .kind = SourceArchiveKind::Symlink },
        { .name = "evil/pwned.tex", .content = "through the link" },
        { .name = "x.tex", .content = (temp / "outside" / "secret.tex").string(), .kind = SourceArchiveKind::Symlink },
        { .name = "x.tex", .content = "mine" },
        { .name = "h.tex", .content = (temp / "outside" / "secret.tex").string(), .kind = SourceArchiveKind::Hardlink },
        { .name = "h.tex", .content = "mine too" },
    });
    for (auto const which : { SourceArchiveUnpacker::Arxiv, SourceArchiveUnpacker::OpenReview }) {
        // Both rounds use the same target, so it is removed first; otherwise the second unpacker
        // would meet the files of the first.
        fs::remove_all(temp / "source");
        EXPECT_EQ(source_archive_test_run(which, bytes, temp / "source"), "");
        EXPECT_EQ(source_archive_test_tree(temp / "source"), (SourceArchiveTree {
            { "evil", "d" },
            { "evil/pwned.tex", "f:through the link" },
            { "x.tex", "f:mine" },
            { "h.tex", "f:mine too" },
        }));
        // Besides an unchanged `secret.tex`, this shows that no `pwned.tex` appeared next to it.
        EXPECT_EQ(source_archive_test_tree(temp / "outside"), (SourceArchiveTree { { "secret.tex", "f:secret" } }));
    }
}

// Here the archives are harmless and the links are already on disk before unpacking starts.
// Checking entry names is not enough for this; the unpacker has to look at the folders and files
// it is about to write to.
TEST(SourceArchiveTar, RefusesLinksPlantedInTheTargetFolder)
{
    TempFolder temp("source-archive");
    fs::create_directory(temp / "outside");
    source_archive_test_write(temp / "outside" / "secret.tex", "secret");
    auto const target = temp / "source";
    // Restores the same starting state before each case. `remove_all` deletes the links themselves
    // and not what they point to, so `outside` survives the reset.
    auto const plant = [&] {
        fs::remove_all(target);
        fs::create_directory(target);
        fs::create_directory_symlink(temp / "outside", target / "figs");
        fs::create_symlink(temp / "outside" / "secret.tex", target / "main.tex");
    };
    auto const through_folder = source_archive_test_targz({ { .name = "figs/a.png", .content = "PNG" } });
    auto const onto_file = source_archive_test_targz({ { .name = "main.tex", .content = "overwritten" } });
    auto const zip_folder = make_zip({ { .name = "figs/a.png", .content = "PNG" } });
    auto const zip_file = make_zip({ { .name = "main.tex", .content = "overwritten" } });
    // The zip errors name the full path on disk, while the tar errors name the entry as it stands
    // in the archive, so just the zip rows need this.
    auto const shown = target.string();
    struct Case {
        SourceArchiveUnpacker which;
        std::string bytes;
        std::string error;
    };
    // A link in place of a parent folder and a link in place of the file itself are reported in
    // different words, and each unpacker adds its own prefix. A link met this way fails the whole
    // run, unlike a link entry in the archive, which is skipped.
    Case const cases[] = {
        { SourceArchiveUnpacker::Arxiv, through_folder, "unpack figs/a.png: the folder \"figs\" is a symbolic link" },
        { SourceArchiveUnpacker::Arxiv, onto_file, "unpack main.tex: the file is a symbolic link" },
        { SourceArchiveUnpacker::OpenReview, through_folder, "tar unpack figs/a.png: the folder \"figs\" is a symbolic link" },
        { SourceArchiveUnpacker::OpenReview, onto_file, "tar unpack main.tex: the file is a symbolic link" },
        { SourceArchiveUnpacker::OpenReview, zip_folder, "zip mkparent " + shown + "/figs: the folder \"figs\" is a symbolic link" },
        { SourceArchiveUnpacker::OpenReview, zip_file, "zip create " + shown + "/main.tex: the file is a symbolic link" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        plant();
        EXPECT_EQ(source_archive_test_run(c.which, c.bytes, target), c.error);
        EXPECT_EQ(source_archive_test_tree(temp / "outside"), (SourceArchiveTree { { "secret.tex", "f:secret" } }));
    }

    // The blocking form empties the folder first, removing the links themselves.
    plant();
    // The same archive that failed above now succeeds, with `figs` as a real folder, because the
    // link is gone before the first entry is written.
    ASSERT_TRUE(unpack_arxiv_source_blocking(through_folder, target).has_value());
    EXPECT_EQ(source_archive_test_tree(target), (SourceArchiveTree { { "figs", "d" }, { "figs/a.png", "f:PNG" } }));
    EXPECT_EQ(source_archive_test_tree(temp / "outside"), (SourceArchiveTree { { "secret.tex", "f:secret" } }));
}

// With no usable entry at all the two unpackers part ways: arXiv reports an error that explains
// why, OpenReview answers false.
TEST(SourceArchiveTar, ArchiveOfUnsafeEntriesOnlyWritesNothing)
{
    TempFolder temp("source-archive");
    auto const bytes = source_archive_test_targz({
        { .name = "../x.tex", .content = "up" },
        { .name = "C:\\x", .content = "drive" },
        { .name = "link", .content = "/etc", .kind = SourceArchiveKind::Symlink },
    });
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::Arxiv, bytes, temp / "source"), kSourceArchiveTestOnlyUnsafe);
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::OpenReview, bytes, temp / "source"), "false");
    EXPECT_TRUE(source_archive_test_tree(temp / "source").empty());
}

TEST(SourceArchiveSingleGzip, BecomesMainTex)
{
    // A short file and one longer than a tar header block, which the tar
    // reader must not mistake for a header.
    std::string const long_text = "\\documentclass{article}\n" + std::string(2000, '%') + "\n\\begin{document}x\\end{document}\n";
    // The two texts are 23 and 2057 bytes long, so one is shorter than a 512-byte tar header and
    // the other spans several such blocks. Both must be recognized as a lone file and stored byte
    // for byte under the fixed name `main.tex`.
    for (std::string const& text : { std::string("\\documentclass{article}"), long_text }) {
        for (auto const which : { SourceArchiveUnpacker::Arxiv, SourceArchiveUnpacker::OpenReview }) {
            TempFolder temp("source-archive");
            EXPECT_EQ(source_archive_test_run(which, test::gzip_bytes(text), temp / "source"), "");
            EXPECT_EQ(source_archive_test_tree(temp / "source"), (SourceArchiveTree { { "main.tex", "f:" + text } }));
        }
    }
}

// The gzip stream is valid but holds zero bytes. That counts as having no source, so no empty
// `main.tex` may be written.
TEST(SourceArchiveSingleGzip, EmptyStreamGivesFalseForOpenReview)
{
    TempFolder temp("source-archive");
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::OpenReview, test::gzip_bytes(""), temp / "source"), "false");
    EXPECT_TRUE(source_archive_test_tree(temp / "source").empty());
}

// Bytes that are not gzip at all are an answer of false for OpenReview and an error for arXiv.
// Once the data has been recognized as gzip, damage is an error for both, with the two halves of
// the prefix in a different order.
TEST(SourceArchiveSingleGzip, DamagedOrForeignBytesFail)
{
    TempFolder temp("source-archive");
    auto const target = temp / "source";
    std::string const pdf = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
    auto truncated = test::gzip_bytes(std::string(5000, 'x'));
    truncated.resize(truncated.size() / 2);
    // The explicit length of 10 is needed because the literal holds zero bytes: built without it,
    // the string would stop after the first three.
    std::string const damaged = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(40, '\xff');

    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::OpenReview, pdf, target), "false");
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::Arxiv, pdf, target),
        "read single-gz: the data is not gzip-compressed");
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::Arxiv, truncated, target),
        "read single-gz: the gzip stream ends early");
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::OpenReview, truncated, target),
        "single-gz read: the gzip stream ends early");
    // Just the prefix is compared, which leaves the wording of the decompression error open.
    EXPECT_TRUE(source_archive_test_run(SourceArchiveUnpacker::Arxiv, damaged, target).starts_with("read single-gz: "));
    // None of the runs above was followed by a cleanup, so this one check covers all of them: a
    // failed single file leaves no partial `main.tex` behind.
    EXPECT_TRUE(source_archive_test_tree(target).empty());
}

TEST(SourceArchiveTar, DamagedEntryAfterValidOnesFails)
{
    TempFolder temp("source-archive");
    // The tar is damaged before it is compressed. That keeps the gzip layer intact, so the error
    // must come from reading the tar entry.
    auto tar = source_archive_test_tar({
        { .name = "a.tex", .content = "first" },
        { .name = "b.tex", .content = "second" },
    });
    // Each pax entry is an extended header and its block, then the header
    // proper and the data block: break the checksum of b.tex's headers.
    auto const b_at = tar.find("b.tex");
    ASSERT_NE(b_at, std::string::npos);
    // Tar headers start at multiples of 512, so this rounds down to the start of the block: a name
    // found at 1034 gives 1034 - 10 = 1024.
    auto const header = b_at - b_at % 512;
    // The checksum field of a tar header starts at byte 148 and holds octal digits, so a `Z` there
    // makes the header unreadable.
    tar[header + 148] = 'Z';
    auto const bytes = test::gzip_bytes(tar);
    auto const error = source_archive_test_run(SourceArchiveUnpacker::Arxiv, bytes, temp / "source");
    EXPECT_TRUE(error.starts_with("tar entry: ")) << error;
    // There is no rollback: `a.tex` was written before the bad header was reached and stays. A
    // caller that sees an error can still find files in the folder.
    EXPECT_EQ(source_archive_test_tree(temp / "source"), (SourceArchiveTree { { "a.tex", "f:first" } }));
}

TEST(SourceArchiveLimits, PassingACapFailsWithASentence)
{
    TempFolder temp("source-archive");
    auto const target = temp / "source";
    // Caps small enough to pass with tiny archives: a fourth entry exceeds 3, and 5000 bytes
    // exceed 4096. A lone gzip file is measured as a file and the others as an archive, which the
    // messages reflect.
    SourceArchiveLimits const small { .total_bytes = 4096, .entries = 3, .single_file_bytes = 4096 };
    std::string const big(5000, 'x');
    auto const four_files = source_archive_test_targz({
        { .name = "1.tex", .content = "1" },
        { .name = "2.tex", .content = "2" },
        { .name = "3.tex", .content = "3" },
        { .name = "4.tex", .content = "4" },
    });
    auto const big_tar = source_archive_test_targz({ { .name = "big.tex", .content = big } });
    // A link entry whose data is never written still counts against the size.
    auto const big_skipped = source_archive_test_targz({ { .name = "../big.tex", .content = big } });
    auto const four_zip = make_zip({ { .name = "1.tex", .content = "1" }, { .name = "2.tex", .content = "2" },
        { .name = "3.tex", .content = "3" }, { .name = "4.tex", .content = "4" } });
    auto const big_zip = make_zip({ { .name = "big.tex", .content = big } });
    // Twenty names of 250 bytes: each name fits, the whole path does not.
    std::string deep;
    // Twenty folders of 251 bytes with their slashes make 5020, and `x.tex` brings the path to
    // 5025 bytes. Each name stays below the usual Linux limit of 255 bytes, but the whole is
    // beyond the 4096 allowed for a path.
    for (int i = 0; i < 20; ++i)
        deep += std::string(250, 'd') + "/";
    deep += "x.tex";
    auto const deep_tar = source_archive_test_targz({ { .name = deep, .content = "deep" } });
    struct Case {
        SourceArchiveUnpacker which;
        std::string bytes;
        std::string error;
    };
    // Tar errors about limits carry the prefix `tar entry` for both unpackers. For zip the prefix
    // depends on the cap: too many entries is reported for the entry, too many bytes while a named
    // file is being extracted.
    Case const cases[] = {
        { SourceArchiveUnpacker::Arxiv, four_files, "tar entry: the archive holds more than 3 entries" },
        { SourceArchiveUnpacker::OpenReview, four_files, "tar entry: the archive holds more than 3 entries" },
        { SourceArchiveUnpacker::Arxiv, big_tar, "tar entry: the archive unpacks to more than 4096 bytes" },
        { SourceArchiveUnpacker::Arxiv, big_skipped, "tar entry: the archive unpacks to more than 4096 bytes" },
        { SourceArchiveUnpacker::Arxiv, test::gzip_bytes(big), "read single-gz: the file unpacks to more than 4096 bytes" },
        { SourceArchiveUnpacker::OpenReview, test::gzip_bytes(big), "single-gz read: the file unpacks to more than 4096 bytes" },
        { SourceArchiveUnpacker::OpenReview, four_zip, "zip entry: the archive holds more than 3 entries" },
        { SourceArchiveUnpacker::OpenReview, big_zip,
            "zip extract " + (target / "big.tex").string() + ": the archive unpacks to more than 4096 bytes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        fs::remove_all(target);
        EXPECT_EQ(source_archive_test_run(c.which, c.bytes, target, small), c.error);
    }
    // Runs with the default limits, so the failure comes from the length of the path and not from
    // one of the small caps. The length in the message is left open.
    auto const error = source_archive_test_run(SourceArchiveUnpacker::Arxiv, deep_tar, target);
    EXPECT_TRUE(error.starts_with("unpack " + deep + ": the path is ")) << error;
}

// Seven entries, three of them refused: a name that climbs out, an absolute name and a link. The
// parents `sec` and `sec/deep` have no entries of their own and must be created for `intro.tex`.
TEST(SourceArchiveZip, UnpacksFilesAndSkipsNamesOutsideTheRoot)
{
    TempFolder temp("source-archive");
    auto const bytes = make_zip({
        { .name = "figs/", .kind = ZipItem::Kind::Folder },
        { .name = "figs/b.png", .content = "PNG" },
        { .name = "paper.tex", .content = "\\input{sec/deep/intro}" },
        { .name = "sec/deep/intro.tex", .content = "intro" },
        { .name = "../../evil.tex", .content = "evil" },
        { .name = (temp / "abs.tex").string(), .content = "abs" },
        { .name = "link", .content = "/etc/passwd", .kind = ZipItem::Kind::Link },
    });
    log::ScopedCapture capture;
    auto const unpacked = unpack_openreview_source(bytes, temp / "source");
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_TRUE(*unpacked);
    EXPECT_EQ(source_archive_test_tree(temp / "source"), (SourceArchiveTree {
        { "figs", "d" },
        { "figs/b.png", "f:PNG" },
        { "paper.tex", "f:\\input{sec/deep/intro}" },
        { "sec", "d" },
        { "sec/deep", "d" },
        { "sec/deep/intro.tex", "f:intro" },
    }));
    // The folder `source` and the six paths listed above make seven, so the absolute name left no
    // `abs.tex` beside it.
    EXPECT_EQ(source_archive_test_tree(temp.path()).size(), 7u) << "nothing beside the target folder";
    auto const warnings = capture.sink().find("zip: entry name escapes archive root, skipping", kSourceArchiveTestOpenReviewTarget);
    // Two warnings for three refused entries: the link is dropped without this message.
    // `ASSERT_EQ` stops the test here on a wrong count, before the list is indexed.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    // The zip warning carries no fields, so it does not name the entry, unlike the arXiv tar
    // warning with its `path`.
    EXPECT_TRUE(warnings[0].fields.empty());
}

// True from the OpenReview unpacker means that a file was written. Folders alone are still created
// on disk, but the answer is false, just as for an archive in which all names are refused.
TEST(SourceArchiveZip, FoldersOnlyOrUnsafeNamesOnlyGiveFalse)
{
    TempFolder temp("source-archive");
    auto const folders = make_zip({ { .name = "a/", .kind = ZipItem::Kind::Folder }, { .name = "a/b/", .kind = ZipItem::Kind::Folder } });
    auto const unsafe = make_zip({ { .name = "../../evil.tex", .content = "evil" }, { .name = "C:/evil.tex", .content = "evil" } });
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::OpenReview, folders, temp / "folders"), "false");
    EXPECT_EQ(source_archive_test_tree(temp / "folders"), (SourceArchiveTree { { "a", "d" }, { "a/b", "d" } }));
    EXPECT_EQ(source_archive_test_run(SourceArchiveUnpacker::OpenReview, unsafe, temp / "unsafe"), "false");
    EXPECT_TRUE(source_archive_test_tree(temp / "unsafe").empty());
}

TEST(SourceArchiveBlocking, StartsFromAnEmptyFolder)
{
    TempFolder temp("source-archive");
    auto const target = temp / "paper" / "source";
    auto const bytes = source_archive_test_targz({ { .name = "main.tex", .content = "new" } });
    ASSERT_TRUE(unpack_arxiv_source_blocking(bytes, target).has_value()) << "creates the missing parents";
    // Not part of the archive, so it can vanish only if the folder is emptied before unpacking.
    // The plain unpack calls do not promise that.
    source_archive_test_write(target / "stale.tex", "old");
    ASSERT_TRUE(unpack_arxiv_source_blocking(bytes, target).has_value());
    EXPECT_EQ(source_archive_test_tree(target), (SourceArchiveTree { { "main.tex", "f:new" } }));

    source_archive_test_write(target / "stale.tex", "old");
    auto const unpacked = unpack_openreview_source_blocking(bytes, target);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_TRUE(*unpacked);
    EXPECT_EQ(source_archive_test_tree(target), (SourceArchiveTree { { "main.tex", "f:new" } }));

    // A regular file where a parent folder should be makes creating the target impossible. This is
    // an error for OpenReview too, not false, since it says nothing about the attachment.
    source_archive_test_write(temp / "file", "a file, not a folder");
    auto const failed = unpack_arxiv_source_blocking(bytes, temp / "file" / "source");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("create source dir: ")) << failed.error();
    EXPECT_FALSE(unpack_openreview_source_blocking(bytes, temp / "file" / "source").has_value());
}

// The same bytes go through the plain call and the blocking one. The plain call returns the error;
// the blocking one turns it into false and keeps the reason in a debug record.
TEST(SourceArchiveBlocking, OpenReviewUnpackFailureIsLoggedAndFalse)
{
    TempFolder temp("source-archive");
    std::string const damaged_zip = std::string("PK\x03\x04", 4) + std::string(100, '\x01');
    log::ScopedCapture capture;
    auto const direct = unpack_openreview_source(damaged_zip, temp / "source");
    ASSERT_FALSE(direct.has_value());
    EXPECT_TRUE(direct.error().starts_with("zip open: ")) << direct.error();

    auto const unpacked = unpack_openreview_source_blocking(damaged_zip, temp / "source");
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_FALSE(*unpacked);
    auto const records = capture.sink().find("openreview-src unpack: not a known archive", kSourceArchiveTestOpenReviewTarget);
    // Both calls ran under the capture, and one record in total shows that the plain call does not
    // log this message itself.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(*records[0].field("error"), direct.error());
}

// Runs one source job and waits for its answer.
template <class T, class Start>
Result<T> source_archive_test_job(Start start)
{
    // The promise lives in this frame until the answer arrives. A job that never calls back would
    // therefore hang the test instead of failing it, and one that calls back twice would throw
    // from `set_value`.
    std::promise<Result<T>> answer;
    auto outcome = answer.get_future();
    // Capturing `answer` by reference relies on `outcome.get()` below, which keeps this frame
    // alive until the callback has set the value.
    start([&answer](Result<T> got) { answer.set_value(std::move(got)); });
    return outcome.get();
}

TEST(SourceArchiveJobs, RunOnThePoolAndLetGoOfTheBytes)
{
    TempFolder temp("source-archive");
    // Locals are destroyed in reverse order, so the runtime goes away before the temporary folder
    // its jobs write to.
    rt::Runtime runtime;
    auto const target = temp / "paper" / "source";
    // Shared, so that the count of owners can show whether a job still holds the archive. The
    // pointer is const and cannot be moved from, which means the test's own share stays.
    auto const bytes = std::make_shared<std::string const>(source_archive_test_targz({ { .name = "main.tex", .content = "new" } }));
    source_archive_test_write(target / "stale.tex", "old");

    auto const folder = source_archive_test_job<std::string>(
        [&](auto done) { unpack_arxiv_source_job(runtime, target, bytes, std::move(done)); });
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, target.string());
    // The one owner left is the test. Reading the count right after the answer works because the
    // job drops its share before it calls back; the other order would make this check depend on
    // timing.
    EXPECT_EQ(bytes.use_count(), 1) << "the job let go of the archive before it answered";
    EXPECT_EQ(source_archive_test_tree(target), (SourceArchiveTree { { "main.tex", "f:new" } }));

    // A body the unpacker rejects fails and leaves the emptied folder.
    auto const rejected = std::make_shared<std::string const>("<html>not an archive</html>");
    auto const failed = source_archive_test_job<std::string>(
        [&](auto done) { unpack_arxiv_source_job(runtime, target, rejected, std::move(done)); });
    ASSERT_FALSE(failed.has_value());
    // Compared with a plain call into another folder, so the job has to pass the error on without
    // adding the target path or a prefix.
    EXPECT_EQ(failed.error(), unpack_arxiv_source(*rejected, temp / "direct").error());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(source_archive_test_tree(target).empty());

    // An OpenReview attachment the unpacker does not know is false, not an error.
    source_archive_test_write(target / "stale.tex", "old");
    // The same HTML body that was an error for arXiv. The stale file still has to go, because the
    // folder is emptied before the bytes are looked at.
    auto const unknown = source_archive_test_job<bool>(
        [&](auto done) { unpack_openreview_source_job(runtime, target, rejected, std::move(done)); });
    ASSERT_TRUE(unknown.has_value()) << unknown.error();
    EXPECT_FALSE(*unknown);
    EXPECT_TRUE(source_archive_test_tree(target).empty());
    // Starts from the folder the rejected body left empty, which shows that a false answer does
    // not stand in the way of a later attempt.
    auto const known = source_archive_test_job<bool>(
        [&](auto done) { unpack_openreview_source_job(runtime, target, bytes, std::move(done)); });
    ASSERT_TRUE(known.has_value()) << known.error();
    EXPECT_TRUE(*known);
    EXPECT_EQ(bytes.use_count(), 1);

    // A folder that cannot be made is an error of the job.
    source_archive_test_write(temp / "file", "a file, not a folder");
    // The only OpenReview job here that ends in an error, because the cause lies in the target
    // folder and not in the attachment.
    auto const blocked = source_archive_test_job<bool>(
        [&](auto done) { unpack_openreview_source_job(runtime, temp / "file" / "source", bytes, std::move(done)); });
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("create source dir: ")) << blocked.error();
}

// Work handed to a runtime that has already been shut down never unpacks anything, but its
// callback must still come, or the caller would wait forever. The error names the source so that
// this can be told from a failed unpack.
TEST(SourceArchiveJobs, AJobDroppedAtShutdownStillAnswers)
{
    TempFolder temp("source-archive");
    rt::Runtime runtime;
    runtime.shutdown();
    auto const bytes = std::make_shared<std::string const>(source_archive_test_targz({ { .name = "main.tex", .content = "x" } }));
    auto const arxiv = source_archive_test_job<std::string>(
        [&](auto done) { unpack_arxiv_source_job(runtime, temp / "source", bytes, std::move(done)); });
    ASSERT_FALSE(arxiv.has_value());
    EXPECT_EQ(arxiv.error(), "unpack arxiv source: the job did not run");
    auto const openreview = source_archive_test_job<bool>(
        [&](auto done) { unpack_openreview_source_job(runtime, temp / "source", bytes, std::move(done)); });
    ASSERT_FALSE(openreview.has_value());
    EXPECT_EQ(openreview.error(), "unpack openreview source: the job did not run");
    // The dropped jobs have released their share of the archive as well.
    EXPECT_EQ(bytes.use_count(), 1);
    // The target folder is made by the job itself and not when it is handed over, so a dropped job
    // leaves no trace on disk.
    EXPECT_FALSE(fs::exists(temp / "source"));
}

// No reason means the folder was made, and the result is a success. With a reason, the path and
// the reason are joined into the message that the zip unpacker reports for a parent folder.
TEST(SourceArchiveFiles, MkparentErrorNamesTheFolder)
{
    EXPECT_TRUE(mkparent_error(std::nullopt, "/x/y").has_value());
    auto const failed = mkparent_error("Permission denied (os error 13)", "/x/y");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "zip mkparent /x/y: Permission denied (os error 13)");
}

TEST(SourceArchiveFiles, CreateFileForWriteTruncatesAndRefusesWhatIsNotAFile)
{
    TempFolder temp("source-archive");
    source_archive_test_write(temp / "a.tex", "long old content");
    {
        auto file = create_file_for_write(temp / "a.tex");
        ASSERT_TRUE(file.has_value()) << file.error();
        // Three bytes over sixteen: without truncation the file would read `newg old content`.
        // Writing through the descriptor also shows that it is open for writing.
        ASSERT_EQ(::write(file->get(), "new", 3), 3);
    }
    EXPECT_EQ(source_archive_test_tree(temp.path())["a.tex"], "f:new");

    source_archive_test_write(temp / "secret.tex", "secret");
    fs::create_symlink(temp / "secret.tex", temp / "link.tex");
    auto const through_link = create_file_for_write(temp / "link.tex");
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error(), "the file is a symbolic link");
    EXPECT_EQ(source_archive_test_tree(temp.path())["secret.tex"], "f:secret");

    // The target of this link does not exist, so opening it for creation through the link would
    // make `missing.tex`. The next two checks ask for both the refusal and the absence of that
    // file.
    fs::create_symlink(temp / "missing.tex", temp / "dangling.tex");
    EXPECT_FALSE(create_file_for_write(temp / "dangling.tex").has_value());
    EXPECT_FALSE(fs::exists(temp / "missing.tex"));

    // A FIFO fails at once instead of waiting for a reader.
    ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0644), 0);
    EXPECT_FALSE(create_file_for_write(temp / "pipe").has_value());
}

} // namespace
} // namespace quorval::latex
