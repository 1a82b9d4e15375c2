// The front end's file commands: read and write files, test, create, rename
// and trash them, list folders. Their rows keep the user's credential stores
// (SSH and GnuPG keys, cloud and container credentials, password stores,
// browser login databases) out of every read, write, rename and trash: the
// dispatcher refuses such a path before a body sees it.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;
class FileWatches;

/// Installs fs_read_text, fs_write_text, fs_read_binary, fs_write_binary,
/// fs_exists, fs_create_file, fs_create_dir, fs_ensure_dir, fs_rename,
/// fs_trash, fs_list_dir and fs_list_dir_tree.
/// `watches` learns of the writes, so a watch does not report the program's own.
void register_fs_commands(AreaSetup& setup, std::shared_ptr<FileWatches> watches);

/// The listing half of register_fs_commands (fs_list_dir, fs_list_dir_tree).
void register_fs_tree_commands(AreaSetup& setup);

} // namespace quorval
