#include "git/repo_node.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"

#include <system_error>

namespace quorval::git {

namespace fs = std::filesystem;

static constexpr std::string_view kRepoNodeLogTarget = "orvantis_lib::universe::repo_clones";
static constexpr std::size_t kMaxCloneDirChars = 200;

std::string_view repo_node_gitignore_text()
{
    return "# Quorval: subfolders here are this device's clone of the repository in\n"
           "# .universe-repo.json. Each device clones its own on first open, so they\n"
           "# are never committed to the universe.\n"
           "/*/\n";
}

// The folder name must work as one path component on every system the
// universe syncs to, and must not hide (leading dot) or be mistaken for
// another name (surrounding space).
static bool is_valid_clone_dir(std::string_view dir)
{
    if (dir.empty() || dir.front() == '.')
        return false;
    if (trim_unicode_white_space(dir).size() != dir.size())
        return false;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < dir.size()) {
        char32_t const c = next_code_point(dir, i);
        if (++chars > kMaxCloneDirChars)
            return false;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return false;
        switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return false;
        default:
            break;
        }
    }
    return true;
}

std::optional<RepoNodeMarker> parse_repo_node_marker(std::string_view text)
{
    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const url = parsed->find("url");
    auto const dir = parsed->find("dir");
    if (url == parsed->end() || dir == parsed->end() || !url->is_string() || !dir->is_string())
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(url->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    auto const& dir_text = dir->get_ref<std::string const&>();
    if (!is_valid_clone_dir(dir_text))
        return std::nullopt;
    return RepoNodeMarker { std::string(trimmed), dir_text };
}

bool is_plain_relative_path(fs::path const& path)
{
    if (path.empty() || path.has_root_path())
        return false;
    bool named = false;
    for (auto const& part : path) {
        if (part.empty())
            continue; // A trailing separator.
        if (part == "." || part == "..")
            return false;
        named = true;
    }
    return named;
}

bool is_universe_root(fs::path const& root)
{
    std::error_code error;
    return fs::is_regular_file(root / kUniverseWorkspaceFile, error);
}

std::optional<std::string> repo_node_gitignore_update(std::string_view current)
{
    std::size_t start = 0;
    while (start <= current.size()) {
        auto end = current.find('\n', start);
        if (end == std::string_view::npos)
            end = current.size();
        if (trim_unicode_white_space(current.substr(start, end - start)) == kRepoNodeIgnoreRule)
            return std::nullopt;
        start = end + 1;
    }
    if (current.empty())
        return std::string(repo_node_gitignore_text());
    auto kept = current;
    while (!kept.empty() && kept.back() == '\n')
        kept.remove_suffix(1);
    std::string out(kept);
    out += '\n';
    out += kRepoNodeIgnoreRule;
    out += '\n';
    return out;
}

Result<void> ensure_repo_node_gitignore(fs::path const& node)
{
    auto const file = node / ".gitignore";
    auto read = files::read_file(file);
    if (!read)
        return std::unexpected("Could not read \"" + file.string() + "\": " + read.error().text());
    std::string const current = read->value_or(std::string());
    if (!is_valid_utf8(current))
        return std::unexpected("\"" + file.string() + "\" is not UTF-8 text; it was left as it is.");
    auto const updated = repo_node_gitignore_update(current);
    if (!updated)
        return {};
    if (auto written = files::atomic_write_blocking(file, *updated); !written)
        return std::unexpected("Could not write \"" + file.string() + "\": " + written.error().text());
    return {};
}

std::string repo_url_match_key(std::string_view url)
{
    auto key = trim_unicode_white_space(url);
    while (!key.empty() && key.back() == '/')
        key.remove_suffix(1);
    if (key.size() >= 4 && key.ends_with(".git"))
        key.remove_suffix(4);
    return text::ascii_lower(key);
}

std::optional<std::size_t> fitting_repo_node(std::string_view url, std::span<RepoNode const> nodes,
    std::function<bool(fs::path const& target)> const& target_taken)
{
    auto const wanted = repo_url_match_key(url);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto const& node = nodes[i];
        auto const folder = node.folder();
        if (repo_url_match_key(node.url) != wanted || !is_plain_relative_path(folder))
            continue;
        if (target_taken(folder / node.dir))
            continue;
        if (found)
            return std::nullopt;
        found = i;
    }
    return found;
}

