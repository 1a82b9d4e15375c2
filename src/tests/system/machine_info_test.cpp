// The machine facts' readers on fixtures: os-release texts, host names, and
// power-supply trees built here the way the kernel lays them out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/machine_info.h"
#include "support/temp_folder.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;

// One os-release text with the digits expected from it. The expected value is nullopt both when
// the text has no VERSION_ID line and when that line holds an empty value.
struct MachineVersionCase {
    char const* os_release;
    std::optional<std::string> digits;
};

TEST(MachineInfo, VersionIdDigitsFromOsRelease)
{
    // The texts vary in what surrounds the value: double quotes, single quotes, no quotes, a
    // carriage return before the newline, and no newline at the end. None of these may reach the
    // digits.
    MachineVersionCase const cases[] = {
        { "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12" },
        { "NAME=Ubuntu\nVERSION_ID=\"22.04\"\nVERSION=\"22.04.3 LTS\"\n", "22" },
        { "VERSION_ID='39'\n", "39" },
        { "VERSION_ID=3.19.1\r\n", "3" },
        { "VERSION_ID=\"v2024.1234567\"", "2024" },
        { "VERSION_ID=12345678\n", "123456" },    // at most six digits
        { "NAME=Arch Linux\nBUILD_ID=rolling\n", std::nullopt }, // rolling releases have none
        { "VERSION_ID=\"\"\n", std::nullopt },
        { "# VERSION_ID=11\nNAME=x\n", std::nullopt },
        { "VERSION_CODENAME=bookworm\nVERSION=\"12 (bookworm)\"\n", std::nullopt }, // VERSION is not VERSION_ID
    };
    for (auto const& c : cases) {
        // Reading goes in two steps: the value of the key is taken out of the text, then its
        // digits are cut. For "v2024.1234567" the leading letter is skipped and the digits stop at
        // the dot, which gives "2024". A text without the key ends after the first step.
        auto const id = platform::os_release_version_id(c.os_release);
        auto const digits = id ? platform::leading_version_digits(*id) : std::nullopt;
        EXPECT_EQ(digits, c.digits) << c.os_release;
    }
}

TEST(MachineInfo, HostNamesAsShown)
{
    // The rows fix an order of steps. The dot at the end of "Laptop.local." has to go before the
    // ending can match, and the comparison with localhost has to follow the removal of the ending,
    // or "localhost.localdomain" would be shown. That comparison ignores case, although the
    // endings do not. ".local" leaves nothing, so it has no name to show.
    std::pair<char const*, std::optional<std::string>> const cases[] = {
        { "Laptop.local.", "Laptop" },
        { "Laptop.local", "Laptop" },
        { "  build-box \n", "build-box" },
        { "desk.localdomain", "desk" },
        { "desk.local.localdomain", "desk.local" }, // one ending only
        { "desk.LOCAL", "desk.LOCAL" },              // the endings are lower case
        { "lab.example.org...", "lab.example.org" },
        { "localhost.localdomain", std::nullopt },
        { "  LOCALHOST  ", std::nullopt },
        { "LocalHost.local", std::nullopt },
        { ".local", std::nullopt },
        { "", std::nullopt },
        { " \t ", std::nullopt },
    };
    for (auto const& [raw, shown] : cases)
        EXPECT_EQ(platform::clean_host_name(raw), shown) << '"' << raw << '"';
}

// A power_supply folder as the kernel lays it out: one folder a supply, one
// file an attribute.
class MachineBatteries : public ::testing::Test {
protected:
    // An attribute left out of the map has no file at all, which is how the tests express a value
    // the driver does not report.
    void supply(std::string const& name, std::map<std::string, std::string> const& attributes)
    {
        // The power_supply folder comes into being with the first supply, so a test that adds none
        // has no such folder.
        auto const folder = root() / name;
        fs::create_directories(folder);
        for (auto const& [attribute, value] : attributes)
            std::ofstream(folder / attribute) << value << '\n';
    }
    // The root is one level below the temporary folder, which leaves room beside it for files that
    // are not supplies.
    fs::path root() const { return m_folder.path() / "power_supply"; }

    // googletest builds a new fixture for each test, so supplies of one test are not seen by
    // another.
    test::TempFolder m_folder { "quorval-batteries" };
};

