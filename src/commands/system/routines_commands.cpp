#include "commands/system/service_commands.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "services/routines.h"
#include "shell/desktop/desktop_entry.h"
#include "shell/shell.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quorval {

// QUORVAL_ROUTINES_TICK_MS shortens the wake thread's pace for the tests
// that watch a wake through the program; the program's own is 15 s.
static std::chrono::milliseconds routines_tick_from_environment()
{
    char const* text = std::getenv("QUORVAL_ROUTINES_TICK_MS");
    if (text == nullptr)
        return Routines::kTick;
    unsigned value = 0;
    auto const [end, error] = std::from_chars(text, text + std::strlen(text), value);
    if (error != std::errc() || *end != '\0' || value == 0)
        return Routines::kTick;
    return std::chrono::milliseconds(value);
}

static Reply routines_set_next_wake(Routines& routines, CommandCall& call)
{
    auto const at_ms = QV_TRY(call.optional_arg<double>("atMs"));
    routines.set_next_wake(routines_wake_time_from(at_ms));
    return Json(nullptr);
}

static Reply routines_hold_awake(Routines& routines, CommandCall&)
{
    routines.hold_awake();
    return Json(nullptr);
}

static Reply routines_release_awake(Routines& routines, CommandCall&)
{
    routines.release_awake();
    return Json(nullptr);
}

static Result<shell::desktop::Autostart> routines_autostart()
{
    return shell::desktop::Autostart::current({ std::string(shell::kStartHiddenArgument) });
}

static Reply routines_autostart_set(CommandCall& call)
{
    auto const enabled = QV_TRY(call.arg<bool>("enabled"));
    auto autostart = QV_TRY(routines_autostart());
    if (enabled)
        QV_TRY(autostart.enable());
    else
        QV_TRY(autostart.disable());
    return Json(nullptr);
}

static Reply routines_autostart_enabled(CommandCall&)
{
    auto const autostart = QV_TRY(routines_autostart());
    return Json(QV_TRY(autostart.is_enabled()));
}

void spawn_routines_wake_thread(shell::Shell& app)
{
    auto* routines = app.try_state<Routines>();
    if (routines == nullptr)
        return;
    // A failed emission is of no consequence: the next wake comes anyway.
    routines->start_wake_thread([&app] { (void)app.emit(std::string(kRoutinesWakeEvent), Json(nullptr)); });
}

void register_routines_commands(AreaSetup& setup)
{
    auto routines = setup.shell_state<Routines>();
    Routines::Options options;
    options.clock = setup.services().clock;
    options.tick = routines_tick_from_environment();
    routines->configure(std::move(options));
    // The wake thread starts with the shell's set-up; whatever runs then is
    // stopped and joined at exit, the hold's thread with it.
    setup.own("routines", [routines] { routines->shut_down(); });

    auto& dispatcher = setup.dispatcher();
    auto const bind = [routines](auto body) {
        return [routines, body](CommandCall& call) { return body(*routines, call); };
    };
    dispatcher.set_handler(CommandId::routines_autostart_enabled, routines_autostart_enabled);
    dispatcher.set_handler(CommandId::routines_autostart_set, routines_autostart_set);
    dispatcher.set_handler(CommandId::routines_hold_awake, bind(routines_hold_awake));
    dispatcher.set_handler(CommandId::routines_release_awake, bind(routines_release_awake));
    dispatcher.set_handler(CommandId::routines_set_next_wake, bind(routines_set_next_wake));
}

} // namespace quorval
