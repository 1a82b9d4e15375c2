/*
 * Keeps the add-in's settings, last-use times and pending pairing in memory behind separate
 * mutexes, and moves the settings between memory and the settings file. A load puts the saved
 * entry into the core through set_settings. Each change then edits the core under the exclusive
 * settings lock and returns a copy, and save_word_addin_settings takes its own snapshot for the
 * file. A command has to run word_addin_load_before_change before its change and the save after
 * it, because the changing methods themselves neither load nor write.
 */
#include "commands/integration/word_addin_state.h"

#include "base/log.h"
#include "base/runtime.h"
#include "platform/credential_store.h"
#include "services/app_services.h"
#include "shell/shell.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorval {

// The flag is atomic because this method can be called without the load lock, while
// load_before_change reads it under that lock alone.
void WordAddinCore::set_settings(settings::WordAddinSettings value)
{
    std::unique_lock lock(m_settings_mutex);
    m_settings = std::move(value);
    m_loaded = true;
}

void WordAddinCore::load_at_start(std::function<settings::WordAddinSettings()> const& read)
{
    // Held while `read` runs, so a command arriving during the start-up load waits here, then
    // finds the settings loaded and does not read the file again.
    std::lock_guard lock(m_load_mutex);
    if (!m_changed)
        set_settings(read());
}

void WordAddinCore::load_before_change(std::function<settings::WordAddinSettings()> const& read)
{
    std::lock_guard lock(m_load_mutex);
    if (!m_loaded)
        set_settings(read());
    // Set even when no read was needed: from here on a start-up load that has yet to run leaves
    // memory alone.
    m_changed = true;
}

settings::WordAddinSettings WordAddinCore::snapshot() const
{
    std::shared_lock lock(m_settings_mutex);
    return m_settings;
}

bool WordAddinCore::enabled() const
{
    std::shared_lock lock(m_settings_mutex);
    return m_settings.enabled;
}

// The copy is made under the same lock as the change, so it holds this change and none that comes
// later.
settings::WordAddinSettings WordAddinCore::set_enabled(bool enabled)
{
    std::unique_lock lock(m_settings_mutex);
    m_settings.enabled = enabled;
    return m_settings;
}

std::optional<settings::WordAddinSettings> WordAddinCore::remove_connection(std::string_view id)
{
    std::unique_lock lock(m_settings_mutex);
    // Erases all matches, not just the first: with ids a, b, a, removing "a" erases 2 and leaves
    // b. A count of 0 returns before the settings are copied.
    auto const removed = std::erase_if(m_settings.connections, [id](auto const& c) { return c.id == id; });
    if (removed == 0)
        return std::nullopt;
    return m_settings;
}

settings::WordAddinSettings WordAddinCore::clear_word_addin()
{
    std::unique_lock lock(m_settings_mutex);
    m_settings.connections.clear();
    m_settings.enabled = false;
    {
        // Nested inside the settings lock, so no reader of the settings sees the empty list before
        // the last-use times are gone too.
        std::lock_guard last_used(m_last_used_mutex);
        m_last_used.clear();
    }
    return m_settings;
}

settings::WordAddinSettings WordAddinCore::append_connection(settings::WordAddinConnection connection)
{
    std::unique_lock lock(m_settings_mutex);
    m_settings.connections.push_back(std::move(connection));
    return m_settings;
}

std::optional<std::uint64_t> WordAddinCore::last_used_at(std::string const& id) const
{
    std::lock_guard lock(m_last_used_mutex);
    auto const found = m_last_used.find(id);
    if (found == m_last_used.end())
        return std::nullopt;
    return found->second;
}

// Works on the caller's list and so needs no settings lock. The last-use lock is taken afresh for
// each connection, so the times need not belong to one instant.
std::vector<ConnectionInfo> WordAddinCore::connection_infos(
    std::vector<settings::WordAddinConnection> const& connections) const
{
    std::vector<ConnectionInfo> infos;
    infos.reserve(connections.size());
    for (auto const& connection : connections)
        infos.push_back({ connection.id, connection.label, connection.created_at, last_used_at(connection.id) });
    return infos;
}

std::optional<PendingPairingInfo> WordAddinCore::pending_info() const
{
    std::lock_guard lock(m_pairing_mutex);
    auto const& pending = m_pairing.pending;
    // A closed channel means that the route has stopped waiting. The entry may still be stored,
    // but it is no longer shown to the user.
    if (!pending || pending->answer.is_closed())
        return std::nullopt;
    return PendingPairingInfo { pending->id, pending->code, pending->label };
}

bool WordAddinCore::answer_pairing(std::string_view id, bool allow)
{
    // Declared before the lock so that it is destroyed after it: the request and its sender are
    // torn down once the pairing mutex is free.
    std::optional<PendingPairing> taken;
    std::lock_guard lock(m_pairing_mutex);
    // An answer to an older request fails here and leaves a newer one untouched.
    if (!m_pairing.pending || m_pairing.pending->id != id)
        return false;
    taken = std::exchange(m_pairing.pending, std::nullopt);
    // Sent under the lock, so a route that withdraws its request after a
    // time-out either finds the answer already delivered or the request gone.
    return taken->answer.send(allow);
}

std::uint64_t unix_seconds(rt::Clock const& clock)
{
    // The cast drops the fraction, so 1.9 s gives 1. A negative count has to become 0 before the
    // unsigned cast, which would turn -5 into a huge number.
    auto const since = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

Result<void> save_word_addin_settings(WordAddin& addin, platform::CredentialStore& store,
    rt::KeyedLocks& settings_files)
{
    std::lock_guard lock(addin.save_mutex);
    // The callback locks the settings only for the snapshot, so readers and changes are not held
    // up for the whole file update.
    return settings::update_app_settings(store, settings_files, [&addin](settings::AppSettings& stored) {
        settings::set_word_addin_settings(stored, addin.core->snapshot());
    });
}

namespace {

// The add-in's entry is in the file alone: the keychain's token is none of
// its business, and reading it at every start would open the keychain (and
// the bus) for every program, whether or not the add-in is ever used.
settings::WordAddinSettings read_saved_word_addin(platform::CredentialStore& store, rt::KeyedLocks& settings_files)
{
    return settings::word_addin_settings(settings::load_app_settings_without_token(store, settings_files));
}

} // namespace

void word_addin_autostart(WordAddinCore& core, platform::CredentialStore& store, rt::KeyedLocks& settings_files)
{
    core.load_at_start([&] { return read_saved_word_addin(store, settings_files); });
}

void word_addin_load_before_change(WordAddinCore& core, platform::CredentialStore& store,
    rt::KeyedLocks& settings_files)
{
    core.load_before_change([&] { return read_saved_word_addin(store, settings_files); });
}

// The job may run before or after the first command: the load lock and the change mark in the core
// make either order work.
void spawn_word_addin_autostart(shell::Shell& app, AppServices const& services)
{
    // The job holds what it needs itself: it may run after the shell is gone.
    services.runtime->spawn_blocking([core = app.state<WordAddin>().core, credentials = services.credentials,
                                         settings_files = services.settings_files] {
        word_addin_autostart(*core, *credentials, *settings_files);
    });
}

} // namespace quorval
