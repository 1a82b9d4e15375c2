// fs_list_dir and fs_list_dir_tree: folder listings for the front end's file
// views. Listing names is not guarded; only reading and changing files is.
#include "commands/fs/fs.h"

#include "areas/area_setup.h"
#include "base/text_encoding.h"
#include "dispatch/dispatcher.h"
#include "universe/dir_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace quorval {

namespace fs = std::filesystem;

namespace {

// What a caller may set for fs_list_dir_tree; an empty field gets its default there, not here.
struct ListDirTreeOptions {
    std::optional<std::size_t> max_entries;
    std::optional<std::size_t> max_depth;
    std::optional<std::vector<std::string>> ignore_dirs;
    std::optional<bool> include_hidden;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

} // namespace quorval

namespace quorval::json {

// Has to stand in quorval::json and come before fs_list_dir_tree, whose optional_arg call uses it;
// this is why namespace quorval is closed above and opened again below.
template <>
struct Decoder<ListDirTreeOptions> {
    [[nodiscard]] static Result<ListDirTreeOptions> decode(Json const& value)
    {
        // Takes null as "no value" and otherwise wants an integer that fits std::size_t. With
        // maxEntries null and maxDepth 3, the listing runs with the default of 5000 entries and a
        // depth of 3.
        auto count = [](Json const& v) -> Result<std::optional<std::size_t>> {
            if (v.is_null())
                return std::optional<std::size_t>();
            auto decoded = decode_integer<std::size_t>(v, "usize");
            if (!decoded)
                return std::unexpected(decoded.error());
            return std::optional<std::size_t>(*decoded);
        };
        using O = ListDirTreeOptions;
        return decode_struct<O>(value, "ListDirTreeOptions", StructOptions(ArrayForm::Allowed),
            field("maxEntries", &O::max_entries, WhenAbsent::Fail, count),
            field("maxDepth", &O::max_depth, WhenAbsent::Fail, count),
            field("ignoreDirs", &O::ignore_dirs),
            field("includeHidden", &O::include_hidden));
    }
};

} // namespace quorval::json

namespace quorval {

// A file name on Linux can hold bytes that are not UTF-8, while JSON text must be UTF-8, so names
// and paths pass through here before they go into a reply.
static std::string as_text(std::string_view bytes)
{
    return text::decode_as(bytes, "UTF-8");
}

// The entry's own type as the listing reports it; links are not followed,
// and an entry whose type cannot be read counts as no folder.
static bool listed_as_folder(dirent const& entry, int folder_fd)
{
    // Some file systems leave the type unknown; only then is a stat call spent on the entry. A
    // link to a folder is reported as a link, and so not as a folder.
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

static Reply fs_list_dir(CommandCall& call)
{
    auto const dir_path = QV_TRY(call.arg<std::string>("dirPath"));
    // The deleter closes the folder on each way out of the function.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
    if (!dir)
        return std::unexpected(Json(os_error_text(std::error_code(errno, std::system_category()))));
    Json entries = Json::array();
    // In the order the system gives; a read error ends the list with what was read.
    while (dirent const* entry = ::readdir(dir.get())) {
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        Json item = Json::object();
        item["name"] = as_text(name);
        // Uses the descriptor of the open folder, so the entry is looked up in the folder being
        // read even if its path has since come to mean another.
        item["isDirectory"] = listed_as_folder(*entry, ::dirfd(dir.get()));
        // Built on the path as the caller gave it: "/data" and "a.txt" give "/data/a.txt", and a
        // relative dirPath gives relative paths.
        item["path"] = as_text((fs::path(dir_path) / name).native());
        entries.push_back(std::move(item));
    }
    return entries;
}

// Calls itself for each child, so it goes as deep as the tree that was built.
static Json tree_json(universe::DirTreeNode const& node)
{
    Json out = Json::object();
    out["name"] = node.name;
    out["path"] = node.path;
    out["isDirectory"] = node.is_directory;
    // The "children" key is there only when the node has a list; an empty list gives an empty
    // array, which the front end can tell from no key.
    if (node.children) {
        Json children = Json::array();
        for (auto const& child : *node.children)
            children.push_back(tree_json(child));
        out["children"] = std::move(children);
    }
    return out;
}

static Reply fs_list_dir_tree(CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("rootPath"));
    auto const options = QV_TRY(call.optional_arg<ListDirTreeOptions>("opts")).value_or(ListDirTreeOptions {});
    universe::DirTreeLimits limits;
    limits.max_entries = options.max_entries.value_or(5000);
    limits.max_depth = options.max_depth.value_or(8);
    // Adds to the names that a new DirTreeLimits already holds; the caller can extend that set but
    // not shorten it.
    if (options.ignore_dirs)
        limits.ignored_names.insert(options.ignore_dirs->begin(), options.ignore_dirs->end());
    limits.include_hidden = options.include_hidden.value_or(false) ? universe::IncludeHidden::Yes
                                                                   : universe::IncludeHidden::No;
    // Starts at zero for each call, so one listing does not use up the entry limit of the next.
    std::size_t counter = 0;
    auto const node = universe::build_dir_tree_node(fs::path(root), 0, limits, counter);
    // A root that yields no node is answered with null, not with an error.
    if (!node)
        return Json(nullptr);
    return tree_json(*node);
}

// The listings write nothing, so unlike the write commands they are bound without the file
// watches.
void register_fs_tree_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::fs_list_dir, fs_list_dir);
    dispatcher.set_handler(CommandId::fs_list_dir_tree, fs_list_dir_tree);
}

} // namespace quorval
