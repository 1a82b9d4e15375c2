/*
 * Checks how a page's call becomes an answer: window labels, the command table, argument checks,
 * and the ways a command body can answer or fail. Most tests use a fixture that joins a Dispatcher
 * with registered bodies to an in-memory shell, sends a payload as a named page and waits for a
 * success flag with a JSON value. Some tests put state into the shell first and read it back after
 * the call, and others replace a body to force a failure. State shared with command bodies is set
 * up under its mutex, which is released before a call is made. The last test covers the Responder
 * alone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "areas/area_setup.h"
#include "state/app_state.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/path_text.h"
#include "base/runtime.h"
#include "dispatch/command_table.h"
#include "commands/integration/import_bridge.h"
#include "commands/mcp/mcp_server.h"
#include "command_areas.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "tests/support/dispatch_harness.h"

using namespace quorval;
using namespace std::chrono_literals;

namespace {

struct LabelCase {
    std::string_view label;
    bool accepted;
};
// The accepted labels are `main`, `quick-entry`, and `main-` followed by digits only, with case
// respected. Leading zeros pass, and so does a suffix of 25 digits. That number does not fit in 64
// bits, so a check that converted the suffix to an integer would break this row.
constexpr LabelCase kLabelCases[] = {
    { "main", true },
    { "quick-entry", true },
    { "main-2", true },
    { "main-1234567890123456789012345", true },
    { "main-007", true },
    { "main-", false },
    { "main-a", false },
    { "main-2a", false },
    { "main--2", false },
    { "main-+2", false },
    { "Main", false },
    { "MAIN-2", false },
    { "Quick-Entry", false },
    { "quick-entry2", false },
    { "quick-entry-", false },
    { "main ", false },
    { "", false },
    { "embedded-1", false },
};

TEST(IpcGuard, AcceptsExactlyTheApplicationWindowLabels)
{
    for (auto const& c : kLabelCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_app_window_label(c.label), c.accepted);
    }
}

// A command's id is its position in the table, and this test keeps the table, the name lookup and
// the id lookup in step.
TEST(CommandTable, NamesEachCommandOnceAndFindsItByNameAndId)
{
    auto const commands = all_commands();
    ASSERT_EQ(commands.size(), kCommandCount);
    std::set<std::string_view> names;
    for (auto const& command : commands) {
        SCOPED_TRACE(command.name);
        EXPECT_TRUE(names.insert(command.name).second) << "duplicate name";
        auto const index = find_command(command.name);
        // The pointer difference is the row's index. A name that is not found gives -1, so it
        // fails here as well.
        EXPECT_EQ(index, &command - commands.data());
        // Addresses are compared, so the lookup has to return this very row and not an equal one.
        EXPECT_EQ(&command_spec(static_cast<CommandId>(index)), &command);
        std::set<std::string_view> keys;
        for (auto const& param : command.params()) {
            // Raw parameters are left out; the others need distinct keys within their row. The set
            // is new for each command, so two commands may share a key.
            if (param.kind != ParamKind::Raw) {
                EXPECT_TRUE(keys.insert(param.key).second) << "key listed twice: " << param.key;
            }
        }
    }
    // The loop makes its ids from numbers and would not notice enumerators that are out of step
    // with the rows. These two lookups by enumerator tie the names to the table.
    EXPECT_EQ(command_spec(CommandId::fs_read_text).name, "fs_read_text");
    EXPECT_EQ(command_spec(CommandId::updater_install).name, "updater_install");
}

TEST(CommandTable, SpotChecksRowsThatAreEasyToGetWrong)
{
    auto const& clone = command_spec(CommandId::git_clone);
    // The size is asserted first because the lines below index into the span, and index 4 needs
    // five parameters.
    ASSERT_EQ(clone.params().size(), 5u);
    EXPECT_EQ(clone.params()[4].key, "progress");
    EXPECT_EQ(clone.params()[4].kind, ParamKind::Channel);

    auto const& sync = command_spec(CommandId::zotero_sync);
    ASSERT_EQ(sync.params().size(), 3u);
    EXPECT_EQ(sync.params()[2].key, "background");
    EXPECT_EQ(sync.params()[2].kind, ParamKind::Required);

    EXPECT_EQ(command_spec(CommandId::window_take_fresh).mode, RunMode::Sync);

    auto const& put = command_spec(CommandId::preview_cache_put);
    ASSERT_EQ(put.params().size(), 1u);
    EXPECT_EQ(put.params()[0].kind, ParamKind::Raw);
    EXPECT_FALSE(put.lists_key(""));

    auto const& token = command_spec(CommandId::set_session_token);
    ASSERT_EQ(token.params().size(), 2u);
    EXPECT_EQ(token.params()[0].kind, ParamKind::Optional);
    EXPECT_EQ(token.params()[1].kind, ParamKind::Optional);
}

TEST(CommandTable, MatchesNamesExactly)
{
    // Near misses of real names: `app_quit` without its last byte, the 34-byte
    // `zotero_sync_set_collection_folders` with one byte added, a 34-byte string that is no
    // command, and changes of case. A lookup that trusted the length or a prefix, or ignored case,
    // would fail on one of them.
    constexpr std::string_view kMisses[] = {
        "app_qui",                             // 7 bytes
        "universe_git_autocommit_boot_xxxxx", // 34 bytes but not a name
        "zotero_sync_set_collection_foldersx", // 35 bytes
        "universe_git_autocommit_boot_xxxx",  // 33 bytes
        "App_quit",
        "APP_QUIT",
        "papers_List",
        "",
    };
    for (auto name : kMisses) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_command(name), -1);
    }
    // Two real names must be found, so a lookup that answered -1 to everything cannot pass.
    EXPECT_GE(find_command("zotero_sync_set_collection_folders"), 0);
    EXPECT_GE(find_command("app_quit"), 0);
}

// Each test gets a new runtime, dispatcher and shell, so a body replaced in one test does not
// carry over to the next.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
        : runtime(rt::Runtime::Options { .workers = 2 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        // The services are built on the same runtime as the dispatcher. The returned setup is kept
        // in a member so that it lives as long as the fixture.
        areas = register_all_commands(*dispatcher, test::make_test_services(runtime));
        // These are the objects that app.state<T>() looks up by type. Tests reach the same
        // instances through it to prepare state and to check it afterwards.
        app.manage(std::make_shared<McpServer>());
        app.manage(std::make_shared<DeepLinkInbox>());
        app.manage(std::make_shared<FreshWindows>());
        test::route_invokes(app, dispatcher);
    }

    // Calls a command as the page of `label` and waits for the answer.
    std::pair<bool, Json> call(std::string const& command, shell::Payload payload, std::string const& label = "main")
    {
        auto result = app.invoke(label, command, std::move(payload));
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one. After a timeout the test is marked as failed but goes on.
        EXPECT_TRUE(result.wait_for(5s)) << command << " was not answered";
        return { result.ok(), result.value() };
    }

    // A failure reaches the page as a plain JSON string, so the whole text is compared.
    static Json failure(std::string text) { return Json(std::move(text)); }

    // Members are built in this order and destroyed in reverse. The runtime comes first because
    // the dispatcher is constructed from it, and so it is also the last to go.
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<AreaSetup> areas;
    shell::MemoryShell app;
};

TEST_F(DispatcherTest, RefusesEmbeddedViewsAndLogsOnlyTheFirstRefusal)
{
    // The capture has to be in place before the first call, since the only warning comes from that
    // one.
    log::ScopedCapture capture;
    auto first = call("papers_list", Json::object(), "embedded-1");
    // This call differs from the first in both label and command and still adds no warning, so the
    // limit is not counted per view or per command.
    auto second = call("no_such_command_here", Json::object(), "embedded-2");
    EXPECT_EQ(first, std::make_pair(false, failure("app commands aren't available in embedded webviews")));
    // A name without a command is refused too, never reported as not found.
    EXPECT_EQ(second, std::make_pair(false, failure("app commands aren't available in embedded webviews")));
    auto const warnings = capture.sink().find("refused an app command from an embedded webview", "orvantis_lib::ipc_guard");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    // The fields must name the first refusal, not the second.
    EXPECT_EQ(*warnings[0].field("webview"), "embedded-1");
    EXPECT_EQ(*warnings[0].field("command"), "papers_list");
}

TEST_F(DispatcherTest, UnknownNamesAreNotFound)
{
    // The name is repeated exactly as it was sent, including its case.
    EXPECT_EQ(call("App_quit", Json::object()), std::make_pair(false, failure("Command App_quit not found")));
    EXPECT_EQ(call("app_qui", Json::object()), std::make_pair(false, failure("Command app_qui not found")));
}

TEST_F(DispatcherTest, ForeignOriginsAreRefusedByTheShell)
{
    // The last argument is the origin of the calling page. The same command from `main` succeeds
    // in other tests, so the origin alone causes this refusal.
    auto result = app.invoke("main", "mcp_stop", Json::object(), {}, "http://127.0.0.1:8080");
    ASSERT_TRUE(result.wait_for(5s));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.value(), failure("Command mcp_stop not allowed by ACL"));
}

struct ArgCase {
    std::string_view command;
    std::string_view args; // JSON text; "<bytes>" for a raw-bytes payload
    std::string_view want; // the failure text
};
// A list payload has no keys and fails like an empty object, while bytes get a text of their own.
// A channel of the wrong JSON type is an invalid argument, but a string in the wrong format is an
// invalid channel value. In the git_clone rows, the URL `u` is reported only once `progress` is
// present; without it the missing key is reported instead. `folderName` is null in one row and
// absent in the other, and neither is an error.
constexpr ArgCase kArgCases[] = {
    { "papers_list", "{}",
        "invalid args `args` for command `papers_list`: command papers_list missing required key args" },
    { "papers_list", "[1, 2]",
        "invalid args `args` for command `papers_list`: command papers_list missing required key args" },
    { "papers_list", "<bytes>",
        "invalid args `args` for command `papers_list`: command papers_list expected a value for key args but the IPC call used a bytes payload" },
    { "mcp_deliver_result", R"({"id": null, "ok": true, "payload": ""})",
        "invalid args `id` for command `mcp_deliver_result`: invalid type: null, expected a string" },
    { "mcp_deliver_result", R"({"id": "x", "ok": "yes", "payload": ""})",
        "invalid args `ok` for command `mcp_deliver_result`: invalid type: string \"yes\", expected a boolean" },
    // The first failing key is reported, however wrong the later ones are.
    { "mcp_deliver_result", R"({"id": 5})",
        "invalid args `id` for command `mcp_deliver_result`: invalid type: integer `5`, expected a string" },
    { "notion_import", R"({"channel": "__CHANNEL__:x", "args": {}})",
        "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format" },
    { "notion_import", R"({"channel": "7", "args": {}})",
        "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format" },
    { "notion_import", R"({"channel": 7, "args": {}})",
        "invalid args `channel` for command `notion_import`: invalid type: integer `7`, expected a string" },
    { "stt_push_audio", "{}", "stt_push_audio expects raw audio bytes" },
    { "git_clone", R"({"destDir": "/tmp", "repoUrl": "u", "folderName": null, "progress": "__CHANNEL__:3"})",
        "only https, ssh, git and file repository URLs can be cloned: u" },
    { "git_clone", R"({"destDir": "/tmp", "repoUrl": "u"})",
        "invalid args `progress` for command `git_clone`: command git_clone missing required key progress" },
};

TEST_F(DispatcherTest, ArgumentFailuresAreAnsweredWithTheirTexts)
{
    for (auto const& c : kArgCases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
        // The marker has to be recognised before parsing, because `<bytes>` is not JSON and
        // Json::parse would throw on it.
        shell::Payload payload = c.args == "<bytes>" ? shell::Payload(shell::Bytes { 1, 2, 3 }) : shell::Payload(Json::parse(c.args));
        auto [ok, value] = call(std::string(c.command), std::move(payload));
        // EXPECT lets the remaining rows run after one has failed.
        EXPECT_FALSE(ok);
        EXPECT_EQ(value, failure(std::string(c.want)));
    }
}

TEST_F(DispatcherTest, EveryCommandHasABody)
{
    // Walks the ids by number, so a row added to the table without a body bound by any area fails
    // here under its own name.
    for (std::size_t index = 0; index < kCommandCount; ++index) {
        auto const id = static_cast<CommandId>(index);
        EXPECT_TRUE(dispatcher->has_handler(id)) << command_spec(id).name;
    }
}

// A dispatcher whose areas bound nothing: a row without a body checks its
// keys and then says that it is missing, for payloads of either kind.
TEST(DispatcherWithoutBodies, ARowWithoutABodySaysSo)
{
    rt::Runtime runtime(rt::Runtime::Options { .workers = 2 });
    // register_all_commands() is not called for this dispatcher, so its rows exist in the table
    // but have no bodies.
    auto const dispatcher = std::make_shared<Dispatcher>(runtime);
    shell::MemoryShell app;
    test::route_invokes(app, dispatcher);
    struct Case {
        char const* command;
        shell::Payload payload;
    };
    for (auto const& c : std::vector<Case> { { "updater_download", Json::object() },
             { "updater_clear_cache", shell::Payload(shell::Bytes { 1, 2, 3 }) } }) {
        // The call comes from `main`, because an embedded view would be refused before the missing
        // body could be noticed.
        auto result = app.invoke("main", c.command, c.payload);
        ASSERT_TRUE(result.wait_for(5s)) << c.command;
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.value(), Json(std::string("Command ") + c.command + " is not available in this build yet."));
    }
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturns)
{
    // The bytes payload is not refused, as mcp_stop needs no argument. The label `main-12` counts
    // as an application window.
    auto result = app.invoke("main-12", "mcp_stop", shell::Bytes { 9 });
    // No waiting: the loop thread ran the command inside invoke().
    ASSERT_TRUE(result.wait_for(0ms));
    EXPECT_TRUE(result.ok());
    // A command with nothing to return answers null.
    EXPECT_EQ(result.value(), Json(nullptr));
}

TEST_F(DispatcherTest, McpCommandsDeliverToWaitingCallsAndStopTheServer)
{
    auto& server = app.state<McpServer>();
    std::optional<ToolCallReply> delivered;
    bool stopped = false;
    bool abandoned_closed = false;
    {
        // The lock covers only the setup and is released at the end of the block. Holding it
        // across a call could block a command that needs the same mutex.
        std::lock_guard lock(server.pending_mutex);
        server.pending["call-1"] = [&](ToolCallReply reply) { delivered = reply; };
        struct Probe {
            bool* closed;
            ~Probe() { *closed = true; }
        };
        auto probe = std::make_shared<Probe>(Probe { &abandoned_closed });
        server.pending["call-2"] = [probe](ToolCallReply) { };
    }
    // Stands in for a running server: the flag shows whether mcp_stop called the hook.
    server.stop = [&] { stopped = true; };

    // A result for an id that nobody waits for is accepted and dropped: the page gets a normal
    // answer and `call-1` stays untouched.
    EXPECT_EQ(call("mcp_deliver_result", Json::parse(R"({"id":"nobody","ok":true,"payload":"x"})")), std::make_pair(true, Json(nullptr)));
    EXPECT_FALSE(delivered.has_value());
    // The `ok` in the payload describes the tool call, not the command. The command succeeds with
    // null while the waiting callback receives ok = false and the text `denied`.
    EXPECT_EQ(call("mcp_deliver_result", Json::parse(R"({"id":"call-1","ok":false,"payload":"denied"})")), std::make_pair(true, Json(nullptr)));
    ASSERT_TRUE(delivered.has_value());
    EXPECT_FALSE(delivered->ok);
    EXPECT_EQ(delivered->payload, "denied");

    EXPECT_EQ(call("mcp_stop", Json::object()), std::make_pair(true, Json(nullptr)));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(abandoned_closed);
    // The flag is reset to show that the first stop used up the hook. A second mcp_stop still
    // succeeds but does not call it again.
    stopped = false;
    EXPECT_EQ(call("mcp_stop", Json::object()), std::make_pair(true, Json(nullptr)));
    EXPECT_FALSE(stopped);
}

TEST_F(DispatcherTest, ImportBridgeHandsOverItsRequestsOnce)
{
    {
        // The request is queued under the inbox's mutex, and the block ends before the command is
        // called.
        auto& inbox = app.state<DeepLinkInbox>();
        std::lock_guard lock(inbox.mutex);
        inbox.pending.push_back({ "https://arxiv.org/abs/2401.00001", "url", "/papers" });
    }
    auto [ok, first] = call("import_bridge_take_pending", Json::object());
    EXPECT_TRUE(ok);
    // The dumped text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(first.dump(), R"([{"url":"https://arxiv.org/abs/2401.00001","kind":"url","parentDir":"/papers"}])");
    // Taking the requests also marks the inbox as ready.
    EXPECT_TRUE(app.state<DeepLinkInbox>().ready);
    // A second take finds nothing and answers an empty list, not null.
    EXPECT_EQ(call("import_bridge_take_pending", Json::object()), std::make_pair(true, Json::array()));

    // Nothing in the program produces shared items.
    EXPECT_EQ(call("incoming_share_take_pending", Json::object()), std::make_pair(true, Json::array()));
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheirTask)
{
    // The answer comes from a worker, so invoke() returns before it exists.
    auto result = app.invoke("main", "papers_list", Json::object());
    ASSERT_TRUE(result.wait_for(5s));
    // Even an argument failure comes back through the task: the call returns first and the refusal
    // follows as its answer.
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.value(),
        failure("invalid args `args` for command `papers_list`: command papers_list missing required key args"));
}

TEST_F(DispatcherTest, AFailingBodyEndsOnlyItsOwnCall)
{
    // The replaced body throws instead of returning a Reply. The exception's text is added to the
    // failure that the page sees.
    dispatcher->replace_handler(CommandId::app_platform, [](CommandCall&) -> Reply { throw std::runtime_error("boom"); });
    auto [ok, value] = call("app_platform", Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, failure("Command app_platform failed unexpectedly: boom"));
    // Another command still answers after the throw, so the exception did not take the dispatcher
    // down.
    EXPECT_EQ(call("mcp_stop", Json::object()), std::make_pair(true, Json(nullptr)));
}

// An asynchronous body receives its call by value and answers through `done`, at once or later.
// The cases cover the ways that can go wrong.
TEST_F(DispatcherTest, AsynchronousBodiesFailAndAnswerLikeTheOthers)
{
    log::ScopedCapture captured;
    struct Case {
        std::string_view name;
        AsyncCommandHandler body;
        std::pair<bool, Json> want;
    };
    // An exception not derived from std::exception has no text to add, so its failure ends after
    // `unexpectedly`. A body that lets go of `done` without calling it still gives the page an
    // answer. In the last case the page keeps the value 1, because the throw comes after the
    // answer and can only be logged.
    Case const cases[] = {
        { "a standard exception", [](CommandCall, std::function<void(Reply)>) { throw std::runtime_error("boom"); },
            { false, failure("Command papers_list failed unexpectedly: boom") } },
        { "anything else thrown", [](CommandCall, std::function<void(Reply)>) { throw 42; },
            { false, failure("Command papers_list failed unexpectedly.") } },
        { "done dropped without a call", [](CommandCall, std::function<void(Reply)>) {},
            { false, failure("Command papers_list ended without an answer.") } },
        { "an answer, then a throw",
            [](CommandCall, std::function<void(Reply)> done) {
                done(Json(1));
                throw std::runtime_error("late");
            },
            { true, Json(1) } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        dispatcher->replace_async_handler(CommandId::papers_list, c.body);
        // The payload lacks the `args` key that papers_list requires. It is not reported here
        // because these bodies do not read it.
        EXPECT_EQ(call("papers_list", Json::object()), c.want);
    }
    // The last body throws after it answered, so its record may still be on its way.
    for (int i = 0; i < 200 && captured.sink().find("command failed unexpectedly").size() < 3; ++i)
        std::this_thread::sleep_for(5ms);
    // Three of the four cases throw: the standard exception, the 42, and the late one. The dropped
    // `done` is logged under its own message, counted below.
    EXPECT_EQ(captured.sink().find("command failed unexpectedly").size(), 3u);
    EXPECT_EQ(captured.sink().find("command ended without an answer").size(), 1u);
}

// Unusable text in a path or id is refused by the dispatcher itself, so a body does not have to
// check for it.
TEST_F(DispatcherTest, PathsAndIdsAreCheckedBeforeAnyBodyRuns)
{
    bool ran = false;
    dispatcher->replace_handler(CommandId::universe_settings_get, [&](CommandCall& c) -> Reply {
        // Set before the argument is read, so the flag would show that the body had started even
        // if reading `args` then failed.
        ran = true;
        QV_TRY(c.arg<Json>("args"));
        return Json(nullptr);
    });
    // The length is given because a string built from the pointer alone would stop at the NUL. The
    // path has 15 characters and the NUL makes 16.
    std::string const nul("/home/u/.bashrc\0", 16);
    EXPECT_EQ(call("fs_read_text", Json { { "filePath", nul } }),
        std::make_pair(false,
            failure("invalid args `filePath` for command `fs_read_text`: the path contains a NUL character")));
    // For a value nested in `args`, the failure names the field inside the record; for a top-level
    // key it speaks of `the path`.
    EXPECT_EQ(call("universe_settings_get", Json { { "args", { { "rootPath", nul } } } }),
        std::make_pair(false,
            failure("invalid args `args` for command `universe_settings_get`: `rootPath` contains a NUL character")));
    // Commands without a body yet refuse the same way.
    EXPECT_EQ(call("paper_get", Json { { "args", { { "rootPath", "/u" }, { "paperId", nul } } } }).second,
        failure("invalid args `args` for command `paper_get`: `paperId` contains a NUL character"));
    EXPECT_FALSE(ran);
}

#ifndef NDEBUG
TEST_F(DispatcherTest, ABodyThatReadsAKeyItsRowDoesNotListStopsTheProgram)
{
    // The fixture has already started worker threads, and a plain fork copies only the calling
    // thread. The threadsafe style runs the test binary again for the child process instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The row of app_platform does not list `platform`, so reading it is a mistake in the body,
    // not in the page's request. That is why the program stops instead of sending a failure.
    dispatcher->replace_handler(CommandId::app_platform, [](CommandCall& c) -> Reply {
        QV_TRY(c.optional_value("platform"));
        return Json(nullptr);
    });
    EXPECT_DEATH((void)call("app_platform", Json::object()), "a command body read a key its row does not list");
}
#endif

// Two areas binding one command would leave one body silently unused.
TEST_F(DispatcherTest, ACommandBoundTwiceStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The command must already be bound by the fixture; otherwise the next line would be a first
    // binding, which is allowed.
    ASSERT_TRUE(dispatcher->has_handler(CommandId::app_platform));
    EXPECT_DEATH(dispatcher->set_handler(CommandId::app_platform, [](CommandCall&) -> Reply { return Json(nullptr); }), "");
    // An asynchronous body counts as a second binding too, even though the two kinds are set by
    // different methods. Tests that mean to swap a body use the replace methods.
    EXPECT_DEATH(dispatcher->set_async_handler(CommandId::app_platform, [](CommandCall, std::function<void(Reply)>) { }), "");
}

TEST_F(DispatcherTest, EveryCommandRefusesAPathOrIdItCannotUse)
{
    std::string const nul("/u\0", 3);
    // One byte over the limit. The failure text expected below reports 4096 bytes, so the longest
    // accepted value has 4095.
    std::string const huge(kMaxPathBytes + 1, 'a');
    std::size_t checked = 0;
    for (auto const& spec : all_commands()) {
        for (auto const& param : spec.params()) {
            // Channel and Raw parameters hold neither a path nor an id and are skipped.
            if (param.kind != ParamKind::Required && param.kind != ParamKind::Optional)
                continue;
            // The kind is derived from the key's name alone, so the same key is treated alike in
            // each command that lists it.
            auto const kind = argument_kind(param.key);
            std::string const name(spec.name);
            std::string const key(param.key);
            SCOPED_TRACE(name + " " + key);
            if (param.key == "args") {
                // A record is tested through a `rootPath` inside it, and the failure has to name
                // that field.
                auto [ok, value] = call(name, Json { { "args", { { "rootPath", nul } } } });
                EXPECT_FALSE(ok);
                EXPECT_EQ(value, failure("invalid args `args` for command `" + name + "`: `rootPath` contains a NUL character"));
                ++checked;
            } else if (kind != ArgumentKind::Other) {
                std::string const what = kind == ArgumentKind::Path ? "the path" : "the id";
                // Only the key under test is sent, so other required keys may be missing. The NUL
                // must still be the failure reported, which means this check comes before missing
                // keys are noticed.
                EXPECT_EQ(call(name, Json { { key, nul } }),
                    std::make_pair(false,
                        failure("invalid args `" + key + "` for command `" + name + "`: " + what + " contains a NUL character")));
                auto const [ok, value] = call(name, Json { { key, huge } });
                EXPECT_FALSE(ok);
                // Only the part with the length is matched here; the rest of the sentence is left
                // open. The limit is the same for paths and ids.
                EXPECT_NE(value.get<std::string>().find(what + " is 4096 bytes long"), std::string::npos) << value;
                ++checked;
            }
        }
    }
    // The table has well over a hundred such arguments; a rule that stopped
    // matching them would show here.
    EXPECT_GT(checked, 150u);
}

} // namespace

namespace {

TEST(Responder, AnswersOnceAndNeverLeavesAPageWaiting)
{
    std::vector<std::pair<bool, Json>> answers;
    {
        shell::Responder responder([&](bool ok, Json value) { answers.emplace_back(ok, std::move(value)); });
        // Copies share one answer, so whichever copy answers first settles the call for both.
        auto copy = responder;
        EXPECT_TRUE(copy.resolve(Json(1)));
        // A false return tells the caller that the answer came too late. Nothing is passed to the
        // callback.
        EXPECT_FALSE(responder.reject(Json("late")));
    }
    {
        // This one is never answered. Its destruction at the end of the block sends the failure
        // checked below.
        shell::Responder forgotten([&](bool ok, Json value) { answers.emplace_back(ok, std::move(value)); });
    }
    // Exactly two entries: the late reject added none, and neither did destroying the pair that
    // had already answered.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::make_pair(true, Json(1)));
    EXPECT_EQ(answers[1], std::make_pair(false, Json("The command ended without an answer.")));
}

} // namespace
