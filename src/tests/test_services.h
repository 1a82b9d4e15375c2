// The application services a command test starts from: the program's, with
// an in-memory credential store so no test reaches the desktop's keyring.
// A test replaces whatever else it fakes.
#pragma once

#include "platform/credential_store.h"
#include "app_services.h"

#include <memory>

namespace quorval::test {

inline AppServices make_test_services(rt::Runtime& runtime,
    std::shared_ptr<platform::CredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>())
{
    return make_app_services(runtime, std::move(credentials));
}

} // namespace quorval::test
