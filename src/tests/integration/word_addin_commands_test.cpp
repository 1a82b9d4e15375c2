// The front end's Word add-in commands, called through the dispatcher as a
// page calls them, with the settings file in a private home; the events the
// application's host sends; and one pairing answered through the command.
#include "commands/integration/word_addin_commands.h"

#include "base/xml_reader.h"
#include "commands/integration/word_addin_pairing.h"
#include "commands/integration/word_addin_state.h"
#include "platform/credential_store.h"
#include "server/http_router.h"
#include "shell/shell_config.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes into the config as the package homepage and comes back in the manifest's addresses and in
// the site origin of the API state, so one constant ties the input to the expected output.
constexpr char const* kOrigin = "https://addin.example";

// GoogleTest builds a new fixture for each test, so every test starts with its own home folder,
// credential store and add-in state, and nothing saved by one is seen by the next.
class WordAddinCommandsTest : public test::CommandFixture {
protected:
    WordAddinCommandsTest()
    {
        ShellConfig config;
        config.version = "9.8.7";
        config.package.homepage = kOrigin;
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(app.build(config).has_value());
        // The fixture keeps its own pointer to the object it hands to the app. Tests read or
        // replace addin->core through it and the commands work on that same core.
        app.manage(addin);
        services = test::make_test_services(runtime, store);
        bind(services);
    }

    fs::path settings_file() const { return home.config() / "orvantis" / "settings.json"; }
    // Reads the file again on each call, so it shows what is on disk and not what the core holds.
    // The result is null when the file has no wordAddin key. nlohmann::json sorts object keys,
    // which is why the stored text below has "connections" before "enabled", while a command's
    // answer starts with "enabled".
    nlohmann::json stored_entry() const
    {
        return nlohmann::json::parse(test::read_text(settings_file())).value("wordAddin", nlohmann::json());
    }
    // Drops the success flag, so use it only where a failed command would show up in the value
    // being checked.
    Json status() { return call("word_addin_status", "{}").second; }

    // Members are destroyed in reverse order, so the services, the add-in and the store are gone
    // before the home folder object is.
    test::TempHome home;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<WordAddin> addin = std::make_shared<WordAddin>();
    AppServices services;
};

