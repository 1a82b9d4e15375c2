// Counting what a universe folder holds: the folder walk that the statistics
// and the disk-usage commands share, and the statistics walk itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorval::universe {

/// One item of a FolderWalk.
struct WalkEntry {
    enum class Kind { Folder, Link, File };

    std::filesystem::path path;
    std::string name;   ///< The final component; the root's is its whole path.
    std::size_t depth;  ///< 0 for the root, 1 for its children, and so on.
    Kind kind;
    std::uint64_t size; ///< The file's length for files; 0 otherwise.
};

/// A depth-first walk of a folder tree: the root first, each folder's own
/// entry before the entries inside it, the entries of a folder in the order
/// the system lists them, no depth limit. Symbolic links are produced but
/// never entered; the root is followed when it is a link. A folder that
/// cannot be listed and an entry whose details cannot be read are left out
/// (a folder's own entry has already come when its listing fails).
/// At most kMaxOpenListings folder listings are open at once: below that
/// depth the oldest open listing is read into memory and closed.
class FolderWalk {
public:
    static constexpr std::size_t kMaxOpenListings = 10;

    explicit FolderWalk(std::filesystem::path root);
    ~FolderWalk();
    FolderWalk(FolderWalk const&) = delete;
    FolderWalk& operator=(FolderWalk const&) = delete;

    /// The next entry, or nullopt once the tree is done.
    std::optional<WalkEntry> next();
    /// Keeps the walk out of the folder that next() produced last.
    void skip_current_folder();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// The answer of `universe_stats_get`.
struct UniverseStats {
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t dir_count = 0; ///< The root included.
    bool truncated = false;

    friend bool operator==(UniverseStats const&, UniverseStats const&) = default;
};

/// How many entries (links included) the statistics walk handles at most.
inline constexpr std::uint64_t kStatsEntryLimit = 2'000'000;

/// Counts the files, folders and file bytes below `root`, the root folder
/// included. Links count toward `entry_limit` but add nothing. A root that is
/// missing or not a folder gives zero counts; `truncated` is set only when an
/// entry beyond `entry_limit` exists. Never fails.
UniverseStats universe_stats_walk(std::filesystem::path const& root, std::uint64_t entry_limit = kStatsEntryLimit);

} // namespace quorval::universe
