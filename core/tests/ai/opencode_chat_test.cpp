// The opencode provider: its reading of the program's JSON event lines, the
// per-part diffing of the texts it reports again and again, what it hands
// the program (arguments, configuration, standard input, files) and how a
// run ends. The program is a small /bin/sh script of the test's own that
// records what it got and replays lines in opencode's own format.
#include "ai/opencode_chat.h"

#include "ai/agent_runner.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "ai/chat_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace quorval::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::message;
using testing::text;

OpencodePart text_part(std::string id, std::string value) { return { OpencodePartKind::Text, std::move(id), std::move(value) }; }
OpencodePart reasoning_part(std::string id, std::string value)
{
    return { OpencodePartKind::Reasoning, std::move(id), std::move(value) };
}

// Lines as `opencode run --format json` writes them.
std::string text_line(std::string_view id, std::string_view value, std::string_view type = "text")
{
    // Only the part carries the given type unchanged; the event around it is "text" or, for
    // anything else, "reasoning". The dump has no indentation and escapes line breaks inside the
    // value, so one event stays on one line.
    Json const part = { { "id", id }, { "sessionID", "ses_1" }, { "messageID", "msg_1" }, { "type", type },
        { "text", value }, { "time", { { "start", 1 } } } };
    return Json { { "type", type == "text" ? "text" : "reasoning" }, { "timestamp", 1 }, { "sessionID", "ses_1" },
        { "part", part } }
        .dump();
}
// The reader counts a step start and a tool use as content without a part, but skips a step
// finish. The run tests lean on that difference: content needs connected tools, a skipped line
// does not.
constexpr std::string_view kStepStart = R"({"type":"step_start","timestamp":1,"sessionID":"ses_1","part":{"id":"prt_0","type":"step-start"}})";
constexpr std::string_view kStepFinish = R"({"type":"step_finish","timestamp":2,"sessionID":"ses_1","part":{"id":"prt_9","type":"step-finish","reason":"stop","tokens":{"input":10,"output":3}}})";
constexpr std::string_view kToolUse = R"({"type":"tool_use","timestamp":2,"sessionID":"ses_1","part":{"id":"prt_5","type":"tool","tool":"quorval_search_library","state":{"status":"completed"}}})";

