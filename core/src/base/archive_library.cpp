/*
 * Keeps one file-wide libarchive function table, which load_archive_library() fills and
 * archive_api() hands out by reference.
 */
#include "base/archive_library.h"

#include "base/shared_library.h"

namespace quorval {

namespace {

constexpr char const* kArchiveLibrary = "libarchive.so.13";

// The same list declares ArchiveApi's slots, so slots and binder cannot drift apart.
QV_LIBRARY_BINDER(bind_archive, ArchiveApi, QV_ARCHIVE_ENTRY_POINTS)

LibraryFunctions<ArchiveApi> g_archive { kArchiveLibrary, bind_archive };

} // namespace

Result<void> load_archive_library()
{
    if (auto loaded = g_archive.load(); !loaded)
        return std::unexpected("libarchive could not be loaded (" + loaded.error() + ")");
    return {};
}

ArchiveApi const& archive_api()
{
    return *g_archive;
}

} // namespace quorval