// Links count as something being there: the rename would replace or follow them.
static bool clone_path_taken(fs::path const& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

static bool holds_repo_node_marker(fs::path const& node)
{
    std::error_code error;
    return fs::is_regular_file(node / kRepoNodeMarkerFile, error);
}

MoveOutcome move_clone_into_node(fs::path const& clone, fs::path const& node, std::string_view dir)
{
    if (!holds_repo_node_marker(node))
        return MoveOutcome::NodeGone;
    auto const target = node / dir;
    if (clone_path_taken(target))
        return MoveOutcome::TargetExists;
    // The ignore rule goes in first, so that no commit in between can pick
    // up the clone's files as the universe's own.
    if (auto ignored = ensure_repo_node_gitignore(node); !ignored) {
        log::warn(kRepoNodeLogTarget, "could not write a repo node's .gitignore",
            { { "node", node.string() }, { "error", ignored.error() } });
        return MoveOutcome::MoveFailed;
    }
    std::error_code error;
    fs::rename(clone, target, error);
    if (error) {
        log::warn(kRepoNodeLogTarget, "could not move a repo node's clone after its node",
            { { "from", clone.string() }, { "to", target.string() }, { "error", os_error_text(error) } });
        return MoveOutcome::MoveFailed;
    }
    return MoveOutcome::Moved;
}

static bool path_lies_below(fs::path const& root, fs::path const& path)
{
    auto const relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

void prune_empty_folders(fs::path const& root, fs::path const& start)
{
    auto const normal_root = root.lexically_normal();
    auto current = start.lexically_normal();
    if (!current.empty() && !current.has_filename())
        current = current.parent_path();
    if (!path_lies_below(normal_root, current))
        return;
    while (true) {
        auto const relative = current.lexically_relative(normal_root);
        if (relative.empty() || relative == ".")
            return;
        auto const parent = current.parent_path();
        if (parent != normal_root && !path_lies_below(normal_root, parent))
            return;
        std::error_code error;
        bool ds_store = false;
        fs::directory_iterator entries(current, error);
        if (error)
            return;
        for (auto const& entry : entries) {
            if (entry.path().filename() != ".DS_Store")
                return;
            ds_store = true;
        }
        if (ds_store)
            fs::remove(current / ".DS_Store", error);
        if (!fs::remove(current, error) || error)
            return;
        current = parent;
    }
}

bool restore_repo_node_clones(
    fs::path const& root, fs::path const& path, std::optional<std::string_view> url, std::span<RepoNode const> nodes)
{
    if (!is_plain_relative_path(path))
        return false;
    auto clone = (root / path).lexically_normal();
    if (!clone.has_filename())
        clone = clone.parent_path();
    auto const parent = clone.parent_path();
    if (parent.empty())
        return false;
    if (holds_repo_node_marker(parent)) {
        if (auto ignored = ensure_repo_node_gitignore(parent); !ignored) {
            log::warn(kRepoNodeLogTarget, "could not restore a repo node's .gitignore",
                { { "node", parent.string() }, { "error", ignored.error() } });
        }
        return false;
    }
    if (!url)
        return false;
    auto const fit = fitting_repo_node(*url, nodes, [&](fs::path const& target) { return clone_path_taken(root / target); });
    if (!fit)
        return false;
    auto const node = root / nodes[*fit].folder();
    if (move_clone_into_node(clone, node, nodes[*fit].dir) != MoveOutcome::Moved)
        return false;
    log::info(kRepoNodeLogTarget, "moved a repo node's stranded clone back into its node",
        { { "from", clone.string() }, { "node", node.string() } });
    prune_empty_folders(root, parent);
    return true;
}

std::size_t clear_removed_repo_nodes(
    fs::path const& root, std::span<RemovedRepoNode const> items, CloneDisposal const& disposal)
{
    std::size_t cleared = 0;
    for (auto const& item : items) {
        if (!is_plain_relative_path(item.folder) || (item.new_folder && !is_plain_relative_path(*item.new_folder)))
            continue;
        auto const node = root / item.folder;
        // The same change may have put the marker back: the node stays.
        if (holds_repo_node_marker(node))
            continue;
        auto const clone = node / item.dir;
        if (!clone_path_taken(clone / ".git"))
            continue;
        if (item.new_folder) {
            auto const moved = move_clone_into_node(clone, root / *item.new_folder, item.dir);
            if (moved == MoveOutcome::Moved) {
                ++cleared;
                prune_empty_folders(root, node);
                continue;
            }
            if (moved == MoveOutcome::MoveFailed)
                continue;
        }
        if (auto discarded = discard_removed_clone(root, clone, disposal); !discarded) {
            log::warn(kRepoNodeLogTarget, "could not clear away a repo node's clone left behind by a pull",
                { { "clone", clone.string() }, { "error", discarded.error() } });
            continue;
        }
        log::info(kRepoNodeLogTarget, "repo node removed by a pull; cleared its clone out of the tree",
            { { "clone", clone.string() } });
        ++cleared;
        prune_empty_folders(root, node);
    }
    return cleared;
}

Result<void> discard_removed_clone(fs::path const& root, fs::path const& clone, CloneDisposal const& disposal)
{
    std::string refusal = "the trash is not available";
    if (disposal.use_trash) {
        auto trashed = platform::move_to_trash(clone, disposal.trash);
        if (trashed)
            return {};
        refusal = trashed.error();
    }
    log::warn(kRepoNodeLogTarget, "no Trash for a removed repo node's clone; keeping it in the universe's local data",
        { { "clone", clone.string() }, { "error", refusal } });
    return keep_removed_clone_locally(root, clone, disposal.trash.now());
}

Result<void> keep_removed_clone_locally(
    fs::path const& root, fs::path const& clone, std::chrono::system_clock::time_point now)
{
    auto const keep = root / ".orvantis" / "clones";
    std::error_code error;
    fs::create_directories(keep, error);
    if (error)
        return std::unexpected("Could not create \"" + keep.string() + "\": " + os_error_text(error));
    auto name = clone.lexically_normal();
    if (!name.has_filename())
        name = name.parent_path();
    std::string folder = utf8_lossy(name.filename().string());
    if (folder.empty())
        folder = "repository";
    auto const since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    auto const target = keep / (folder + "-removed-" + std::to_string(since_epoch < 0 ? 0 : since_epoch));
    fs::rename(clone, target, error);
    if (error)
        return std::unexpected("Could not move \"" + clone.string() + "\" to \"" + target.string() + "\": "
            + os_error_text(error));
    return {};
}

} // namespace quorval::git
