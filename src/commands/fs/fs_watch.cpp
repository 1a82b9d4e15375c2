/*
 * Reports changes of single files to the windows and writes dropped files into a private folder. A
 * watch listens on the file's parent folder, and each settled batch there makes it compare a stamp
 * of the file with the one it last saw. The watch handlers reach the shared entries through a weak
 * pointer and a mutex, so a late batch can outlive the registry. The program's own writes are
 * matched by stamp, which means the caller records them once the write is done. Staging decodes
 * the data first, then finds or makes the private folder, then writes one file in a numbered
 * subfolder.
 */
#include "commands/fs/fs_watch.h"

#include "areas/area_setup.h"
#include "base/base64.h"
#include "services/app_services.h"

#include "base/env.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "platform/fs_watcher.h"
#include "shell/shell.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>

namespace quorval {

namespace fs = std::filesystem;

fs::path canonical_or_given(fs::path const& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

std::string file_fingerprint(fs::path const& path)
{
    struct stat info {};
    // Any failure of stat gives the same word, so deleting a file and creating it again both count
    // as a change of stamp.
    if (::stat(path.c_str(), &info) != 0)
        return "missing";
    // For example, 1700000000 s and 250500000 ns give 1700000000250, and with 12 bytes the stamp
    // is "1700000000250:12". Two writes within one millisecond that leave the same size share a
    // stamp.
    std::int64_t const ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    return fmt::format("{}:{}", ms < 0 ? 0 : ms, static_cast<std::uint64_t>(info.st_size));
}

// ---------------------------------------------------------------------------
// File watches

struct FileWatches::State {
    // Owning the watcher here ties its life to the entry: removing the entry from the map ends the
    // watch.
    struct Entry {
        std::unique_ptr<platform::DebouncedWatcher> watcher;
        fs::path path;
        std::string last_fingerprint;
        // Set by record_own_write and cleared by the first batch that finds this very stamp. While
        // empty it compares unequal to any stamp.
        std::optional<std::string> own_write_fingerprint;
    };
    std::atomic<std::uint64_t> next_id { 1 };
    // Guards `entries` and the stamps inside them; `next_id` is atomic and is taken without it.
    std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;
};

FileWatches::FileWatches()
    : m_state(std::make_shared<State>())
{
}

FileWatches::~FileWatches()
{
    // Declared outside the locked block, so the watchers are destroyed after the mutex is released
    // and the lock is held just for the swap.
    std::map<std::uint64_t, State::Entry> entries;
    {
        std::lock_guard lock(m_state->mutex);
        entries.swap(m_state->entries);
    }
}

// Any settled activity in the folder only triggers a comparison of the
// file's stamp; the events themselves are not looked at. A batch of errors
// (events may have been lost) triggers it too, as a change could hide there.
void FileWatches::emit_fs_file_changed(std::weak_ptr<State> const& weak_state, shell::Shell& app, fs::path const& path,
    std::uint64_t id)
{
    // Read before the lock is taken, so a slow disk does not hold up the other users of the map.
    auto const stamp = file_fingerprint(path);
    // Stays true when the id has no entry, so a batch that arrives before watch() has inserted its
    // entry is still reported.
    bool changed = true;
    if (auto state = weak_state.lock()) {
        std::lock_guard lock(state->mutex);
        auto found = state->entries.find(id);
        if (found != state->entries.end()) {
            auto& entry = found->second;
            // The own write is tested first. If it left "1700000000250:12" and the batch finds
            // that, the mark is used up and the stamp becomes the last one seen, so a second batch
            // with the same stamp ends quietly in the next branch. With any other stamp the mark
            // stays set.
            if (entry.own_write_fingerprint == stamp) {
                entry.own_write_fingerprint.reset();
                entry.last_fingerprint = stamp;
                changed = false;
            } else if (entry.last_fingerprint == stamp) {
                changed = false;
            } else {
                entry.last_fingerprint = stamp;
            }
        }
    }
    // Emitted after the lock is released, so the shell's work is not done while other threads wait
    // for the map.
    if (changed)
        static_cast<void>(app.emit("fs:file-changed", Json(id)));
}

Result<std::uint64_t> FileWatches::watch(shell::Shell& app, fs::path const& file_path)
{
    // Needed before the watcher exists, because its handler captures the id.
    auto const id = m_state->next_id.fetch_add(1);
    auto path = canonical_or_given(file_path);
    auto folder = path.parent_path();
    // A bare relative name that cannot be resolved, such as "notes.txt", has an empty parent; its
    // folder is the current one.
    if (folder.empty())
        folder = ".";
    // Taken before the folder is watched: a change made in between then differs from this stamp
    // and shows at the next batch, instead of becoming the starting state unnoticed.
    auto initial = file_fingerprint(path);
    // The second duration comes to 20 ms, a quarter of 80. The handler holds the state weakly
    // because the state owns the watcher, and a strong pointer would form a cycle. `app` is held
    // by reference and must outlive the watch.
    auto watcher = QV_TRY(platform::DebouncedWatcher::create(kFileWatchTimeout, kFileWatchTimeout / 4,
        [weak_state = std::weak_ptr<State>(m_state), &app, path, id](platform::FsEventBatch const&) {
            emit_fs_file_changed(weak_state, app, path, id);
        }));
    // On failure nothing has been inserted yet, and the local watcher goes away with the return.
    QV_TRY(watcher->watch(folder, platform::Recursive::No));
    std::lock_guard lock(m_state->mutex);
    m_state->entries.emplace(id, State::Entry { std::move(watcher), std::move(path), std::move(initial), std::nullopt });
    return id;
}

void FileWatches::unwatch(std::uint64_t id)
{
    // Dropping a watcher does not wait for its thread, so doing it under the
    // lock cannot deadlock with a handler waiting for the lock.
    std::lock_guard lock(m_state->mutex);
    m_state->entries.erase(id);
}

void FileWatches::unwatch_all()
{
    // Emptied by a swap, as in the destructor, but the registry stays usable: ids go on counting
    // up and are not handed out again.
    std::map<std::uint64_t, State::Entry> ended;
    {
        std::lock_guard lock(m_state->mutex);
        ended.swap(m_state->entries);
    }
}

void FileWatches::record_own_write(fs::path const& path)
{
    // watch() resolves its path the same way, so an existing file written through a link still
    // matches the entry kept under its real path.
    auto const key = canonical_or_given(path);
    auto const stamp = file_fingerprint(key);
    std::lock_guard lock(m_state->mutex);
    for (auto& [id, entry] : m_state->entries) {
        if (entry.path == key)
            entry.own_write_fingerprint = stamp;
    }
}

// ---------------------------------------------------------------------------
// Dropped files

std::string dropped_file_name(std::string_view name)
{
    static constexpr std::string_view kFallback = "dropped-file";
    // The system calls take C strings, which would end at the NUL and use a shorter name than the
    // one checked here.
    if (name.find('\0') != std::string_view::npos)
        return std::string(kFallback);
    // Only the last component counts; "." components vanish as a path reader
    // would drop them, and ".." or nothing at all leaves no name.
    std::string_view last;
    std::size_t start = 0;
    // `<=` lets a name that ends in a slash make one last round with an empty part, which is
    // skipped. "a\b/./c.txt/" thus yields "c.txt", while "docs/.." ends with ".." and takes the
    // fallback.
    while (start <= name.size()) {
        auto const end = name.find_first_of("/\\", start);
        auto const part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty() && part != ".")
            last = part;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (last.empty() || last == "..")
        return std::string(kFallback);
    return std::string(last);
}

DroppedFileStaging::DroppedFileStaging(std::optional<fs::path> base)
    : m_base(std::move(base))
{
}

static fs::path default_staging_base()
{
    auto const env = process_environment();
    // A relative value is passed over, as it would depend on the current folder.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
        std::error_code ec;
        if (fs::is_directory(*runtime, ec))
            return *runtime;
    }
    if (auto cache = platform::AppDirs::current().cache) {
        std::error_code ec;
        fs::create_directories(*cache, ec);
        if (!ec)
            return *cache;
    }
    return platform::AppDirs::current().temp;
}

// Ours alone: a real folder (not a link), owned by this user, open to nobody else.
static bool is_private_folder(fs::path const& folder)
{
    struct stat info {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test. The mask covers
    // group and others: 0700 leaves 0, while 0750 leaves 050 and is refused.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0;
}

Result<fs::path> DroppedFileStaging::private_folder()
{
    // Held through the check and the creation, so two drops at the same time share one folder
    // instead of each making its own.
    std::lock_guard lock(m_mutex);
    // Checked at each use: the runtime folder is emptied at logout.
    if (m_private_folder && is_private_folder(*m_private_folder))
        return *m_private_folder;
    auto const base = m_base ? *m_base : default_staging_base();
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, hence
    // a string that can be written to.
    std::string pattern = (base / "quorval-dropped-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    m_private_folder = fs::path(pattern);
    return *m_private_folder;
}

Result<fs::path> DroppedFileStaging::stage(std::string_view name, std::string_view data_base64)
{
    auto decoded = decode_base64_strict(data_base64);
    if (!decoded)
        return std::unexpected("dropped file is not valid base64: " + decoded.error());
    auto const file_name = dropped_file_name(name);
    auto const counter = m_counter.fetch_add(1);
    auto const parent = QV_TRY(private_folder());
    auto const folder = parent / fmt::format("quorval-dropped-{}-{}", ::getpid(), counter);
    // An existing folder is accepted if it passes the same privacy test; any other failure ends
    // the call.
    if (::mkdir(folder.c_str(), 0700) != 0 && !(errno == EEXIST && is_private_folder(folder)))
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    auto const file = folder / file_name;
    // O_NOFOLLOW makes the open fail if the last component is a link, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // remainder. Empty data skips the loop and leaves an empty file.
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        auto const written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may overwrite errno.
            int const error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(std::error_code(error, std::generic_category())));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write as late as close, so the path is returned after
    // close has succeeded.
    if (::close(fd) != 0)
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    return file;
}

// ---------------------------------------------------------------------------
// Commands

void register_fs_watch_commands(AreaSetup& setup, std::shared_ptr<FileWatches> watches, std::shared_ptr<DroppedFileStaging> staging)
{
    // The handlers capture the shared pointers by value, which keeps the registry and the staging
    // alive as long as the handlers.
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::fs_watch, [watches](CommandCall& call) -> Reply {
        auto file_path = QV_TRY(call.arg<std::string>("filePath"));
        auto const id = QV_TRY(watches->watch(call.app(), file_path));
        return Json(id);
    });
    dispatcher.set_handler(CommandId::fs_unwatch, [watches](CommandCall& call) -> Reply {
        auto const id = QV_TRY(call.arg<std::uint64_t>("id"));
        watches->unwatch(id);
        return Json(nullptr);
    });
    dispatcher.set_handler(CommandId::fs_stage_dropped_file, [staging](CommandCall& call) -> Reply {
        auto name = QV_TRY(call.arg<std::string>("name"));
        auto data = QV_TRY(call.arg<std::string>("dataBase64"));
        auto const file = QV_TRY(staging->stage(name, data));
        return Json(file.string());
    });
}

} // namespace quorval
