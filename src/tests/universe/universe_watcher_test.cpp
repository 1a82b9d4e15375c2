/*
 * Follows a file change on its way to the `workspace:changed` event at three levels: the verdict
 * on one path, the handling of one batch, and the watch commands on real folders. The batch tests
 * hand made-up events straight to `on_workspace_fs_events`, while the command tests write files
 * and wait for what the watcher reports. Both use a `GateLog`, through which a test sets how the
 * fake readme gate answers and reads what it was asked. In the command tests the watchers must end
 * before the fixture's members go away.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "areas/area_setup.h"
#include "command_areas.h"
#include "commands/workspace/watch_commands.h"
#include "base/runtime.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "platform/fs_watcher.h"
#include "shell/memory_shell.h"
#include "tests/support/dispatch_harness.h"
#include "commands/universe/universe_watcher.h"
#include "support/temp_folder.h"

#include <atomic>
#include <fstream>
#include <thread>

using namespace quorval;
using namespace quorval::universe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::FsEvent;
using platform::FsEventKind;
using platform::FsModifyKind;
using platform::FsRenameMode;

namespace {

// ---------------------------------------------------------------------------
// The verdict on one path

struct ClassifyCase {
    // May end in a slash, which must not change the verdict: "/u/" and "/u" agree about the path
    // "/u".
    char const* root;
    char const* path;
    // Yes for a change that adds, removes or renames an entry, No for an edit of its content. The
    // same board file is ignored with No and reported with Yes.
    Structural structural;
    UniverseChange want;
};

// An ignored path adds nothing to the event, while a rescan replaces any folder names by a request
// to read the whole root again.
UniverseChange const kIgnore { UniverseChange::Kind::Ignore, {} };
UniverseChange const kRescan { UniverseChange::Kind::Rescan, {} };
// The name is the first component below the root, not the folder that holds the file:
// /u/PaperA/deep/er/x.pdf gives "PaperA".
UniverseChange folder(char const* name)
{
    return { UniverseChange::Kind::PaperFolder, name };
}

ClassifyCase const kClassifyCases[] = {
    // The program's own files and other tools' folders.
    { "/u", "/u/.orvantis/index.db", Structural::No, kIgnore },
    { "/u", "/u/orvantis.json", Structural::Yes, kIgnore },
    { "/u", "/u/PaperA/.git/index", Structural::Yes, kIgnore },
    { "/u", "/u/sub/.obsidian/app.json", Structural::No, kIgnore },
    { "/u", "/u/.trash/old", Structural::Yes, kIgnore },
    { "/u", "/u/PaperA/.Git/x", Structural::No, folder("PaperA") }, // Exact case only.
    // Only components below the root count.
    { "/x/.git/u", "/x/.git/u/PaperA/a.pdf", Structural::No, folder("PaperA") },
    { "/x/.obsidian/u/", "/x/.obsidian/u/.git/index", Structural::No, kIgnore },
    // Spaces: added or removed ask for a re-read, edits are the program's own saves.
    { "/u", "/u/notes/home.space", Structural::Yes, kRescan },
    { "/u", "/u/notes/home.SPACE", Structural::Yes, kRescan },
    { "/u", "/u/notes/home.space", Structural::No, kIgnore },
    { "/u", "/u/notes/.space", Structural::Yes, folder("notes") }, // A leading dot is no extension.
    { "/u", "/u/notes/.universe-links.json", Structural::Yes, kIgnore },
    { "/u", "/u/notes/.Universe-Links.json", Structural::No, kIgnore },
    // Boards and graphs: saves are ignored, creation and renames are not.
    { "/u", "/u/notes/board.excalidraw", Structural::No, kIgnore },
    { "/u", "/u/notes/board.excalidraw", Structural::Yes, folder("notes") },
    { "/u", "/u/notes/map.Graph", Structural::No, kIgnore },
    // Where the path lies.
    { "/u", "/elsewhere/PaperA/x", Structural::No, kRescan },
    { "/u", "/u", Structural::Yes, kRescan },
    { "/u/", "/u", Structural::Yes, kRescan },
    { "/u", "/u/NewPaper", Structural::Yes, kRescan },
    { "/u", "/u/loose.txt", Structural::No, kRescan },
    { "/u", "/u/README.md", Structural::No, kIgnore },
    { "/u", "/u/README.md.tmp.1234", Structural::Yes, kIgnore },
    { "/u", "/u/\xff", Structural::No, kRescan },
    { "/u", "/u/\xff/x.pdf", Structural::No, kRescan },
    { "/u", "/u/PaperA/metadata.yaml", Structural::No, folder("PaperA") },
    { "/u", "/u/PaperA/deep/er/x.pdf", Structural::Yes, folder("PaperA") },
    { "/u/", "/u/notes/README.md", Structural::No, folder("notes") },
};

// Order matters where several rules fit: /u/PaperA/.git/index lies in a paper folder, yet the rule
// for tool folders comes first and it is ignored.
TEST(ClassifyUniverseChange, FollowsTheRulesInOrder)
{
    for (auto const& c : kClassifyCases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path + (c.structural == Structural::Yes ? " structural" : ""));
        EXPECT_EQ(classify_universe_change(c.root, c.path, c.structural), c.want);
    }
}

// Has the same name as the helper in `test`, so the member below must be written with its
// namespace.
class TempFolder : public ::testing::Test {
protected:

    // Creates missing parent folders and replaces the old content. The stream is a temporary that
    // closes at the end of its statement, so the text has been handed to the system when this
    // returns.
    static void write(fs::path const& path, std::string_view text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    test::TempFolder temp { "qv-universe-watch" };
    // Declared after `temp`, whose path it reads when it is initialised.
    fs::path root = temp.path();
};

using NestedRepo = TempFolder;

TEST_F(NestedRepo, OnlyChangesBelowTheMarkedFoldersSubfoldersAreInside)
{
    // Only a regular file counts as a marker. `Dir` has a folder of that name and `Link` a
    // symbolic link to a real marker, and neither makes its folder a marked one.
    write(root / "Node" / ".universe-repo.json", "{}");
    fs::create_directories(root / "Node" / "clone" / "src");
    fs::create_directories(root / "Dir" / ".universe-repo.json");
    fs::create_directories(root / "Link");
    fs::create_symlink(root / "Node" / ".universe-repo.json", root / "Link" / ".universe-repo.json");

    EXPECT_TRUE(universe_has_nested_repo_marker(root / "Node"));
    EXPECT_FALSE(universe_has_nested_repo_marker(root / "Dir"));
    EXPECT_FALSE(universe_has_nested_repo_marker(root / "Link"));
    EXPECT_FALSE(universe_has_nested_repo_marker(root / "Absent"));

    struct Case {
        fs::path path;
        bool inside;
    };
    Case const cases[] = {
        { root / "Node" / "clone" / "src" / "a.txt", true },
        { root / "Node" / "clone" / "b.txt", true },
        { root / "Node" / ".universe-repo.json", false },
        { root / "Node" / "clone", false },
        { root / "Dir" / "sub" / "c.txt", false },
        { root / "Link" / "sub" / "c.txt", false },
        { "/elsewhere/Node/clone/x", false },
    };
    // One cache serves all the cases and ends with three folders: Node, Dir and Link. The path
    // outside the root adds no entry, and the subfolders `clone` and `sub` are not asked about.
    NestedRepoMarkerCache cache;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(is_inside_nested_repo(root, c.path, cache), c.inside);
    }
    // Each folder was asked once and answered from the cache after that.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.at(root / "Node"));
}

// ---------------------------------------------------------------------------
// One batch

struct GateLog {
    // Needed because the watch commands can reach the gate from a watcher's thread while the test
    // reads the log.
    std::mutex mutex;
    // When false, the lookup hands out no gate, which stands for a refresher that is not enabled.
    bool present = true;
    // Called with the mutex held, so it must not lock the log itself; the mutex is not recursive.
    std::function<bool(fs::path const&)> answer = [](fs::path const&) { return false; };
    std::vector<fs::path> asked;
    // Also counted when no gate is handed out.
    int lookups = 0;
    int wakes = 0;
};

// A fresh gate is made for each successful lookup and may be gone when the test checks, so it
// keeps its records in the shared log and none in itself.
class FakeGate final : public ReadmeBatchGate {
public:
    explicit FakeGate(std::shared_ptr<GateLog> log)
        : m_log(std::move(log))
    {
    }
    bool relevant(fs::path const& path) override
    {
        std::lock_guard lock(m_log->mutex);
        // Recorded before the answer is known, so paths found irrelevant appear as well.
        m_log->asked.push_back(path);
        return m_log->answer(path);
    }
    void wake() override
    {
        std::lock_guard lock(m_log->mutex);
        ++m_log->wakes;
    }

private:
    std::shared_ptr<GateLog> m_log;
};

ReadmeGateLookup gate_lookup(std::shared_ptr<GateLog> log)
{
    // The lambda holds its own reference, so the log lives as long as a watcher keeps the lookup.
    return [log](std::string const&) -> std::unique_ptr<ReadmeBatchGate> {
        std::lock_guard lock(log->mutex);
        ++log->lookups;
        if (!log->present)
            return nullptr;
        return std::make_unique<FakeGate>(log);
    };
}

// A rename carries its old and new path in one event, which is what the fixed mode `Both` says;
// the last field leaves the rescan flag off.
FsEvent event(FsEventKind kind, std::vector<fs::path> paths, FsModifyKind modify = FsModifyKind::Any)
{
    return FsEvent { kind, modify, FsRenameMode::Both, std::move(paths), false };
}

class WorkspaceBatch : public ::testing::Test {
protected:
    void handle(platform::FsEventBatch const& batch)
    {
        // The first "/u" is the text sent back as `rootPath`, the second the path that events are
        // compared with.
        on_workspace_fs_events(WorkspaceWatchContext { &app, "/u", "/u", gate_lookup(log) }, batch);
    }
    void handle(std::vector<FsEvent> events) { handle(platform::FsEventBatch(std::move(events))); }

    // Returns what was emitted since the fixture was made, not since the last call, so a test with
    // several batches must list the earlier events too.
    std::vector<std::string> emitted() const
    {
        std::vector<std::string> out;
        for (auto const& e : app.events()) {
            EXPECT_EQ(e.event, "workspace:changed");
            EXPECT_FALSE(e.target.has_value());
            out.push_back(e.payload.dump());
        }
        return out;
    }

    shell::MemoryShell app;
    std::shared_ptr<GateLog> log = std::make_shared<GateLog>();
};

TEST_F(WorkspaceBatch, TheProgramsOwnFilesEmitNothingAndWakeNothing)
{
    // With a gate that calls everything relevant, zero wakes prove that these paths were dropped
    // before it was asked.
    log->answer = [](fs::path const&) { return true; };
    handle({ event(FsEventKind::Modify, { "/u/.orvantis/index.db" }, FsModifyKind::Data),
        event(FsEventKind::Modify, { "/u/orvantis.json" }, FsModifyKind::Data),
        event(FsEventKind::Create, { "/u/PaperA/.git/index.lock" }) });
    EXPECT_TRUE(emitted().empty());
    EXPECT_TRUE(log->asked.empty());
    EXPECT_EQ(log->wakes, 0);
}

TEST_F(WorkspaceBatch, ChangedFoldersComeOnceEachInByteOrder)
{
    handle({ event(FsEventKind::Modify, { "/u/b/x" }, FsModifyKind::Data),
        event(FsEventKind::Modify, { "/u/PaperA/metadata.yaml" }, FsModifyKind::Data),
        event(FsEventKind::Access, { "/u/B/y" }),
        event(FsEventKind::Create, { "/u/PaperA/notes.md" }),
        event(FsEventKind::Other, {}) });
    // Upper-case letters sort before lower-case ones in byte order, so "B" comes before "PaperA"
    // and "b" last. The two changes in PaperA give one name, a mere access counts too, and the
    // event without paths adds nothing.
    EXPECT_EQ(emitted(), std::vector<std::string> { R"({"rootPath":"/u","paperFolders":["B","PaperA","b"]})" });
    // The gate is looked up once for the batch, not once for each of its five events.
    EXPECT_EQ(log->lookups, 1);
}

TEST_F(WorkspaceBatch, ANewTopLevelEntryAsksForAFullReRead)
{
    handle({ event(FsEventKind::Modify, { "/u/PaperA/a.pdf" }, FsModifyKind::Data),
        event(FsEventKind::Modify, { "/u/Old", "/u/New" }, FsModifyKind::Rename) });
    // An empty list is how a full re-read is asked for. One such verdict outweighs the rest of the
    // batch, so PaperA is not named although it changed.
    EXPECT_EQ(emitted(), std::vector<std::string> { R"({"rootPath":"/u","paperFolders":[]})" });
}

TEST_F(WorkspaceBatch, SavesOfBoardsAndSpacesEmitNothingButTheirCreationDoes)
{
    handle({ event(FsEventKind::Modify, { "/u/notes/board.excalidraw" }, FsModifyKind::Data),
        event(FsEventKind::Access, { "/u/notes/board.excalidraw" }),
        event(FsEventKind::Modify, { "/u/notes/home.space" }, FsModifyKind::Metadata),
        event(FsEventKind::Create, { "/u/notes/.universe-links.json" }) });
    EXPECT_TRUE(emitted().empty());
    // A rename is structural, so the boards now count and name their folder. Removing the space in
    // the next batch asks for a full re-read instead.
    handle({ event(FsEventKind::Modify, { "/u/notes/a.excalidraw", "/u/notes/b.excalidraw" }, FsModifyKind::Rename) });
    handle({ event(FsEventKind::Remove, { "/u/notes/home.space" }) });
    EXPECT_EQ(emitted(), (std::vector<std::string> { R"({"rootPath":"/u","paperFolders":["notes"]})",
                             R"({"rootPath":"/u","paperFolders":[]})" }));
}

TEST_F(WorkspaceBatch, TheReadmeRefresherIsAskedAboutEveryCountedPathUntilOneIsRelevant)
{
    // Asking stops at the first relevant path: /u/README.md wakes the gate, and the README in
    // PaperA is no longer asked about but still names its folder in the event. The gate and the
    // event judge separately, since /u/README.md itself adds nothing to the event.
    log->answer = [](fs::path const& path) { return path.filename() == "README.md"; };
    handle({ event(FsEventKind::Modify, { "/u/.orvantis/settings.json" }, FsModifyKind::Data),
        event(FsEventKind::Modify, { "/u/notes/a.excalidraw" }, FsModifyKind::Data),
        event(FsEventKind::Modify, { "/u/README.md" }, FsModifyKind::Data),
        event(FsEventKind::Modify, { "/u/PaperA/README.md" }, FsModifyKind::Data) });
    // The ignored settings file is never asked about; the board is, though it emits nothing.
    EXPECT_EQ(log->asked, (std::vector<fs::path> { "/u/notes/a.excalidraw", "/u/README.md" }));
    EXPECT_EQ(log->wakes, 1);
    EXPECT_EQ(emitted(), std::vector<std::string> { R"({"rootPath":"/u","paperFolders":["PaperA"]})" });
}

TEST_F(WorkspaceBatch, WithoutAnEnabledRefresherChangesStillEmit)
{
    log->present = false;
    handle({ event(FsEventKind::Create, { "/u/PaperA/x.pdf" }) });
    EXPECT_EQ(emitted(), std::vector<std::string> { R"({"rootPath":"/u","paperFolders":["PaperA"]})" });
    // Here the context has no lookup at all, whereas above there was one that returned no gate.
    // Both must leave the emitting untouched.
    on_workspace_fs_events(WorkspaceWatchContext { &app, "/u", "/u", nullptr },
        platform::FsEventBatch(std::vector { event(FsEventKind::Create, { "/u/PaperB/y.pdf" }) }));
    EXPECT_EQ(emitted().size(), 2u);
}

TEST_F(WorkspaceBatch, LostEventsAskForAFullReRead)
{
    // The tag `std::unexpect` builds the batch as an error in place of events. The error names one
    // deep folder, yet the whole root is to be read again.
    handle(platform::FsEventBatch(std::unexpect, std::vector { platform::FsWatchError { "limit reached", "/u/P/deep" } }));
    FsEvent overflow;
    // This flag alone turns the batch into a full re-read, even beside an ordinary change in
    // PaperA.
    overflow.needs_rescan = true;
    handle({ event(FsEventKind::Modify, { "/u/PaperA/a" }, FsModifyKind::Data), overflow });
    EXPECT_EQ(emitted(), (std::vector<std::string> { R"({"rootPath":"/u","paperFolders":[]})",
                             R"({"rootPath":"/u","paperFolders":[]})" }));
    // Both batches wake the gate although its default answer is false: after lost events it is
    // woken without a relevant path.
    EXPECT_EQ(log->wakes, 2);
}

TEST_F(WorkspaceBatch, ChangesInsideANestedCloneAreSkipped)
{
    test::TempFolder const temp { "qv-universe-nested" };
    fs::path const root = temp.path();
    fs::create_directories(root / "Node" / "clone" / "src");
    std::ofstream(root / "Node" / ".universe-repo.json") << "{}";
    // Makes the gate call everything relevant, so the zero wakes below show that changes in the
    // clone are dropped before it is asked.
    log->answer = [](fs::path const&) { return true; };
    WorkspaceWatchContext const context { &app, root.string(), root, gate_lookup(log) };

    on_workspace_fs_events(context,
        platform::FsEventBatch(std::vector { event(FsEventKind::Modify, { root / "Node" / "clone" / "src" / "a.txt" }) }));
    EXPECT_TRUE(emitted().empty());
    EXPECT_EQ(log->wakes, 0);
    // The marker lies directly in Node and so outside the clone; changing it is reported as a
    // change of Node.
    on_workspace_fs_events(context,
        platform::FsEventBatch(std::vector { event(FsEventKind::Modify, { root / "Node" / ".universe-repo.json" }) }));
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].payload["paperFolders"], Json::parse(R"(["Node"])"));
}

// ---------------------------------------------------------------------------
// The commands, on real folders

class UniverseWatchCommands : public TempFolder {
protected:
    UniverseWatchCommands()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        auto services = test::make_test_services(runtime);
        // Not owned by the services: the test ends the watchers itself and
        // then waits for their threads.
        setup = std::make_unique<AreaSetup>(*dispatcher, std::make_shared<AppServices const>(services));
        // A shared pointer built on an empty owner has no say in the lifetime: `watchers` alone
        // decides it and must outlive the command calls.
        register_workspace_watch_commands(
            *setup, std::shared_ptr<UniverseWatchers>(std::shared_ptr<void>(), watchers.get()), gate_lookup(log));
        dispatcher->set_path_scope_context(path_scope_context(services));
        test::hold_universe_open(services, root.string());
        // Held open although it does not exist, so that a watch on it gets past the check for open
        // universes and fails in the watcher itself.
        test::hold_universe_open(services, (root / "absent").string());
        test::route_invokes(app, dispatcher);
    }
    ~UniverseWatchCommands() override
    {
        // The destructor's body runs before the members are destroyed, so threads still finishing
        // a batch find the window and the log alive. Waiting here keeps them from running into the
        // next test.
        watchers.reset();
        EXPECT_TRUE(platform::wait_for_watcher_threads(5s));
    }

    std::pair<bool, Json> call(std::string const& command, Json args)
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(5s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    std::uint64_t watch_root()
    {
        auto const [ok, id] = call("workspace_watch", Json { { "rootPath", root.string() } });
        EXPECT_TRUE(ok) << id.dump();
        // Falls back to 0 on a failed watch, after the expectation above has reported it, so the
        // test can go on.
        return id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
    }

    /// Waits until `count` events came, then a little longer to see that no more come.
    std::vector<Json> payloads_after(std::size_t count, std::chrono::milliseconds settle = 600ms)
    {
        // After the deadline the events at hand are returned, so a missing one shows as a wrong
        // count and not as a hanging test.
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (app.events().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(settle);
        std::vector<Json> out;
        // Includes the events from earlier steps, so a second wait in the same test asks for 2 and
        // looks at index 1.
        for (auto const& e : app.events()) {
            EXPECT_EQ(e.event, "workspace:changed");
            out.push_back(e.payload);
        }
        return out;
    }

    std::shared_ptr<GateLog> log = std::make_shared<GateLog>();
    std::unique_ptr<UniverseWatchers> watchers = std::make_unique<UniverseWatchers>();
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    std::unique_ptr<AreaSetup> setup;
    shell::MemoryShell app;
};

TEST_F(UniverseWatchCommands, EditsInTwoPapersWithinTheDebounceWindowComeAsOneEvent)
{
    // Written before the watch starts, so that the later writes are edits of existing files. A new
    // top-level folder would ask for a full re-read and hide the names.
    write(root / "PaperA" / "metadata.yaml", "title: A\n");
    write(root / "PaperB" / "notes.md", "# B\n");
    write(root / ".orvantis" / "index.db", "");
    log->answer = [](fs::path const&) { return false; };
    watch_root();

    write(root / "PaperA" / "metadata.yaml", "title: A2\n");
    write(root / ".orvantis" / "index.db", "x");
    // Shorter than the debounce window, so the edit of PaperB joins the one of PaperA in a single
    // batch.
    std::this_thread::sleep_for(100ms);
    write(root / "PaperB" / "notes.md", "# B2\n");
    auto const payloads = payloads_after(1);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].dump(),
        Json({ { "rootPath", root.string() }, { "paperFolders", { "PaperA", "PaperB" } } }).dump());
    // The watcher is still running and may use the log from its own thread.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->wakes, 0);
    EXPECT_GE(log->lookups, 1);
}

TEST_F(UniverseWatchCommands, AFolderMadeAfterTheWatchStartedIsWatchedToo)
{
    auto const id = watch_root();
    fs::create_directories(root / "PaperC" / "attachments");
    ASSERT_EQ(payloads_after(1, 0ms).size(), 1u); // The new top-level folder: a full re-read.
    // Written only after the first event has arrived, so it forms a batch of its own. It lies two
    // folders deep, so both new folders must be watched by now.
    write(root / "PaperC" / "attachments" / "a.pdf", "%PDF");
    auto const payloads = payloads_after(2);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1]["paperFolders"], Json::parse(R"(["PaperC"])"));

    // `call` returns once the command has answered, so the watch has ended before the next file is
    // written.
    EXPECT_EQ(call("workspace_unwatch", Json { { "id", id } }), std::pair(true, Json(nullptr)));
    write(root / "PaperC" / "b.pdf", "%PDF");
    // Nothing can arrive, so this wait is bounded rather than ended by an event.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(UniverseWatchCommands, WatchingARootTwiceReportsEveryChangeTwice)
{
    fs::create_directories(root / "PaperA");
    // Two watches on one root are independent: each has its own id, the second being one higher,
    // and each sends its own event. One new file therefore gives two equal payloads.
    auto const first = watch_root();
    auto const second = watch_root();
    EXPECT_EQ(second, first + 1);
    write(root / "PaperA" / "x.md", "x");
    auto const payloads = payloads_after(2);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], payloads[1]);
}

TEST_F(UniverseWatchCommands, AFailedWatchSpendsItsIdAndUnknownIdsAreNoError)
{
    auto const missing = call("workspace_watch", Json { { "rootPath", (root / "absent").string() } });
    EXPECT_EQ(missing, std::pair(false, Json("No such file or directory (os error 2)")));
    // The failed watch took id 1 and does not give it back, so the first working one is 2.
    EXPECT_EQ(watch_root(), 2u);
    // Ending a watch that does not exist succeeds with null, and so does ending number 2 a second
    // time, so a caller need not track whether it has already done so.
    EXPECT_EQ(call("workspace_unwatch", Json { { "id", 77 } }), std::pair(true, Json(nullptr)));
    EXPECT_EQ(call("workspace_unwatch", Json { { "id", 2 } }), std::pair(true, Json(nullptr)));
    EXPECT_EQ(call("workspace_unwatch", Json { { "id", 2 } }), std::pair(true, Json(nullptr)));
    // A negative id is refused while the arguments are read, as it does not fit an unsigned
    // number, so unlike 77 it is an error.
    EXPECT_EQ(call("workspace_unwatch", Json { { "id", -1 } }),
        std::pair(false, Json("invalid args `id` for command `workspace_unwatch`: invalid value: integer `-1`, expected u64")));
}

} // namespace
