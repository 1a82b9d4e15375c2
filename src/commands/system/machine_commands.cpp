#include "commands/system/service_commands.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "platform/machine_info.h"

namespace quorval {

#if defined(__x86_64__)
static constexpr std::string_view kMachineArch = "x86_64";
#elif defined(__aarch64__)
static constexpr std::string_view kMachineArch = "aarch64";
#else
static constexpr std::string_view kMachineArch = "unknown";
#endif

// Task rows run on the blocking pool already: the reads below may block.
static Reply system_profile(CommandCall&)
{
    Json profile = Json::object();
    profile["os"] = "linux";
    auto const version = platform::os_version_digits_current();
    profile["osVersion"] = version ? Json(*version) : Json(nullptr);
    profile["arch"] = kMachineArch;
    profile["totalMemoryBytes"] = platform::total_memory_bytes_current();
    return profile;
}

static Reply battery_status(CommandCall&)
{
    auto const batteries = QV_TRY(platform::list_batteries(platform::kPowerSupplyRoot));
    if (batteries.empty())
        return Json(nullptr);
    auto const reading = QV_TRY(platform::read_battery(batteries.front()));
    auto const percent = platform::battery_percent(reading);
    if (!percent)
        return Json(nullptr);
    Json status = Json::object();
    status["percent"] = *percent;
    status["charging"] = platform::battery_charging(reading.state);
    return status;
}

static Reply device_host_name(CommandCall&)
{
    auto const raw = platform::host_name_current();
    auto const name = raw ? platform::clean_host_name(*raw) : std::nullopt;
    return name ? Json(*name) : Json(nullptr);
}

// No crash report of an earlier run is kept on this system.
static Reply crash_report_take_previous(CommandCall&)
{
    return Json(nullptr);
}

void register_machine_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::battery_status, battery_status);
    dispatcher.set_handler(CommandId::crash_report_take_previous, crash_report_take_previous);
    dispatcher.set_handler(CommandId::device_host_name, device_host_name);
    dispatcher.set_handler(CommandId::system_profile, system_profile);
}

} // namespace quorval
