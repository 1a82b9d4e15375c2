/*
 * Turns batches of file-system events under a universe root into at most one "workspace:changed"
 * message per batch and, where needed, a wake of the README refresher. The callback of each watch
 * drops ignored and nested-repository paths, asks the gate about the others, then classifies each
 * as nothing, a named folder or a full re-read. One full re-read outweighs any folders gathered in
 * the same batch. The running watchers sit in a table by id, guarded by a mutex.
 */
#include "commands/universe/universe_watcher.h"

#include "base/text.h"
#include "base/log.h"
#include "base/utf8.h"
#include "services/app_services.h"
#include "dispatch/dispatcher.h"
#include "shell/shell.h"
#include "universe/readme_index.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace quorval::universe {

namespace fs = std::filesystem;

ReadmeBatchGate::~ReadmeBatchGate() = default;

// The components of `path` after those of `root`; nullopt when the path is
// not below the root. Empty components (from trailing slashes) do not count.
static std::optional<std::vector<std::string>> components_below(fs::path const& root, fs::path const& path)
{
    // The match is on the text of the parts alone: nothing is looked up on disk, so ".." or a
    // symbolic link counts as an ordinary name. Root "/u/" with path "/u/a/b.pdf" gives {"a",
    // "b.pdf"}; the root itself gives an empty list, which callers must tell apart from nullopt.
    auto rest = path.begin();
    for (auto const& part : root) {
        if (part.empty())
            continue;
        while (rest != path.end() && rest->empty())
            ++rest;
        if (rest == path.end() || *rest != part)
            return std::nullopt;
        ++rest;
    }
    std::vector<std::string> components;
    for (; rest != path.end(); ++rest) {
        if (!rest->empty())
            components.push_back(rest->string());
    }
    return components;
}

// Takes the last part that is not empty, so "/u/a/" gives "a", where path.filename() would give an
// empty name.
static std::string final_name(fs::path const& path)
{
    std::string name;
    for (auto const& part : path) {
        if (!part.empty())
            name = part.string();
    }
    return name;
}

