#include "commands/git/secret_store.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "platform/credential_store.h"

namespace quorval {

// The window's names live in a namespace of their own (window_secret_*): it
// can never read, replace or delete an entry the program keeps for itself.
// A store that cannot be read answers null, exactly as a missing entry does.
static Reply secret_store_get(AppServices const& services, CommandCall& call)
{
    auto key = QV_TRY(call.arg<std::string>("key"));
    auto value = platform::window_secret_get(*services.credentials, key);
    if (!value)
        return Json(nullptr);
    return Json(std::move(*value));
}

static Reply secret_store_set(AppServices const& services, CommandCall& call)
{
    auto key = QV_TRY(call.arg<std::string>("key"));
    auto value = QV_TRY(call.arg<std::string>("value"));
    QV_TRY(platform::window_secret_set(*services.credentials, key, value));
    return Json(nullptr);
}

static Reply secret_store_delete(AppServices const& services, CommandCall& call)
{
    auto key = QV_TRY(call.arg<std::string>("key"));
    QV_TRY(platform::window_secret_delete(*services.credentials, key));
    return Json(nullptr);
}

void register_secret_store_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::secret_store_get, with_services(services, secret_store_get));
    dispatcher.set_handler(CommandId::secret_store_set, with_services(services, secret_store_set));
    dispatcher.set_handler(CommandId::secret_store_delete, with_services(services, secret_store_delete));
}

} // namespace quorval
