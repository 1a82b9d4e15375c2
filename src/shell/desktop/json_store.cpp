/*
 * Keeps the JSON object of each store file in memory once it has been read, and writes it back in
 * save(). get(), set() and save() take the same mutex and then go through loaded(), which checks
 * the name with file_path() before it reads anything. What set() changes stays in memory until
 * save() is called for that file.
 */
#include "shell/desktop/json_store.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/desktop/state_file_internal.h"

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

static constexpr std::string_view kStoreLogTarget = "orvantis_lib::store";

JsonStore::JsonStore(fs::path folder, Now now)
    : m_folder(std::move(folder))
    , m_now(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); }))
{
}

Result<fs::path> JsonStore::file_path(std::string const& file) const
{
    auto const refused = [&] {
        return std::unexpected(fmt::format("\"{}\" is not a store file name inside the application data folder.", file));
    };
    if (file.empty() || file.find('\0') != std::string::npos)
        return refused();
    fs::path const relative(file);
    if (relative.is_absolute() || relative.has_root_path())
        return refused();
    // Judged part by part without resolving, so "a/../b" is refused although it would end up
    // inside the folder.
    for (auto const& part : relative) {
        // A trailing "/" yields an empty last part; "." and ".." could leave
        // the folder or name the folder itself.
        if (part.empty() || part == "." || part == "..")
            return refused();
    }
    return m_folder / relative;
}

// Callers hold m_mutex, which is not recursive, so this must not lock it. The pointer stays good
// after later loads, because std::map does not move its elements. A failed read is not cached, so
// the next call tries again.
Result<JsonStore::Loaded*> JsonStore::loaded(std::string const& file) const
{
    if (auto it = m_files.find(file); it != m_files.end())
        return &it->second;
    auto const path = QV_TRY(file_path(file));
    auto read = QV_TRY(read_json_object(path));
    if (read.corrupt) {
        log::warn(kStoreLogTarget, "a store file is not a JSON object; starting it empty",
            { { "path", path.string() }, { "error", read.problem } });
    }
    auto [it, added] = m_files.emplace(file, Loaded { std::move(read.object), read.corrupt });
    return &it->second;
}

std::optional<Json> JsonStore::get(std::string const& file, std::string const& key) const
{
    std::lock_guard lock(m_mutex);
    auto entry = loaded(file);
    if (!entry) {
        log::warn(kStoreLogTarget, "could not read a store file", { { "file", file }, { "error", entry.error() } });
        return std::nullopt;
    }
    auto const& object = (*entry)->object;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    // A copy, so the caller holds nothing of the cache once the lock is released.
    return *it;
}

void JsonStore::set(std::string const& file, std::string const& key, Json value)
{
    std::lock_guard lock(m_mutex);
    auto entry = loaded(file);
    if (!entry) {
        log::warn(kStoreLogTarget, "could not change a store file", { { "file", file }, { "error", entry.error() } });
        return;
    }
    (*entry)->object[key] = std::move(value);
}

Result<void> JsonStore::save(std::string const& file)
{
    std::lock_guard lock(m_mutex);
    auto* entry = QV_TRY(loaded(file));
    auto const path = QV_TRY(file_path(file));
    // Comes before the write, which would otherwise replace the only copy of the old content. The
    // flag is cleared after that succeeded, so later saves skip this step.
    if (entry->corrupt_on_disk) {
        auto aside = QV_TRY(set_aside_corrupt(path, m_now()));
        log::warn(kStoreLogTarget, "kept a corrupt store file aside", { { "path", aside.string() } });
        entry->corrupt_on_disk = false;
    }
    return write_pretty_json(path, entry->object);
}

} // namespace quorval::shell::desktop
