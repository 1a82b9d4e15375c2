#include "base/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quorval::files {

std::expected<std::vector<FolderEntry>, int> list_folder_entries(int folder_fd)
{
    // The listing gets a descriptor of its own: closedir closes it, and the
    // caller's stays valid for the look at each entry.
    int const own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return std::unexpected(errno);
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        int const failure = errno;
        ::close(own);
        return std::unexpected(failure);
    }
    // Another descriptor of the same open folder shares its read position.
    ::rewinddir(listing);
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(listing);
        if (entry == nullptr) {
            int const failure = errno;
            ::closedir(listing);
            if (failure != 0)
                return std::unexpected(failure);
            return entries;
        }
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back(FolderEntry { std::string(name), entry->d_type });
    }
}

bool entry_is_folder(int folder_fd, FolderEntry const& entry)
{
    if (entry.type != DT_UNKNOWN)
        return entry.type == DT_DIR;
    struct stat info = {};
    return ::fstatat(folder_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

} // namespace quorval::files
