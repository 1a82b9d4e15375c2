// The system voice commands through quorval-cli: their arguments are read
// first, then the two that would speak refuse and the stop does nothing.
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quorval {
namespace {

TEST(SystemVoiceCli, ReadsItsArgumentsThenRefusesToSpeakAndStopsQuietly)
{
    test::TempHome home;
    test::CliSession cli { "" };
    std::string const refusal = "The system voice bridge is Android-only.";

    auto const unnamed = cli.request("tts_system_speak", { { "args", { { "text", "Hello" } } } });
    EXPECT_EQ(unnamed["error"], "invalid args `args` for command `tts_system_speak`: missing field `id`")
        << unnamed.dump();

    auto const opened = cli.request("tts_system_open", { { "channel", "__CHANNEL__:4" } });
    EXPECT_EQ(opened["error"], refusal) << opened.dump();
    auto const spoken
        = cli.request("tts_system_speak", { { "args", { { "id", "s1" }, { "text", "Hello" }, { "flush", true } } } });
    EXPECT_EQ(spoken["error"], refusal) << spoken.dump();

    auto const stopped = cli.request("tts_system_stop", nlohmann::json::object());
    EXPECT_EQ(stopped, nlohmann::json({ { "id", stopped["id"] }, { "ok", nullptr } })) << stopped.dump();
    EXPECT_TRUE(cli.take_channel(4).empty());
}

} // namespace
} // namespace quorval
