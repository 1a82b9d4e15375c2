#include "universe/dir_tree.h"

#include "base/text_encoding.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace quorval::universe {

namespace fs = std::filesystem;

namespace {

struct TreeEntry {
    std::string name;      // The name's bytes as the system gives them.
    bool sorts_as_folder;  // A folder that is not a link, by the entry's own type.
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

static std::string as_text(std::string_view bytes)
{
    return text::decode_as(bytes, "UTF-8");
}

// The last component that names something, as a lexical parent/name split
// sees it: "a/b/" and "a/b/." end in "b"; "/", "" and "a/.." have none.
static std::optional<std::string> final_name(fs::path const& path)
{
    std::optional<std::string> last;
    for (auto const& part : path) {
        auto const text = part.native();
        if (text.empty() || text == ".")
            continue;
        last = text;
    }
    if (!last || *last == ".." || *last == "/")
        return std::nullopt;
    return last;
}

static bool entry_is_real_folder(dirent const& entry, fs::path const& folder)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat info {};
    return ::lstat((folder / entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

static std::optional<std::vector<TreeEntry>> read_folder(fs::path const& folder)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return std::nullopt;
    std::vector<TreeEntry> entries;
    // An error while reading ends the listing with what was read so far.
    while (dirent const* entry = ::readdir(dir.get())) {
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back(TreeEntry { std::string(name), entry_is_real_folder(*entry, folder) });
    }
    return entries;
}

std::optional<DirTreeNode> build_dir_tree_node(fs::path const& path, std::size_t depth, DirTreeLimits const& limits,
    std::size_t& counter)
{
    // The root is taken where its links lead, since the user chose it; below
    // it a link is a leaf, so the walk never leaves the tree or runs in a loop.
    struct stat info {};
    int const status = depth == 0 ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (status != 0)
        return std::nullopt;

    DirTreeNode node;
    auto const name = final_name(path);
    node.name = as_text(name ? *name : path.native());
    node.path = as_text(path.native());
    node.is_directory = S_ISDIR(info.st_mode);
    if (!node.is_directory || depth >= limits.max_depth)
        return node;

    auto entries = read_folder(path);
    if (!entries)
        return std::nullopt;

    bool const repo_node = std::any_of(entries->begin(), entries->end(),
        [](TreeEntry const& entry) { return entry.name == kRepoMarkerName; });
    std::erase_if(*entries, [&](TreeEntry const& entry) {
        if (limits.ignored_names.contains(as_text(entry.name)))
            return true;
        if (repo_node) {
            // The clone inside a repository node is shown by its own view; an
            // entry that cannot be examined stays.
            struct stat target {};
            if (::stat((path / entry.name).c_str(), &target) == 0 && S_ISDIR(target.st_mode))
                return true;
        }
        return limits.include_hidden == IncludeHidden::No && entry.name.starts_with('.');
    });
    std::sort(entries->begin(), entries->end(), [](TreeEntry const& a, TreeEntry const& b) {
        if (a.sorts_as_folder != b.sorts_as_folder)
            return a.sorts_as_folder;
        return a.name < b.name;
    });

    node.children.emplace();
    for (auto const& entry : *entries) {
        if (counter >= limits.max_entries)
            break;
        ++counter;
        if (auto child = build_dir_tree_node(path / entry.name, depth + 1, limits, counter))
            node.children->push_back(std::move(*child));
    }
    return node;
}

} // namespace quorval::universe
