// The machine commands through quorval-cli, answered for the machine the
// test runs on and checked against what the kernel and the release file
// tell the test by other routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_folder.h"
#include "tests/support/cli_session.h"

namespace quorval {
namespace {

std::string machine_cli_shell(char const* command)
{
    std::string out;
    if (FILE* pipe = ::popen(command, "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(MachineInfoCli, ProfileOfThisMachine)
{
    // Read from the program's own line, whose keys keep their order.
    test::TempFolder folder("quorval-machine-cli");
    auto const input = folder.path() / "in";
    auto const output = folder.path() / "out";
    std::ofstream(input) << R"({"id":1,"cmd":"system_profile","args":{}})" << "\n";
    ASSERT_EQ(test::run_cli_in_universes("QUORVAL_SECRETS=memory", {}, input, output), 0);
    std::ifstream lines(output);
    nlohmann::ordered_json answer;
    for (std::string line; std::getline(lines, line);) {
        auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("id", 0) == 1)
            answer = std::move(parsed);
    }
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    auto const& profile = answer["ok"];
    std::string keys;
    for (auto const& [key, value] : profile.items())
        keys += key + " ";
    EXPECT_EQ(keys, "os osVersion arch totalMemoryBytes ");
    EXPECT_EQ(profile["os"], "linux");
    EXPECT_EQ(profile["arch"], machine_cli_shell("uname -m"));

    // The shell's reading of the release file: its VERSION_ID up to the first non-digit.
    auto const version = machine_cli_shell(
        "sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$VERSION_ID\"' | grep -o '^[^0-9]*[0-9]*' | grep -o '[0-9]*$'");
    if (version.empty())
        EXPECT_TRUE(profile["osVersion"].is_null()) << profile.dump();
    else
        EXPECT_EQ(profile["osVersion"], version.substr(0, 6));

    // MemTotal in /proc/meminfo is the same page count in KiB.
    auto const kib = std::stoull(machine_cli_shell("awk '/^MemTotal:/ { print $2 }' /proc/meminfo"));
    EXPECT_EQ(profile["totalMemoryBytes"].get<std::uint64_t>(), kib * 1024);
}

TEST(MachineInfoCli, HostNameBatteryAndCrashReport)
{
    test::CliSession cli("QUORVAL_SECRETS=memory");
    std::ifstream kernel_name("/proc/sys/kernel/hostname");
    std::string name;
    std::getline(kernel_name, name);
    auto const shown = cli.ok("device_host_name");
    if (name.empty() || name == "localhost")
        EXPECT_TRUE(shown.is_null()) << shown.dump();
    else if (name.find('.') == std::string::npos)
        EXPECT_EQ(shown, name);
    else
        EXPECT_TRUE(shown.is_string() && name.starts_with(shown.get<std::string>())) << shown.dump();

    // A machine without a battery (a server, a container) answers null; one
    // with a battery a percent and the charging flag.
    bool has_battery = false;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/sys/class/power_supply", error)) {
        std::ifstream type(entry.path() / "type");
        std::string text;
        std::getline(type, text);
        has_battery |= text == "Battery";
    }
    auto const battery = cli.request("battery_status", nlohmann::json::object());
    if (!has_battery) {
        EXPECT_EQ(battery.value("ok", nlohmann::json("missing")), nullptr) << battery.dump();
    } else if (battery.contains("ok") && !battery["ok"].is_null()) {
        EXPECT_LE(battery["ok"]["percent"].get<int>(), 100);
        EXPECT_TRUE(battery["ok"]["charging"].is_boolean());
    }

    EXPECT_EQ(cli.ok("crash_report_take_previous"), nullptr);
    EXPECT_EQ(cli.ok("crash_report_take_previous"), nullptr);
}

} // namespace
} // namespace quorval
