// Release archives for the export tool tests, written by libarchive into
// memory in the three forms the tools ship in, with whatever members a case
// needs: regular files (with their mode), folders and symbolic links.
#pragma once

#include "support/tar_maker.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <sys/types.h>
#include <string>
#include <vector>

namespace quorval::test {

enum class ToolArchiveKind { Zip, TarGz, TarXz };

struct ToolArchiveMember {
    std::string name;
    std::string content;  ///< A link's target for Link.
    enum Type { File, Folder, Link } type = File;
    int mode = 0755;
};

inline std::string tool_archive_bytes(ToolArchiveKind kind, std::vector<ToolArchiveMember> const& members)
{
    std::string out;
    archive* writer = archive_write_new();
    switch (kind) {
    case ToolArchiveKind::Zip:
        archive_write_set_format_zip(writer);
        break;
    case ToolArchiveKind::TarGz:
        archive_write_set_format_pax_restricted(writer);
        archive_write_add_filter_gzip(writer);
        break;
    case ToolArchiveKind::TarXz:
        archive_write_set_format_pax_restricted(writer);
        archive_write_add_filter_xz(writer);
        break;
    }
    archive_write_set_bytes_in_last_block(writer, 1);
    open_archive_into_string(writer, out);
    for (auto const& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        switch (member.type) {
        case ToolArchiveMember::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
            break;
        case ToolArchiveMember::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ToolArchiveMember::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.content.c_str());
            break;
        }
        archive_entry_set_perm(entry, static_cast<mode_t>(member.mode));
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            std::abort();
        if (member.type == ToolArchiveMember::File)
            archive_write_data(writer, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

/// A stand-in for a tool: a shell script that prints a version line and
/// exits with `exit_code`.
inline std::string fake_tool_script(std::string const& version_line, int exit_code = 0)
{
    return "#!/bin/sh\necho '" + version_line + "'\nexit " + std::to_string(exit_code) + "\n";
}

} // namespace quorval::test
