// Listing a folder through its open descriptor, so a caller that goes on to
// look at the entries (fstatat, openat) sees the folder it listed even when the
// path is renamed meanwhile, and a listing that fails part-way is an error
// rather than a short list.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quorval::files {

/// One entry of a listing: its name and the type the listing gives (a DT_
/// value of <dirent.h>; DT_UNKNOWN where the file system does not say).
struct FolderEntry {
    std::string name;
    unsigned char type = 0;
};

/// Every entry of the folder open as `folder_fd` except "." and "..", in
/// listing order; the descriptor stays open and unchanged. Fails with the
/// errno of a listing that cannot start or breaks off.
[[nodiscard]] std::expected<std::vector<FolderEntry>, int> list_folder_entries(int folder_fd);

/// Whether the entry is a folder itself, a symbolic link to one not counting:
/// the listing's type, or fstatat without following links where it gives none.
[[nodiscard]] bool entry_is_folder(int folder_fd, FolderEntry const& entry);

} // namespace quorval::files
