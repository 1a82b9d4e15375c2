/*
 * Loads, changes and saves the settings file, and keeps the MCP token in the credential store
 * instead of in that file. The public load, save, update and prune calls first take the file's
 * keyed lock and then use helpers that take none, so each read, change and write is one step for
 * callers sharing the same locks. Loading falls back to defaults where saving reports an error.
 * Keys the parser does not know travel in `extra`, so a save writes them back.
 */
#include "settings/app_settings.h"
#include "base/read_file.h"

#include "base/atomic_file.h"
#include "base/keyed_lock.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "platform/app_dirs.h"
#include "platform/credential_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

namespace quorval::settings {

namespace {

constexpr std::string_view kAppSettingsLogTarget = "app_settings";

// The settings file's key in `writes`, held until the answer is destroyed.
// When the path cannot be resolved nothing is read or written, so there is
// nothing to hold.
std::optional<rt::KeyedLock> lock_settings_file(rt::KeyedLocks& writes)
{
    auto const path = app_settings_path();
    if (!path)
        return std::nullopt;
    return std::optional<rt::KeyedLock>(std::in_place, writes, rt::path_lock_key(*path));
}

// Missing and Failed stay apart because a save may simply create a missing file, but has to keep a
// copy of one it cannot read.
enum class ReadOutcome { Missing, Failed, Read };

struct FileText {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string text;
};

FileText read_file(std::filesystem::path const& path)
{
    auto read = files::read_file(path);
    // The outer result carries a read error; an empty optional inside it means that there is no
    // file.
    if (!read.has_value())
        return { ReadOutcome::Failed, {} };
    if (!read->has_value())
        return { ReadOutcome::Missing, {} };
    return { ReadOutcome::Read, std::move(**read) };
}

std::string wrong_type(std::string_view key)
{
    return fmt::format("invalid type for `{}`", key);
}

Result<std::optional<std::string>> read_text(Json const& value, std::string_view key)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        return std::unexpected(wrong_type(key));
    return value.get<std::string>();
}

Result<std::optional<std::vector<std::string>>> read_roots(Json const& value)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_array())
        return std::unexpected(wrong_type("recentRoots"));
    std::vector<std::string> roots;
    // One item that is not text fails the whole list, and with it the whole settings parse; no
    // item is dropped silently.
    for (auto const& item : value) {
        if (!item.is_string())
            return std::unexpected(wrong_type("recentRoots"));
        roots.push_back(item.get<std::string>());
    }
    return roots;
}

Result<std::optional<std::map<std::string, std::string>>> read_bookmarks(Json const& value)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object())
        return std::unexpected(wrong_type("bookmarks"));
    std::map<std::string, std::string> bookmarks;
    // A key given twice keeps its last value, as in any JSON map.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string())
            return std::unexpected(wrong_type("bookmarks"));
        bookmarks[it.key()] = it.value().get<std::string>();
    }
    return bookmarks;
}

std::optional<Json> read_free(Json const& value)
{
    // A null counts as absent, so the next save leaves the key out instead of writing null back.
    if (value.is_null())
        return std::nullopt;
    return json::without_duplicate_keys(value);
}

std::optional<std::string> stored_token(platform::CredentialStore& store)
{
    return platform::app_keychain_get(store, kMcpTokenEntry);
}

Result<void> write_file(std::filesystem::path const& path, AppSettings const& settings)
{
    auto const text = app_settings_text(settings);
    auto written = files::atomic_write_blocking(path, std::string_view(text));
    if (!written) {
        auto const& error = written.error();
        // An operating system failure is told by its error code; the other kinds carry their own
        // message.
        if (error.kind == files::IoError::Kind::Os)
            return std::unexpected(os_error_text(error.code));
        return std::unexpected(error.message);
    }
    return {};
}

