// What the application knows about the Word add-in: its saved setting
// (turned on, paired connections), when each connection was last used, the
// one pairing request that waits for the user and the recent pairing
// requests that the rate limit counts; and saving that setting.
//
// Locks: the load lock is taken before the settings lock, the settings lock
// always before the last-use lock, and the pairing lock is never held
// together with any of them.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/oneshot.h"
#include "commands/integration/word_addin_host.h"
#include "settings/app_settings.h"

#include <cstdint>
#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

struct AppServices;
namespace platform {
class CredentialStore;
}
namespace rt {
class KeyedLocks;
}
namespace shell {
class Shell;
}

/// One paired connection as the front end lists it.
struct ConnectionInfo {
    std::string id;
    std::string label;
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> last_used_at; ///< None until an authenticated request since start.

    friend bool operator==(ConnectionInfo const&, ConnectionInfo const&) = default;
};

/// The pairing request that waits for the user's answer.
struct PendingPairing {
    std::string id;
    std::string code;
    std::string label;
    /// The waiting route holds the receiving end; while it exists the
    /// request is live.
    rt::OneShotSender<bool> answer;
};

struct PairingState {
    /// When accepted pairing requests arrived, oldest first.
    std::deque<rt::SteadyTime> attempts;
    std::optional<PendingPairing> pending;
};

/// Why a pairing request is not put to the user.
enum class PairingRefusal : std::uint8_t {
    BadCode,
    Busy,
    RateLimited,
    /// The system's random source gave no id.
    NoRandom,
};

/// An accepted pairing request: what the user is shown, and where the answer arrives.
struct PairingTicket {
    PendingPairingInfo info;
    rt::OneShotReceiver<bool> answer;
};

class WordAddinCore {
public:
    /// Replaces the settings; from then on they count as loaded.
    void set_settings(settings::WordAddinSettings value);
    /// The start-up load: replaces the settings with what `read` gives,
    /// unless a change came first (which loaded them itself).
    void load_at_start(std::function<settings::WordAddinSettings()> const& read);
    /// Called before every change of the settings: loads them with `read`
    /// when nothing has yet, so that a change made before the start-up load
    /// neither loses the saved connections nor is undone by that load.
    void load_before_change(std::function<settings::WordAddinSettings()> const& read);
    /// A copy of the settings.
    [[nodiscard]] settings::WordAddinSettings snapshot() const;
    [[nodiscard]] bool enabled() const;
    /// Sets the flag; the settings afterwards.
    settings::WordAddinSettings set_enabled(bool enabled);
    /// Removes every connection with this id (byte for byte); the settings
    /// afterwards, or none when nothing was removed. Last use is kept.
    std::optional<settings::WordAddinSettings> remove_connection(std::string_view id);
    /// No connections, disabled, last use forgotten; a pending pairing stays.
    settings::WordAddinSettings clear_word_addin();
    /// Appends a newly paired connection; the settings afterwards.
    settings::WordAddinSettings append_connection(settings::WordAddinConnection connection);

    /// Unix seconds of the connection's last authenticated request.
    [[nodiscard]] std::optional<std::uint64_t> last_used_at(std::string const& id) const;
    /// The connections in their order, with their last use.
    [[nodiscard]] std::vector<ConnectionInfo> connection_infos(
        std::vector<settings::WordAddinConnection> const& connections) const;

    /// The live pending request, if any.
    [[nodiscard]] std::optional<PendingPairingInfo> pending_info() const;
    /// Hands the user's answer to the pending request `id`. True only when
    /// that request was pending and its route received the answer; the
    /// request is consumed whenever the id matches.
    bool answer_pairing(std::string_view id, bool allow);

    // The pairing route's operations (word_addin_pairing.cpp).

    /// Checks the trimmed `code`, refuses while another live request waits or
    /// after 5 accepted requests within 600 s on `clock`, and makes the new
    /// pending request.
    [[nodiscard]] std::expected<PairingTicket, PairingRefusal> begin_pairing(std::string_view code,
        std::optional<std::string> const& label, rt::Clock& clock);
    /// Removes the pending request only when it is still `id`, so a late
    /// clean-up never removes a newer one.
    void clear_pending_pairing(std::string_view id);
    /// The id of the connection whose token this is, comparing every digest
    /// in constant time; records the use at `clock`'s wall time.
    [[nodiscard]] std::optional<std::string> verify_addin_token(std::string_view token, rt::Clock const& clock);

private:
    std::mutex m_load_mutex;
    std::atomic<bool> m_loaded = false;
    bool m_changed = false; ///< Under the load lock.
    mutable std::shared_mutex m_settings_mutex;
    settings::WordAddinSettings m_settings;
    mutable std::mutex m_last_used_mutex;
    std::map<std::string, std::uint64_t, std::less<>> m_last_used;
    mutable std::mutex m_pairing_mutex;
    PairingState m_pairing;
};

/// The managed state of the add-in, one per process.
struct WordAddin {
    static constexpr std::string_view kStateName = "WordAddin";
    /// The Word routes hold a second reference.
    std::shared_ptr<WordAddinCore> core = std::make_shared<WordAddinCore>();
    /// Held for the whole of one save of the setting.
    std::mutex save_mutex;
};

/// Writes the add-in's current settings as the "wordAddin" entry of the
/// application settings. The copy is taken inside the settings file's
/// load-modify-save, under the save lock, so whichever save runs last writes
/// what memory holds then, and changes to other entries made meanwhile are kept.
/// `settings_files` is the services' table of the settings file's writers.
[[nodiscard]] Result<void> save_word_addin_settings(WordAddin& addin, platform::CredentialStore& store,
    rt::KeyedLocks& settings_files);

/// Reads the saved setting into memory: defaults when it is missing or
/// unreadable. Never writes the file. Does nothing once a change was made.
void word_addin_autostart(WordAddinCore& core, platform::CredentialStore& store, rt::KeyedLocks& settings_files);
/// What a command runs before it changes the setting: the saved setting
/// into memory first, when the start-up load has not put it there yet.
void word_addin_load_before_change(WordAddinCore& core, platform::CredentialStore& store,
    rt::KeyedLocks& settings_files);
/// word_addin_autostart on the blocking pool, for the application's set-up.
void spawn_word_addin_autostart(shell::Shell& app, AppServices const& services);

/// Whole seconds since 1970 of `clock`'s wall time; 0 before 1970.
[[nodiscard]] std::uint64_t unix_seconds(rt::Clock const& clock);

} // namespace quorval
