// The workspace commands driven through quorval-cli, a separate process with
// the real start-up and exit path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/wait.h>

#include "tests/support/cli_runner.h"
#include "tests/support/cli_session.h"
#include "support/temp_home.h"
#include "support/text_files.h"

namespace {

using nlohmann::json;

std::vector<json> run_workspace_cli(quorval::test::TempHome const& home, std::vector<json> const& requests,
    std::vector<std::string> const& roots, std::filesystem::path const& working_folder = {})
{
    auto const in = home.root() / "workspace-in.jsonl";
    auto const out = home.root() / "workspace-out.jsonl";
    {
        std::ofstream input(in);
        for (auto const& request : requests)
            input << request.dump() << "\n";
    }
    std::string const command = (working_folder.empty() ? std::string() : "cd " + working_folder.string() + " && ")
        + QV_CLI_PATH + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    int const status = roots.empty() ? std::system(command.c_str()) : quorval::test::run_cli_in_universes(std::string(), roots, in, out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<json> lines;
    std::istringstream text(quorval::test::read_text(out));
    for (std::string line; std::getline(text, line);)
        lines.push_back(json::parse(line));
    return lines;
}

json const* line_with(std::vector<json> const& lines, char const* key, json const& value)
{
    for (auto const& line : lines) {
        if (line.contains(key) && line[key] == value)
            return &line;
    }
    return nullptr;
}

TEST(WorkspaceCli, TheFourCommandsAndTheExitFlush)
{
    quorval::test::TempHome home;
    auto const root = (home.root() / "universe").string();
    auto const action = json { { "type", "createList" }, { "id", "l" }, { "name", "To cite" }, { "createdAt", 5 } };
    // The requests run concurrently, so each waits for an answer it depends on
    // only through the owner's queue order, which is that of arrival here.
    auto const lines = run_workspace_cli(home,
        {
            { { "id", 1 }, { "cmd", "workspace_subscribe" }, { "args", { { "rootPath", root } } } },
            { { "id", 2 }, { "cmd", "window_is_fullscreen" }, { "args", json::object() } },
            { { "id", 3 }, { "cmd", "workspace_mutate" }, { "args", { { "rootPath", root }, { "action", { { "type", "nope" } } } } } },
        },
        { root });
    auto const* subscribed = line_with(lines, "id", 1);
    ASSERT_NE(subscribed, nullptr);
    ASSERT_TRUE(subscribed->contains("ok")) << subscribed->dump();
    EXPECT_EQ((*subscribed)["ok"]["schemaVersion"], 5);
    auto const* fullscreen = line_with(lines, "id", 2);
    ASSERT_NE(fullscreen, nullptr);
    EXPECT_EQ((*fullscreen)["ok"], false) << fullscreen->dump();
    auto const* refused = line_with(lines, "id", 3);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ((*refused)["error"].get<std::string>().rfind("invalid args `action` for command `workspace_mutate`: unknown variant `nope`", 0), 0u);

    // A second process: a new owner reads the file the first one wrote.
    auto const second = run_workspace_cli(home,
        {
            { { "id", 1 }, { "cmd", "workspace_mutate" }, { "args", { { "rootPath", root }, { "action", action } } } },
        },
        { root });
    auto const* mutated = line_with(second, "id", 1);
    ASSERT_NE(mutated, nullptr);
    ASSERT_TRUE(mutated->contains("ok")) << mutated->dump();
    EXPECT_EQ((*mutated)["ok"]["lists"][2]["name"], "To cite");
    EXPECT_EQ(line_with(second, "event", "workspace:state-changed"), nullptr); // Nobody subscribed here.
    // The process ended before the 250 ms delay: the exit flush wrote it.
    auto const file = json::parse(quorval::test::read_text(std::filesystem::path(root) / "orvantis.json"));
    EXPECT_EQ(file["lists"][2]["name"], "To cite");

    auto const third = run_workspace_cli(home,
        {
            { { "id", 1 }, { "cmd", "workspace_subscribe" }, { "label", "main-3" }, { "args", { { "rootPath", root } } } },
            { { "id", 2 }, { "cmd", "workspace_unsubscribe" }, { "label", "main-3" }, { "args", { { "rootPath", root } } } },
        },
        { root });
    auto const* again = line_with(third, "id", 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ((*again)["ok"]["lists"].size(), 3u);
    auto const* unsubscribed = line_with(third, "id", 2);
    ASSERT_NE(unsubscribed, nullptr);
    EXPECT_EQ((*unsubscribed)["ok"], nullptr);
}

// An owner that a workspace command started, with no session of its
// universe open, ends with the program: the exit has nothing left running
// that it must give up on.
TEST(WorkspaceCli, AnOwnerWithoutASessionEndsWithTheProgram)
{
    quorval::test::TempHome home;
    auto const root = home.root() / "universe";
    std::filesystem::create_directories(root);
    auto const log = home.root() / "cli.log";
    {
        quorval::test::CliSession cli("", log.string());
        EXPECT_FALSE(cli.ok("universe_lock_acquire", { { "rootPath", root.string() }, { "force", true } }).is_null());
        EXPECT_EQ(cli.ok("workspace_subscribe", { { "rootPath", root.string() } })["schemaVersion"], 5);
    }
    auto const logged = quorval::test::read_text(log);
    EXPECT_NE(logged.find("universe lock acquired"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("background jobs still running at exit"), std::string::npos) << logged;
}

// A root is only a key into the running owners: unsubscribing from one that
// has none must not create an owner, whose first load would make the folder
// and write the default state there.
TEST(WorkspaceCli, UnsubscribeWithoutSubscriberLeavesNoTrace)
{
    namespace fs = std::filesystem;
    quorval::test::TempHome home;
    auto const user = home.root() / "home";
    fs::create_directories(user / ".ssh");
    auto const working = home.root() / "working";
    fs::create_directories(working);
    std::string const roots[] = { (user / ".ssh").string(), "x", (user / "no" / "such" / "deep" / "root").string() };
    std::vector<json> requests;
    for (std::size_t i = 0; i < std::size(roots); ++i)
        requests.push_back({ { "id", i }, { "cmd", "workspace_unsubscribe" }, { "args", { { "rootPath", roots[i] } } } });
    auto const lines = run_workspace_cli(home, requests, {}, working);

    for (std::size_t i = 0; i < std::size(roots); ++i) {
        SCOPED_TRACE(roots[i]);
        auto const* answer = line_with(lines, "id", i);
        ASSERT_NE(answer, nullptr);
        EXPECT_TRUE(answer->contains("ok") && (*answer)["ok"] == nullptr) << answer->dump();
    }
    for (auto const& entry : fs::recursive_directory_iterator(home.root())) {
        auto const name = entry.path().filename();
        EXPECT_TRUE(name != ".orvantis" && name != "orvantis.json") << entry.path();
    }
    EXPECT_FALSE(fs::exists(working / "x"));
    EXPECT_FALSE(fs::exists(user / "no"));
}

} // namespace
