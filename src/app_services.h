// Start-up's assembly of the application services: the one place that makes
// every table the command areas keep in AppServices, so it sits above them
// all. What the services are is services/app_services.h; code below start-up
// receives them and never makes them.
#pragma once

#include "services/app_services.h"

#include <memory>

namespace quorval {

namespace platform {
class CredentialStore;
}
namespace rt {
class Runtime;
}

/// The program's services on `runtime`: the system clock, real task ids, the
/// credential store the environment picks, this system's facts, the service
/// addresses with the environment's overrides, and empty tables.
[[nodiscard]] AppServices make_app_services(rt::Runtime& runtime);
/// The same with a credential store of the caller's.
[[nodiscard]] AppServices make_app_services(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> credentials);

} // namespace quorval
