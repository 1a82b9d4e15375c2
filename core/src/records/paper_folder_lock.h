// One lock per paper folder, held for the whole of every read-change-write of
// the folder's sidecars (attachments.json, links.yaml, links.json, tags.yaml,
// metadata.yaml ...). Each sidecar is replaced atomically, but two edits that
// both read the file, change their copy and write it back would still keep
// only the last writer's change: forty attachments added at once would leave a
// handful. The table belongs to whoever owns the folders (the services, or a
// test): every writer of them, importers, the pipeline and the library edits
// alike, is handed the same one, or two writers of one folder would not
// exclude each other. A folder's entry lives only while someone holds or
// waits for its lock.
//
//     records::PaperFolderLock const lock(folder_locks, folder);
//     auto items = QV_TRY(records::read_attachments_file_blocking(folder));
//     ... change items ...
//     QV_TRY(records::write_attachments_file_blocking(folder, items));
//
// Waiting blocks the calling thread: take the lock on a blocking-pool thread
// (the dispatcher runs plain command bodies there), or hand the edit to
// `spawn_locked_folder_edit`, never on a worker of the runtime's async pool.
#pragma once

#include "base/keyed_lock.h"

#include <filesystem>
#include <functional>
#include <string>

namespace quorval::rt {
class Runtime;
}

namespace quorval::records {

class PaperFolderLock {
public:
    /// Waits until no other thread holds `folder`'s lock, then holds it until
    /// destroyed. Paths that name one folder (through links, "." and ".."
    /// segments, a trailing separator or a relative form) share one lock; a
    /// folder that does not exist is locked by its absolute, normal path.
    /// The thread that holds it may take it again (a routine that locks for
    /// itself may be called under the caller's lock). Hold one folder's lock
    /// at a time: two threads each holding one folder and waiting for the
    /// other's would wait forever.
    PaperFolderLock(rt::KeyedLocks& table, std::filesystem::path const& folder);
    ~PaperFolderLock();
    // Released on the thread that took it, so it never moves.
    PaperFolderLock(PaperFolderLock const&) = delete;
    PaperFolderLock& operator=(PaperFolderLock const&) = delete;

    /// The key the folder is locked under.
    [[nodiscard]] std::string const& key() const { return m_lock.key(); }

private:
    rt::KeyedLock m_lock;
};

/// The key `folder` is locked under: its canonical path, with links resolved
/// as far as the path exists and the rest made absolute and normal, without
/// a trailing separator.
[[nodiscard]] std::string paper_folder_lock_key(std::filesystem::path const& folder);

/// Runs `edit` on the runtime's blocking pool while it holds `folder`'s lock
/// of `table`, for callers on an async worker that must not wait. The table
/// must outlive the runtime's blocking pool. After the runtime's shutdown the
/// edit is dropped without running.
void spawn_locked_folder_edit(rt::Runtime& runtime, rt::KeyedLocks& table, std::filesystem::path folder,
    std::move_only_function<void()> edit);

} // namespace quorval::records
