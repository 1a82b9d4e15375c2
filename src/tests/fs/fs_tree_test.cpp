/*
 * Runs the folder listing commands through an in-memory shell and a one-worker dispatcher, with a
 * fresh temporary folder for each test. A test lays out files below root, sends a command through
 * call, and compares the success flag and the returned JSON. The tree command goes through a
 * second helper that swaps the temporary path for a fixed marker, so whole answers can be compared
 * as text. That comparison also pins the order of keys and entries.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "areas/area_setup.h"
#include "services/app_services.h"
#include "base/runtime.h"
#include "commands/fs/fs.h"
#include "commands/fs/fs_watch.h"
#include "dispatch/dispatcher.h"
#include "shell/memory_shell.h"
#include "tests/support/dispatch_harness.h"
#include "support/temp_folder.h"

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FsTreeCommandsTest : public ::testing::Test {
protected:
    // The members are initialised in the order they are declared: dispatcher needs runtime, and
    // setup refers to what dispatcher points to. Moving setup above dispatcher would make it read
    // a pointer that is not built yet.
    FsTreeCommandsTest()
        : runtime(rt::Runtime::Options { .workers = 1 })
        , dispatcher(std::make_shared<Dispatcher>(runtime))
    {
        register_fs_commands(setup, std::make_shared<FileWatches>());
        test::route_invokes(app, dispatcher);
        root = (top / "universe").string();
        fs::create_directories(root);
    }
    void file(std::string const& relative)
    {
        auto const path = fs::path(root) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    std::pair<bool, Json> call(std::string const& command, Json args)
    {
        auto result = app.invoke("main", command, std::move(args));
        EXPECT_TRUE(result.wait_for(5s)) << command;
        return { result.ok(), result.value() };
    }

    // The answer with the temporary folder replaced by "<root>", as compact JSON.
    std::string tree(Json args)
    {
        auto [ok, value] = call("fs_list_dir_tree", std::move(args));
        std::string text = value.dump();
        // The search starts from the front again after each replacement. It ends because the
        // marker does not contain the path it replaces.
        for (auto at = text.find(root); at != std::string::npos; at = text.find(root))
            text.replace(at, root.size(), "<root>");
        return ok ? text : "error: " + text;
    }

    test::TempFolder temp { "quorval-fstree" };
    fs::path top = temp.path();
    std::string root;
    rt::Runtime runtime;
    std::shared_ptr<Dispatcher> dispatcher;
    AreaSetup setup { *dispatcher, std::make_shared<AppServices const>() };
    shell::MemoryShell app;
};

TEST_F(FsTreeCommandsTest, ListDirReportsEveryEntryWithItsOwnType)
{
    fs::create_directories(fs::path(root) / ".git");
    fs::create_directories(fs::path(root) / "papers");
    file("notes.md");
    fs::create_directory_symlink(fs::path(root) / "papers", fs::path(root) / "papers-link");

    auto const [ok, value] = call("fs_list_dir", { { "dirPath", root } });
    ASSERT_TRUE(ok) << value;
    std::map<std::string, Json> by_name;
    for (auto const& entry : value) {
        EXPECT_EQ(entry.size(), 3u);
        // Sorted by key, isDirectory would come first; name in front shows that the object keeps
        // the order in which it was filled.
        EXPECT_EQ(entry.begin().key(), "name");
        by_name[entry["name"].get<std::string>()] = entry;
    }
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name[".git"], (Json { { "name", ".git" }, { "isDirectory", true }, { "path", root + "/.git" } }));
    EXPECT_EQ(by_name["papers"]["isDirectory"], true);
    EXPECT_EQ(by_name["notes.md"]["isDirectory"], false);
    // The link leads to a folder but is reported by its own type, so it does not count as a
    // directory.
    EXPECT_EQ(by_name["papers-link"]["isDirectory"], false);

    auto const trailing = call("fs_list_dir", { { "dirPath", root + "/papers/" } });
    EXPECT_EQ(trailing, std::make_pair(true, Json::array()));
}

TEST_F(FsTreeCommandsTest, ListDirFailsWithTheSystemsError)
{
    file("notes.md");
    EXPECT_EQ(call("fs_list_dir", { { "dirPath", root + "/notes.md" } }),
        std::make_pair(false, Json("Not a directory (os error 20)")));
    EXPECT_EQ(call("fs_list_dir", { { "dirPath", root + "/missing" } }),
        std::make_pair(false, Json("No such file or directory (os error 2)")));
}

TEST_F(FsTreeCommandsTest, TreeHasTheFrontEndsShape)
{
    file("sub/a.md");
    file("b.md");
    fs::create_directories(fs::path(root) / "empty");
    // Folders come before files: sub precedes b.md although b sorts before s. An empty folder
    // still has a children array, while a file has no such key at all.
    EXPECT_EQ(tree({ { "rootPath", root } }),
        R"({"name":"universe","path":"<root>","isDirectory":true,"children":[)"
        R"({"name":"empty","path":"<root>/empty","isDirectory":true,"children":[]},)"
        R"({"name":"sub","path":"<root>/sub","isDirectory":true,"children":[)"
        R"({"name":"a.md","path":"<root>/sub/a.md","isDirectory":false}]},)"
        R"({"name":"b.md","path":"<root>/b.md","isDirectory":false}]})");
}

TEST_F(FsTreeCommandsTest, OptionsTakeDefaultsInEveryForm)
{
    file("sub/deeper/x.md");
    file(".hidden");
    file("skip/me.md");
    auto const defaults = tree({ { "rootPath", root } });
    EXPECT_EQ(tree({ { "rootPath", root }, { "opts", nullptr } }), defaults);
    EXPECT_EQ(tree({ { "rootPath", root }, { "opts", Json::object() } }), defaults);
    EXPECT_EQ(tree({ { "rootPath", root }, { "opts", { { "maxDepth", nullptr }, { "color", "red" } } } }), defaults);

    // The array form is positional: at most 100 entries, depth 1, the folder names to skip, and a
    // flag under which .hidden is listed. Depth 1 names sub but does not list what is in it, so
    // sub has no children key.
    Json const as_array = Json::array({ 100, 1, Json::array({ "skip" }), true });
    EXPECT_EQ(tree({ { "rootPath", root }, { "opts", as_array } }),
        R"({"name":"universe","path":"<root>","isDirectory":true,"children":[)"
        R"({"name":"sub","path":"<root>/sub","isDirectory":true},)"
        R"({"name":".hidden","path":"<root>/.hidden","isDirectory":false}]})");
    EXPECT_EQ(tree({ { "rootPath", root }, { "opts", { { "maxDepth", 0 } } } }),
        R"({"name":"universe","path":"<root>","isDirectory":true})");
    // The two limits cut differently: depth 0 leaves the children key out, as above, while zero
    // entries keeps it with an empty array.
    EXPECT_EQ(tree({ { "rootPath", root }, { "opts", { { "maxEntries", 0 } } } }),
        R"({"name":"universe","path":"<root>","isDirectory":true,"children":[]})");
}

TEST_F(FsTreeCommandsTest, MalformedOptionsFailBeforeAnythingIsRead)
{
    struct Case {
        Json opts;
        char const* reason;
    };
    Case const cases[] = {
        { { { "maxDepth", -1 } }, "invalid value: integer `-1`, expected usize" },
        { { { "maxEntries", 2.5 } }, "invalid type: floating point `2.5`, expected usize" },
        { { { "ignoreDirs", "node_modules" } }, "invalid type: string \"node_modules\", expected a sequence" },
        { Json::array({ 10, 2 }), "invalid length 2, expected struct ListDirTreeOptions with 4 elements" },
        { "deep", "invalid type: string \"deep\", expected struct ListDirTreeOptions" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.opts.dump());
        // The root is missing on purpose: with valid options that answers null, so getting the
        // options error shows that they are checked first. Dumping the expected sentence as JSON
        // adds the same quotes and backslashes that tree has in its text.
        EXPECT_EQ(tree({ { "rootPath", root + "/missing" }, { "opts", c.opts } }),
            "error: " + Json(std::string("invalid args `opts` for command `fs_list_dir_tree`: ") + c.reason).dump());
    }
}

TEST_F(FsTreeCommandsTest, MissingRootIsNullAndAFileIsALeaf)
{
    file("only.md");
    // A missing root counts as success, since tree puts a prefix in front of the answer of a
    // failed call.
    EXPECT_EQ(tree({ { "rootPath", root + "/missing" } }), "null");
    EXPECT_EQ(tree({ { "rootPath", root + "/only.md" } }),
        R"({"name":"only.md","path":"<root>/only.md","isDirectory":false})");
}

} // namespace