TEST_F(WordAddinCommandsTest, FreshStatusHoldsTheConstantsInDeclaredOrder)
{
    auto const [ok, value] = call("word_addin_status", "{}");
    ASSERT_TRUE(ok) << value.dump();
    // Comparing the dumped text instead of single fields also pins the order of the keys and shows
    // that values not yet known are sent as null, not left out.
    EXPECT_EQ(value.dump(),
        R"({"enabled":false,"usesCertificate":false,"httpsPort":null,"httpPort":53117,"manifestInstalled":null,)"
        R"("certificate":null,"connections":[],"pending":null,"manifestUrl":"https://addin.example/word/manifest.xml"})");
    EXPECT_FALSE(fs::exists(settings_file())) << "reading the status writes nothing";
}

TEST_F(WordAddinCommandsTest, EnablingSavesEachTimeAndKeepsOtherSettings)
{
    test::write_text(settings_file(), R"({"lastRoot": "/papers"})");
    auto const first = call("word_addin_enable", "{}");
    ASSERT_TRUE(first.first) << first.second.dump();
    EXPECT_EQ(first.second["enabled"], true);
    EXPECT_EQ(stored_entry().dump(), R"({"connections":[],"enabled":true})");

    // The second changes nothing in memory but is saved again.
    test::write_text(settings_file(), R"({"lastRoot": "/papers", "wordAddin": {"enabled": false}})");
    auto const second = call("word_addin_enable", "{}");
    ASSERT_TRUE(second.first) << second.second.dump();
    EXPECT_EQ(second.second, first.second);
    // The file was just put back to enabled false by hand while memory still said true. Had the
    // command skipped the save because nothing changed, this would read false and have no
    // connections list.
    EXPECT_EQ(stored_entry().dump(), R"({"connections":[],"enabled":true})");
    EXPECT_EQ(nlohmann::json::parse(test::read_text(settings_file()))["lastRoot"], "/papers");
}

TEST_F(WordAddinCommandsTest, AFailedSaveFailsTheCommandAndTheChangeStaysInMemory)
{
    // A folder where the file should be cannot be replaced by a file.
    fs::create_directories(settings_file() / "in-the-way");
    auto const [ok, value] = call("word_addin_enable", "{}");
    EXPECT_FALSE(ok);
    ASSERT_TRUE(value.is_string());
    EXPECT_FALSE(value.get<std::string>().empty());
    // The change is made in memory before the save and is not rolled back, so after this error the
    // core and the file disagree.
    EXPECT_TRUE(addin->core->enabled());
}

// A command that comes before the start-up load (the first line of a fresh
// process) loads the saved setting itself, and the load that follows does not
// undo the change.
TEST_F(WordAddinCommandsTest, AChangeBeforeTheStartUpLoadStartsFromTheSavedSettingAndStays)
{
    std::string const saved = R"({"enabled":false,"connections":[{"id":"c1","label":"Laptop","createdAt":1,)"
                              R"("tokenSha256":")" + std::string(64, 'a') + R"("}]})";
    // One command with the enabled flag and the number of connections expected afterwards, both in
    // memory and in the file.
    struct Case {
        char const* command;
        char const* args;
        bool enabled;
        std::size_t connections;
    };
    // Each row starts from the saved entry: off, with one connection. Enabling must keep that
    // connection, giving true and 1; a command that started from an empty core would give 0.
    // Disconnecting c1 can only reach 0 in the file if the saved connection was loaded first,
    // since an unknown id saves nothing.
    for (auto const& c : { Case { "word_addin_enable", "{}", true, 1 }, Case { "word_addin_disconnect", R"({"id": "c1"})", false, 0 },
             Case { "word_addin_remove", "{}", false, 0 } }) {
        SCOPED_TRACE(c.command);
        test::write_text(settings_file(), R"({"lastRoot": "/papers", "wordAddin": )" + saved + "}");
        // A new core stands for a fresh process that has loaded nothing yet. Without it the second
        // and third rows would work on what the row before left in memory.
        addin->core = std::make_shared<WordAddinCore>();

        auto const [ok, answer] = call(c.command, c.args);
        ASSERT_TRUE(ok) << answer.dump();
        EXPECT_EQ(answer["enabled"], c.enabled);
        EXPECT_EQ(answer["connections"].size(), c.connections);
        // Taken before the start-up load runs, so the comparison after it shows whether the load
        // altered the file.
        auto const written = stored_entry();

        word_addin_autostart(*addin->core, *store, *services.settings_files);
        EXPECT_EQ(addin->core->enabled(), c.enabled) << "the start-up load undid the change";
        EXPECT_EQ(addin->core->snapshot().connections.size(), c.connections);
        EXPECT_EQ(stored_entry(), written);
        EXPECT_EQ(written["enabled"], c.enabled);
        EXPECT_EQ(written["connections"].size(), c.connections);
    }
}

TEST_F(WordAddinCommandsTest, DisconnectingSavesOnlyWhenAConnectionGoes)
{
    // Puts the settings straight into memory without writing a file, so whether the file exists
    // later tells if a command saved.
    addin->core->set_settings({ true,
        { { "c1", "Laptop", 1700000000, std::string(64, 'a') }, { "c2", "Desktop", 1700000001, std::string(64, 'b') } } });
    auto const before = status();
    ASSERT_EQ(before["connections"].size(), 2u);
    // The token's hash is held in the core but is not part of the status, and a connection that
    // has not been used yet has null for lastUsedAt.
    EXPECT_EQ(before["connections"][0].dump(), R"({"id":"c1","label":"Laptop","createdAt":1700000000,"lastUsedAt":null})");

    // An unknown id is not an error: the command succeeds and answers with the unchanged status.
    auto const unknown = call("word_addin_disconnect", R"({"id": "c9"})");
    ASSERT_TRUE(unknown.first);
    EXPECT_EQ(unknown.second, before);
    EXPECT_FALSE(fs::exists(settings_file())) << "nothing removed, nothing saved";

    auto const known = call("word_addin_disconnect", R"({"id": "c1"})");
    ASSERT_TRUE(known.first) << known.second.dump();
    ASSERT_EQ(known.second["connections"].size(), 1u);
    EXPECT_EQ(known.second["connections"][0]["id"], "c2");
    auto const entry = stored_entry();
    ASSERT_EQ(entry["connections"].size(), 1u);
    EXPECT_EQ(entry["connections"][0]["id"], "c2");
}

TEST_F(WordAddinCommandsTest, RemovingLeavesAWaitingPairingRequestToBeAnsweredOnce)
{
    addin->core->set_settings({ true, { { "c1", "Laptop", 1, std::string(64, 'a') } } });
    // The ticket is the asking side of a pairing. It carries the request's id, which the command
    // needs, and the answer that the asking side waits for.
    auto ticket = addin->core->begin_pairing("AB12", "Word on the desk", *services.clock);
    ASSERT_TRUE(ticket.has_value());

    auto const removed = call("word_addin_remove", "{}");
    ASSERT_TRUE(removed.first) << removed.second.dump();
    EXPECT_EQ(removed.second["enabled"], false);
    EXPECT_EQ(removed.second["connections"], Json::array());
    EXPECT_EQ(removed.second["pending"].dump(),
        R"({"id":")" + ticket->info.id + R"(","code":"AB12","label":"Word on the desk"})");
    // The request still waiting is in the status but not in the file; only the flag and the
    // connections are saved.
    EXPECT_EQ(stored_entry().dump(), R"({"connections":[],"enabled":false})");

    Json const respond = { { "id", ticket->info.id }, { "allow", true } };
    // True means the answer reached a waiting request. The same call repeated below succeeds with
    // false, because the first answer used the request up.
    EXPECT_EQ(call("word_addin_pair_respond", respond), answer(Json(true)));
    // No waiting time is needed, since the command has already delivered the answer on this same
    // thread.
    EXPECT_EQ(ticket->answer.wait_for(0s), true);
    EXPECT_EQ(call("word_addin_pair_respond", respond), answer(Json(false)));
    EXPECT_EQ(status()["pending"], nullptr);

    auto const missing = call("word_addin_pair_respond", R"({"id": "x"})");
    EXPECT_FALSE(missing.first) << "allow is required";
}

TEST_F(WordAddinCommandsTest, AddToWordAlwaysFailsWithItsMessage)
{
    // There is no platform condition here, so the same failure is expected wherever the test runs.
    EXPECT_EQ(call("word_addin_add_to_word", "{}"),
        failure("Add to Word is for the Mac. Save the manifest and upload it in Word instead."));
}

// Collects what the manifest's checks need while it is read as XML.
struct ManifestFacts final : xml::XmlHandler {
    // Keeps path as a stack of the open elements: start pushes a name, end pops it, and text looks
    // at the top to know which element it is in. The push comes first, so a depth of 1 means the
    // root element.
    void start(std::string_view name, xml::XmlAttributes const& attributes, bool) override
    {
        path.emplace_back(name);
        ++elements[std::string(name)];
        if (path.size() == 1) {
            for (auto const& [key, value] : attributes)
                root_attributes.emplace_back(key, value);
        }
        for (auto const& [key, value] : attributes) {
            if (key == "id" && name == "Control")
                buttons.emplace_back(value);
            if (key == "xmlns" && name == "VersionOverrides")
                overrides_namespace = value;
            // Namespace declarations are skipped because their values look like web addresses but
            // are only names, and they would fail the check that each address lies under the
            // site's origin.
            if (!key.starts_with("xmlns") && (value.starts_with("https://") || value.starts_with("http://")))
                urls.emplace_back(value);
        }
    }
    void end(std::string_view, bool) override { path.pop_back(); }
    void text(std::string_view piece) override
    {
        // The empty check guards back() against text outside the root element. Pieces are
        // appended, so an id handed over in several parts still comes out whole.
        if (!path.empty() && path.back() == "Id")
            id += piece;
        if (!path.empty() && path.back() == "AppDomain")
            urls.emplace_back(piece);
    }

    std::vector<std::string> path;
    std::map<std::string, int> elements;
    std::vector<std::pair<std::string, std::string>> root_attributes;
    std::vector<std::string> buttons;
    std::vector<std::string> urls;
    std::string overrides_namespace;
    std::string id;
};

TEST_F(WordAddinCommandsTest, ManifestIsAWellFormedWordTaskPaneManifestUnderTheSiteOrigin)
{
    auto const [ok, value] = call("word_addin_manifest", "{}");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(value.is_string());
    std::string const text = value.get<std::string>();
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\n")) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with("</OfficeApp>\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);

    ManifestFacts facts;
    std::string error;
    ASSERT_TRUE(xml::read_xml(text, facts, &error)) << error;
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(facts.root_attributes, (Attributes {
                                         { "xmlns", "http://schemas.microsoft.com/office/appforoffice/1.1" },
                                         { "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance" },
                                         { "xmlns:bt", "http://schemas.microsoft.com/office/officeappbasictypes/1.0" },
                                         { "xmlns:ov", "http://schemas.microsoft.com/office/taskpaneappversionoverrides" },
                                         { "xsi:type", "TaskPaneApp" },
                                     }));
    EXPECT_EQ(facts.overrides_namespace, "http://schemas.microsoft.com/office/taskpaneappversionoverrides");
    EXPECT_EQ(facts.id, "6f1c2a8e-3d4b-4f7a-9c51-2e8b7d0a4c93");
    EXPECT_EQ(facts.buttons, (std::vector<std::string> { "Quorval.AddCitation", "Quorval.AddBibliography",
                                 "Quorval.Refresh", "Quorval.DocumentPreferences" }));
    // Three plus fifteen makes 18. Looking up a name the manifest lacks gives 0 in the map, so a
    // missing element fails the comparison instead of throwing.
    EXPECT_EQ(facts.elements["bt:Image"], 3 + 3 * 5) << "the images table and five three-size icons";
    EXPECT_EQ(facts.elements["bt:Url"], 4);
    EXPECT_EQ(facts.elements["bt:String"], 11);
    // With no addresses collected the loop below would check nothing and pass.
    ASSERT_FALSE(facts.urls.empty());
    for (auto const& url : facts.urls)
        EXPECT_TRUE(url.starts_with(kOrigin)) << url;
    // Searches the raw text because the indentation and line breaks are not kept in the collected
    // facts.
    EXPECT_NE(text.find("  <AppDomains>\n    <AppDomain>https://addin.example</AppDomain>\n  </AppDomains>\n"),
        std::string::npos);
    EXPECT_NE(text.find(R"(<bt:Url id="Taskpane.Document.Url" DefaultValue="https://addin.example/word/taskpane.html?view=document"/>)"),
        std::string::npos);
}

TEST_F(WordAddinCommandsTest, HostTellsEveryWindowAndBringsTheMainWindowForwardWithoutShowingIt)
{
    WindowConfig main_window;
    main_window.label = "main";
    main_window.visible = false;
    ASSERT_TRUE(app.build_window(main_window, {}).has_value());
    // Drops whatever was recorded while the window was built, so the list checked at the end holds
    // only what the host asked for.
    app.memory_window("main")->clear_requests();
    auto const state = make_word_api_state(app, services);
    EXPECT_EQ(state->addin, addin->core);
    EXPECT_EQ(state->site_origin, kOrigin);
    EXPECT_EQ(state->app_version, "9.8.7");
    EXPECT_EQ(state->transport, "http");

    state->host->pair_requested({ "p1", "AB12", "Laptop" });
    state->host->pair_closed("p1");
    state->host->open_paper("paper-7");
    state->host->settings_save_failed("disk full");
    // Work that the host calls left queued in the app has to run before the events and window
    // requests are read.
    app.run_pending();

    std::vector<std::string> seen;
    for (auto const& event : app.events()) {
        EXPECT_EQ(event.target, std::nullopt) << event.event;
        seen.push_back(event.event + " " + event.payload.dump());
    }
    EXPECT_EQ(seen, (std::vector<std::string> {
                        R"(word-addin:pair-request {"id":"p1","code":"AB12","label":"Laptop"})",
                        R"(word-addin:pair-closed "p1")",
                        R"(word-addin:open-paper {"id":"paper-7"})",
                        R"(word-addin:save-failed {"error":"disk full"})",
                    }));
    // Four host calls give two pairs of requests, so two of the calls leave the window alone. None
    // of the requests is to show it, and it stays hidden.
    EXPECT_EQ(app.memory_window("main")->requests(),
        (std::vector<std::string> { "unminimize", "set_focus", "unminimize", "set_focus" }));
    EXPECT_EQ(app.memory_window("main")->is_visible(), false);
}

TEST_F(WordAddinCommandsTest, APairingAllowedThroughTheCommandIsSavedToTheSettingsFile)
{
    (void)addin->core->clear_word_addin();
    auto const state = make_word_api_state(app, services);
    http::Request request;
    request.method = "POST";
    request.path = "/word/v1/pair";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = R"({"code": "AB12", "label": "Laptop"})";
    // The route waits for the user's answer, so it runs on its own thread while this one plays the
    // page. It holds state and request by reference; the future is declared after them and its
    // destructor waits for the thread, so they outlive it even when an assertion leaves the test
    // early.
    auto route = std::async(std::launch::async, [&] { return word_addin_pair(*state, request); });

    std::optional<std::string> id;
    // Looks up to 500 times with 10 ms between tries, about five seconds, then gives up instead of
    // hanging.
    for (int i = 0; i < 500 && !id; ++i) {
        for (auto const& event : app.events()) {
            if (event.event == "word-addin:pair-request")
                id = event.payload["id"].get<std::string>();
        }
        if (!id)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(id.has_value()) << "the window was never asked";
    EXPECT_EQ(call("word_addin_pair_respond", Json { { "id", *id }, { "allow", true } }), answer(Json(true)));
    // Waits for the route to finish, so the file is read only after the new connection has been
    // dealt with.
    auto const reply = route.get();
    ASSERT_EQ(reply.status, 200) << reply.body;

    auto const entry = stored_entry();
    EXPECT_EQ(entry["enabled"], false) << "allowing a pairing does not switch the add-in on";
    ASSERT_EQ(entry["connections"].size(), 1u);
    EXPECT_EQ(entry["connections"][0]["label"], "Laptop");
    // The id in the reply to the add-in is the one stored, so a later disconnect by that id finds
    // this connection.
    EXPECT_EQ(entry["connections"][0]["id"], nlohmann::json::parse(reply.body)["connectionId"]);
    EXPECT_EQ(status()["connections"][0]["lastUsedAt"], nullptr);
}

} // namespace
} // namespace quorval
