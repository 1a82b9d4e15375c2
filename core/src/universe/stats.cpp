#include "universe/stats.h"

#include <dirent.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

namespace quorval::universe {

namespace {

// One folder whose entries are being produced: from its open listing, or,
// once too many listings are open, from the names read into memory.
struct Listing {
    std::filesystem::path folder;
    std::size_t depth = 0;
    DIR* dir = nullptr;
    std::vector<std::string> buffered;
    std::size_t next_buffered = 0;
};

bool is_dot_name(char const* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A listing that fails part way ends there: the entries it gave stay
// produced and the rest are left out, as for a folder that cannot be listed.
std::optional<std::string> read_name(DIR* dir)
{
    while (dirent const* item = ::readdir(dir)) {
        if (!is_dot_name(item->d_name))
            return std::string(item->d_name);
    }
    return std::nullopt;
}

void close_listing(Listing& listing)
{
    if (listing.dir != nullptr) {
        ::closedir(listing.dir);
        listing.dir = nullptr;
    }
}

WalkEntry make_entry(std::filesystem::path path, std::string name, std::size_t depth, struct stat const& info)
{
    WalkEntry entry { std::move(path), std::move(name), depth, WalkEntry::Kind::File, 0 };
    if (S_ISLNK(info.st_mode)) {
        entry.kind = WalkEntry::Kind::Link;
    } else if (S_ISDIR(info.st_mode)) {
        entry.kind = WalkEntry::Kind::Folder;
    } else {
        entry.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    }
    return entry;
}

} // namespace

struct FolderWalk::Impl {
    std::filesystem::path root;
    bool root_produced = false;
    std::vector<Listing> stack;
    // The folder produced last, entered at the next step unless skipped.
    std::optional<std::pair<std::filesystem::path, std::size_t>> to_enter;

    ~Impl()
    {
        for (auto& listing : stack)
            close_listing(listing);
    }

    void enter(std::filesystem::path folder, std::size_t depth)
    {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr)
            return;
        std::size_t open = 0;
        for (auto const& listing : stack)
            open += listing.dir != nullptr ? 1 : 0;
        if (open >= kMaxOpenListings) {
            for (auto& listing : stack) {
                if (listing.dir == nullptr)
                    continue;
                while (auto name = read_name(listing.dir))
                    listing.buffered.push_back(std::move(*name));
                close_listing(listing);
                break;
            }
        }
        stack.push_back(Listing { std::move(folder), depth, dir, {}, 0 });
    }

    std::optional<std::string> next_name(Listing& listing)
    {
        if (listing.dir != nullptr)
            return read_name(listing.dir);
        if (listing.next_buffered < listing.buffered.size())
            return std::move(listing.buffered[listing.next_buffered++]);
        return std::nullopt;
    }

    std::optional<WalkEntry> produce_root()
    {
        root_produced = true;
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0)
            return std::nullopt;
        auto name = root.filename().empty() ? root.string() : root.filename().string();
        auto entry = make_entry(root, std::move(name), 0, info);
        if (entry.kind == WalkEntry::Kind::Folder)
            to_enter.emplace(root, 0);
        return entry;
    }

    std::optional<WalkEntry> next()
    {
        if (!root_produced)
            return produce_root();
        if (to_enter) {
            auto [folder, depth] = std::move(*to_enter);
            to_enter.reset();
            enter(std::move(folder), depth);
        }
        while (!stack.empty()) {
            auto& listing = stack.back();
            auto name = next_name(listing);
            if (!name) {
                close_listing(listing);
                stack.pop_back();
                continue;
            }
            auto path = listing.folder / *name;
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            auto entry = make_entry(std::move(path), std::move(*name), listing.depth + 1, info);
            if (entry.kind == WalkEntry::Kind::Folder)
                to_enter.emplace(entry.path, entry.depth);
            return entry;
        }
        return std::nullopt;
    }
};

FolderWalk::FolderWalk(std::filesystem::path root)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->root = std::move(root);
}

FolderWalk::~FolderWalk() = default;

std::optional<WalkEntry> FolderWalk::next()
{
    return m_impl->next();
}

void FolderWalk::skip_current_folder()
{
    m_impl->to_enter.reset();
}

UniverseStats universe_stats_walk(std::filesystem::path const& root, std::uint64_t entry_limit)
{
    UniverseStats stats;
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return stats;
    FolderWalk walk(root);
    std::uint64_t handled = 0;
    while (auto entry = walk.next()) {
        if (handled >= entry_limit) {
            stats.truncated = true;
            break;
        }
        ++handled;
        switch (entry->kind) {
        case WalkEntry::Kind::Link:
            break;
        case WalkEntry::Kind::Folder:
            ++stats.dir_count;
            break;
        case WalkEntry::Kind::File:
            ++stats.file_count;
            stats.total_bytes += entry->size;
            break;
        }
    }
    return stats;
}

} // namespace quorval::universe
