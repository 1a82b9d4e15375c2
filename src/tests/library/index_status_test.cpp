/*
 * Sends the db_migration_status command through an in-memory shell and checks the rows or the
 * error text that come back. The fixture registers the commands on a dispatcher and routes the
 * shell's invokes to it, and call() pairs the success flag with the JSON answer so that one
 * comparison covers both. A root is held open through test::hold_universe_open before the command
 * is asked about it, even where opening it is expected to fail. The cases are a new folder, an
 * absent folder, an index file with foreign bytes, and unusable arguments.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "areas/area_setup.h"
#include "base/runtime.h"
#include "command_areas.h"
#include "services/app_services.h"
#include "tests/support/test_services.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_home.h"

#include <cstdio>
#include <filesystem>

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class IndexStatusCommandTest : public ::testing::Test {
protected:
    IndexStatusCommandTest()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        areas = register_all_commands(*dispatcher, services);
        test::route_invokes(app, dispatcher);
    }

    std::pair<bool, Json> call(Json args)
    {
        auto result = app.invoke("main", "db_migration_status", std::move(args));
        // The fatal ASSERT form needs a function returning void, so a timeout is recorded here as
        // a non-fatal failure.
        EXPECT_TRUE(result.wait_for(20s)) << "db_migration_status did not answer";
        return { result.ok(), result.value() };
    }

    static std::pair<bool, Json> failure(std::string text) { return { false, Json(std::move(text)) }; }

    // Members are built in this order and destroyed in reverse: the runtime must exist before the
    // services and the dispatcher that take it, and it outlives both.
    test::TempHome home;
    rt::Runtime runtime;
    AppServices services = test::make_test_services(runtime);
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<AreaSetup> areas;
    shell::MemoryShell app;
};

TEST_F(IndexStatusCommandTest, ANewUniverseListsEveryMigrationAsApplied)
{
    auto const root = home.root() / "Universe";
    fs::create_directory(root);
    test::hold_universe_open(services, root.string());
    auto [ok, rows] = call(Json { { "rootPath", root.string() } });
    ASSERT_TRUE(ok) << rows.dump();
    ASSERT_TRUE(rows.is_array());
    // Adding a migration changes this count. Rows run in id order, so the row index is the
    // migration number minus one: rows[7] is 0008.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front()["id"], "0001_authors_author_id");
    EXPECT_EQ(rows[7]["id"], "0008_papers_added_at");
    EXPECT_EQ(rows[7]["description"], "Add added_at (synced arrival date from attachments.json) to papers");
    EXPECT_EQ(rows[8]["id"], "0009_papers_doi_nocase");
    EXPECT_EQ(rows[9]["id"], "0010_papers_title_scan");
    auto const applied_at = rows.front()["appliedAt"];
    ASSERT_TRUE(applied_at.is_number_integer());
    EXPECT_GT(applied_at.get<std::int64_t>(), 0);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.dump());
        // Keys in record order, none left out.
        std::vector<std::string> keys;
        for (auto const& [key, value] : row.items())
            keys.push_back(key);
        // This order is not alphabetical, so the comparison also depends on Json keeping keys as
        // inserted.
        EXPECT_EQ(keys, (std::vector<std::string> { "id", "description", "applied", "appliedAt" }));
        EXPECT_EQ(row["applied"], true);
        EXPECT_EQ(row["appliedAt"], applied_at); // One run records all with one time.
    }
    // Asking again reads the same records.
    EXPECT_EQ(call(Json { { "rootPath", root.string() } }), std::make_pair(true, rows));
}

TEST_F(IndexStatusCommandTest, OpenFailuresReachTheWindowAsTheirText)
{
    auto const missing = home.root() / "Gone";
    test::hold_universe_open(services, missing.string());
    EXPECT_EQ(call(Json { { "rootPath", missing.string() } }),
        failure("The universe folder \"" + missing.string() + "\" does not exist."));
    // Asking about an absent root must not create it.
    EXPECT_FALSE(fs::exists(missing));

    auto const damaged = home.root() / "Damaged";
    fs::create_directories(damaged / ".orvantis");
    std::FILE* file = std::fopen((damaged / ".orvantis" / "index.db").c_str(), "wb");
    // Well over the 100 bytes of a SQLite header, so the file is judged by its wrong opening bytes
    // and not by being empty. The expected text is SQLite's own message.
    for (int i = 0; i < 100; ++i)
        std::fputs("this file was overwritten by something that is not SQLite\n", file);
    std::fclose(file);
    test::hold_universe_open(services, damaged.string());
    EXPECT_EQ(call(Json { { "rootPath", damaged.string() } }), failure("file is not a database"));
}

TEST_F(IndexStatusCommandTest, TheRootPathIsRequired)
{
    // A missing key and a wrongly typed one share the prefix but differ in the reason.
    EXPECT_EQ(call(Json::object()),
        failure("invalid args `rootPath` for command `db_migration_status`: "
                "command db_migration_status missing required key rootPath"));
    EXPECT_EQ(call(Json { { "rootPath", 7 } }),
        failure("invalid args `rootPath` for command `db_migration_status`: "
                "invalid type: integer `7`, expected a string"));
}

} // namespace
