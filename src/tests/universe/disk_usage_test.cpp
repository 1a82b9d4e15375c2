#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>

#include "areas/area_setup.h"
#include "command_areas.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "commands/universe/disk_usage_command.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "support/run_as_nobody.h"
#include "support/text_files.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_folder.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::write_bytes;

namespace {

// Moves one second forward at every reading, so the walk's time budget is
// reached after a known number of entries.
class SteppingClock final : public rt::Clock {
public:
    rt::SteadyTime now() const override { return rt::SteadyTime(std::chrono::seconds(m_reads.fetch_add(1))); }
    rt::SystemTime system_now() const override { return rt::SystemTime(); }

private:
    mutable std::atomic<std::int64_t> m_reads { 0 };
};

std::string usage_text(std::uint64_t content, std::uint64_t history, std::uint64_t files, bool complete)
{
    return fmt::format(R"({{"contentBytes":{},"historyBytes":{},"files":{},"complete":{}}})", content, history, files,
        complete);
}

class DiskUsageCommand : public ::testing::Test {
protected:
    DiskUsageCommand()
        : runtime(rt::Runtime::Options { .workers = 1 })
    {
        root = folder / "universe";
        fs::create_directories(root);
        start();
    }

    void start(universe::DiskUsageBounds bounds = {}, std::shared_ptr<rt::Clock> clock = rt::system_clock())
    {
        dispatcher = std::make_shared<Dispatcher>(runtime);
        auto services = test::make_test_services(runtime);
        services.clock = std::move(clock);
        setup = std::make_unique<AreaSetup>(*dispatcher, std::make_shared<AppServices const>(services));
        register_disk_usage_command(*setup, bounds);
        dispatcher->set_path_scope_context(path_scope_context(services));
        m_services = services;
        hold_open(root);
        // Roots the tests name that are no folder or lead elsewhere.
        for (auto const* name : { "missing", "a-file", "link", "file", "not-a-folder", "link-to-root", "link-to-file", "root-link" })
            hold_open(folder / name);
        test::route_invokes(app, dispatcher);
    }

    void hold_open(fs::path const& path) { test::hold_universe_open(m_services, path.string()); }

    AppServices m_services;

    std::pair<bool, Json> call(std::string const& root_path)
    {
        auto result = app.invoke("main", "universe_disk_usage", Json { { "rootPath", root_path } });
        EXPECT_TRUE(result.wait_for(5s)) << "universe_disk_usage did not answer";
        return { result.ok(), result.value() };
    }

    std::string usage_of(fs::path const& path)
    {
        auto const [ok, value] = call(path.string());
        EXPECT_TRUE(ok) << value;
        return value.dump();
    }

