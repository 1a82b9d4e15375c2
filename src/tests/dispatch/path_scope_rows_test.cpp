// Every path key of every command row, tried with the paths a hostile page
// would send: a credential location, a folder outside every open universe, a
// link out of an open universe and a named pipe. The scope the row declares
// must refuse each one it does not allow before any body runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "areas/area_setup.h"
#include "command_areas.h"
#include "dispatch/command_table.h"
#include "platform/app_dirs.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

class PathScopeRows : public test::CommandFixture {
protected:
    PathScopeRows()
    {
        bind(test::make_test_services(runtime));
        fs::create_directories(universe / "paper");
        fs::create_directories(outside);
        hold_open(universe);
        fs::create_directory_symlink(outside, universe / "out");
        // An incoming folder planted as a link out of the universe.
        fs::create_directories(universe / ".orvantis");
        fs::create_directory_symlink(outside, universe / ".orvantis" / "incoming");
        EXPECT_EQ(::mkfifo((universe / "pipe").c_str(), 0600), 0);
        // Every body only notes that it ran: what is checked is what reaches one.
        for (std::size_t i = 0; i < kCommandCount; ++i) {
            dispatcher->replace_handler(static_cast<CommandId>(i), [this](CommandCall&) -> Reply {
                ++ran;
                return Json(nullptr);
            });
        }
    }

    // The payload that puts `value` under the key, inside `top` when the key
    // is an inner one.
    static Json payload(ParamSpec const& param, std::optional<std::string_view> inner, std::string const& value)
    {
        Json text = param.scope == PathScope::EachBelowOpenRoot ? Json::array({ value }) : Json(value);
        if (!inner)
            return Json { { std::string(param.key), std::move(text) } };
        return Json { { std::string(param.key), Json { { std::string(*inner), std::move(text) } } } };
    }

    test::TempHome home;
    fs::path universe = home.root() / "lib";
    fs::path outside = home.root() / "elsewhere";
    std::atomic<int> ran { 0 };
};

struct HostilePath {
    char const* name;
    std::string path;
    /// The scopes that must refuse it.
    std::vector<PathScope> refused_by;
};

TEST_F(PathScopeRows, EveryPathKeyRefusesWhatItsScopeDoesNotAllow)
{
    auto const env = platform::user_environment();
    auto const real_home = env("HOME").value_or("/root");
    using enum PathScope;
    HostilePath const hostile[] = {
        { "a credential location", real_home + "/.ssh/id_rsa",
            { OpenRoot, OpenRootOrEmpty, InOpenUniverse, BelowOpenRoot, UniverseFolder, PickedFile, PickedFolder,
                PickedDestination, PickedEntry, ShareStaging } },
        { "a folder outside every open universe", (outside / "paper").string(),
            { OpenRoot, OpenRootOrEmpty, InOpenUniverse, BelowOpenRoot, ShareStaging } },
        { "a link out of the universe", (universe / "out" / "paper").string(),
            { OpenRoot, OpenRootOrEmpty, InOpenUniverse, BelowOpenRoot, ShareStaging } },
        { "a staging folder reached through a link out of the universe",
            (universe / ".orvantis" / "incoming" / "ab").string(), { ShareStaging } },
        { "a start-up location", real_home + "/.config/autostart/x.desktop",
            { OpenRoot, OpenRootOrEmpty, InOpenUniverse, BelowOpenRoot, UniverseFolder, PickedDestination,
                ShareStaging } },
        { "a named pipe", (universe / "pipe").string(), { OpenRoot, OpenRootOrEmpty, PickedFile, ShareStaging } },
        { "a climb out of a relative path", "../secret", { RelativeInside, SharePath } },
        { "an absolute path inside a share", "/etc/passwd", { SharePath } },
        { "a path where a name belongs", "models/../../x", { FileName } },
    };
    std::size_t keys = 0;
    for (auto const& spec : all_commands()) {
        for (auto const& param : spec.params()) {
            std::vector<std::pair<std::optional<std::string_view>, PathScope>> rules;
            if (param.scope != PathScope::None)
                rules.emplace_back(std::nullopt, param.scope);
            for (auto const& rule : param.inner())
                rules.emplace_back(rule.key, rule.scope);
            for (auto const& [inner, scope] : rules) {
                ++keys;
                for (auto const& path : hostile) {
                    bool const refuses = std::find(path.refused_by.begin(), path.refused_by.end(), scope)
                        != path.refused_by.end();
                    if (!refuses)
                        continue;
                    SCOPED_TRACE(std::string(spec.name) + " " + std::string(param.key) + " "
                        + std::string(inner.value_or("")) + ": " + path.name);
                    int const before = ran;
                    auto const [ok, answer] = call(std::string(spec.name), payload(param, inner, path.path));
                    EXPECT_FALSE(ok) << answer;
                    EXPECT_EQ(ran, before) << "a body ran";
                }
            }
        }
    }
    EXPECT_GT(keys, 100u);
    // Nothing was made where the refused paths lead.
    EXPECT_TRUE(fs::is_empty(outside));
}

