// The credential store: secrets kept by service and entry name outside the
// program's files. On Linux the store is the desktop's Secret Service, reached
// through libsecret; tests and the command-line program use an in-memory store
// that never touches a keyring. libsecret and GLib stay behind this header.
//
// Two services divide the secrets: kGitService holds git tokens, SSH key pairs
// and trusted host keys; kAppService holds every other secret of the program.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorval::rt {
class Clock;
class Runtime;
}

namespace quorval::platform {

inline constexpr std::string_view kGitService = "com.orvantis.git";
inline constexpr std::string_view kAppService = "com.orvantis.app";

/// Why a store call failed; the caller picks its message from the kind.
struct StoreError {
    enum class Kind {
        Unavailable, ///< The store, or the entry, could not be opened.
        Failed,      ///< The store was reached and refused or failed the call.
    };
    Kind kind = Kind::Failed;
    std::string text; ///< The store's own description, never a secret.

    friend bool operator==(StoreError const&, StoreError const&) = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

/// One credential store. Every call returns within the store's time limit:
/// a store that does not answer in time gives a Failed error.
class CredentialStore {
public:
    virtual ~CredentialStore();

    /// nullopt when the entry does not exist.
    [[nodiscard]] virtual StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view name) = 0;
    /// Creates the entry or replaces its value. The value is kept byte for byte.
    [[nodiscard]] virtual StoreResult<void> set(std::string_view service, std::string_view name, std::string_view value) = 0;
    /// Removing an entry that does not exist succeeds.
    [[nodiscard]] virtual StoreResult<void> remove(std::string_view service, std::string_view name) = 0;
};

/// A store in process memory, for tests and for runs that must not touch a
/// keyring. It counts its calls and can be told to fail them, so tests can
/// check that a call never reached the store and how failures are worded.
class MemoryCredentialStore final : public CredentialStore {
public:
    [[nodiscard]] StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view name) override;
    [[nodiscard]] StoreResult<void> set(std::string_view service, std::string_view name, std::string_view value) override;
    [[nodiscard]] StoreResult<void> remove(std::string_view service, std::string_view name) override;

    /// While set, every call fails with this error and changes nothing.
    void fail_with(std::optional<StoreError> error);
    /// While set, every call first waits `delay` on `clock` (a test's
    /// ManualClock, so the test decides when a slow store answers) and only
    /// then does its work; a zero delay or no clock waits for nothing.
    void delay_calls(std::chrono::steady_clock::duration delay, std::shared_ptr<rt::Clock> clock);
    /// How many calls reached the store, failed ones included.
    std::size_t call_count() const;
    /// The entry's value without counting a call; nullopt when absent.
    std::optional<std::string> peek(std::string_view service, std::string_view name) const;
    std::size_t entry_count() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_entries;
    std::optional<StoreError> m_failure;
    std::size_t m_calls = 0;
    std::chrono::steady_clock::duration m_delay {};
    std::shared_ptr<rt::Clock> m_delay_clock;

    void wait_out_delay();
};

/// The desktop's Secret Service through libsecret. Each entry is an item of
/// the default collection with the attributes `service` and `account` (the
/// entry name), labelled "<name>.<service>".
class SecretServiceStore final : public CredentialStore {
public:
    /// An unresponsive service, or an unlock prompt nobody answers, would
    /// otherwise hold the caller forever; 25 s is D-Bus' own reply limit.
    static constexpr std::chrono::milliseconds kDefaultTimeout { 25'000 };

    /// Each call runs on `runtime`'s blocking pool, which outlives the store.
    explicit SecretServiceStore(rt::Runtime& runtime, std::chrono::milliseconds timeout = kDefaultTimeout);

    [[nodiscard]] StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view name) override;
    [[nodiscard]] StoreResult<void> set(std::string_view service, std::string_view name, std::string_view value) override;
    [[nodiscard]] StoreResult<void> remove(std::string_view service, std::string_view name) override;

private:
    rt::Runtime& m_runtime;
    std::chrono::milliseconds m_timeout;
};

/// The store the environment asks for: the in-memory store when the
/// environment variable QUORVAL_SECRETS is "memory", else the Secret Service.
/// The program makes one at start-up and hands it to whatever needs secrets.
std::shared_ptr<CredentialStore> make_credential_store(rt::Runtime& runtime);

// The operations the rest of the program uses, on a given store.
// Reads never fail: a missing entry and every failure give nullopt. Writes and
// deletes fail with "keychain unavailable: ", "keychain write failed: " or
// "keychain delete failed: " followed by the store's description.

/// Entry names of the git service are used as given; their owner normalises them.
std::optional<std::string> git_keychain_get(CredentialStore& store, std::string_view name);
[[nodiscard]] Result<void> git_keychain_set(CredentialStore& store, std::string_view name, std::string_view value);
[[nodiscard]] Result<void> git_keychain_delete(CredentialStore& store, std::string_view name);

/// Entry names of the application service are trimmed of Unicode white space
/// at both ends. An empty trimmed name reads as nullopt and deletes as a
/// success without a store call.
std::optional<std::string> app_keychain_get(CredentialStore& store, std::string_view name);
/// Writes under the name as given; callers use app_keychain_set_checked.
[[nodiscard]] Result<void> app_keychain_set(CredentialStore& store, std::string_view name, std::string_view value);
[[nodiscard]] Result<void> app_keychain_delete(CredentialStore& store, std::string_view name);
/// Trims the name, fails with "secret key must not be empty" when nothing is
/// left, and writes the value, untrimmed, under the trimmed name.
[[nodiscard]] Result<void> app_keychain_set_checked(CredentialStore& store, std::string_view name, std::string_view value);

/// The window's own entries of the application service. Every name the
/// window chooses is kept under kWindowSecretPrefix, so no name it sends can
/// reach an entry the program owns (the OpenReview password and session, the
/// app-lock passcode, the universes' keys, the MCP token). Names are trimmed
/// as app_keychain_* trims them, before the prefix is added.
inline constexpr std::string_view kWindowSecretPrefix = "window:";

/// The entry name a window-chosen name is kept under; nullopt for a blank name.
std::optional<std::string> window_secret_entry(std::string_view name);
/// nullopt for a blank name (without a store call), a missing entry or any failure.
std::optional<std::string> window_secret_get(CredentialStore& store, std::string_view name);
/// Fails with "secret key must not be empty" for a blank name; the value is kept as given.
[[nodiscard]] Result<void> window_secret_set(CredentialStore& store, std::string_view name, std::string_view value);
/// A blank name succeeds without a store call.
[[nodiscard]] Result<void> window_secret_delete(CredentialStore& store, std::string_view name);

} // namespace quorval::platform
