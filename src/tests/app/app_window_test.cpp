/*
 * Checks the commands behind the app's windows: platform facts, Mica, menu appearance, the
 * maximize button's hit window, memory use, opening windows and quitting. Commands go through an
 * in-memory shell and dispatcher to services whose platform is a fake that records calls, so
 * Windows behaviour can be tested on Linux; a few tests use the real Linux facts or the memory sum
 * directly. Some work is posted to the shell's loop, and its effects show only once run_pending or
 * run has let the loop get to it. The Mica decision outlives a fixture, so it is forgotten before
 * and after each of the fixture's tests.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "areas/area_setup.h"
#include "app_context.h"
#include "state/app_state.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "commands/app/app_window.h"
#include "command_areas.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "services/platform_facts.h"
#include "shell/memory_shell.h"
#include "support/temp_home.h"
#include "tests/support/dispatch_harness.h"
#include "windows/app_windows.h"

using namespace quorval;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// A Windows that tests describe: its build, its settings, and a record of the
// theme-library and hit-window calls made.
class FakePlatform final : public PlatformFacts {
public:
    std::uint32_t build = 0;
    bool scrollbars = false;
    bool theme_library = true;
    std::set<int> missing_exports;
    std::set<std::string> hit_windows;
    std::optional<std::string> create_failure;
    std::uint32_t pid = 100;
    std::vector<ProcessEntry> snapshot;
    // Calls in the order made, as text. Queries such as has_hit_window are not recorded, so the
    // expected lists hold only actions.
    std::vector<std::string> calls;

    std::uint32_t windows_build_number() const override { return build; }
    bool scrollbars_always_visible() const override { return scrollbars; }
    bool load_theme_library() override
    {
        calls.push_back("load");
        return theme_library;
    }
    bool call_theme_export(int ordinal, std::optional<int> argument) override
    {
        // Recorded before the outcome is known, so a call to a missing export still shows. The
        // argument is written only when given: "export 135 2", but "export 136".
        calls.push_back(argument ? fmt::format("export {} {}", ordinal, *argument) : fmt::format("export {}", ordinal));
        return !missing_exports.contains(ordinal);
    }
    bool has_hit_window(std::string const& label) const override { return hit_windows.contains(label); }
    Result<void> create_hit_window(std::string const& label) override
    {
        // The attempt is recorded even when it fails, but the label is added only on success, so
        // has_hit_window stays false after a failure.
        calls.push_back("create " + label);
        if (create_failure)
            return std::unexpected(*create_failure);
        hit_windows.insert(label);
        return {};
    }
    void show_hit_window(std::string const& label, CaptionRect r) override
    {
        calls.push_back(fmt::format("show {} {} {} {} {}", label, r.x, r.y, r.width, r.height));
    }
    void hide_hit_window(std::string const& label) override { calls.push_back("hide " + label); }
    std::uint32_t current_process_id() const override { return pid; }
    std::vector<ProcessEntry> process_snapshot() const override { return snapshot; }
};

class AppWindowCommands : public ::testing::Test {
protected:
    AppWindowCommands()
        : runtime(rt::Runtime::Options { .workers = 2 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
        , facts(std::make_shared<FakePlatform>())
    {
        // The decision is kept outside the fixture; one left by an earlier test would settle this
        // test's answers.
        forget_mica_decision_for_testing();
        auto services = test::make_test_services(runtime);
        // Has to happen before the commands are registered, since they are given these services.
        services.platform = facts;
        areas = register_all_commands(*dispatcher, services);
        // window_take_fresh and the command that opens a new window share this state through the
        // shell.
        app.manage(std::make_shared<FreshWindows>());
        test::route_invokes(app, dispatcher);
    }
    ~AppWindowCommands() override { forget_mica_decision_for_testing(); }

    // Calls a command as the page of `label` and waits for the answer, running
    // what is posted to the loop meanwhile: opening a window waits on the loop.
    std::pair<bool, Json> call_json(std::string const& command, Json payload, std::string const& label = "main")
    {
        auto result = app.invoke(label, command, std::move(payload));
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        // Short waits alternate with turns of the loop. One long wait would block this thread,
        // which also runs the loop, and a command waiting on the loop would not get its answer
        // out.
        while (!result.wait_for(1ms)) {
            app.run_pending();
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << command << " was not answered";
                break;
            }
        }
        return { result.ok(), result.value() };
    }

    // Json::parse keeps one value per key, so a payload with a repeated key has to go through
    // call_json.
    std::pair<bool, Json> call(std::string const& command, std::string_view payload, std::string const& label = "main")
    {
        return call_json(command, Json::parse(payload), label);
    }

    static std::pair<bool, Json> success(Json value) { return { true, std::move(value) }; }
    static std::pair<bool, Json> failure(std::string text) { return { false, Json(std::move(text)) }; }

    void open_window(std::string const& label)
    {
        // Takes the main window's configuration from the app's context, so app.build must have run
        // first; only the label changes.
        WindowConfig config = *app.context().window("main");
        config.label = label;
        ASSERT_TRUE(app.build_window(config, {}).has_value());
    }

    // The setting is the presence of this file: enabling creates it and disabling removes it.
    std::filesystem::path mica_marker() const { return home.config() / "com.orvantis" / "windows-mica"; }

    test::TempHome home;
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<AreaSetup> areas;
    std::shared_ptr<FakePlatform> facts;
    shell::MemoryShell app;
};

TEST_F(AppWindowCommands, AnswerTheFactsOfThisBuild)
{
    EXPECT_EQ(call("app_platform", "{}"), success(Json("linux")));
    auto [ok, capabilities] = call("app_capabilities", "{}");
    EXPECT_TRUE(ok);
    EXPECT_EQ(capabilities.dump(),
        R"({"terminalLocal":true,"embeddedWebview":true,"regionPaste":false,"localLatex":true,"wasmLatex":false,)"
        R"("nativeWatcher":true,"localZotero":true,"importServer":true,"autoUpdater":true,"filesystemArbitrary":true,)"
        R"("monacoEditor":true,"gitSystemBinary":true,"platform":"linux","isMobile":false,"nativeDictation":true,)"
        R"("appleVisionOcr":false,"appleFoundationModel":false,"biometricAuth":false,"nativeShare":false,)"
        R"("nativeEmailAttachments":false,"systemVoiceBridge":false,"voiceEngine":true,"kokoro":true})");
    EXPECT_EQ(call("app_documents_dir", "{}"), success(Json(nullptr)));

    EXPECT_EQ(call("windows_build_number", "{}").second.dump(), "0");
    EXPECT_EQ(call("window_scrollbars_always_visible", "{}"), success(Json(false)));
    // The same commands are asked again to show that neither answer is remembered from the first
    // call.
    facts->build = 22631;
    facts->scrollbars = true;
    EXPECT_EQ(call("windows_build_number", "{}").second.dump(), "22631");
    EXPECT_EQ(call("window_scrollbars_always_visible", "{}"), success(Json(true)));
}

TEST(LinuxPlatformFacts, AnswerAsASystemWithoutTheWindowsFacilities)
{
    auto const facts = linux_platform_facts();
    EXPECT_EQ(facts->windows_build_number(), 0u);
    EXPECT_FALSE(facts->scrollbars_always_visible());
    EXPECT_FALSE(facts->load_theme_library());
    EXPECT_FALSE(facts->has_hit_window("main"));
    EXPECT_FALSE(facts->create_hit_window("main").has_value());
}

struct MicaStep {
    std::string_view command;
    std::string_view payload;
    std::string_view want;
};
struct MicaCase {
    std::string_view name;
    std::uint32_t build;
    bool marker_at_start;
    std::vector<MicaStep> steps;
    bool marker_at_end;
};

TEST_F(AppWindowCommands, MicaStateFollowsBuildMarkerAndTheStartUpDecision)
{
    // supported comes from the build alone, from 22000 up, and enabled from the marker at the
    // moment. active is settled once, at the first read, and needs both. On 22000 with a marker
    // the first read gives true for all three; turning Mica off then removes the marker, so
    // enabled turns false while active stays true until the next start. Enabling works the other
    // way round: enabled turns true and active stays false. On 21999 a marker alone activates
    // nothing.
    MicaCase const cases[] = {
        { "an older build keeps the marker but never shows Mica", 19045, false,
            { { "window_set_mica", R"({"enabled":true})", R"({"supported":false,"enabled":true,"active":false})" },
                { "window_mica_state", "{}", R"({"supported":false,"enabled":true,"active":false})" } },
            true },
        { "turning it off without a marker succeeds", 22631, false,
            { { "window_set_mica", R"({"enabled":false})", R"({"supported":true,"enabled":false,"active":false})" } },
            false },
        { "the decision made at the first read stays", 22000, true,
            { { "window_mica_state", "{}", R"({"supported":true,"enabled":true,"active":true})" },
                { "window_set_mica", R"({"enabled":false})", R"({"supported":true,"enabled":false,"active":true})" } },
            false },
        { "enabling shows from the next start", 22000, false,
            { { "window_mica_state", "{}", R"({"supported":true,"enabled":false,"active":false})" },
                { "window_set_mica", R"({"enabled":true})", R"({"supported":true,"enabled":true,"active":false})" } },
            true },
        { "the build just below", 21999, true,
            { { "window_mica_state", "{}", R"({"supported":false,"enabled":true,"active":false})" } }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands for a new start of the program: without it, the second case would keep the first
        // one's decision.
        forget_mica_decision_for_testing();
        facts->build = c.build;
        std::filesystem::remove(mica_marker());
        if (c.marker_at_start) {
            std::filesystem::create_directories(mica_marker().parent_path());
            // The stream is a temporary and closes at the end of this statement, so the marker is
            // complete before a command reads it. It makes no folders, hence the line above.
            std::ofstream(mica_marker()) << "1";
        }
        for (auto const& step : c.steps) {
            SCOPED_TRACE(step.command);
            auto [ok, value] = call(std::string(step.command), step.payload);
            EXPECT_TRUE(ok) << value.dump();
            EXPECT_EQ(value.dump(), step.want);
        }
        EXPECT_EQ(std::filesystem::exists(mica_marker()), c.marker_at_end);
    }
    std::ifstream in(mica_marker());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
}

TEST_F(AppWindowCommands, MicaSettingFailuresAreAnsweredAsText)
{
    // Left empty, these directories name no configuration folder, so both turning on and turning
    // off are answered with an error.
    platform::AppDirs const unresolved;
    EXPECT_EQ(apply_mica_setting(true, *facts, unresolved).error(), "no config directory");
    EXPECT_EQ(apply_mica_setting(false, *facts, unresolved).error(), "no config directory");

    // A file where the configuration folder belongs: the system's reason comes through.
    std::ofstream(home.config() / "com.orvantis") << "not a folder";
    auto [ok, value] = call("window_set_mica", R"({"enabled":true})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, Json(std::make_error_code(std::errc::not_a_directory).message()));
    // No marker can be there, so there is nothing to remove.
    EXPECT_EQ(call("window_set_mica", R"({"enabled":false})"),
        success(Json::parse(R"({"supported":false,"enabled":false,"active":false})")));

    EXPECT_EQ(call("window_set_mica", "{}"),
        failure("invalid args `enabled` for command `window_set_mica`: command window_set_mica missing required key enabled"));
}

struct AppearanceCase {
    std::string_view payload;
    std::uint32_t build;
    bool library;
    std::set<int> missing_exports;
    std::vector<std::string> want;
};

TEST_F(AppWindowCommands, NativeAppearanceReachesMenusOnTheLoopThread)
{
    // A missing dark and null both give argument 1, true gives 2 and false 3, followed by the call
    // to export 136. Builds below 18362 touch nothing, as the neighbours 18361 and 18362 show, and
    // a library that does not load ends the work after that attempt.
    AppearanceCase const cases[] = {
        { "{}", 18362, true, {}, { "load", "export 135 1", "export 136" } },
        { R"({"dark":null})", 18362, true, {}, { "load", "export 135 1", "export 136" } },
        { R"({"dark":true})", 18362, true, {}, { "load", "export 135 2", "export 136" } },
        { R"({"dark":false})", 22631, true, {}, { "load", "export 135 3", "export 136" } },
        { R"({"dark":true})", 18361, true, {}, {} },
        { R"({"dark":true})", 0, true, {}, {} },
        { R"({"dark":true})", 22631, false, {}, { "load" } },
        // A missing export is skipped; the refresh still happens.
        { R"({"dark":false})", 22631, true, { 135 }, { "load", "export 135 3", "export 136" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} on {}", c.payload, c.build));
        facts->build = c.build;
        facts->theme_library = c.library;
        facts->missing_exports = c.missing_exports;
        facts->calls.clear();
        auto result = app.invoke("main", "set_native_appearance", Json::parse(c.payload));
        // With a wait of zero, the command must have answered by the time invoke returns, before
        // its work on the menus has run.
        ASSERT_TRUE(result.wait_for(0ms));
        EXPECT_EQ(result.value(), Json(nullptr));
        EXPECT_TRUE(facts->calls.empty()) << "ran before the loop got to it";
        app.run_pending();
        EXPECT_EQ(facts->calls, c.want);
    }
    EXPECT_EQ(call("set_native_appearance", R"({"dark":"yes"})"),
        failure("invalid args `dark` for command `set_native_appearance`: invalid type: string \"yes\", expected a boolean"));
}

struct RectStep {
    std::string_view payload;
    std::vector<std::string> want;
};

TEST_F(AppWindowCommands, MaximizeButtonRectPlacesOrHidesTheHitWindow)
{
    // The steps build on one another. The first creates the hit window of main-2, and the second
    // finds it and only shows it. An array is read as x, y, width, height. A width of 0 or a
    // height of -1 leaves no area and hides the window, just like null or no rect at all.
    RectStep const steps[] = {
        { R"({"rect":{"x":1,"y":2,"width":30,"height":20}})", { "create main-2", "show main-2 1 2 30 20" } },
        { R"({"rect":[5,6,7,8]})", { "show main-2 5 6 7 8" } },
        { R"({"rect":null})", { "hide main-2" } },
        { R"({"rect":{"x":1,"y":2,"width":0,"height":20}})", { "hide main-2" } },
        { R"({"rect":{"x":1,"y":2,"width":30,"height":-1}})", { "hide main-2" } },
        { "{}", { "hide main-2" } },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.payload);
        facts->calls.clear();
        EXPECT_EQ(call("window_set_maximize_button_rect", step.payload, "main-2"), success(Json(nullptr)));
        // The command may answer before its posted work has run, so the loop gets another turn
        // before the calls are compared.
        app.run_pending();
        EXPECT_EQ(facts->calls, step.want);
    }
    // Another window has no hit window to hide.
    facts->calls.clear();
    EXPECT_EQ(call("window_set_maximize_button_rect", R"({"rect":null})"), success(Json(nullptr)));
    app.run_pending();
    EXPECT_TRUE(facts->calls.empty());

    EXPECT_EQ(call("window_set_maximize_button_rect", R"({"rect":{"x":1}})"),
        failure("invalid args `rect` for command `window_set_maximize_button_rect`: missing field `y`"));
    // 2147483648 is one more than the largest 32-bit signed integer, so it is refused and not
    // wrapped or cut.
    EXPECT_EQ(call("window_set_maximize_button_rect", R"({"rect":{"x":1,"y":2,"width":3,"height":2147483648}})"),
        failure("invalid args `rect` for command `window_set_maximize_button_rect`: invalid value: integer `2147483648`, expected i32"));
}

TEST_F(AppWindowCommands, AHitWindowThatCannotBeMadeIsLogged)
{
    log::ScopedCapture capture;
    facts->create_failure = "class registration failed";
    // The page is told of success all the same; the failure shows only in the log.
    EXPECT_EQ(call("window_set_maximize_button_rect", R"({"rect":{"x":1,"y":2,"width":30,"height":20}})"),
        success(Json(nullptr)));
    app.run_pending();
    EXPECT_EQ(facts->calls, std::vector<std::string> { "create main" });
    auto const warnings = capture.sink().find("Snap Layouts hit-test window unavailable: class registration failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
}

TEST_F(AppWindowCommands, TakeFreshAnswersOncePerWindow)
{
    {
        // The inner scope lets go of the mutex before the commands run, as they need it to take a
        // label.
        auto& fresh = app.state<FreshWindows>();
        std::lock_guard lock(fresh.mutex);
        fresh.labels = { "main-2", "main-3" };
    }
    // Asking is also taking: the label is removed, so the same question gets false the second
    // time.
    EXPECT_EQ(call("window_take_fresh", "{}", "main-2"), success(Json(true)));
    EXPECT_EQ(call("window_take_fresh", "{}", "main-2"), success(Json(false)));
    EXPECT_EQ(call("window_take_fresh", "{}", "main"), success(Json(false)));
    auto& fresh = app.state<FreshWindows>();
    std::lock_guard lock(fresh.mutex);
    EXPECT_EQ(fresh.labels, std::set<std::string> { "main-3" });
}

TEST(ProcessTreeMemory, CountsEveryDescendantAndNothingElse)
{
    // Listed out of order: a grandchild before its parent, a child before the root.
    std::vector<ProcessEntry> const snapshot = {
        { 1, 0, 1000 },
        { 12, 11, 4 },  // grandchild
        { 11, 10, 2 },  // child
        { 10, 1, 1 },   // the program
        { 13, 1, 64 },  // a sibling of the program
        { 14, 13, 128 }, // the sibling's child
        { 15, 12, 8 },  // great-grandchild
        { 16, 10, 16 }, // second child
    };
    // Apart from process 1, the sizes are powers of two, so each sum tells which processes were
    // counted: 1+2+4+8+16 is 31. From process 12, 4+8 is 12. An extra 64 or 128 would betray the
    // sibling or its child.
    EXPECT_EQ(process_tree_memory(snapshot, 10), 31u);
    EXPECT_EQ(process_tree_memory(snapshot, 12), 12u);
    EXPECT_EQ(process_tree_memory(snapshot, 99), std::nullopt);
    EXPECT_EQ(process_tree_memory({}, 10), std::nullopt);
}

TEST_F(AppWindowCommands, MemoryUsageSumsTheProgramsProcessTree)
{
    facts->pid = 10;
    facts->snapshot = { { 10, 1, 1000 }, { 11, 10, 200 }, { 12, 11, 30 }, { 13, 1, 4 } };
    // 1000+200+30 is 1230; process 13 shares the program's parent but is no descendant of 10.
    EXPECT_EQ(call("app_memory_usage", "{}").second.dump(), "1230");
    // The child is listed but the program itself is not, so no sum is made and the answer is null.
    facts->snapshot = { { 11, 10, 200 } };
    EXPECT_EQ(call("app_memory_usage", "{}"), success(Json(nullptr)));
}

TEST(LinuxPlatformFacts, SnapshotShowsThisProcessAndItsChildren)
{
    pid_t child = 0;
    // Sleeps long enough to be alive for the snapshot, and ends on its own should the test die
    // before killing it.
    char const* argv[] = { "sleep", "30", nullptr };
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

    auto const facts = linux_platform_facts();
    auto const self = facts->current_process_id();
    EXPECT_EQ(self, static_cast<std::uint32_t>(::getpid()));
    auto const snapshot = facts->process_snapshot();
    auto const find = [&](std::uint32_t pid) -> ProcessEntry const* {
        for (auto const& process : snapshot) {
            if (process.pid == pid)
                return &process;
        }
        return nullptr;
    };
    auto const* own = find(self);
    auto const* spawned = find(static_cast<std::uint32_t>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The checks wait until the child is killed and reaped: a failed ASSERT returns at once and
    // would leave it running.
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->parent, static_cast<std::uint32_t>(::getppid()));
    EXPECT_GT(own->working_set, 0u);
    ASSERT_NE(spawned, nullptr);
    EXPECT_EQ(spawned->parent, self);
    auto const total = process_tree_memory(snapshot, self);
    ASSERT_TRUE(total.has_value());
    // Equality holds because the total and both parts come from one snapshot and the sleeping
    // process is the only child; any other child would raise the total.
    EXPECT_EQ(*total, own->working_set + spawned->working_set);
}

TEST_F(AppWindowCommands, QuitRecordsTheFurtherWindowsAndAsksTheShellToExit)
{
    ASSERT_TRUE(app.build(make_app_context()).has_value());
    open_window("main");
    open_window("main-2");
    open_window("main-5");
    EXPECT_EQ(call("app_quit", "{}"), success(Json(nullptr)));
    std::ifstream in(windows_json_path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"(["main-2","main-5"])");
    // Were no exit requested, this job would end the loop with 99.
    app.post([this] { app.request_exit(99); });
    // The code 0 comes from app_quit's own request, made ahead of the posted one.
    EXPECT_EQ(app.run({}), 0);
}

TEST_F(AppWindowCommands, OpensFreshAndSeededWindows)
{
    ASSERT_TRUE(app.build(make_app_context()).has_value());
    open_window("main");
    // main is taken, so the new window gets the label main-2, and the seeded one after it main-3.
    EXPECT_EQ(call("app_open_new_window", "{}"), success(Json(nullptr)));
    ASSERT_NE(app.window("main-2"), nullptr);
    // A seed is either an object, whose unknown fields such as extra are passed over, or an array
    // of key, value and appendLabel in that order.
    EXPECT_EQ(call("app_open_seeded_window",
                  R"({"seeds":[{"key":"tab:","value":"{}","appendLabel":true,"extra":1},["theme","dark",false]]})"),
        success(Json("main-3")));
    ASSERT_NE(app.window("main-3"), nullptr);
    // Only the new, empty window is fresh.
    EXPECT_EQ(call("window_take_fresh", "{}", "main-2"), success(Json(true)));
    EXPECT_EQ(call("window_take_fresh", "{}", "main-3"), success(Json(false)));
}

TEST_F(AppWindowCommands, WindowsCannotOpenWithoutTheMainConfiguration)
{
    // app.build is not called here, so the context holds no configuration to copy. An empty seeds
    // list is accepted, so the second failure has the same cause.
    EXPECT_EQ(call("app_open_new_window", "{}"), failure("main window config missing"));
    EXPECT_EQ(call("app_open_seeded_window", R"({"seeds":[]})"), failure("main window config missing"));
}

// want is only the end of the message; the test puts the common beginning in front.
struct SeedsCase {
    std::string_view payload;
    std::string_view want;
};
constexpr SeedsCase kSeedsCases[] = {
    { "{}", "command app_open_seeded_window missing required key seeds" },
    { R"({"seeds":null})", "invalid type: null, expected a sequence" },
    { R"({"seeds":{}})", "invalid type: map, expected a sequence" },
    { R"({"seeds":[{"key":"k","value":"v"}]})", "missing field `appendLabel`" },
    { R"({"seeds":[{"key":"k","key":"k2","value":"v","appendLabel":true}]})", "duplicate field `key`" },
    { R"({"seeds":[{"key":1,"value":"v","appendLabel":true}]})", "invalid type: integer `1`, expected a string" },
    { R"({"seeds":[["k","v"]]})", "invalid length 2, expected struct SeedEntry with 3 elements" },
    { R"({"seeds":["k"]})", "invalid type: string \"k\", expected struct SeedEntry" },
};

TEST_F(AppWindowCommands, SeedsAreReadByTheRecordRules)
{
    // With the app built, the main window's configuration is there, so a refusal has to come from
    // the seeds.
    ASSERT_TRUE(app.build(make_app_context()).has_value());
    for (auto const& c : kSeedsCases) {
        SCOPED_TRACE(c.payload);
        // The record reader's parser keeps a key given twice, as a page may send it.
        auto payload = json::parse(c.payload);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(call_json("app_open_seeded_window", std::move(*payload)),
            failure(fmt::format("invalid args `seeds` for command `app_open_seeded_window`: {}", c.want)));
    }
    EXPECT_TRUE(app.window_labels().empty());
}

} // namespace
