// The app lock's passcode: kept only as its Argon2id hash, in the
// application's credential-store service under "applock.passcode.v1".
// Nothing of the lock's state lives in the process.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace quorval {

namespace platform {
class CredentialStore;
}

inline constexpr std::string_view kAppLockPasscodeEntry = "applock.passcode.v1";

/// Hashes `passcode` with a fresh salt and stores the hash, replacing any
/// earlier one. Fails with "passcode must be at least 4 characters" (Unicode
/// characters), "passcode hash failed: …" or the store's sentence. The
/// passcode is wiped once hashed.
[[nodiscard]] Result<void> set_applock_passcode(platform::CredentialStore& store, std::string passcode);
/// Whether `passcode` matches the stored hash; false when none is stored or
/// the store cannot be read. A stored value that is no PHC string fails with
/// "stored hash invalid: …". The passcode is wiped once checked.
[[nodiscard]] Result<bool> verify_applock_passcode(platform::CredentialStore& store, std::string passcode);
/// Whether a passcode is stored. A store that cannot be read fails with its
/// sentence rather than answering false: a locked keyring must not look
/// like an app without a lock.
[[nodiscard]] Result<bool> has_applock_passcode(platform::CredentialStore& store);
/// Deletes the stored hash; nothing stored is a success.
[[nodiscard]] Result<void> clear_applock_passcode(platform::CredentialStore& store);

} // namespace quorval