// A file that cannot be read may still hold what the user had; keep a copy
// beside it before a save replaces it.
Result<void> keep_unreadable_aside(std::filesystem::path const& path)
{
    auto const current = read_file(path);
    if (current.outcome == ReadOutcome::Missing)
        return {};
    // A file that parses needs no copy, because its unknown keys are held in `extra`. Both a
    // failed read and a failed parse go on to the copy.
    if (current.outcome == ReadOutcome::Read && parse_app_settings(current.text).has_value())
        return {};
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto aside = path;
    aside += fmt::format(".corrupt-{}", ms);
    // A name already taken gets a counter: ".corrupt-5", then ".corrupt-5-1", then ".corrupt-5-2".
    // Each round starts again from `path`, so the suffixes do not pile up.
    for (int n = 1; std::filesystem::exists(aside); ++n) {
        aside = path;
        aside += fmt::format(".corrupt-{}-{}", ms, n);
    }
    std::error_code code;
    std::filesystem::copy_file(path, aside, std::filesystem::copy_options::none, code);
    // An error here ends save_locked before write_file, so the only copy of the unreadable text is
    // not replaced.
    if (code)
        return std::unexpected(os_error_text(code));
    log::warn(kAppSettingsLogTarget, "kept an unreadable settings file aside", { log::Field("copy", aside.filename().string()) });
    return {};
}

Result<void> save_locked(platform::CredentialStore& store, AppSettings const& settings)
{
    auto const path = QV_TRY(app_settings_path());
    // The token goes to the store before the file is touched, because the file text never holds
    // it. If the store refuses, the save ends with the file as it was.
    if (settings.mcpToken)
        QV_TRY(platform::app_keychain_set(store, kMcpTokenEntry, *settings.mcpToken));
    QV_TRY(keep_unreadable_aside(path));
    return write_file(path, settings);
}

// `path` is set once it is resolved, even when the file is missing or unreadable; `settings` then
// holds the defaults.
struct FileState {
    std::optional<std::filesystem::path> path;
    AppSettings settings;
};

FileState read_current()
{
    FileState state;
    auto path = app_settings_path();
    if (!path)
        return state;
    state.path = *path;
    // Callers hold the settings lock, which keeps this from removing the temporary file of a save
    // that runs under the same locks.
    files::remove_temp_leftovers_of(*path);
    auto const file = read_file(*path);
    if (file.outcome != ReadOutcome::Read)
        return state;
    auto parsed = parse_app_settings(file.text);
    if (!parsed) {
        log::warn(kAppSettingsLogTarget, "settings file is unreadable; using defaults", { log::Field("error", parsed.error()) });
        return state;
    }
    state.settings = std::move(*parsed);
    return state;
}

AppSettings load_locked(platform::CredentialStore& store)
{
    auto state = read_current();
    auto& settings = state.settings;
    auto const from_file = std::move(settings.mcpToken);
    // Moving from an optional leaves it holding a moved-from string, so without the reset an empty
    // token could pass for a real one.
    settings.mcpToken.reset();
    // The store wins over the file. With "X" stored and "Y" in the file the result is "X"; with
    // nothing stored, "Y" is used and handed to the store.
    if (auto stored = stored_token(store)) {
        settings.mcpToken = std::move(stored);
    } else if (from_file) {
        settings.mcpToken = from_file;
        if (!platform::app_keychain_set(store, kMcpTokenEntry, *from_file).has_value())
            return settings; // The file keeps the token until the store takes it.
    }
    // The rewrite drops the token because app_settings_text never writes one. When it fails the
    // token is still in the file, so the next load tries again.
    if (from_file && state.path) {
        // The token sits in the clear in the file; now that the store holds
        // one, rewrite the file without it at once.
        if (auto written = write_file(*state.path, settings); !written)
            log::warn(kAppSettingsLogTarget, "could not rewrite the settings file without its token", { log::Field("error", written.error()) });
    }
    return settings;
}

// As load_locked, for callers that have no use for the token the store
// holds: the file's record, without calling the store. Only a token still in
// the file calls it, to be moved there; the record is then load_locked's,
// token and all, so a save that follows keeps the token where it is.
AppSettings load_locked_leaving_store(platform::CredentialStore& store)
{
    auto state = read_current();
    if (!state.settings.mcpToken)
        return std::move(state.settings);
    // load_locked reads the file afresh and does not take over `state`; both reads happen under
    // the caller's lock.
    return load_locked(store);
}

