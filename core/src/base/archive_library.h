// libarchive's functions, for the readers of ZIP and tar containers (office
// documents, arXiv sources, export tools' downloads). libarchive is opened on
// first use, not linked: with the compressors and XML and ACL libraries it
// brings, it would otherwise add seven libraries to every start, for
// archives few commands open. Only the readers' own .cpp files include this.
#pragma once

#include "base/error.h"
#include "base/shared_library.h"

#include <archive.h>
#include <archive_entry.h>

namespace quorval {

#define QV_ARCHIVE_ENTRY_POINTS(X) \
    X(archive_entry_filetype) \
    X(archive_entry_hardlink) \
    X(archive_entry_pathname) \
    X(archive_entry_pathname_utf8) \
    X(archive_entry_size) \
    X(archive_entry_size_is_set) \
    X(archive_entry_symlink) \
    X(archive_error_string) \
    X(archive_filter_bytes) \
    X(archive_read_append_filter) \
    X(archive_read_data) \
    X(archive_read_free) \
    X(archive_read_new) \
    X(archive_read_next_header) \
    X(archive_read_open1) \
    X(archive_read_open_fd) \
    X(archive_read_open_memory) \
    X(archive_read_set_callback_data) \
    X(archive_read_set_read_callback) \
    X(archive_read_set_seek_callback) \
    X(archive_read_set_skip_callback) \
    X(archive_read_support_filter_gzip) \
    X(archive_read_support_filter_xz) \
    X(archive_read_support_format_gnutar) \
    X(archive_read_support_format_tar) \
    X(archive_read_support_format_zip) \
    X(archive_set_error)

/// The libarchive functions the readers call, typed as <archive.h> declares them.
struct ArchiveApi {
    QV_LIBRARY_SLOTS(QV_ARCHIVE_ENTRY_POINTS)
};

/// Opens libarchive if no call has yet, before a reader makes its first
/// handle. The error ("libarchive could not be loaded (<the loader's
/// reason>)") is not kept: a library installed later is found by the next call.
[[nodiscard]] Result<void> load_archive_library();

/// The functions, for code that runs only once load_archive_library() has
/// succeeded (every use of a handle it made).
[[nodiscard]] ArchiveApi const& archive_api();

} // namespace quorval
