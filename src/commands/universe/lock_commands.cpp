#include "commands/universe/lock_commands.h"

#include "areas/area_setup.h"
#include "base/atomic_file.h"
#include "services/app_services.h"
#include "base/runtime.h"
#include "dispatch/dispatcher.h"
#include "universe/universe_lock.h"

namespace quorval::universe {

static Reply lock_acquire(CommandCall& call, UniverseLocks& locks)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    auto const force = QV_TRY(call.arg<bool>("force"));
    auto status = QV_TRY(locks.acquire(root, force ? ForceTakeOver::Yes : ForceTakeOver::No));
    // Taking the lock is how a window opens a universe. A writer killed
    // mid-save there left its temporary file behind; with the lock ours no
    // other instance writes in the tree, so such files can go. The walk may
    // be long, so the answer does not wait for it.
    if (status.acquired)
        locks.runtime().spawn_blocking([root] { files::remove_temp_leftovers_in_tree(root); });
    return lock_status_json(status);
}

static Reply lock_release(CommandCall& call, UniverseLocks& locks)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    locks.release(root);
    return Json(nullptr);
}

void register_universe_lock_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::universe_lock_acquire,
        [locks = services.locks](CommandCall& call) { return lock_acquire(call, locks()); });
    dispatcher.set_handler(CommandId::universe_lock_release,
        [locks = services.locks](CommandCall& call) { return lock_release(call, locks()); });
}

} // namespace quorval::universe