Result<WordAddinConnection> decode_connection(Json const& value)
{
    return json::decode_struct<WordAddinConnection>(value, "ConnectionRecord",
        json::StructOptions(json::ArrayForm::Allowed), json::field("id", &WordAddinConnection::id),
        json::field("label", &WordAddinConnection::label),
        json::field("createdAt", &WordAddinConnection::created_at),
        json::field("tokenSha256", &WordAddinConnection::token_sha256));
}

Result<std::vector<WordAddinConnection>> decode_connections(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<WordAddinConnection> connections;
    connections.reserve(value.size());
    // One connection that cannot be decoded fails the whole list, and word_addin_settings then
    // answers with default settings.
    for (auto const& element : value)
        connections.push_back(QV_TRY(decode_connection(element)));
    return connections;
}

} // namespace

Result<WordAddinSettings> decode_word_addin(Json const& value)
{
    return json::decode_struct<WordAddinSettings>(value, "WordAddinSettings",
        json::StructOptions(json::ArrayForm::Allowed),
        json::field("enabled", &WordAddinSettings::enabled, json::WhenAbsent::KeepDefault),
        json::field("connections", &WordAddinSettings::connections, json::WhenAbsent::KeepDefault,
            decode_connections));
}

Json word_addin_json(WordAddinSettings const& word_addin)
{
    Json connections = Json::array();
    for (auto const& connection : word_addin.connections) {
        Json record = Json::object();
        record["id"] = connection.id;
        record["label"] = connection.label;
        record["createdAt"] = connection.created_at;
        record["tokenSha256"] = connection.token_sha256;
        connections.push_back(std::move(record));
    }
    Json out = Json::object();
    out["enabled"] = word_addin.enabled;
    out["connections"] = std::move(connections);
    return out;
}

WordAddinSettings word_addin_settings(AppSettings const& settings)
{
    // A missing key and a value that does not decode give the same answer, the defaults, so a
    // caller cannot tell them apart.
    auto const found = std::ranges::find(settings.extra, kWordAddinKey, &std::pair<std::string, Json>::first);
    if (found == settings.extra.end())
        return {};
    auto decoded = decode_word_addin(found->second);
    return decoded ? std::move(*decoded) : WordAddinSettings {};
}

void set_word_addin_settings(AppSettings& settings, WordAddinSettings const& word_addin)
{
    auto value = word_addin_json(word_addin);
    auto const found = std::ranges::find(settings.extra, kWordAddinKey, &std::pair<std::string, Json>::first);
    // Replacing the value in place keeps the key's position in `extra`, and so its place in the
    // written file.
    if (found != settings.extra.end())
        found->second = std::move(value);
    else
        settings.extra.emplace_back(std::string(kWordAddinKey), std::move(value));
}

void add_recent_root(AppSettings& settings, std::string root)
{
    auto& roots = settings.recentRoots ? *settings.recentRoots : settings.recentRoots.emplace();
    // Erasing first keeps each root once: adding "B" to "A", "B" gives "B", "A". The comparison is
    // by exact text, so two spellings of one folder are two roots.
    std::erase(roots, root);
    roots.insert(roots.begin(), std::move(root));
    // The newest root is at the front, so the cut drops the ones opened longest ago.
    if (roots.size() > kMaxRecentRoots)
        roots.resize(kMaxRecentRoots);
}

