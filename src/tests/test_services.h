// The application services a command test starts from: the program's, with
// an in-memory credential store so no test reaches the desktop's keyring.
// A test replaces whatever else it fakes.
#pragma once

#include "platform/credential_store.h"
#include "app_services.h"
#include "services/app_services.h"
#include "universe/lock_table.h"

#include <memory>
#include <string>

namespace quorval::test {

inline AppServices make_test_services(rt::Runtime& runtime,
    std::shared_ptr<platform::CredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>())
{
    return make_app_services(runtime, std::move(credentials));
}

/// Counts `root` as a universe this process holds open, as a lock acquired
/// through the commands would, without a lock file or heartbeat.
inline void hold_universe_open(AppServices const& services, std::string root)
{
    services.lock_table->insert(universe::HeldLock(std::move(root), [] { }));
}

} // namespace quorval::test