TEST_F(MachineBatteries, ReadingsOfTheDriversKinds)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string> attributes;
        std::optional<std::uint8_t> percent; // nullopt: no answer
        bool charging;
    };
    // Percentages are rounded to the nearest: 42.5 becomes 43, while 42.4 stays 42. A reading of
    // 120 % is cut to 100. With a full value of zero, something left counts as 100 and nothing
    // left gives no answer. "Full" and "Not charging" count as charging; "Unknown", "Discharging"
    // and a missing status do not.
    Case const cases[] = {
        { "energy", { { "type", "Battery" }, { "status", "Discharging" }, { "energy_now", "42500000" }, { "energy_full", "100000000" } }, 43, false },
        { "charge", { { "type", "Battery" }, { "status", "Charging" }, { "charge_now", "2000000" }, { "charge_full", "4000000" }, { "voltage_now", "11400000" } }, 50, true },
        { "charge-design-voltage", { { "type", "Battery" }, { "status", "Full" }, { "charge_now", "3000000" }, { "charge_full", "3000000" }, { "voltage_min_design", "7600000" } }, 100, true },
        { "on-line-power", { { "type", "Battery" }, { "status", "Not charging" }, { "energy_now", "80000000" }, { "energy_full", "100000000" } }, 80, true },
        { "overfull", { { "type", "Battery" }, { "status", "Unknown" }, { "energy_now", "120000" }, { "energy_full", "100000" } }, 100, false },
        { "full-zero", { { "type", "Battery" }, { "status", "Discharging" }, { "energy_now", "5" }, { "energy_full", "0" } }, 100, false },
        { "both-zero", { { "type", "Battery" }, { "status", "Discharging" }, { "energy_now", "0" }, { "energy_full", "0" } }, std::nullopt, false },
        { "half-down", { { "type", "Battery" }, { "energy_now", "424" }, { "energy_full", "1000" } }, 42, false },
    };
    for (auto const& c : cases) {
        supply(c.name, c.attributes);
        auto const reading = platform::read_battery(root() / c.name);
        ASSERT_TRUE(reading.has_value()) << c.name << ": " << reading.error();
        EXPECT_EQ(platform::battery_percent(*reading), c.percent) << c.name;
        EXPECT_EQ(platform::battery_charging(reading->state), c.charging) << c.name;
    }
}

TEST_F(MachineBatteries, MissingValuesAreTheLayersErrors)
{
    // A battery that reports charge needs a voltage before its values can be used, and a voltage
    // of zero counts as none. BAT2 reports energy and needs no voltage, but lacks its full value,
    // so it gets the other message.
    supply("BAT0", { { "type", "Battery" }, { "status", "Discharging" }, { "charge_now", "2000000" }, { "charge_full", "4000000" } });
    supply("BAT1", { { "type", "Battery" }, { "status", "Discharging" }, { "charge_now", "1" }, { "charge_full", "2" }, { "voltage_now", "0" } });
    supply("BAT2", { { "type", "Battery" }, { "status", "Discharging" }, { "energy_now", "1000" } });
    EXPECT_EQ(platform::read_battery(root() / "BAT0").error(), "Device voltage value is unknown");
    EXPECT_EQ(platform::read_battery(root() / "BAT1").error(), "Device voltage value is unknown");
    EXPECT_EQ(platform::read_battery(root() / "BAT2").error(), "Device capacity value is unknown");
}

TEST_F(MachineBatteries, ListingKeepsPresentBatteriesWithEnergiesInNameOrder)
{
    supply("AC", { { "type", "Mains" }, { "online", "1" } });
    supply("BAT1", { { "type", "Battery" }, { "energy_now", "1" }, { "energy_full", "2" } });
    // BAT0 has charge values but no voltage. It is listed all the same, so listing asks less of a
    // battery than read_battery does. It is also made after BAT1, so the order expected below is
    // not the order of creation.
    supply("BAT0", { { "type", "Battery" }, { "charge_now", "1" }, { "charge_full", "2" } });
    supply("hidpp_battery_0", { { "type", "Battery" }, { "capacity", "55" } }); // a mouse: a percentage only
    // This one has both energy values, so its present flag of 0 is what keeps it out of the list.
    supply("BAT2", { { "type", "Battery" }, { "present", "0" }, { "energy_now", "0" }, { "energy_full", "0" } });
    auto const listed = platform::list_batteries(root());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].filename(), "BAT0");
    EXPECT_EQ((*listed)[1].filename(), "BAT1");
}

TEST_F(MachineBatteries, NoFolderIsNoBatteryAndAnUnreadableOneFails)
{
    auto const none = platform::list_batteries(root() / "absent");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // A regular file stands for a folder that exists but cannot be listed. Unlike a folder with
    // its permissions removed, it also fails when the tests run as root.
    std::ofstream(m_folder.path() / "a-file") << "x";
    EXPECT_FALSE(platform::list_batteries(m_folder.path() / "a-file").has_value());
}

} // namespace
} // namespace quorval
