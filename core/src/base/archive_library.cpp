#include "base/archive_library.h"

#include "base/shared_library.h"

namespace quorval {

namespace {

constexpr char const* kArchiveLibrary = "libarchive.so.13";

Result<void> bind_archive(SharedLibrary const& library, ArchiveApi& api)
{
#define QV_ARCHIVE_BIND(name) QV_TRY(library.bind(api.name, #name));
    QV_ARCHIVE_ENTRY_POINTS(QV_ARCHIVE_BIND)
#undef QV_ARCHIVE_BIND
    return {};
}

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
