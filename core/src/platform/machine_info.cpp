/*
 * Reads facts about the Linux machine: the OS version digits, total memory, a cleaned host name
 * and the batteries' charge. The string helpers take text that is passed in, while the functions
 * ending in _current read the system and hand the text on where it needs parsing. For batteries,
 * list_batteries() picks the folders, read_battery() turns one folder into energies in mWh, and
 * battery_percent() and battery_charging() interpret that reading. Nothing is cached or shared
 * between calls, so each call sees the present state of the system.
 */
#include "platform/machine_info.h"

#include "base/read_file.h"
#include "base/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include <sys/sysinfo.h>
#include <unistd.h>

namespace quorval::platform {

// os-release(5): KEY=value lines; a value may be quoted with " or ', and
// inside double quotes a backslash escapes the next character.
static std::string machine_unquote_value(std::string_view value)
{
    // An unquoted value is returned as it stands, backslashes included.
    if (value.empty() || (value.front() != '"' && value.front() != '\''))
        return std::string(value);
    char const quote = value.front();
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        char const c = value[i];
        // Text after the closing quote is dropped; a value whose quote is never closed runs to its
        // end.
        if (c == quote)
            break;
        // The escaped character is pushed without the quote test, so "a\"b" yields a"b. A
        // backslash at the very end has nothing to escape and is kept.
        if (c == '\\' && quote == '"' && i + 1 < value.size()) {
            out.push_back(value[++i]);
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> os_release_version_id(std::string_view os_release)
{
    constexpr std::string_view kKey = "VERSION_ID=";
    std::optional<std::string> found;
    while (!os_release.empty()) {
        auto const end = os_release.find('\n');
        auto line = os_release.substr(0, end);
        // At the last line `end` is npos, and npos + 1 would wrap to 0 and give the same text
        // again; the empty view ends the loop instead.
        os_release = end == std::string_view::npos ? std::string_view() : os_release.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.starts_with(kKey))
            found = machine_unquote_value(line.substr(kKey.size())); // the last assignment counts, as in a shell
    }
    return found;
}

// Skips to the first digit and takes the run that starts there, at most six digits: "24.04" gives
// "24", "v12.3" gives "12". Text without a digit, the empty string included, gives nullopt.
std::optional<std::string> leading_version_digits(std::string_view version)
{
    auto const is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto const first = std::ranges::find_if(version, is_digit);
    if (first == version.end())
        return std::nullopt;
    std::string digits;
    for (auto it = first; it != version.end() && is_digit(*it) && digits.size() < 6; ++it)
        digits.push_back(*it);
    return digits;
}

std::optional<std::string> os_version_digits_current()
{
    for (char const* path : { "/etc/os-release", "/usr/lib/os-release" }) {
        auto text = files::read_file(path);
        if (!text.has_value() || !text->has_value())
            continue;
        // The first readable file decides. If it has no VERSION_ID the answer is nullopt, and the
        // second path is not tried.
        auto const id = os_release_version_id(**text);
        return id ? leading_version_digits(*id) : std::nullopt;
    }
    return std::nullopt;
}

// Returns 0 when the system call fails, so callers must read 0 as unknown.
std::uint64_t total_memory_bytes_current()
{
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    // totalram counts blocks of mem_unit bytes; a unit of 0 is taken as 1 so the product does not
    // collapse to 0. The cast below comes before the multiplication, which keeps it in 64 bits.
    auto const unit = info.mem_unit == 0 ? 1u : info.mem_unit;
    return static_cast<std::uint64_t>(info.totalram) * unit;
}

std::optional<std::string> host_name_current()
{
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is never offered to the call, so `name` stays terminated
    // even if a long name is cut.
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    std::string text(name);
    if (!is_valid_utf8(text))
        return std::nullopt;
    return text;
}

static bool machine_equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Strips trailing dots first, so that "box.local." still matches the suffix and becomes "box". One
// suffix at most is removed, and its match is case-sensitive. "localhost.localdomain" shrinks to
// "localhost" and therefore gives nullopt, as does a name with nothing left.
std::optional<std::string> clean_host_name(std::string_view raw)
{
    auto name = trim_unicode_white_space(raw);
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.ends_with(".local"))
        name.remove_suffix(std::string_view(".local").size());
    else if (name.ends_with(".localdomain"))
        name.remove_suffix(std::string_view(".localdomain").size());
    name = trim_unicode_white_space(name);
    if (name.empty() || machine_equal_ignoring_ascii_case(name, "localhost"))
        return std::nullopt;
    return std::string(name);
}

// ---- Batteries ----

// One attribute of a power-supply folder, trimmed; nullopt when the file is
// missing or unreadable (the driver does not offer it).
static std::optional<std::string> machine_attribute(std::filesystem::path const& folder, char const* name)
{
    auto text = files::read_file(folder / name);
    if (!text.has_value() || !text->has_value())
        return std::nullopt;
    return std::string(trim_unicode_white_space(**text));
}

// Accepts only a whole decimal integer: empty text or trailing characters, as in "12x", give
// nullopt. This relies on machine_attribute() having trimmed the line end.
static std::optional<double> machine_number_attribute(std::filesystem::path const& folder, char const* name)
{
    auto const text = machine_attribute(folder, name);
    if (!text)
        return std::nullopt;
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return static_cast<double>(value);
}

// Tests existence, not readability; a failed lookup counts as absent.
static bool machine_has_attribute(std::filesystem::path const& folder, char const* name)
{
    std::error_code ignored;
    return std::filesystem::exists(folder / name, ignored);
}

// A battery that says how full it is only as a percentage has no energy to
// compare: such batteries are not listed at all.
static bool machine_relative_only(std::filesystem::path const& folder)
{
    bool const energy = machine_has_attribute(folder, "energy_now") || machine_has_attribute(folder, "energy_full");
    bool const charge = machine_has_attribute(folder, "charge_now") || machine_has_attribute(folder, "charge_full");
    return !energy && !charge && machine_has_attribute(folder, "capacity");
}

Result<std::vector<std::filesystem::path>> list_batteries(std::filesystem::path const& root)
{
    std::error_code error;
    std::filesystem::directory_iterator it(root, error);
    // A system without this folder simply has no batteries, which is not an error.
    if (error == std::errc::no_such_file_or_directory)
        return std::vector<std::filesystem::path> {};
    if (error)
        return std::unexpected(error.message());
    std::vector<std::filesystem::path> folders;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return std::unexpected(error.message());
        folders.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result order repeatable.
    std::ranges::sort(folders);
    std::vector<std::filesystem::path> batteries;
    for (auto const& folder : folders) {
        if (machine_attribute(folder, "type") != "Battery")
            continue;
        // Only an explicit "0" excludes a battery. A missing attribute is nullopt, which differs
        // from "0", so the battery stays.
        if (machine_attribute(folder, "present") == "0")
            continue;
        if (machine_relative_only(folder))
            continue;
        batteries.push_back(folder);
    }
    return batteries;
}

// Matches are exact and case-sensitive; a missing or unrecognised status becomes Unknown.
static BatteryState machine_battery_state(std::optional<std::string> const& status)
{
    if (!status)
        return BatteryState::Unknown;
    if (*status == "Charging")
        return BatteryState::Charging;
    if (*status == "Discharging")
        return BatteryState::Discharging;
    if (*status == "Full")
        return BatteryState::Full;
    if (*status == "Not charging")
        return BatteryState::NotCharging;
    if (*status == "Empty")
        return BatteryState::Empty;
    return BatteryState::Unknown;
}

Result<BatteryReading> read_battery(std::filesystem::path const& folder)
{
    BatteryReading reading;
    reading.state = machine_battery_state(machine_attribute(folder, "status"));
    // Energies are in µWh, charges in µAh and voltages in µV.
    auto const energy_now = machine_number_attribute(folder, "energy_now");
    auto const energy_full = machine_number_attribute(folder, "energy_full");
    // Energies are used only as a pair; with one missing, both figures come from the charges, so
    // the ratio never mixes the two sources.
    if (energy_now && energy_full) {
        reading.energy_mwh = *energy_now / 1000.0;
        reading.full_mwh = *energy_full / 1000.0;
        return reading;
    }
    auto const charge_now = machine_number_attribute(folder, "charge_now");
    auto const charge_full = machine_number_attribute(folder, "charge_full");
    if (!charge_now || !charge_full)
        return std::unexpected(std::string("Device capacity value is unknown"));
    std::optional<double> voltage;
    // The first positive voltage in this order wins. The reset keeps a zero or negative last
    // candidate from surviving the loop.
    for (char const* name : { "voltage_now", "voltage_min_design", "voltage_max_design" }) {
        voltage = machine_number_attribute(folder, name);
        if (voltage && *voltage > 0)
            break;
        voltage.reset();
    }
    if (!voltage)
        return std::unexpected(std::string("Device voltage value is unknown"));
    // µAh × µV = 1e-12 Wh; in mWh that is a factor of 1e-9.
    reading.energy_mwh = *charge_now * *voltage / 1e9;
    reading.full_mwh = *charge_full * *voltage / 1e9;
    return reading;
}

std::optional<std::uint8_t> battery_percent(BatteryReading const& reading)
{
    // As 32-bit floats, so 0/0 is NaN (no answer) and x/0 is infinity (full).
    float const ratio = static_cast<float>(reading.energy_mwh) / static_cast<float>(reading.full_mwh);
    if (std::isnan(ratio))
        return std::nullopt;
    // The inner clamp turns infinity into 1 and negative ratios into 0, so the result fits the
    // 8-bit cast. Halves round up: 3 of 8 mWh is 37.5 and gives 38.
    float const percent = std::clamp(std::clamp(ratio, 0.0f, 1.0f) * 100.0f, 0.0f, 100.0f);
    return static_cast<std::uint8_t>(std::round(percent));
}

// Full and NotCharging count as charging too; Discharging, Empty and Unknown do not.
bool battery_charging(BatteryState state)
{
    return state == BatteryState::Charging || state == BatteryState::Full || state == BatteryState::NotCharging;
}

} // namespace quorval::platform
