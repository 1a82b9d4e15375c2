#include "services/app_lock.h"

#include "base/crypto.h"
#include "platform/credential_store.h"
#include "platform/passcode_hash.h"

#include <cstddef>

namespace quorval {

static constexpr std::size_t kAppLockMinCharacters = 4;

// Wipes the passcode however the call ends.
struct AppLockWipe {
    std::string& secret;
    ~AppLockWipe() { crypto::wipe(secret); }
};

static std::size_t applock_character_count(std::string_view text)
{
    // The text is UTF-8 (it came as a JSON string): each character has one
    // byte that is not a continuation byte.
    std::size_t count = 0;
    for (char const c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

Result<void> set_applock_passcode(platform::CredentialStore& store, std::string passcode)
{
    AppLockWipe const wipe { passcode };
    if (applock_character_count(passcode) < kAppLockMinCharacters)
        return std::unexpected(std::string("passcode must be at least 4 characters"));
    auto hashed = platform::hash_passcode(passcode);
    if (!hashed.has_value())
        return std::unexpected("passcode hash failed: " + hashed.error());
    return platform::app_keychain_set_checked(store, kAppLockPasscodeEntry, *hashed);
}

Result<bool> verify_applock_passcode(platform::CredentialStore& store, std::string passcode)
{
    AppLockWipe const wipe { passcode };
    auto const stored = platform::app_keychain_get(store, kAppLockPasscodeEntry);
    if (!stored)
        return false;
    auto matches = platform::verify_passcode(*stored, passcode);
    if (!matches.has_value())
        return std::unexpected("stored hash invalid: " + matches.error());
    return *matches;
}

Result<bool> has_applock_passcode(platform::CredentialStore& store)
{
    auto stored = store.get(platform::kAppService, kAppLockPasscodeEntry);
    if (!stored.has_value()) {
        auto const& error = stored.error();
        return std::unexpected(error.kind == platform::StoreError::Kind::Unavailable
                ? "keychain unavailable: " + error.text
                : "keychain read failed: " + error.text);
    }
    return stored->has_value();
}

Result<void> clear_applock_passcode(platform::CredentialStore& store)
{
    return platform::app_keychain_delete(store, kAppLockPasscodeEntry);
}

} // namespace quorval
