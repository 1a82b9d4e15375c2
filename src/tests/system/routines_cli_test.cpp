// The routines commands through quorval-cli: the launch-at-login entry, a
// due wake time, and the hold without a system bus.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_home.h"
#include "tests/support/cli_session.h"

namespace quorval {
namespace {

using namespace std::chrono_literals;
using RoutinesCliJson = nlohmann::json;

std::string routines_cli_read(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program, with no system bus and a wake check every 100 ms.
std::string routines_cli_environment(test::TempHome const& home)
{
    return "QUORVAL_SECRETS=memory QUORVAL_ROUTINES_TICK_MS=100 DBUS_SYSTEM_BUS_ADDRESS=unix:path="
        + (home.root() / "no-bus").string() + " HOME=" + home.root().string() + "/home XDG_CONFIG_HOME="
        + home.config().string();
}

TEST(RoutinesCli, AutostartEntryWrittenAndRemoved)
{
    test::TempHome home;
    test::CliSession cli(routines_cli_environment(home));
    auto const entry = home.config() / "autostart" / "quorval.desktop";
    EXPECT_EQ(cli.ok("routines_autostart_enabled"), false);
    EXPECT_EQ(cli.ok("routines_autostart_set", RoutinesCliJson { { "enabled", true } }), nullptr);
    EXPECT_EQ(cli.ok("routines_autostart_enabled"), true);
    auto const text = routines_cli_read(entry);
    EXPECT_NE(text.find("Exec="), std::string::npos) << text;
    EXPECT_NE(text.find(" --start-hidden\n"), std::string::npos) << "a login launch must start hidden:\n" << text;

    // The desktop's own switch in the entry turns it off.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(cli.ok("routines_autostart_enabled"), false);

    EXPECT_EQ(cli.ok("routines_autostart_set", RoutinesCliJson { { "enabled", false } }), nullptr);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(cli.ok("routines_autostart_enabled"), false);
    EXPECT_EQ(cli.ok("routines_autostart_set", RoutinesCliJson { { "enabled", false } }), nullptr);
    EXPECT_FALSE(cli.error("routines_autostart_set", RoutinesCliJson { { "enabled", "yes" } }).empty());
}

TEST(RoutinesCli, DueWakeEmitsOnceAndIsConsumed)
{
    test::TempHome home;
    test::CliSession cli(routines_cli_environment(home));
    auto const now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // A time far ahead, then cleared: nothing comes of either.
    EXPECT_EQ(cli.ok("routines_set_next_wake", RoutinesCliJson { { "atMs", now_ms + 3'600'000 } }), nullptr);
    EXPECT_EQ(cli.ok("routines_set_next_wake", RoutinesCliJson { { "atMs", nullptr } }), nullptr);
    EXPECT_EQ(cli.ok("routines_set_next_wake", RoutinesCliJson::object()), nullptr);
    std::this_thread::sleep_for(400ms);
    cli.ok("routines_release_awake");
    EXPECT_TRUE(cli.take_events("routines://wake").empty()) << "a wake without a wake time";

    EXPECT_EQ(cli.ok("routines_set_next_wake", RoutinesCliJson { { "atMs", now_ms - 1000.5 } }), nullptr);
    auto const payload = cli.wait_for_event("routines://wake", [](auto const&) { return true; }, 10s);
    EXPECT_TRUE(payload.is_null());
    // Several ticks later the consumed time has woken nothing more.
    std::this_thread::sleep_for(500ms);
    cli.ok("routines_hold_awake");
    auto const events = cli.take_events("routines://wake");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].is_null());
    EXPECT_FALSE(cli.error("routines_set_next_wake", RoutinesCliJson { { "atMs", "soon" } }).empty());
}

TEST(RoutinesCli, HoldAndReleaseAnswerAtOnceWithoutABus)
{
    test::TempHome home;
    test::CliSession cli(routines_cli_environment(home));
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(cli.ok("routines_hold_awake"), nullptr);
    EXPECT_EQ(cli.ok("routines_hold_awake"), nullptr);
    EXPECT_EQ(cli.ok("routines_release_awake"), nullptr);
    EXPECT_EQ(cli.ok("routines_release_awake"), nullptr);
    EXPECT_EQ(cli.ok("routines_hold_awake"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The program ends with the hold still taken: its thread is stopped at exit.
}

} // namespace
} // namespace quorval