    test::TempFolder temp { "quorval-usage" };
    fs::path folder = temp.path();
    fs::path root;
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    std::unique_ptr<AreaSetup> setup;
    shell::MemoryShell app;
};

struct File {
    char const* path;
    std::size_t size;
};

struct UsageCase {
    char const* name;
    std::vector<File> files;
    std::string want;
};

TEST_F(DiskUsageCommand, SplitsHistoryAtTheRootsGitFolderAndSkipsTheRootsOrvantisFolder)
{
    UsageCase const cases[] = {
        { "empty universe", {}, usage_text(0, 0, 0, true) },
        { "content and history",
            { { "a.md", 10 }, { "b.md", 10 }, { ".git/HEAD", 100 }, { ".git/config", 100 }, { ".git/objects/1", 100 },
                { ".git/objects/2", 100 }, { ".git/refs/heads/main", 100 } },
            usage_text(20, 500, 2, true) },
        { "a file named .git at the root is history", { { ".git", 7 } }, usage_text(0, 7, 0, true) },
        { "a deeper .git folder is content", { { "sub/.git/HEAD", 5 } }, usage_text(5, 0, 1, true) },
        { ".git in other letter case is content", { { ".GIT/HEAD", 5 } }, usage_text(5, 0, 1, true) },
        { "the root's .orvantis folder is not counted", { { ".orvantis/index.db", 900 }, { "a", 1 } },
            usage_text(1, 0, 1, true) },
        { "a deeper .orvantis folder is content", { { "sub/.orvantis/x", 4 } }, usage_text(4, 0, 1, true) },
        { "a file named .orvantis at the root is content", { { ".orvantis", 3 } }, usage_text(3, 0, 1, true) },
        { ".orvantis in other letter case is content", { { ".Orvantis/x", 6 } }, usage_text(6, 0, 1, true) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        for (auto const& file : c.files)
            write_bytes(root / file.path, file.size);
        EXPECT_EQ(usage_of(root), c.want);
    }
}

TEST_F(DiskUsageCommand, LinksAreNeitherEnteredNorCounted)
{
    write_bytes(folder / "elsewhere" / "big.bin", 5000);
    write_bytes(root / "own", 2);
    fs::create_directory_symlink(folder / "elsewhere", root / "linked-folder");
    fs::create_directory_symlink(folder / "elsewhere", root / ".orvantis");
    fs::create_symlink(folder / "elsewhere" / "big.bin", root / "linked-file");
    EXPECT_EQ(usage_of(root), usage_text(2, 0, 1, true));

    // A root that is itself a link to a folder is walked through the link.
    fs::create_directory_symlink(root, folder / "root-link");
    EXPECT_EQ(usage_of(folder / "root-link"), usage_text(2, 0, 1, true));
}

TEST_F(DiskUsageCommand, RootsThatAreNotFoldersFail)
{
    write_bytes(folder / "a-file", 3);
    EXPECT_EQ(call(""), std::make_pair(false, Json("access denied: `rootPath` is not an open universe: ")));
    for (auto const& path : { (folder / "missing").string(), (folder / "a-file").string() }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(path), std::make_pair(false, Json("not a folder")));
    }
}

TEST_F(DiskUsageCommand, FoldersThatCannotBeListedLeaveTheWalkComplete)
{
    write_bytes(root / "locked" / "hidden", 50);
    write_bytes(root / "open", 5);
    fs::permissions(root / "locked", fs::perms::none);
    test::RunAsNobody as_nobody(folder);
    ASSERT_EQ(as_nobody.error(), "");
    EXPECT_EQ(usage_of(root), usage_text(5, 0, 1, true));
}

TEST_F(DiskUsageCommand, EntryLimitCountsEveryEntryProduced)
{
    // The root and four files of 10 bytes: five entries, the root first.
    for (int i = 0; i < 4; ++i)
        write_bytes(root / ("f" + std::to_string(i)), 10);
    struct Case {
        std::uint64_t limit;
        std::string want;
    };
    Case const cases[] = {
        { 5, usage_text(40, 0, 4, true) },
        { 4, usage_text(30, 0, 3, false) },
        { 1, usage_text(0, 0, 0, false) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.limit);
        start(universe::DiskUsageBounds { .entry_limit = c.limit });
        EXPECT_EQ(usage_of(root), c.want);
    }

    // The .orvantis folder's own entry counts, what it holds does not: the
    // root, .orvantis and four files are six entries.
    write_bytes(root / ".orvantis" / "index.db", 100);
    write_bytes(root / ".orvantis" / "lock", 100);
    start(universe::DiskUsageBounds { .entry_limit = 6 });
    EXPECT_EQ(usage_of(root), usage_text(40, 0, 4, true));
    start(universe::DiskUsageBounds { .entry_limit = 5 });
    EXPECT_EQ(nlohmann::json::parse(usage_of(root))["complete"], false);
}

TEST_F(DiskUsageCommand, TimeBudgetStopsOnlyWhenExceeded)
{
    // The clock reads 0 s at the start and one second more at each entry:
    // the root at 1 s, then the files at 2 s, 3 s, 4 s.
    for (int i = 0; i < 3; ++i)
        write_bytes(root / ("f" + std::to_string(i)), 10);
    struct Case {
        std::chrono::nanoseconds budget;
        std::string want;
    };
    Case const cases[] = {
        { 4s, usage_text(30, 0, 3, true) },
        { 3s, usage_text(20, 0, 2, false) },
        { 3s - 1ns, usage_text(10, 0, 1, false) },
        { 0s, usage_text(0, 0, 0, false) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.budget.count());
        start(universe::DiskUsageBounds { .time_budget = c.budget }, std::make_shared<SteppingClock>());
        EXPECT_EQ(usage_of(root), c.want);
    }
}

} // namespace