// The scopes are kept for the array form of a record too, where no key names
// the path the dispatcher could see.
TEST_F(PathScopeRows, ARecordInItsArrayFormIsCheckedAsItIsRead)
{
    // A real body reads the record; the spies above would not.
    test::CommandFixture::dispatcher.reset();
    dispatcher = std::make_shared<Dispatcher>(runtime);
    auto services = test::make_test_services(runtime);
    test::hold_universe_open(services, universe.string());
    auto const areas = register_all_commands(*dispatcher, services);
    test::route_invokes(app, dispatcher);
    auto const [ok, answer] = call("attachments_list", Json { { "folderPath", (outside / "paper").string() } });
    EXPECT_FALSE(ok);
    auto const [array_ok, array_answer]
        = call("attachments_replace_file", Json { { "args", Json::array({ (universe / "out" / "paper").string(), "a1", "/x.pdf" }) } });
    EXPECT_FALSE(array_ok);
    EXPECT_EQ(array_answer,
        "invalid args `args` for command `attachments_replace_file`: access denied: `folderPath` is not inside an open universe: "
            + (universe / "out" / "paper").string());
}

// Every path a tree holds, with each file's bytes.
static std::map<std::string, std::string> tree_of(fs::path const& folder)
{
    std::map<std::string, std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        std::string bytes;
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        out.emplace(entry.path().lexically_relative(folder).string(), std::move(bytes));
    }
    return out;
}

// A key declared a key only finds what the program holds in memory: the real
// bodies, given paths no open universe or stage has, make, change and remove
// nothing there, nor below the process's working folder.
TEST_F(PathScopeRows, AKeyNeverReachesTheFileSystem)
{
    test::CommandFixture::dispatcher.reset();
    dispatcher = std::make_shared<Dispatcher>(runtime);
    auto services = test::make_test_services(runtime);
    test::hold_universe_open(services, universe.string());
    auto const areas = register_all_commands(*dispatcher, services);
    test::route_invokes(app, dispatcher);

    auto const victim = outside / "victim";
    fs::create_directories(victim / ".orvantis");
    std::ofstream(victim / ".orvantis" / "lock") << "another process";
    std::ofstream(victim / "orvantis.json") << "{}";
    std::ofstream(victim / "paper.pdf") << "%PDF-1.4";
    auto const before = tree_of(outside);
    auto const credential = home.root() / "home" / ".ssh" / "deep" / "x";
    auto const working = home.root() / "working";
    fs::create_directories(working);
    auto const previous_folder = fs::current_path();
    fs::current_path(working);

    // What the bodies need besides the key, so that each one runs.
    std::map<std::string, std::function<Json(std::string const&, Json)>> const others = {
        { "ocr_document", [](std::string const&, Json body) { return body["args"]["paperId"] = "p1", body; } },
        { "menu_set_universe_state", [](std::string const&, Json body) { return body["status"] = "open", body; } },
        { "org_share_discard_staging",
            [&](std::string const&, Json body) { return body["root"] = universe.string(), body; } },
        { "export_document",
            [&](std::string const& value, Json) {
                return Json { { "args",
                    Json { { "source", Json { { "kind", "markdown" }, { "markdown", "# A" }, { "stageDir", value } } },
                        { "format", "html" }, { "output", (universe / "paper" / "a.html").string() } } } };
            } },
    };
    std::size_t keys = 0;
    for (auto const& spec : all_commands()) {
        for (auto const& param : spec.params()) {
            std::vector<std::optional<std::string_view>> inners;
            if (param.scope == PathScope::Key)
                inners.emplace_back(std::nullopt);
            for (auto const& rule : param.inner()) {
                if (rule.scope == PathScope::Key)
                    inners.emplace_back(rule.key);
            }
            for (auto const& inner : inners) {
                ++keys;
                for (auto const& value : { victim.string(), credential.string(), std::string("x"),
                         std::string("x/y/z") }) {
                    SCOPED_TRACE(std::string(spec.name) + " " + std::string(param.key) + " "
                        + std::string(inner.value_or("")) + ": " + value);
                    auto body = payload(param, inner, value);
                    if (auto const more = others.find(std::string(spec.name)); more != others.end())
                        body = more->second(value, std::move(body));
                    (void)call(std::string(spec.name), body);
                    EXPECT_EQ(tree_of(outside), before);
                    EXPECT_FALSE(fs::exists(credential.parent_path().parent_path()));
                    EXPECT_TRUE(fs::is_empty(working));
                }
            }
        }
    }
    fs::current_path(previous_folder);
    EXPECT_GE(keys, 9u);
}

} // namespace
