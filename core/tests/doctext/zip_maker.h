// ZIP archives for the document tests, written with libarchive's writer, the
// library the readers use: entries in the order given, folders and links
// among them when a test needs them.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "support/tar_maker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::test {

struct ZipItem {
    enum class Kind { File, Folder, Link };
    std::string name;
    std::string content;
    Kind kind = Kind::File;
    /// A file of this many zero bytes instead of `content` (huge entries that
    /// compress to almost nothing).
    std::size_t zeros = 0;
};

inline std::string make_zip(std::vector<ZipItem> const& items)
{
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    open_archive_into_string(writer, out);
    for (auto const& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
        case ZipItem::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.zeros > 0 ? item.zeros : item.content.size()));
            break;
        case ZipItem::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            archive_entry_set_size(entry, 0);
            break;
        case ZipItem::Kind::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, item.content.c_str());
            archive_entry_set_size(entry, 0);
            break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            std::abort();
        if (item.kind == ZipItem::Kind::File && item.zeros > 0) {
            std::vector<char> const block(1 << 20, '\0');
            for (std::size_t left = item.zeros; left > 0;) {
                auto const count = std::min(left, block.size());
                archive_write_data(writer, block.data(), count);
                left -= count;
            }
        } else if (item.kind == ZipItem::Kind::File) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

/// Where the stored bytes of the first entry named `name` start in `zip`
/// (after its local header), for tests that damage them; npos when absent.
inline std::size_t zip_entry_data_offset(std::string const& zip, std::string_view name)
{
    std::string_view const signature("PK\x03\x04", 4);
    auto const field = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
    };
    for (auto at = zip.find(signature); at != std::string::npos && at + 30 <= zip.size(); at = zip.find(signature, at + 1)) {
        if (std::string_view(zip).substr(at + 30, field(at + 26)) == name)
            return at + 30 + field(at + 26) + field(at + 28);
    }
    return std::string::npos;
}

inline void write_zip(std::filesystem::path const& path, std::vector<ZipItem> const& items)
{
    std::ofstream(path, std::ios::binary) << make_zip(items);
}

} // namespace quorval::test
