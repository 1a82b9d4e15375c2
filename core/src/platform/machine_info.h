// Facts about this machine for the application's information commands: the
// operating-system release, the physical memory, the batteries under
// /sys/class/power_supply and the host name. The readers take the text or the
// folder they read, so tests hand them fixtures; the *_current() functions
// read this machine.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::platform {

/// The value of VERSION_ID in an os-release text, unquoted; nullopt when the
/// text has no such line.
std::optional<std::string> os_release_version_id(std::string_view os_release);
/// The first run of decimal digits in `version`, at most 6 of them; nullopt
/// when it has no digit.
std::optional<std::string> leading_version_digits(std::string_view version);
/// VERSION_ID's digits from /etc/os-release, else /usr/lib/os-release.
std::optional<std::string> os_version_digits_current();

/// The installed physical memory in bytes, as sysinfo(2) reports it; 0 when
/// the call fails.
std::uint64_t total_memory_bytes_current();

/// The system's host name as gethostname(2) gives it; nullopt when that
/// fails or the name is not UTF-8.
std::optional<std::string> host_name_current();
/// The host name the application shows: white space trimmed, trailing dots
/// dropped, one ".local" or ".localdomain" ending removed, trimmed again;
/// nullopt when nothing is left or the name is "localhost" in any case.
std::optional<std::string> clean_host_name(std::string_view raw);

inline constexpr std::string_view kPowerSupplyRoot = "/sys/class/power_supply";

enum class BatteryState : std::uint8_t { Unknown, Charging, Discharging, Full, NotCharging, Empty };

/// One battery's charge, in mWh.
struct BatteryReading {
    BatteryState state = BatteryState::Unknown;
    double energy_mwh = 0;
    double full_mwh = 0;
};

/// The batteries under `root` (a power_supply class folder), by name: the
/// entries whose `type` is "Battery" and whose `present` is not "0", less
/// those that tell their charge only as a percentage (`capacity` alone). A
/// missing folder is no battery; a folder that cannot be read fails with
/// the system's reason.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_batteries(std::filesystem::path const& root);
/// The battery in `folder`: its status and its energy from `energy_now` and
/// `energy_full`, or from `charge_now` and `charge_full` times the voltage.
/// Fails with "Device capacity value is unknown" or "Device voltage value is
/// unknown" when those values are missing.
[[nodiscard]] Result<BatteryReading> read_battery(std::filesystem::path const& folder);
/// The percentage the application shows: energy over full energy, clamped to
/// 0..1, times 100, rounded half away from zero; nullopt when both are 0.
std::optional<std::uint8_t> battery_percent(BatteryReading const& reading);
/// Whether the battery counts as charging: charging, full, or on line power
/// without charging.
bool battery_charging(BatteryState state);

} // namespace quorval::platform