Result<AppSettings> parse_app_settings(std::string_view text)
{
    // Repeated keys are kept in the tree so that the loop can judge them: a declared key given
    // twice is an error, while an unknown one takes its last value.
    auto const tree = QV_TRY(json::parse_strict(text, json::DuplicateKeys::Keep));
    if (!tree.is_object())
        return std::unexpected(std::string("expected an object at the top level"));
    AppSettings settings;
    // These views point into the tree's keys, so the tree has to outlive them.
    std::vector<std::string_view> seen;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        auto const& key = it.key();
        auto const& value = it.value();
        // A key added to this test also needs its own branch below, because the last `else` stores
        // whatever remains as "prefs".
        bool const declared = key == "recentRoots" || key == "lastRoot" || key == "openWindows" || key == "bookmarks"
            || key == "mcpToken" || key == "prefs";
        if (!declared) {
            auto const found = std::ranges::find(settings.extra, key, &std::pair<std::string, Json>::first);
            if (found != settings.extra.end())
                found->second = json::without_duplicate_keys(value);
            else
                settings.extra.emplace_back(key, json::without_duplicate_keys(value));
            continue;
        }
        if (std::ranges::find(seen, key) != seen.end())
            return std::unexpected(json::duplicate_field(key));
        seen.push_back(key);
        if (key == "recentRoots")
            settings.recentRoots = QV_TRY(read_roots(value));
        else if (key == "lastRoot")
            settings.lastRoot = QV_TRY(read_text(value, key));
        else if (key == "openWindows")
            settings.openWindows = read_free(value);
        else if (key == "bookmarks")
            settings.bookmarks = QV_TRY(read_bookmarks(value));
        else if (key == "mcpToken")
            settings.mcpToken = QV_TRY(read_text(value, key));
        else
            settings.prefs = read_free(value);
    }
    return settings;
}

std::string app_settings_text(AppSettings const& settings)
{
    // No branch below writes mcpToken, and load_locked relies on that to clear the token from the
    // file.
    Json out = Json::object();
    if (settings.recentRoots)
        out["recentRoots"] = *settings.recentRoots;
    if (settings.lastRoot)
        out["lastRoot"] = *settings.lastRoot;
    // Keys inside the free-form values are sorted, while the top level keeps the order in which
    // this function adds them.
    if (settings.openWindows)
        out["openWindows"] = json::with_sorted_keys(*settings.openWindows);
    if (settings.bookmarks) {
        Json bookmarks = Json::object();
        for (auto const& [root, bookmark] : *settings.bookmarks)
            bookmarks[root] = bookmark;
        out["bookmarks"] = std::move(bookmarks);
    }
    if (settings.prefs)
        out["prefs"] = json::with_sorted_keys(*settings.prefs);
    // A parsed `extra` holds no declared key, so this loop does not overwrite the values set
    // above.
    for (auto const& [key, value] : settings.extra)
        out[key] = json::with_sorted_keys(value);
    return json::to_pretty(out, json::KeyOrder::Declared);
}

Result<std::filesystem::path> app_settings_path()
{
    auto const dirs = platform::AppDirs::current();
    if (!dirs.roaming_data)
        return std::unexpected(std::string("could not resolve user data dir"));
    auto const folder = *dirs.roaming_data / "orvantis";
    std::error_code code;
    // An existing folder is no error. Asking for the path therefore creates the folder as a side
    // effect, for loads as well as saves.
    std::filesystem::create_directories(folder, code);
    if (code)
        return std::unexpected(os_error_text(code));
    return folder / "settings.json";
}

AppSettings load_app_settings(platform::CredentialStore& store, rt::KeyedLocks& writes)
{
    auto const lock = lock_settings_file(writes);
    return load_locked(store);
}

AppSettings load_app_settings_without_token(platform::CredentialStore& store, rt::KeyedLocks& writes)
{
    auto const lock = lock_settings_file(writes);
    auto settings = load_locked_leaving_store(store);
    // The record can still hold a token here, when one was found in the file and load_locked moved
    // it to the store.
    settings.mcpToken.reset();
    return settings;
}

Result<void> save_app_settings(platform::CredentialStore& store, rt::KeyedLocks& writes, AppSettings const& settings)
{
    auto const lock = lock_settings_file(writes);
    return save_locked(store, settings);
}

Result<void> update_app_settings(platform::CredentialStore& store, rt::KeyedLocks& writes,
    std::function<void(AppSettings&)> const& change)
{
    auto const lock = lock_settings_file(writes);
    auto settings = load_locked(store);
    // `change` runs with the lock held; a call from it to another function here that locks would
    // ask for the same key again. It sees the defaults when the file could not be read.
    change(settings);
    return save_locked(store, settings);
}

