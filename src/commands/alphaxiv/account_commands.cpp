/*
 * Binds the account commands to one shared context and turns their outcomes into replies. Each
 * handler captures its own shared pointer, so the context lives at least as long as any of them
 * stays registered.
 */
#include "commands/alphaxiv/account_commands.h"

#include "alphaxiv/account.h"
#include "alphaxiv/credentials.h"
#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"

#include <string>
#include <utility>

namespace quorval {

void register_alphaxiv_account_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::alphaxiv_account,
        [context](CommandCall&) -> Reply { return alphaxiv::alphaxiv_account(*context); });
    dispatcher.set_handler(CommandId::alphaxiv_use_api_key, [context](CommandCall& call) -> Reply {
        // A key that is missing or not text ends the call here, before the account code runs.
        auto const key = QV_TRY(call.arg<std::string>("key"));
        auto account = alphaxiv::alphaxiv_use_api_key(*context, key);
        if (!account)
            return std::unexpected(Json(std::move(account).error()));
        return std::move(*account);
    });
    dispatcher.set_handler(CommandId::alphaxiv_sign_out, [context](CommandCall&) -> Reply {
        alphaxiv::alphaxiv_sign_out(*context);
        return Json(nullptr);
    });
}

} // namespace quorval
