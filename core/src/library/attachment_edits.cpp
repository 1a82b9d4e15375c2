#include "library/attachment_edits.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "library/confined_file.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"
#include "records/paper_folder_lock.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace quorval::library {

namespace fs = std::filesystem;
using records::Attachment;
using records::AttachmentKind;

static std::int64_t now_seconds(rt::Clock const& clock)
{
    auto const seconds = std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

static std::optional<std::string> trimmed_text(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// An error while checking counts as absence.
static bool is_folder(std::string const& folder)
{
    std::error_code ec;
    return fs::is_directory(fs::path(folder), ec) && !ec;
}

static Result<void> check_paper_folder(std::string const& folder)
{
    if (!is_folder(folder))
        return std::unexpected("paper folder not found: " + folder);
    return {};
}

namespace {

struct LocalFile {
    fs::path source;
    std::string name;
};

} // namespace

// The checks of a local file, in the order the user is told about them.
static Result<LocalFile> check_local_file(std::optional<std::string> const& local_path, std::string_view empty_message)
{
    auto const trimmed = trimmed_text(local_path);
    if (!trimmed)
        return std::unexpected(std::string(empty_message));
    if (!trimmed->starts_with('/'))
        return std::unexpected(std::string("local_path must be an absolute path"));
    fs::path const source(*trimmed);
    std::error_code ec;
    if (!fs::exists(source, ec) || ec)
        return std::unexpected("file not found: " + *trimmed);
    auto const name = source.filename().native();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(std::string("local_path has no filename"));
    // The page names the file: it must not copy the user's keys or
    // passwords into a paper folder, which may be synced or shared.
    QV_TRY(platform::guard_protected_path(source, platform::FollowFinalLink::Yes, platform::GuardedUse::Open,
        platform::user_environment()));
    return LocalFile { source, name };
}

// Copies the file in under a name that is free in the folder; the name.
static Result<std::string> copy_in(std::string const& folder, LocalFile const& file)
{
    auto const stored = records::unique_attachment_file_name(folder, file.name);
    auto const copied = files::atomic_copy_file(file.source, fs::path(folder) / stored);
    if (!copied)
        return std::unexpected("copy attachment: " + copied.error().text());
    return stored;
}

namespace {

struct AttachmentListRead {
    std::vector<Attachment> items;
    std::vector<records::DroppedAttachmentPath> dropped_paths; ///< See records::AttachmentsJson.
};

} // namespace

// Called under the folder's lock: the list read here is the one the change
// writes back with store_list.
static Result<AttachmentListRead> load_list(std::string const& folder, rt::Clock const& clock)
{
    auto read = QV_TRY(records::read_attachments_file_blocking(folder));
    if (read)
        return AttachmentListRead { std::move(read->items), std::move(read->dropped_paths) };
    return AttachmentListRead { records::synthesize_attachments_blocking(folder, clock), {} };
}

// Stores the changed list. An entry whose path the reader dropped gets that
// path back in the file: a change to one entry leaves the others as they
// were written, and the dropped path keeps the entry refused (see
// check_entry_file_may_go) however many other changes follow.
static Result<void> store_list(rt::KeyedLocks& folder_locks, std::string const& folder, std::vector<Attachment> items,
    std::vector<records::DroppedAttachmentPath> const& dropped_paths)
{
    for (auto const& dropped : dropped_paths) {
        auto const it = std::ranges::find(items, dropped.id, &Attachment::id);
        if (it != items.end() && !it->path)
            it->path = dropped.path;
    }
    return records::write_attachments_file_blocking(folder_locks, folder, std::move(items));
}

static Result<std::size_t> find_entry(std::vector<Attachment> const& items, std::string const& id)
{
    auto const it = std::ranges::find(items, id, &Attachment::id);
    if (it == items.end())
        return std::unexpected("attachment not found: " + id);
    return static_cast<std::size_t>(it - items.begin());
}

// An attachments.json may come from someone else's commit, and an entry
// there may name "metadata.yaml", "notes.md" or a path out of the folder.
// Removing or replacing such an entry would delete what it names, so the
// change is refused and the entry stays (it is still listed).
static Result<void> check_entry_file_may_go(AttachmentListRead const& list, std::size_t index, std::string_view change)
{
    auto const& item = list.items[index];
    if (std::ranges::find(list.dropped_paths, item.id, &records::DroppedAttachmentPath::id) != list.dropped_paths.end()) {
        return std::unexpected(fmt::format("The attachment \"{}\" was not {}: its path in attachments.json leads "
            "outside the paper folder. Correct the entry in attachments.json by hand.", item.id, change));
    }
    if (item.path && !records::attachment_path_may_be_deleted(*item.path)) {
        return std::unexpected(fmt::format("The attachment \"{}\" was not {}: its path \"{}\" names one of the paper "
            "folder's own files, which an attachment change never deletes. Correct the entry in attachments.json "
            "by hand.", item.id, change, *item.path));
    }
    return {};
}

static bool same_path(std::string const& a, std::string const& b)
{
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// Deletes the file of an entry that no longer names it, unless another entry
// still does. Failures are logged: the list is already stored without it.
static void delete_entry_file(std::string const& folder, std::string const& path,
    std::vector<Attachment> const& remaining, std::string_view failure_message)
{
    bool const still_named = std::ranges::any_of(remaining,
        [&](Attachment const& item) { return item.path && same_path(*item.path, path); });
    if (still_named)
        return;
    auto const removed = remove_confined_file(folder, path);
    if (!removed) {
        log::warn(kAttachmentsLogTarget, failure_message,
            { { "path", (fs::path(folder) / path).string() }, { "error", removed.error() } });
    }
}

Result<AttachmentListing> list_attachments(std::string const& folder, rt::Clock const& clock)
{
    auto read = QV_TRY(records::read_attachments_file_blocking(folder));
    if (read)
        return AttachmentListing { std::move(read->items), false };
    return AttachmentListing { records::synthesize_attachments_blocking(folder, clock), true };
}

Result<Attachment> add_attachment(rt::KeyedLocks& folder_locks, std::string const& folder, NewAttachment request,
    rt::Clock const& clock)
{
    QV_TRY(check_paper_folder(folder));
    Attachment item;
    item.title = trimmed_text(request.title);
    item.added_at = now_seconds(clock);
    std::optional<records::PaperFolderLock> lock;
    AttachmentListRead list;
    if (request.kind == AttachmentKind::WebUrl) {
        auto url = trimmed_text(request.url);
        if (!url)
            return std::unexpected(std::string("url is required for kind=web_url"));
        lock.emplace(folder_locks, folder);
        list = QV_TRY(load_list(folder, clock));
        item.kind = AttachmentKind::WebUrl;
        item.url = std::move(url);
    } else {
        auto const file = QV_TRY(check_local_file(request.local_path, "local_path is required for local-file kinds"));
        // The list is read before the copy, so a list that cannot be read
        // leaves no unrecorded copy behind. The lock covers the copy too:
        // two adds of "a.pdf" must not both find that name free.
        lock.emplace(folder_locks, folder);
        list = QV_TRY(load_list(folder, clock));
        auto stored = QV_TRY(copy_in(folder, file));
        item.kind = records::attachment_kind_from_extension(stored);
        item.path = std::move(stored);
    }
    item.id = records::new_attachment_id();

    auto& items = list.items;
    auto placed = item;
    if (request.make_main || items.empty()) {
        for (auto& other : items)
            other.is_main = false;
        placed.is_main = true;
        items.insert(items.begin(), std::move(placed));
    } else {
        items.push_back(std::move(placed));
    }
    QV_TRY(store_list(folder_locks, folder, std::move(items), list.dropped_paths));
    return item;
}

Result<std::vector<Attachment>> remove_attachment(rt::KeyedLocks& folder_locks, std::string const& folder,
    std::string const& id, rt::Clock const& clock)
{
    records::PaperFolderLock const lock(folder_locks, folder);
    auto list = QV_TRY(load_list(folder, clock));
    auto& items = list.items;
    auto const index = QV_TRY(find_entry(items, id));
    QV_TRY(check_entry_file_may_go(list, index, "removed"));
    auto const removed = items[index];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    // The list goes first: should the write fail, the file is still there
    // for the entry that still names it.
    QV_TRY(store_list(folder_locks, folder, items, list.dropped_paths));
    if (removed.path)
        delete_entry_file(folder, *removed.path, items, "attachments_remove: failed to delete file (sidecar updated regardless)");
    return std::move(items);
}

Result<std::vector<Attachment>> rename_attachment(rt::KeyedLocks& folder_locks, std::string const& folder,
    std::string const& id, std::optional<std::string> const& title, rt::Clock const& clock)
{
    records::PaperFolderLock const lock(folder_locks, folder);
    auto list = QV_TRY(load_list(folder, clock));
    auto& items = list.items;
    auto const index = QV_TRY(find_entry(items, id));
    items[index].title = trimmed_text(title);
    QV_TRY(store_list(folder_locks, folder, items, list.dropped_paths));
    return std::move(items);
}

Result<std::vector<Attachment>> reorder_attachments(rt::KeyedLocks& folder_locks, std::string const& folder,
    std::vector<std::string> const& ids, rt::Clock const& clock)
{
    records::PaperFolderLock const lock(folder_locks, folder);
    auto list = QV_TRY(load_list(folder, clock));
    auto& items = list.items;
    if (ids.size() != items.size()) {
        return std::unexpected(fmt::format("ordered_ids length ({}) doesn't match attachment count ({})", ids.size(),
            items.size()));
    }
    std::map<std::string, Attachment> by_id;
    for (auto& item : items)
        by_id.insert_or_assign(item.id, std::move(item));
    std::vector<Attachment> ordered;
    ordered.reserve(ids.size());
    for (std::size_t position = 0; position < ids.size(); ++position) {
        auto node = by_id.extract(ids[position]);
        if (node.empty())
            return std::unexpected("unknown id in reorder: " + ids[position]);
        node.mapped().order = static_cast<std::uint32_t>(position);
        ordered.push_back(std::move(node.mapped()));
    }
    QV_TRY(store_list(folder_locks, folder, ordered, list.dropped_paths));
    return ordered;
}

Result<std::vector<Attachment>> set_main_attachment(rt::KeyedLocks& folder_locks, std::string const& folder,
    std::string const& id, rt::Clock const& clock)
{
    records::PaperFolderLock const lock(folder_locks, folder);
    auto list = QV_TRY(load_list(folder, clock));
    auto& items = list.items;
    (void)QV_TRY(find_entry(items, id));
    for (auto& item : items)
        item.is_main = item.id == id;
    QV_TRY(store_list(folder_locks, folder, items, list.dropped_paths));
    return std::move(items);
}

Result<Attachment> replace_attachment_file(rt::KeyedLocks& folder_locks, std::string const& folder,
    std::string const& id, std::string const& local_path, rt::Clock const& clock)
{
    QV_TRY(check_paper_folder(folder));
    auto const file = QV_TRY(check_local_file(local_path, "local_path is empty"));
    records::PaperFolderLock const lock(folder_locks, folder);
    auto list = QV_TRY(load_list(folder, clock));
    auto& items = list.items;
    auto const index = QV_TRY(find_entry(items, id));
    QV_TRY(check_entry_file_may_go(list, index, "replaced"));
    auto const old_path = items[index].path;

    auto stored = QV_TRY(copy_in(folder, file));
    auto& item = items[index];
    item.kind = records::attachment_kind_from_extension(stored);
    item.path = std::move(stored);
    item.mime_type.reset();
    auto const changed = item;

    QV_TRY(store_list(folder_locks, folder, items, list.dropped_paths));
    if (old_path && *old_path != *changed.path) {
        delete_entry_file(folder, *old_path, items,
            "attachments_replace_file: failed to delete old file (sidecar already points at new file)");
    }
    return changed;
}

} // namespace quorval::library