// The text after the last dot; a name whose only dot leads it has none.
static std::optional<std::string_view> extension_of(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

static bool has_extension(std::string_view name, std::string_view wanted)
{
    auto const extension = extension_of(name);
    return extension && text::equal_ignoring_ascii_case(*extension, wanted);
}

bool is_ignored_universe_path(fs::path const& root, fs::path const& path)
{
    static constexpr std::array<std::string_view, 5> kIgnored = { ".git", ".trash", ".obsidian", ".orvantis",
        "orvantis.json" };
    auto const components = components_below(root, path);
    if (!components)
        return false;
    // Whole components are compared, exactly and at any depth: "a/.git/HEAD" is ignored,
    // ".gitignore" is not.
    return std::any_of(components->begin(), components->end(), [](std::string const& component) {
        return std::find(kIgnored.begin(), kIgnored.end(), component) != kIgnored.end();
    });
}

bool universe_has_nested_repo_marker(fs::path const& folder)
{
    std::error_code ec;
    // Does not follow links, so a symbolic link of that name is no marker; a missing or unreadable
    // one counts as none.
    auto const status = fs::symlink_status(folder / ".universe-repo.json", ec);
    return !ec && fs::is_regular_file(status);
}

bool is_inside_nested_repo(fs::path const& root, fs::path const& path, NestedRepoMarkerCache& cache)
{
    auto const components = components_below(root, path);
    if (!components || components->size() <= 2)
        return false;
    fs::path folder = root;
    // Goes from the outermost folder inwards and leaves out the last two components: for
    // "a/b/c.pdf" only "a" is tested, not the direct parent "b".
    for (std::size_t k = 0; k + 2 < components->size(); ++k) {
        folder /= (*components)[k];
        auto found = cache.find(folder);
        // A negative answer is remembered too, so a folder costs one disk lookup per cache,
        // however many paths lie below it.
        if (found == cache.end())
            found = cache.emplace(folder, universe_has_nested_repo_marker(folder)).first;
        if (found->second)
            return true;
    }
    return false;
}

UniverseChange classify_universe_change(fs::path const& root, fs::path const& path, Structural structural)
{
    using Kind = UniverseChange::Kind;
    if (is_ignored_universe_path(root, path))
        return { Kind::Ignore, {} };
    auto const name = final_name(path);
    // Spaces hold the workspace layout: a new or removed one changes what the
    // universe shows, an edit of one is the program's own save.
    if (has_extension(name, "space"))
        return { structural == Structural::Yes ? Kind::Rescan : Kind::Ignore, {} };
    if (text::equal_ignoring_ascii_case(name, ".universe-links.json"))
        return { Kind::Ignore, {} };
    // Boards and graphs are saved by the open editor itself.
    if (structural == Structural::No && (has_extension(name, "excalidraw") || has_extension(name, "graph")))
        return { Kind::Ignore, {} };
    auto const components = components_below(root, path);
    // For the root itself, or a path outside it, there is no folder to name, so only a full
    // re-read covers the change.
    if (!components || components->empty())
        return { Kind::Rescan, {} };
    auto const& first = components->front();
    if (components->size() == 1) {
        // A README in the root changes nothing here, but the batch handler has already shown the
        // path to the README gate.
        if (is_valid_utf8(first) && is_readme_file_name(first))
            return { Kind::Ignore, {} };
        return { Kind::Rescan, {} };
    }
    // The folder name would travel as a JSON string, which must be UTF-8; a full re-read needs no
    // name.
    if (!is_valid_utf8(first))
        return { Kind::Rescan, {} };
    // "smith/notes/a.md" gives "smith": only the top folder is reported, however deep the change.
    return { Kind::PaperFolder, first };
}

static bool is_structural(platform::FsEvent const& event)
{
    switch (event.kind) {
    case platform::FsEventKind::Create:
    case platform::FsEventKind::Remove:
        return true;
    case platform::FsEventKind::Modify:
        // A rename takes one name away and brings another, so it counts like a removal or
        // creation; other modifications are plain edits.
        return event.modify == platform::FsModifyKind::Rename;
    case platform::FsEventKind::Access:
    case platform::FsEventKind::Other:
        return false;
    }
    // Reaching this is undefined behaviour, so a new event kind needs a case of its own above.
    std::unreachable();
}

void on_workspace_fs_events(WorkspaceWatchContext const& context, platform::FsEventBatch const& batch)
{
    // Looked up once per batch; null when no lookup was given or the root has no gate, and then
    // nothing is woken.
    auto gate = context.readme ? context.readme(context.root_text) : nullptr;
    bool wake_readme = false;
    bool rescan = false;
    std::set<std::string> folders;
    NestedRepoMarkerCache markers;

    if (!batch.has_value()) {
        // The watch may have missed changes: only a full re-read is safe.
        auto const& errors = batch.error();
        log::warn("orvantis_lib::universe_watcher", "the universe watch reported errors; asking for a full re-read",
            { { "root", context.root_text }, { "error", errors.empty() ? std::string() : errors.front().message } });
        rescan = true;
        wake_readme = gate != nullptr;
    } else {
        // The loop goes on after a rescan is set, since a later path may still have to wake the
        // README refresher.
        for (auto const& event : *batch) {
            if (event.needs_rescan) {
                rescan = true;
                wake_readme = gate != nullptr;
            }
            auto const structural = is_structural(event) ? Structural::Yes : Structural::No;
            for (auto const& path : event.paths) {
                if (is_ignored_universe_path(context.root, path))
                    continue;
                if (is_inside_nested_repo(context.root, path, markers))
                    continue;
                // Decided on every path that got this far, whatever its verdict below.
                if (!wake_readme && gate != nullptr)
                    wake_readme = gate->relevant(path);
                auto const change = classify_universe_change(context.root, path, structural);
                switch (change.kind) {
                case UniverseChange::Kind::Ignore:
                    break;
                case UniverseChange::Kind::PaperFolder:
                    folders.insert(change.folder);
                    break;
                case UniverseChange::Kind::Rescan:
                    rescan = true;
                    break;
                }
            }
        }
    }

    // Comes before the return below, because a change the front end need not hear of can still
    // matter to the README index.
    if (wake_readme && gate != nullptr)
        gate->wake();
    if (!rescan && folders.empty())
        return;
    // An empty list stands for a full re-read; the return above keeps it from meaning "no change".
    // Edits to "a/x.pdf" and "a/y.pdf" send ["a"], but with a new "b.pdf" in the root as well the
    // list is [].
    Json paper_folders = Json::array();
    if (!rescan) {
        for (auto const& folder : folders)
            paper_folders.push_back(folder);
    }
    Json payload = Json::object();
    payload["rootPath"] = context.root_text;
    payload["paperFolders"] = std::move(paper_folders);
    // A window that cannot be told now hears of the next change.
    static_cast<void>(context.app->emit("workspace:changed", payload));
}

UniverseWatchers::UniverseWatchers() = default;
UniverseWatchers::~UniverseWatchers() = default;

Result<std::uint64_t> UniverseWatchers::watch(shell::Shell& app, std::string const& root_text, ReadmeGateLookup readme)
{
    auto const id = m_next_id.fetch_add(1);
    std::error_code ec;
    // Event paths are compared with this form by text, so a relative root is made absolute first;
    // if that fails, the text is used as given. The payload keeps the caller's own spelling.
    auto root = fs::absolute(root_text, ec);
    if (ec)
        root = root_text;
    // Holds a bare pointer to the shell, which must therefore outlive the watcher.
    WorkspaceWatchContext context { &app, root_text, std::move(root), std::move(readme) };
    auto watcher = QV_TRY(platform::DebouncedWatcher::create(kUniverseWatchTimeout,
        std::chrono::microseconds(kUniverseWatchTimeout) / 4,
        [context = std::move(context)](platform::FsEventBatch const& batch) { on_workspace_fs_events(context, batch); }));
    // Stored only once the watch has started: on failure the watcher is destroyed here and its id
    // is simply never used.
    QV_TRY(watcher->watch(root_text, platform::Recursive::Yes));
    std::lock_guard lock(m_mutex);
    m_watchers.emplace(id, std::move(watcher));
    return id;
}

void UniverseWatchers::unwatch_all()
{
    // Declared before the lock and so destroyed after it: the watchers end with the mutex free,
    // and other calls need not wait for them.
    std::map<std::uint64_t, std::unique_ptr<platform::DebouncedWatcher>> removed;
    std::lock_guard lock(m_mutex);
    removed.swap(m_watchers);
}

void UniverseWatchers::unwatch(std::uint64_t id)
{
    // Outlives the locked block below, so the watcher is likewise destroyed without the mutex
    // held.
    std::unique_ptr<platform::DebouncedWatcher> removed;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_watchers.find(id);
        // An unknown or already removed id is ignored.
        if (found == m_watchers.end())
            return;
        removed = std::move(found->second);
        m_watchers.erase(found);
    }
}

} // namespace quorval::universe
