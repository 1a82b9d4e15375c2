/*
 * Runs the universe statistics, picker and bookmark commands through an in-memory window on real
 * temporary folders, and then the folder walk on its own. A test first calls `start`, which builds
 * the dispatcher, registers the commands with an entry limit, marks the named roots as open
 * universes and connects the window; before that no command can be answered. Requests then go
 * through `call`, or through `stats_of`, whose result is compared as JSON text with what
 * `stats_text` builds. The last test needs none of this and steps through `FolderWalk` directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>
#include <unistd.h>


#include "areas/area_setup.h"
#include "command_areas.h"
#include "base/json_record.h"
#include "base/runtime.h"
#include "commands/universe/universe_picker.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "support/run_as_nobody.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "universe/stats.h"
#include "support/temp_folder.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::write_bytes;

namespace {

// Members are destroyed in reverse order of declaration, so the window, the setup and the
// dispatcher go before the runtime they were built on. Keep that order when adding members.
class UniverseStatsCommands : public ::testing::Test {
protected:
    UniverseStatsCommands()
        : runtime(rt::Runtime::Options { .workers = 1 })
    {
        root = folder / "universe";
        fs::create_directories(root);
    }

    // Installs the commands with their walk bounded to `entry_limit` entries.
    void start(std::uint64_t entry_limit = universe::kStatsEntryLimit)
    {
        // A second call replaces the dispatcher and the setup and routes the window anew, which
        // lets one test run under several limits.
        dispatcher = std::make_shared<Dispatcher>(runtime);
        auto services = test::make_test_services(runtime);
        setup = std::make_unique<AreaSetup>(*dispatcher, std::make_shared<AppServices const>(services));
        register_universe_picker_commands(*setup, entry_limit);
        dispatcher->set_path_scope_context(path_scope_context(services));
        // Must be set before the loop, because `hold_open` reads it.
        m_services = services;
        // The commands work only in open universes; these stand for roots
        // the tests name that are no folder or lead elsewhere.
        for (auto const& open : { root, folder / "missing", folder / "a-file", folder / "link", fs::path("/a"), fs::path("/b") })
            hold_open(open);
        test::route_invokes(app, dispatcher);
    }

    // The flag tells success from refusal; the value is the answer in the first case and the error
    // text in the second.
    std::pair<bool, Json> call(std::string const& command, Json args)
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(5s)) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    // The answer as the window receives it, compact and in its key order.
    std::string stats_of(fs::path const& path)
    {
        // The outer `args` is the command's parameter and the inner object its value, so the
        // request reads {"args":{"rootPath":"..."}}.
        auto const [ok, value] = call("universe_stats_get", { { "args", { { "rootPath", path.string() } } } });
        EXPECT_TRUE(ok) << value;
        return value.dump();
    }

    static std::string stats_text(std::uint64_t bytes, std::uint64_t files, std::uint64_t dirs, bool truncated)
    {
        // Doubled braces are fmt's escape for single ones. With 0, 0, 1 and false this gives
        // {"total_bytes":0,"file_count":0,"dir_count":1,"truncated":false}, so the tests pin the
        // key order too.
        return fmt::format(R"({{"total_bytes":{},"file_count":{},"dir_count":{},"truncated":{}}})", bytes, files, dirs,
            truncated);
    }

    void hold_open(fs::path const& path) { test::hold_universe_open(m_services, path.string()); }

    AppServices m_services;
    test::TempFolder temp { "quorval-stats" };
    fs::path folder = temp.path();
    fs::path root;
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    std::unique_ptr<AreaSetup> setup;
    shell::MemoryShell app;
};

// An existing folder with nothing in it counts itself, hence one folder. A missing path or a plain
// file is no error but yields zeros, and the file's 12 bytes are not counted.
TEST_F(UniverseStatsCommands, RootsWithoutAFolderToCountAnswerZero)
{
    start();
    write_bytes(folder / "a-file", 12);
    EXPECT_EQ(stats_of(root), stats_text(0, 0, 1, false));
    EXPECT_EQ(stats_of(folder / "missing"), stats_text(0, 0, 0, false));
    EXPECT_EQ(stats_of(folder / "a-file"), stats_text(0, 0, 0, false));
    EXPECT_EQ(call("universe_stats_get", { { "args", { { "rootPath", "" } } } }).second,
        "access denied: `rootPath` is not an open universe: ");
}

TEST_F(UniverseStatsCommands, HiddenFoldersCountAndLinksAreNeverEntered)
{
    start();
    write_bytes(root / "paper" / "main.pdf", 100);
    write_bytes(root / ".orvantis" / "settings.json", 20);
    write_bytes(root / ".git" / "objects" / "pack", 3);
    write_bytes(folder / "elsewhere" / "big.bin", 5000);
    fs::create_directory_symlink(folder / "elsewhere", root / "linked-folder");
    // Bytes are 100 + 20 + 3 = 123 in three files. The 5000 bytes can be reached only through the
    // two links, and neither the links nor their targets show in the answer.
    fs::create_symlink(folder / "elsewhere" / "big.bin", root / "linked-file");
    // Folders: root, paper, .orvantis, .git, .git/objects.
    EXPECT_EQ(stats_of(root), stats_text(123, 3, 5, false));
}

// Only the root itself is followed through a link; links found below it are not entered.
TEST_F(UniverseStatsCommands, ARootThatIsALinkToAFolderIsCounted)
{
    start();
    write_bytes(root / "a", 4);
    fs::create_directory_symlink(root, folder / "link");
    EXPECT_EQ(stats_of(folder / "link"), stats_text(4, 1, 1, false));
}

TEST_F(UniverseStatsCommands, TruncatesOnlyWhenAnEntryBeyondTheLimitExists)
{
    // The root and four files of 10 bytes: five entries, the root first.
    for (int i = 0; i < 4; ++i)
        write_bytes(root / ("f" + std::to_string(i)), 10);
    struct Case {
        std::uint64_t limit;
        std::string want;
    };
    // The limit counts entries, the root included. Limit 5 fits the five entries exactly and is
    // not truncated; limit 4 leaves room for the root and three files, so 30 bytes. The files are
    // equally large, so the result does not depend on the order in which the folder lists them.
    Case const cases[] = {
        { 6, stats_text(40, 4, 1, false) },
        { 5, stats_text(40, 4, 1, false) },
        { 4, stats_text(30, 3, 1, true) },
        { 1, stats_text(0, 0, 1, true) },
        { 0, stats_text(0, 0, 0, true) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.limit);
        start(c.limit);
        EXPECT_EQ(stats_of(root), c.want);
    }
}

// There are three entries: the root, the file and the link. Limit 3 holds them all though the link
// is missing from the counts. With limit 2 only the flag is checked, since the listing order
// decides whether the file or the link is reached first.
TEST_F(UniverseStatsCommands, LinksCountTowardTheLimitThoughNotInTheAnswer)
{
    write_bytes(root / "file", 10);
    fs::create_symlink(root / "file", root / "link");
    start(3);
    EXPECT_EQ(stats_of(root), stats_text(10, 1, 1, false));
    start(2);
    EXPECT_EQ(nlohmann::json::parse(stats_of(root))["truncated"], true);
}

TEST_F(UniverseStatsCommands, FoldersThatCannotBeListedAddOnlyThemselves)
{
    start();
    write_bytes(root / "locked" / "hidden", 50);
    write_bytes(root / "open", 5);
    fs::permissions(root / "locked", fs::perms::none);
    // Permission bits do not stop the superuser, so the test gives up its privileges until the end
    // of the scope. The locked folder still counts as a folder, giving two with the root, while
    // its 50 bytes stay unseen.
    test::RunAsNobody as_nobody(folder);
    ASSERT_EQ(as_nobody.error(), "");
    EXPECT_EQ(stats_of(root), stats_text(5, 1, 2, false));
}

// Null comes back as a success, so a caller must read it as "nothing chosen" and not wait for an
// error.
TEST_F(UniverseStatsCommands, PickerAndBookmarksAnswerNull)
{
    start();
    EXPECT_EQ(call("universe_pick_folder", Json::object()), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(call("universe_resolve_bookmark", { { "bookmark", "anything" } }), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(call("universe_resolve_bookmark", { { "bookmark", "" } }), std::make_pair(true, Json(nullptr)));
}

TEST_F(UniverseStatsCommands, MalformedArgumentsAreRefused)
{
    start();
    struct Case {
        char const* command;
        // Kept as text so that a case can repeat a key, as the one with two `rootPath` fields
        // does.
        char const* args;
        char const* want;
    };
    Case const cases[] = {
        { "universe_resolve_bookmark", "{}",
            "invalid args `bookmark` for command `universe_resolve_bookmark`: command universe_resolve_bookmark missing "
            "required key bookmark" },
        { "universe_stats_get", R"({"args": {"other": 1}})",
            "invalid args `args` for command `universe_stats_get`: missing field `rootPath`" },
        { "universe_stats_get", R"({"args": {"rootPath": "/a", "rootPath": "/b"}})",
            "invalid args `args` for command `universe_stats_get`: duplicate field `rootPath`" },
        { "universe_stats_get", R"({"args": "/a"})",
            "invalid args `args` for command `universe_stats_get`: invalid type: string \"/a\", expected struct "
            "UniverseStatsArgs" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto payload = json::parse(c.args);
        // The text itself must parse, so that the refusal checked below comes from the command and
        // not from the parser.
        ASSERT_TRUE(payload.has_value()) << payload.error();
        auto result = app.invoke("main", c.command, std::move(*payload));
        ASSERT_TRUE(result.wait_for(5s));
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.value(), Json(c.want));
    }
}

// Deeper than the number of listings the walk keeps open, so the oldest are
// read into memory part way; the order must stay depth first regardless.
TEST(FolderWalk, StaysDepthFirstWhenListingsAreBuffered)
{
    test::TempFolder const temp { "quorval-walk" };
    fs::path const top = temp.path();
    // Starts at one because the walk reports the top folder as an entry too.
    std::size_t expected = 1;
    fs::path level = top;
    for (std::size_t depth = 0; depth < universe::FolderWalk::kMaxOpenListings + 5; ++depth) {
        for (int i = 0; i < 3; ++i)
            write_bytes(level / ("f" + std::to_string(i)), 1);
        write_bytes(level / "side" / "s", 1);
        level /= "down";
        fs::create_directories(level);
        // Each level adds three files, the folder `side` with its one file, and the folder `down`:
        // six entries.
        expected += 3 + 2 + 1;
    }

    universe::FolderWalk walk(top);
    std::vector<fs::path> open_folders;
    std::size_t seen = 0;
    while (auto entry = walk.next()) {
        ++seen;
        // The open folders form the chain from the top down to the current place. An entry at
        // depth 2 cuts the chain to two folders, and the last of them must be its parent. A
        // greater depth than the chain is long would make `resize` append empty paths, so the test
        // stops there. As the chain starts empty, the first entry must have depth 0.
        ASSERT_LE(entry->depth, open_folders.size());
        open_folders.resize(entry->depth);
        if (entry->depth > 0) {
            EXPECT_EQ(entry->path.parent_path(), open_folders.back()) << entry->path;
        }
        if (entry->kind == universe::WalkEntry::Kind::Folder)
            open_folders.push_back(entry->path);
    }
    EXPECT_EQ(seen, expected);
}

} // namespace
