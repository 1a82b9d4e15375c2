// Archives for tests, written by libarchive into memory: a gzip-compressed
// tar of regular files the way arXiv's sources are, and the writer opening
// the other makers share.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <map>
#include <string>

namespace quorval::test {

/// Opens `writer` so that everything it writes is appended to `out`.
inline void open_archive_into_string(archive* writer, std::string& out)
{
    auto const on_write = [](archive*, void* data, void const* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<char const*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(writer, &out, nullptr, on_write, nullptr) != ARCHIVE_OK)
        std::abort();
}

/// The .tar.gz bytes holding `files` (path inside the archive → content).
inline std::string targz_bytes(std::map<std::string, std::string> const& files)
{
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    open_archive_into_string(writer, out);
    for (auto const& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            std::abort();
        archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

} // namespace quorval::test
