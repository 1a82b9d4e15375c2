// The chat commands through quorval-cli: a request the reader refuses fails
// the command with nothing on the channel; a turn that fails ends with its one
// "error" message before the command answers null.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tests/support/cli_session.h"

namespace {

using ChatCliJson = nlohmann::json;

ChatCliJson chat_args_for(ChatCliJson overrides)
{
    ChatCliJson args = { { "streamId", "s1" }, { "provider", "ollama" }, { "baseUrl", "" }, { "model", "m" },
        { "messages", ChatCliJson::array({ { { "role", "user" }, { "parts", ChatCliJson::array({ { { "kind", "text" }, { "text", "hi" } } }) } } }) } };
    args.update(overrides);
    return args;
}

class AiChatCli : public ::testing::Test {
protected:
    quorval::test::TempHome m_home;
    quorval::test::CliSession m_cli { "HOME=" + m_home.root().string() };
};

TEST_F(AiChatCli, AMalformedRequestFailsTheCommandWithNothingOnTheChannel)
{
    auto args = chat_args_for(ChatCliJson::object());
    args["messages"][0]["parts"][0]["kind"] = "tool-call";
    auto const answer = m_cli.request("ai_chat_start", { { "args", args }, { "channel", "__CHANNEL__:7" } });
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"],
        "invalid args `args` for command `ai_chat_start`: unknown variant `tool-call`, expected one of `text`, "
        "`image`, `tool_call`, `tool_result`");
    EXPECT_TRUE(m_cli.take_channel(7).empty());
}

TEST_F(AiChatCli, AnUnknownProviderEndsTheTurnWithOneErrorThenNull)
{
    auto const answer = m_cli.request("ai_chat_start",
        { { "args", chat_args_for({ { "provider", "Anthropic" }, { "rootPath", "" }, { "apiKey", nullptr } }) },
            { "channel", "__CHANNEL__:7" } });
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], nullptr);
    auto const messages = m_cli.take_channel(7);
    ASSERT_EQ(messages.size(), 1u);
    // The session reads lines into sorted objects; the key order is the core's to test.
    EXPECT_EQ(messages[0],
        (ChatCliJson { { "type", "error" }, { "message", "Unknown provider: Anthropic" }, { "status", nullptr },
            { "body", nullptr } }));

    // Nothing runs under the id any more; cancelling it and answering a tool
    // call nobody waits for both answer null.
    for (auto const& [command, call_args] : std::vector<std::pair<std::string, ChatCliJson>> {
             { "ai_chat_cancel", { { "streamId", "s1" } } },
             { "ai_chat_tool_result", { { "id", "cli_x" }, { "ok", true }, { "payload", "{}" } } } }) {
        SCOPED_TRACE(command);
        auto const done = m_cli.request(command, call_args);
        ASSERT_TRUE(done.contains("ok")) << done.dump();
        EXPECT_EQ(done["ok"], nullptr);
    }
    EXPECT_TRUE(m_cli.take_channel(7).empty());
}

TEST_F(AiChatCli, ARootIsReadTrimmedAndABlankOneMeansNoUniverse)
{
    auto const universe = m_home.root() / "lib";
    auto const elsewhere = m_home.root() / "elsewhere";
    std::filesystem::create_directories(universe);
    std::filesystem::create_directories(elsewhere);
    m_cli.ok("universe_lock_acquire", { { "rootPath", universe.string() }, { "force", true } });
    struct Case {
        std::string root;
        bool runs;
    };
    Case const cases[] = {
        { "  " + universe.string() + "  ", true },
        { "\t" + universe.string() + "\n", true },
        { "   ", true },
        { "  " + elsewhere.string() + "  ", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.root);
        auto const answer = m_cli.request("ai_chat_start",
            { { "args", chat_args_for({ { "provider", "Anthropic" }, { "rootPath", c.root }, { "apiKey", nullptr } }) },
                { "channel", "__CHANNEL__:7" } });
        auto const messages = m_cli.take_channel(7);
        if (!c.runs) {
            ASSERT_TRUE(answer.contains("error")) << answer.dump();
            EXPECT_NE(answer["error"].get<std::string>().find("is not an open universe"), std::string::npos)
                << answer.dump();
            EXPECT_TRUE(messages.empty());
            continue;
        }
        // The turn ran: its provider is unknown, which it says on the channel.
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["message"], "Unknown provider: Anthropic");
    }
}

TEST(AiFindAgentCli, AnswersTheInstalledProgramsPathOrNull)
{
    quorval::test::TempHome home;
    auto const bin = home.root() / "agent-bin";
    std::filesystem::create_directories(bin);
    auto const program = bin / "claude";
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::ofstream(bin / "codex") << "not executable\n";
    quorval::test::CliSession cli("HOME=" + home.root().string() + " PATH=" + bin.string() + ":/usr/bin:/bin");

    struct Case {
        char const* command;
        ChatCliJson answer;
    };
    Case const cases[] = {
        { "claude", program.string() },
        { "  claude ", program.string() },
        { "codex", nullptr },
        { "no-such-agent-program", nullptr },
        { "", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto const found = cli.request("ai_find_agent_cli", { { "command", c.command } });
        ASSERT_TRUE(found.contains("ok")) << found.dump();
        EXPECT_EQ(found["ok"], c.answer);
    }
    auto const refused = cli.request("ai_find_agent_cli", { { "command", 3 } });
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

} // namespace