Result<void> update_app_settings_if(platform::CredentialStore& store, rt::KeyedLocks& writes,
    std::function<Save(AppSettings&)> const& change)
{
    auto const lock = lock_settings_file(writes);
    auto settings = load_locked(store);
    // Save::No skips only this save; load_locked may already have rewritten the file to take a
    // token out of it.
    if (change(settings) == Save::No)
        return {};
    return save_locked(store, settings);
}

bool has_workspace_state(std::filesystem::path const& root)
{
    std::error_code code;
    // A lookup that fails also counts as false here; recent_root_state is the one that tells
    // absence from failure.
    if (!std::filesystem::exists(root, code))
        return false;
    return std::filesystem::exists(root / kWorkspaceStateFile, code);
}

RecentRootState recent_root_state(std::filesystem::path const& root)
{
    // An empty path does not exist, so without this test it would count as Unreachable and pruning
    // would keep it.
    if (root.empty())
        return RecentRootState::NotAUniverse;
    std::error_code code;
    auto const folder = std::filesystem::status(root, code);
    // A missing folder may be on a drive that is not connected now, so it is Unreachable. Only a
    // folder that is there but lacks the state file is NotAUniverse.
    if (!std::filesystem::exists(folder))
        return RecentRootState::Unreachable;
    auto const state = std::filesystem::status(root / kWorkspaceStateFile, code);
    if (std::filesystem::exists(state))
        return RecentRootState::Present;
    // A lookup that failed for another reason than absence (permissions, I/O)
    // says nothing about the universe, so it must not make it forgotten.
    if (state.type() == std::filesystem::file_type::not_found)
        return RecentRootState::NotAUniverse;
    return RecentRootState::Unreachable;
}

std::vector<std::string> existing_recent_roots(std::span<std::string const> roots)
{
    std::vector<std::string> kept;
    for (auto const& root : roots) {
        if (recent_root_state(root) == RecentRootState::Present)
            kept.push_back(root);
    }
    return kept;
}

Result<std::vector<std::string>> prune_recent_roots(platform::CredentialStore& store, rt::KeyedLocks& writes)
{
    // Every start prunes, and the roots are in the file alone: the store is
    // left alone unless the file still holds a token, and a save without a
    // token leaves the stored one as it is.
    auto const lock = lock_settings_file(writes);
    auto settings = load_locked_leaving_store(store);
    // `present` is the answer and `stored` is what the file keeps. With A present, B on an
    // unplugged drive and C without a state file, `present` is A and `stored` is A, B.
    std::vector<std::string> present;
    auto const roots = settings.recentRoots.value_or(std::vector<std::string> {});
    std::vector<std::string> stored;
    for (auto const& root : roots) {
        switch (recent_root_state(root)) {
        case RecentRootState::Present:
            present.push_back(root);
            stored.push_back(root);
            break;
        case RecentRootState::Unreachable:
            stored.push_back(root);
            break;
        case RecentRootState::NotAUniverse:
            break;
        }
    }
    // `stored` only ever leaves roots out, so an equal size means that nothing was dropped and the
    // file need not be written.
    if (stored.size() == roots.size())
        return present;
    settings.recentRoots = std::move(stored);
    // The last root follows the same rule as the list: one that is merely unreachable is kept.
    if (settings.lastRoot && recent_root_state(*settings.lastRoot) == RecentRootState::NotAUniverse)
        settings.lastRoot.reset();
    // A failed save returns its error in place of the list, although the roots were already sorted
    // out.
    QV_TRY(save_locked(store, settings));
    return present;
}

AppSettings peek_app_settings()
{
    auto const dirs = platform::AppDirs::current();
    if (!dirs.roaming_data)
        return {};
    // The path is put together here because app_settings_path would create the folder. It must
    // stay the same as the path built there.
    auto const file = read_file(*dirs.roaming_data / "orvantis" / "settings.json");
    if (file.outcome != ReadOutcome::Read)
        return {};
    auto parsed = parse_app_settings(file.text);
    // This is the file's record alone, read without the lock: the token is set only if the file
    // still holds one, and a file that does not parse gives the defaults without a log entry.
    return parsed ? std::move(*parsed) : AppSettings {};
}

} // namespace quorval::settings