TEST(OpencodePartTexts, SendsOnlyWhatIsNewPerPartAndKind)
{
    struct Case {
        std::string_view name;
        std::vector<OpencodePart> parts;
        std::vector<std::string> want;
    };
    // A text that begins with the last one of the same id and kind yields just its new tail: "Hel"
    // then "Hello" gives "lo". Otherwise it is sent whole and becomes the new base. "Help" after
    // "Hello" shares only three letters, so it goes out in full, and "Hey" after the shortened
    // "He" gives "y".
    Case const cases[] = {
        { "grown, then the same again", { text_part("p", "Hel"), text_part("p", "Hello"), text_part("p", "Hello") },
            { "Hel", "lo", "" } },
        { "a text that changed is sent whole", { text_part("p", "Hello"), text_part("p", "Help") }, { "Hello", "Help" } },
        { "a shorter text is sent whole", { text_part("p", "Hello"), text_part("p", "He"), text_part("p", "Hey") },
            { "Hello", "He", "y" } },
        { "ids are apart", { text_part("a", "one"), text_part("b", "one two"), text_part("a", "one two") },
            { "one", "one two", " two" } },
        { "text and reasoning of one id are apart",
            { text_part("p", "Answer"), reasoning_part("p", "Answer then"), text_part("p", "Answer!") },
            { "Answer", "Answer then", "!" } },
        { "the empty id is an id too", { text_part("", "a"), text_part("", "ab") }, { "a", "b" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The object remembers the last text of each part, and most cases reuse the id "p", so
        // every case needs its own.
        OpencodePartTexts texts;
        std::vector<std::string> got;
        // A repeated text adds an empty string to the results, which keeps one result for each
        // part fed in.
        for (auto const& part : c.parts)
            got.push_back(texts.update(part));
        EXPECT_EQ(got, c.want);
    }
}

TEST(OpencodeLineReader, ReadsEventsAndErrors)
{
    struct Case {
        std::string_view name;
        std::string line;
        OpencodeLine want;
    };
    // Content without a part: there is nothing to send, yet the line still tells that the program
    // has begun to work. That sets it apart from OpencodeSkipLine, which tells the run nothing.
    OpencodeContentLine const bare {};
    // The part's type decides between text and reasoning, with "thinking" read as reasoning. For
    // an error, the first value found decides, in the order data.message, error.message, the
    // event's message, error.name. It decides even when it is no string: the number 5 in
    // data.message makes the whole line a skipped one, although the event has the message "own".
    Case const cases[] = {
        { "a text part", "  " + text_line("prt_1", "Hi") + "\r", OpencodeContentLine { text_part("prt_1", "Hi") } },
        { "a reasoning part", text_line("prt_2", "hmm", "reasoning"), OpencodeContentLine { reasoning_part("prt_2", "hmm") } },
        { "a thinking part of an update",
            R"({"type":"message.part.updated","part":{"id":"x","type":"thinking","text":"t"}})",
            OpencodeContentLine { reasoning_part("x", "t") } },
        { "an id that is no string is the empty id", R"({"type":"text","part":{"id":7,"type":"text","text":"t"}})",
            OpencodeContentLine { text_part("", "t") } },
        { "an empty text", R"({"type":"text","part":{"id":"x","type":"text","text":""}})", bare },
        { "a text that is no string", R"({"type":"text","part":{"id":"x","type":"text","text":["t"]}})", bare },
        { "another part type", R"({"type":"message.part.updated","part":{"id":"x","type":"tool","text":"t"}})", bare },
        { "no part", R"({"type":"text"})", bare },
        { "a step start", std::string(kStepStart), bare },
        { "a tool use", std::string(kToolUse), bare },
        { "a step finish", std::string(kStepFinish), OpencodeSkipLine {} },
        { "blank", " \t", OpencodeSkipLine {} },
        { "not JSON", "Error: boom", OpencodeSkipLine {} },
        { "not an object", "[1]", OpencodeSkipLine {} },
        { "no type", R"({"message":"x"})", OpencodeSkipLine {} },
        { "a type that is no string", R"({"type":1,"message":"x"})", OpencodeSkipLine {} },
        { "the data message comes first",
            R"({"type":"error","message":"own","error":{"name":"APIError","message":"err","data":{"message":"data"}}})",
            OpencodeErrorLine { "data" } },
        { "then the error's message", R"({"type":"session.error","message":"own","error":{"name":"N","message":"err"}})",
            OpencodeErrorLine { "err" } },
        { "then the event's message", R"({"type":"error","message":"own","error":{"name":"N"}})", OpencodeErrorLine { "own" } },
        { "then the error's name", R"({"type":"error","error":{"name":"ProviderAuthError","data":{"providerID":"x"}}})",
            OpencodeErrorLine { "ProviderAuthError" } },
        { "without an error only the message", R"({"type":"error","message":"own"})", OpencodeErrorLine { "own" } },
        { "a first found number is skipped", R"({"type":"error","message":"own","error":{"data":{"message":5}}})",
            OpencodeSkipLine {} },
        { "an error without any text", R"({"type":"session.error","error":{}})", OpencodeSkipLine {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_opencode_line(c.line), c.want);
    }
}

TEST(OpencodeRunInputs, ArgumentsAndStandardInput)
{
    // A blank model leaves out -m altogether, and any other is trimmed first. Each image gets a -f
    // of its own.
    EXPECT_EQ(opencode_args("  ", {}), (std::vector<std::string> { "run", "--format", "json" }));
    EXPECT_EQ(opencode_args(" anthropic/claude-sonnet-4 ", { "/r/a.png", "/r/b.jpg" }),
        (std::vector<std::string> { "run", "--format", "json", "-m", "anthropic/claude-sonnet-4", "-f", "/r/a.png", "-f",
            "/r/b.jpg" }));

    struct Case {
        std::string_view name;
        std::optional<std::string> system;
        std::string want;
    };
    // Only the system text is trimmed. The transcript " T " keeps its blanks in all three cases,
    // and a blank system text adds no separator.
    Case const cases[] = {
        { "no system", std::nullopt, " T " },
        { "a blank system", " \n\t", " T " },
        { "a system text, trimmed", "\n Be brief. \n", "Be brief.\n\n---\n\n T " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(opencode_stdin_text(c.system, " T "), c.want);
    }
}

TEST(OpencodeRunInputs, TheConfigurationAllowsOnlyTheChatsTools)
{
    // The "quorval_*" rule is the only one that allows anything; it matches tool names made of the
    // server's key "quorval" and the tool's own name, as in quorval_search_library. The "*" rule
    // denies the rest, and the built-in tools are denied by name as well. The comparison is by
    // exact text, so a change in the order of the keys fails too.
    EXPECT_EQ(opencode_config("http://127.0.0.1:4242/mcp", "0123abcd"),
        R"({"mcp":{"quorval":{"headers":{"Authorization":"Bearer 0123abcd"},"oauth":false,"timeout":30000,)"
        R"("type":"remote","url":"http://127.0.0.1:4242/mcp"}},"permission":{"*":"deny","bash":"deny",)"
        R"("codesearch":"deny","edit":"deny","glob":"deny","grep":"deny","list":"deny","lsp":"deny","patch":"deny",)"
        R"("question":"deny","quorval_*":"allow","read":"deny","skill":"deny","task":"deny","todoread":"deny",)"
        R"("todowrite":"deny","webfetch":"deny","websearch":"deny","write":"deny"}})");
}

// A fake opencode: writes its arguments, configuration, working folder, the
// folder's and files' rights and its standard input under rec/, then runs
// the case's own lines.
class OpencodeRunTest : public ::testing::Test {
protected:
    OpencodeRunTest()
    {
        fs::create_directories(runtime);
        // The run's folders are made below this directory, so it gets owner-only rights whatever
        // the umask of the test process is.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(bin);
        fs::create_directories(rec);
        env.state = nullptr;
        // Stands in for the real tool endpoint. It reads endpoint_failure when it is called, not
        // when the fixture is built, so a test can set the failure later. The token "tok123" and
        // port 4242 given to the handle are what the program's configuration must show.
        env.start_cli_tools = [this](std::vector<ChatTool> const& tools) -> std::expected<std::unique_ptr<CliToolsHandle>, std::string> {
            offered_tools = tools.size();
            if (endpoint_failure)
                return std::unexpected(*endpoint_failure);
            // The last argument is the callback that reports the end of the tool session; through
            // it the tests see that the run has let go of the handle.
            return std::make_unique<CliToolsHandle>(
                "tok123", calls, connected, 4242, [this] { session_ended = true; });
        };
        args.provider = "opencode";
        args.messages = { message("user", { text("What is new?") }) };
    }

    void fake(std::string_view name, std::string_view body)
    {
        auto const path = bin / name;
        // The script puts this path between single quotes. It copies each file named after -f
        // while the program is running, because the run folder is deleted afterwards. The
        // ${...+set} form tells an unset variable from an empty one, so a missing config file
        // means that the variable was never set. The process id is written before the case's own
        // lines, so it is there even for a program that gets killed.
        std::string const r = rec.string();
        test::write_text(path,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + r + "/args'\n"
            "prev=\n"
            "for a in \"$@\"; do if [ \"$prev\" = -f ]; then stat -c '%a' \"$a\" >> '" + r + "/fmodes'; cat \"$a\" >> '" + r + "/fdata'; fi; prev=$a; done\n"
            "if [ \"${OPENCODE_CONFIG_CONTENT+set}\" = set ]; then printf '%s' \"$OPENCODE_CONFIG_CONTENT\" > '" + r + "/config'; fi\n"
            "pwd > '" + r + "/pwd'\n"
            "stat -c '%a' . > '" + r + "/dirmode'\n"
            "echo $$ > '" + r + "/pid'\n"
            + std::string(body) + "\n");
        // Without the execute right the script could not be started as a program.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }

    // Replays `lines` after reading all of standard input.
    void replaying(std::vector<std::string> const& lines, std::string_view after = "")
    {
        std::string out;
        for (auto const& line : lines)
            out += line + "\n";
        // The lines go through a file and not through the script's text, so the quotes inside the
        // JSON need no shell escaping.
        test::write_text(rec / "out", out);
        fake("opencode", "cat > '" + rec.string() + "/stdin'\ncat '" + (rec / "out").string() + "'\n" + std::string(after));
    }

    ChatOutcome<> run()
    {
        // The turn takes whatever the test has put into the fixture's members by now, and the
        // fixed lookup supplies the runtime directory and the search path.
        ChatTurn turn { .args = args, .sink = sink, .cancel = cancel, .env = env };
        return run_opencode(turn, lookup);
    }

    std::string recorded(std::string_view name) const { return test::read_text(rec / name); }
    bool run_folders_gone() const
    {
        auto const root = runtime / "quorval-agent";
        // The shared parent folder may stay behind empty or may never have been made. Any entry in
        // it is a run folder that was not cleaned up.
        return !fs::exists(root) || fs::is_empty(root);
    }
    // Messages are compared as dumped text, so a surplus key or another key order fails as well.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> dumps;
        for (auto const& m : messages)
            dumps.push_back(m.dump());
        return dumps;
    }

    // Members are initialised in the order of declaration: the three paths are built from this
    // folder, and the lookup from two of those paths. It must stay first.
    test::TempFolder folder;
    fs::path runtime = folder / "run";
    fs::path bin = folder / "bin";
    fs::path rec = folder / "rec";
    EnvLookup lookup = fixed_environment({ { "XDG_RUNTIME_DIR", runtime.string() }, { "PATH", bin.string() } });

    rt::Channel<CliToolCall> calls { 8 };
    // Shared with the handle, so a test can say whether the program has connected to the tools
    // without making any connection.
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> endpoint_failure;
    std::size_t offered_tools = 0;
    bool session_ended = false;

    std::vector<Json> messages;
    ChatEventSink sink = [this](Json const& m) { messages.push_back(m); };
    rt::CancellationToken cancel;
    ChatEnvironment env;
    ChatStartArgs args;
};

TEST_F(OpencodeRunTest, HandsTheProgramItsArgumentsConfigurationInputAndFiles)
{
    args.model = " openai/gpt-5 ";
    args.system = " Be brief. ";
    // "aGk=" is "hi".
    args.messages = { message("user", { text("Look "), ImagePart { "image/png", "data:image/png;base64,aGk=" } }),
        message("assistant", { text("Seen.") }), message("user", { text("And?") }) };
    args.tools = { ChatTool { .name = "search_library" } };
    // Must be set before the run: the text line below is content, and content from a program that
    // has not connected to its tools ends the run with a failure.
    connected->store(true);
    replaying({ text_line("prt_1", "Fine.") });

    auto const outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    auto const pwd = recorded("pwd");
    // Drops the line break that pwd writes at the end.
    auto const run_dir = fs::path(pwd.substr(0, pwd.size() - 1));
    EXPECT_EQ(run_dir.parent_path(), runtime / "quorval-agent");
    EXPECT_EQ(recorded("dirmode"), "700\n");
    auto const args_text = recorded("args");
    auto const image_at = args_text.find(run_dir.string() + "/quorval-img-");
    ASSERT_NE(image_at, std::string::npos) << args_text;
    // The image's path is the last argument, so it reaches to the end of the text less the final
    // line break. Its name is not fixed, which is why it is cut out here and put back into the
    // expected list.
    auto const image = args_text.substr(image_at, args_text.size() - image_at - 1);
    EXPECT_EQ(args_text, "run\n--format\njson\n-m\nopenai/gpt-5\n-f\n" + image + "\n");
    EXPECT_EQ(fs::path(image).extension(), ".png");
    EXPECT_EQ(recorded("fmodes"), "600\n");
    EXPECT_EQ(recorded("fdata"), "hi");
    EXPECT_EQ(recorded("config"), opencode_config("http://127.0.0.1:4242/mcp", "tok123"));
    // Several messages get a role label each, and the image leaves the mark [image] in the text
    // while its bytes go into the file.
    EXPECT_EQ(recorded("stdin"), "Be brief.\n\n---\n\nUser: Look [image]\n\nAssistant: Seen.\n\nUser: And?");
    EXPECT_EQ(offered_tools, 1u);

    EXPECT_EQ(sent(), (std::vector<std::string> { R"({"type":"delta","text":"Fine."})" }));
    EXPECT_TRUE(session_ended);
    EXPECT_TRUE(run_folders_gone());
}

TEST_F(OpencodeRunTest, WithoutToolsOrModelThereIsNoConfigurationNorModelArgument)
{
    // A system text of blanks counts as none, so neither it nor the separator reaches standard
    // input.
    args.system = "   ";
    replaying({ text_line("prt_1", "ok") });
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(recorded("args"), "run\n--format\njson\n");
    EXPECT_FALSE(fs::exists(rec / "config"));
    // A lone user message is sent as it is, without the "User:" label that a longer conversation
    // gets.
    EXPECT_EQ(recorded("stdin"), "What is new?");
    EXPECT_EQ(offered_tools, 0u);
}

TEST_F(OpencodeRunTest, ThePathOfTheProgramComesFromTheBaseUrl)
{
    // The blanks are trimmed and the bare name is looked up on the search path. No program named
    // "opencode" is installed here, so the reply can only come from the named one.
    args.base_url = "  my-opencode ";
    fake("my-opencode", "cat >/dev/null; echo '" + text_line("p", "mine") + "'");
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(sent(), (std::vector<std::string> { R"({"type":"delta","text":"mine"})" }));
}

TEST_F(OpencodeRunTest, OutputLinesBecomeMessagesAndOutcomes)
{
    std::string const unavailable = "opencode didn't connect to Quorval's tools.";
    std::string const no_response = "opencode exited without a response. Make sure you've run `opencode auth login`.";
    struct Case {
        std::string_view name;
        std::vector<std::string> lines;
        std::string after; // Run after the lines.
        bool tools;
        bool tools_connected;
        std::vector<std::string> want_messages;
        std::optional<ChatFailure> want_failure;
    };
    // Only text counts as a reply: after text a failed exit is ignored, after mere reasoning it is
    // reported. The second "Hello" has nothing new and sends no message. In the case of
    // unconnected tools the step start is already content, so the run fails before "x" is sent. A
    // failed exit without a connection reports the missing tools and not the text on standard
    // error.
    Case const cases[] = {
        { "a growing text part and reasoning",
            { std::string(kStepStart), text_line("r", "Think", "reasoning"), text_line("r", "Thinking", "reasoning"),
                text_line("p", "Hel"), "not json", text_line("p", "Hello"), text_line("p", "Hello"), std::string(kStepFinish) },
            "", false, false,
            { R"({"type":"reasoning","text":"Think"})", R"({"type":"reasoning","text":"ing"})",
                R"({"type":"delta","text":"Hel"})", R"({"type":"delta","text":"lo"})" },
            std::nullopt },
        { "a failure after text is no failure", { text_line("p", "Hi") }, "echo 'boom' >&2; exit 1", false, false,
            { R"({"type":"delta","text":"Hi"})" }, std::nullopt },
        { "only reasoning, then a failure with standard error", { text_line("r", "t", "reasoning") },
            "echo 'Error: model not found' >&2; exit 1", false, false, { R"({"type":"reasoning","text":"t"})" },
            chat_failure("Error: model not found") },
        { "a silent failure", {}, "exit 3", false, false, {}, chat_failure(no_response) },
        { "a quiet end without text succeeds", { std::string(kStepFinish) }, "", false, false, {}, std::nullopt },
        { "an error event ends the run at once",
            { text_line("p", "Partial"), R"({"type":"error","error":{"name":"APIError","data":{"message":"rate limited"}}})",
                text_line("p", "Partial more") },
            "sleep 1000", false, false, { R"({"type":"delta","text":"Partial"})" }, chat_failure("rate limited") },
        { "an error event without a text is passed over", { R"({"type":"error","error":{"data":{"message":5}}})",
                                                             text_line("p", "after") },
            "", false, false, { R"({"type":"delta","text":"after"})" }, std::nullopt },
        { "content before the tools connected", { std::string(kStepStart), text_line("p", "x") }, "sleep 1000", true, false,
            {}, ChatFailure { unavailable, "cli-mcp-unavailable", std::nullopt } },
        { "lines other than content do not need the tools", { std::string(kStepFinish) }, "", true, false, {}, std::nullopt },
        { "a failed run that never connected", { "garbage" }, "echo 'Error: bad config' >&2; exit 1", true, false, {},
            ChatFailure { unavailable, "cli-mcp-unavailable", std::nullopt } },
        { "connected tools", { std::string(kToolUse), text_line("p", "done") }, "", true, true,
            { R"({"type":"delta","text":"done"})" }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so what the last run left in it has to be reset before the
        // next.
        messages.clear();
        session_ended = false;
        args.tools.clear();
        if (c.tools)
            args.tools = { ChatTool { .name = "search_library" } };
        connected->store(c.tools_connected);
        replaying(c.lines, c.after);
        auto const started = std::chrono::steady_clock::now();
        auto const outcome = run();
        // Two of the scripts end in "sleep 1000", so a run that waited for the program's own exit,
        // instead of stopping it, would miss this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        if (c.want_failure) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), *c.want_failure);
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
        }
        EXPECT_EQ(sent(), c.want_messages);
        // A session is opened only when tools are offered, and it must then be ended on every
        // outcome, failures included.
        EXPECT_EQ(session_ended, c.tools);
        EXPECT_TRUE(run_folders_gone());
        auto const pid = std::stoi(recorded("pid"));
        // Signal 0 sends nothing and only asks whether the process exists. A child that has ended
        // but was not waited for still exists, so this also shows that the run has collected it.
        EXPECT_NE(::kill(pid, 0), 0) << "the program still runs";
    }
}

TEST_F(OpencodeRunTest, FailuresBeforeTheProgramRuns)
{
    struct Case {
        std::string_view name;
        std::vector<ChatMessage> messages;
        std::string base_url;
        std::optional<std::string> endpoint_failure;
        std::string want;
    };
    // A system text does not make up for a blank user message. The missing program comes with an
    // image, so the check for leftover folders covers a turn that has a file to hand over. The
    // endpoint's own failure text must arrive unchanged.
    Case const cases[] = {
        { "a blank transcript", { message("system", { text("S") }), message("user", { text(" \n ") }) }, "", std::nullopt,
            "Nothing to send to opencode." },
        { "a missing program", { message("user", { text("q"), ImagePart { "image/png", "data:image/png;base64,aGk=" } }) }, " nowhere-opencode ", std::nullopt,
            "Couldn't find the `opencode` binary (tried `nowhere-opencode`). Install opencode and run `opencode auth "
            "login`, or set the CLI path in the provider's settings." },
        { "the endpoint cannot be opened", { message("user", { text("q") }) }, "", "Couldn't start the tool endpoint.",
            "Couldn't start the tool endpoint." },
    };
    // A working program is installed, so a run that wrongly went ahead would leave its recorded
    // arguments behind and send "never".
    replaying({ text_line("p", "never") });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        args.messages = c.messages;
        args.base_url = c.base_url;
        args.tools = { ChatTool { .name = "t" } };
        endpoint_failure = c.endpoint_failure;
        auto const outcome = run();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), chat_failure(c.want));
        EXPECT_TRUE(messages.empty());
        // The script writes this file before anything else, so its absence shows that the program
        // was not started.
        EXPECT_FALSE(fs::exists(rec / "args"));
        EXPECT_TRUE(run_folders_gone());
    }
}

TEST_F(OpencodeRunTest, ASilentProgramIsCancelledQuicklyAndGone)
{
    // With exec, sleep takes over the shell's process and keeps the recorded id, so the check at
    // the end looks at the sleeping program itself. It neither reads its input nor writes a line.
    fake("opencode", "exec sleep 1000");
    // The run blocks this thread until it ends, so the cancellation has to come from another one.
    std::thread canceller([this] {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto const started = std::chrono::steady_clock::now();
    auto const outcome = run();
    // Joined before the first ASSERT, which returns from the test when it fails; destroying a
    // thread that is still joinable would terminate the whole test program.
    canceller.join();
    // The 200 ms before the cancellation are taken off, which leaves 1.5 seconds for stopping the
    // program and cleaning up.
    EXPECT_LT(std::chrono::steady_clock::now() - started - 200ms, 1500ms);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), cancelled_failure());
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(run_folders_gone());
    EXPECT_NE(::kill(std::stoi(recorded("pid")), 0), 0);
}

TEST_F(OpencodeRunTest, ALongInputReachesAProgramThatTalksFirst)
{
    // 2u << 20 is 2,097,152 bytes, far more than a pipe usually holds. The script first writes
    // some 300,000 bytes of its own and only then reads. If the run wrote all its input before
    // reading any output, both sides would wait for each other for ever.
    std::string const big(2u << 20, 'x');
    args.messages = { message("user", { text(big) }) };
    fake("opencode",
        "echo '" + text_line("p", "first") + "'\n"
        "i=0; while [ $i -lt 2000 ]; do echo '" + std::string(kStepFinish) + "'; i=$((i+1)); done\n"
        "wc -c > '" + rec.string() + "/stdin_size'\n"
        "echo '" + text_line("p", "first, then more") + "'");
    auto const outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(std::stoul(recorded("stdin_size")), big.size());
    // The 2000 step-finish lines send nothing. The second text of part "p" begins with "first", so
    // only its tail follows.
    EXPECT_EQ(sent(), (std::vector<std::string> { R"({"type":"delta","text":"first"})",
                          R"({"type":"delta","text":", then more"})" }));
}

} // namespace
} // namespace quorval::ai
