#include "commands/git/secret_store.h"

#include "dispatch/dispatcher.h"
#include "platform/credential_store.h"

namespace quorval {

// A store that cannot be read answers null, exactly as a missing entry does.
static Reply secret_store_get(CommandCall& call)
{
    auto key = QV_TRY(call.arg<std::string>("key"));
    auto value = platform::app_keychain_get(key);
    if (!value)
        return Json(nullptr);
    return Json(std::move(*value));
}

static Reply secret_store_set(CommandCall& call)
{
    auto key = QV_TRY(call.arg<std::string>("key"));
    auto value = QV_TRY(call.arg<std::string>("value"));
    QV_TRY(platform::app_keychain_set_checked(key, value));
    return Json(nullptr);
}

static Reply secret_store_delete(CommandCall& call)
{
    auto key = QV_TRY(call.arg<std::string>("key"));
    QV_TRY(platform::app_keychain_delete(key));
    return Json(nullptr);
}

void register_secret_store_commands(Dispatcher& dispatcher)
{
    dispatcher.set_handler(CommandId::secret_store_get, secret_store_get);
    dispatcher.set_handler(CommandId::secret_store_set, secret_store_set);
    dispatcher.set_handler(CommandId::secret_store_delete, secret_store_delete);
}

} // namespace quorval
