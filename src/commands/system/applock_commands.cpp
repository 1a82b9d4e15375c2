#include "commands/system/service_commands.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "services/app_lock.h"
#include "services/app_services.h"

namespace quorval {

// The hashing (about 19 MiB and two passes) runs on the thread that made
// the call, as these rows are Sync.
static Reply applock_set_passcode(AppServices const& services, CommandCall& call)
{
    auto passcode = QV_TRY(call.arg<std::string>("passcode"));
    QV_TRY(set_applock_passcode(*services.credentials, std::move(passcode)));
    return Json(nullptr);
}

static Reply applock_verify_passcode(AppServices const& services, CommandCall& call)
{
    auto passcode = QV_TRY(call.arg<std::string>("passcode"));
    return Json(QV_TRY(verify_applock_passcode(*services.credentials, std::move(passcode))));
}

static Reply applock_has_passcode(AppServices const& services, CommandCall&)
{
    return Json(QV_TRY(has_applock_passcode(*services.credentials)));
}

static Reply applock_clear_passcode(AppServices const& services, CommandCall&)
{
    QV_TRY(clear_applock_passcode(*services.credentials));
    return Json(nullptr);
}

// Neither X11 nor Wayland lets a program keep its windows out of screenshots
// or screen sharing: the request is read and changes nothing.
static Reply applock_set_secure_window(CommandCall& call)
{
    (void)QV_TRY(call.arg<bool>("secure"));
    return Json(nullptr);
}

// No user verification of the system is asked for here: the answer is
// always false, whatever the reason.
static Reply applock_biometric_authenticate(CommandCall& call)
{
    (void)QV_TRY(call.arg<std::string>("reason"));
    return Json(false);
}

void register_applock_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::applock_biometric_authenticate, applock_biometric_authenticate);
    dispatcher.set_handler(CommandId::applock_clear_passcode, with_services(services, applock_clear_passcode));
    dispatcher.set_handler(CommandId::applock_has_passcode, with_services(services, applock_has_passcode));
    dispatcher.set_handler(CommandId::applock_set_passcode, with_services(services, applock_set_passcode));
    dispatcher.set_handler(CommandId::applock_set_secure_window, applock_set_secure_window);
    dispatcher.set_handler(CommandId::applock_verify_passcode, with_services(services, applock_verify_passcode));
}

} // namespace quorval
