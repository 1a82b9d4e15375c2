// The loopback import server in process: the Host check in front of every
// route, GET /status, POST /import with its folder choice and refusals, and
// the classification of addresses, over real HTTP on a free port.
#include "commands/integration/import_server.h"
#include "commands/integration/word_addin_state.h"

#include "app_context.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "commands/integration/browser_extension.h"
#include "commands/integration/import_bridge.h"
#include "tests/support/loopback_http.h"
#include "server/local_server.h"
#include "shell/memory_shell.h"
#include "support/temp_home.h"
#include "tests/support/test_services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace quorval {
namespace {

namespace fs = std::filesystem;

// Fixture that runs the import server on a thread of its own while the test body sends it real
// HTTP requests. The tests steer the server through files in the temporary home and through the
// state held in app. They then read what came of it from the replies, app.events() and the
// captured log.
class ImportServerTest : public ::testing::Test {
protected:
    // The three shared states are registered before the app is built and the server is bound to
    // it. A test can later reach the same objects through app.state, as the status test does with
    // the sightings.
    ImportServerTest()
    {
        app.manage(std::make_shared<ExtensionSightings>());
        app.manage(std::make_shared<ExtensionFolderWrites>());
        app.manage(std::make_shared<WordAddin>());
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        app.adopt_loop_thread();
        // Port 0 lets the system pick a free port, so runs side by side do not collide. url() asks
        // the server which port it got.
        auto bound = bind_import_server(app, services, 0);
        EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error());
        server = std::move(*bound);
        // serve() keeps this thread busy until the destructor calls stop(), so it cannot run on
        // the test's own thread.
        serving = std::thread([this] { (void)server->serve(); });
    }

    // The order matters: stop() lets serve() return, and without it join() would wait forever. The
    // join cannot be dropped either, because destroying a std::thread that is still joinable ends
    // the process.
    ~ImportServerTest() override
    {
        server->stop();
        serving.join();
    }

    [[nodiscard]] std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
    }

    // For bodies the reader is meant to accept. A test that needs another content type calls
    // http_request itself with its own headers.
    test::HttpReply post_import(std::string const& body, std::vector<std::string> headers = {})
    {
        return test::http_post_json(url("/import"), body, std::move(headers));
    }

    // Replaces the whole settings file. The stream is a temporary that closes at the end of the
    // statement, so the text is on disk before the next request goes out.
    void write_settings(std::string const& text)
    {
        fs::create_directories(home.config() / "orvantis");
        std::ofstream(home.config() / "orvantis" / "settings.json", std::ios::binary) << text;
    }

    /// A folder of the temporary home, created.
    [[nodiscard]] std::string folder(std::string const& name) const
    {
        fs::create_directories(home.root() / name);
        return (home.root() / name).string();
    }

    // Building the file with Json escapes whatever characters the path holds. Earlier settings are
    // lost, as write_settings truncates the file.
    void set_last_root(std::string const& root) { write_settings(Json { { "lastRoot", root } }.dump()); }

    // Collects copies of the import events since the start of the test. The list is not reset
    // between cases, so a table test has to compare sizes before and after a request.
    std::vector<shell::EmittedEvent> import_events() const
    {
        std::vector<shell::EmittedEvent> found;
        for (auto const& event : app.events()) {
            if (event.event == "import-bridge:request")
                found.push_back(event);
        }
        return found;
    }

    // Members are built in this order and destroyed in reverse. services takes runtime, and the
    // server is bound to app and services, so the server has to come after all three.
    test::TempHome home;
    log::ScopedCapture capture;
    shell::MemoryShell app;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    AppServices services = test::make_test_services(runtime);
    std::unique_ptr<http::LocalServer> server;
    std::thread serving;
};

TEST(LoopbackHost, TakesOnlyTheLoopbackNamesByteForByte)
{
    struct Case {
        std::string_view host;
        bool loopback;
    };
    constexpr Case kCases[] = {
        { "localhost:53117", true },
        { "localhost", true },
        { "127.0.0.1", true },
        { "127.0.0.1:53117", true },
        { "[::1]:53117", true },
        { "[::1]", true },
        { "localhost:", true }, // Only the name counts, not what follows the colon.
        { "LocalHost", false },
        { "LOCALHOST:53117", false },
        { "127.0.0.2", false },
        { "::1", false }, // Unbracketed: the name before the first colon is empty.
        { "[::1", false },
        { "[127.0.0.1]", true },
        { "localhost.evil.example", false },
        { "127.0.0.1.nip.io:53117", false },
        { " localhost", false },
        { "", false },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host_header(c.host), c.loopback);
    }
}

// The check must answer before routing does. That is why an unknown path with a foreign Host gives
// 403 here and not 404, and why the Word routes are in the table beside the import ones.
TEST_F(ImportServerTest, RequestsWithAnotherHostAreRefusedBeforeAnyRoute)
{
    struct Case {
        char const* method;
        char const* path;
        std::string host_header; // Empty: the Host curl writes, "127.0.0.1:<port>".
        long status;
    };
    // The first three cases pass and the rest are refused. In curl a header line with nothing
    // after the colon removes that header, so "Host:" stands for a request that carries no Host at
    // all. The case ending in \x7f shows that a stray control byte after a good name is not
    // trimmed away.
    Case const cases[] = {
        { "GET", "/status", "", 200 },
        { "GET", "/status", "Host: localhost:53117", 200 },
        { "GET", "/status", "Host: [::1]:53117", 200 },
        { "GET", "/status", "Host: LocalHost", 403 },
        { "GET", "/status", "Host: 127.0.0.2", 403 },
        { "GET", "/status", "Host: ::1", 403 },
        { "GET", "/status", "Host: [::1", 403 },
        { "GET", "/status", "Host: rebound.example", 403 },
        { "GET", "/status", "Host:", 403 },
        { "GET", "/status", "Host: localhost\x7f", 403 },
        { "POST", "/import", "Host: rebound.example", 403 },
        { "GET", "/word/v1/status", "Host: rebound.example", 403 },
        { "POST", "/word/v1/pair", "Host: rebound.example", 403 },
        { "GET", "/no/such/path", "Host: rebound.example", 403 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.host_header);
        std::vector<std::string> headers { "Content-Type: application/json" };
        if (!c.host_header.empty())
            headers.push_back(c.host_header);
        // A well-formed import, sent with each case, so that the 403 for POST /import cannot be
        // put down to the body.
        std::string const body = R"({"url":"https://arxiv.org/abs/2401.00001"})";
        auto const reply = test::http_request(c.method, url(c.path), headers, &body);
        EXPECT_EQ(reply.status, c.status) << reply.error;
        // A refusal says nothing about itself: no text and no content type. The reason goes to the
        // log instead.
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "");
            EXPECT_FALSE(reply.has_header("content-type"));
        }
    }
    EXPECT_TRUE(import_events().empty()) << "a refused import never reaches the window";
    auto const refusals = capture.sink().find("import bridge: rejected non-loopback Host header");
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals[0].level, log::Level::Warn);
    // Requests are sent one after another, so the first warning belongs to the first refused row,
    // "Host: LocalHost". The field holds the header's value as it was sent, capitals included.
    EXPECT_EQ(*refusals[0].field("host"), "LocalHost");
}

// The server keeps running while the settings file changes under it, so each reply must come from
// a fresh read. Whatever is wrong with the file or the folder, the answer stays 200 with a null
// lastRoot.
TEST_F(ImportServerTest, StatusNamesTheLastUniverseOnlyWhileItsFolderExists)
{
    auto const root = folder("papers");
    struct Case {
        char const* name;
        std::optional<std::string> settings; // nullopt: no settings file.
        Json last_root;
    };
    // The array case holds a valid path but in the wrong shape, and the deleted folder has the
    // right shape but no directory behind it. Both must give null.
    Case const cases[] = {
        { "no settings file", std::nullopt, nullptr },
        { "not JSON", "{lastRoot: ", nullptr },
        { "not an object", Json::array({ root }).dump(), nullptr },
        { "a number", R"({"lastRoot": 5})", nullptr },
        { "null", R"({"lastRoot": null})", nullptr },
        { "a deleted folder", Json { { "lastRoot", (home.root() / "gone").string() } }.dump(), nullptr },
        { "an existing folder", Json { { "lastRoot", root } }.dump(), root },
        // Read straight from the file: another field the settings loader would
        // refuse does not hide the last universe.
        { "beside an odd field", Json { { "lastRoot", root }, { "recentRoots", 7 } }.dump(), root },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so that nullopt really means no file. Removing a
        // file that is not there returns false and does not throw, which covers the first pass.
        fs::remove(home.config() / "orvantis" / "settings.json");
        if (c.settings)
            write_settings(*c.settings);
        auto const reply = test::http_request("GET", url("/status"));
        ASSERT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        auto const body = nlohmann::ordered_json::parse(reply.body);
        EXPECT_EQ(body["lastRoot"], c.last_root);
    }
}

// The extension's values come from the browser extension's own functions;
// the route must ask them for the calling browser, "chrome" when the request
// does not name one, after recording the request's own announcement.
TEST_F(ImportServerTest, StatusAnswersInDeclaredOrderForTheCallingBrowser)
{
    // The same object the server uses. With a managed chrome copy already recorded, the chrome
    // cases start from a known sighting, while the edge case depends on the header of its own
    // request.
    auto& sightings = app.state<ExtensionSightings>();
    sightings.record({ .browser = "chrome", .version = "0.3.0", .install_type = "development", .managed = true,
        .seen_at_secs = unix_seconds_32() });
    struct Case {
        char const* name;
        std::vector<std::string> headers;
        std::string browser;
    };
    // The header name appears in both letter cases because HTTP header names ignore case. The row
    // named "ignored header" carries a version with a suffix, and the reply must still be the one
    // for chrome.
    Case const cases[] = {
        { "no header", {}, "chrome" },
        { "ignored header", { "x-quorval-extension: chrome/0.3.0-beta" }, "chrome" },
        { "managed copy", { "X-Quorval-Extension: chrome/0.3.0; install=development; managed=1" }, "chrome" },
        { "another browser", { "x-quorval-extension: edge/0.3.0; managed=1" }, "edge" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const reply = test::http_request("GET", url("/status"), c.headers);
        ASSERT_EQ(reply.status, 200) << reply.error;
        // Whether an extension folder exists depends on the machine running the test, so the
        // expectation is worked out with the same functions. No folder, or no readable version,
        // becomes null.
        auto const folder_path = extension_folder();
        auto const folder_version = folder_path ? read_folder_version(*folder_path) : std::nullopt;
        // Asked after the request, so whatever it recorded counts.
        bool const seen = sightings.managed_copy_seen(c.browser, unix_seconds_32(), 86400);
        Json const expected {
            { "ok", true },
            { "lastRoot", nullptr },
            { "version", "1.1.117" },
            { "extension",
                { { "version", carried_extension_version() },
                    { "folderVersion", folder_version ? Json(*folder_version) : Json(nullptr) },
                    { "managedCopySeen", seen } } },
        };
        // Compared as text, so the order of the keys counts as well as their values.
        EXPECT_EQ(reply.body, expected.dump());
    }
}

// A known path with the wrong method gives 405, an unknown path 404. "/status/" with its trailing
// slash is a different path from "/status".
TEST_F(ImportServerTest, StatusKnowsOnlyItsOwnMethodAndPath)
{
    std::string const empty;
    EXPECT_EQ(test::http_request("POST", url("/status"), {}, &empty).status, 405);
    EXPECT_EQ(test::http_request("GET", url("/status/")).status, 404);
    EXPECT_EQ(test::http_request("GET", url("/import")).status, 405);
}

// Follows one import all the way: the reply, the event with the folder added to it, the requests
// made of the window, and the log line.
TEST_F(ImportServerTest, AnImportIsHandedToTheWindowWhichComesForwardButStaysHidden)
{
    auto const root = folder("papers");
    set_last_root(root);
    WindowConfig config = *app.context().window("main");
    auto built = app.build_window(config, {});
    ASSERT_TRUE(built.has_value());
    auto main = app.memory_window("main");
    (void)main->minimize();
    (void)main->hide();
    // Drops the requests made while setting the window up, so the list checked later holds just
    // what the import caused.
    main->clear_requests();

    auto const reply = post_import(R"({"url":"https://arxiv.org/abs/2401.00001v2"})");
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // The answer is "queued" with folderPath and title still null: it confirms the hand-over and
    // says nothing of the outcome.
    EXPECT_EQ(reply.body, R"({"ok":true,"kind":"arxiv","folderPath":null,"title":null,"error":null,"code":"queued"})");

    auto const events = import_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, std::nullopt) << "sent to every window";
    EXPECT_EQ(events[0].payload.dump(),
        Json({ { "url", "https://arxiv.org/abs/2401.00001v2" }, { "kind", "arxiv" }, { "parentDir", root } }).dump());

    app.run_pending();
    // The event was there before run_pending, but the window's requests are read after it. The
    // list has no request to show the window, which is why a hidden one stays hidden.
    EXPECT_EQ(main->requests(), (std::vector<std::string> { "unminimize", "set_focus" }));
    EXPECT_FALSE(main->is_visible().value());

    auto const logged = capture.sink().find("import bridge: request");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Info);
    EXPECT_EQ(*logged[0].field("url"), "https://arxiv.org/abs/2401.00001v2");
    EXPECT_EQ(*logged[0].field("parent_dir"), root);
    EXPECT_EQ(*logged[0].field("kind"), "arxiv");
}

TEST_F(ImportServerTest, WithoutAUniverseEveryImportIsNoWorkspaceAndAForeignPageIsUnsupported)
{
    struct Case {
        char const* name;
        bool universe;
        std::string body;
        long status;
        std::string reply;
    };
    std::string const no_workspace
        = R"({"ok":false,"kind":null,"folderPath":null,"title":null,"error":"no workspace open - open one in the app first","code":"no-workspace"})";
    // A missing universe is a 400, while a page of no known source is a 200 with ok false. The
    // last case has a space before its address, and the error repeats the address untrimmed, hence
    // the two spaces after "unsupported URL:".
    Case const cases[] = {
        { "arxiv, no universe", false, R"({"url":"https://arxiv.org/abs/2401.00001"})", 400, no_workspace },
        // The folder is looked for before the address is classified.
        { "foreign page, no universe", false, R"({"url":"https://example.com/paper"})", 400, no_workspace },
        { "foreign page", true, R"({"url":" https://example.com/paper","parentDir":null})", 200,
            R"({"ok":false,"kind":null,"folderPath":null,"title":null,"error":"unsupported URL:  https://example.com/paper","code":"unsupported"})" },
    };
    auto const root = folder("papers");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The "gone" folder is never created, so this path counts as no universe, just as in the
        // status test.
        set_last_root(c.universe ? root : (home.root() / "gone").string());
        auto const reply = post_import(c.body);
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_TRUE(import_events().empty());
}

// Uses two different roots so that the folder in the event tells which rule applied: the requested
// folder when it lies inside the open root, the last root otherwise.
TEST_F(ImportServerTest, AFolderFromTheRequestCountsOnlyInsideAnOpenUniverse)
{
    auto const open_root = folder("open");
    auto const last_root = folder("last");
    auto const elsewhere = folder("elsewhere");
    fs::create_symlink(elsewhere, fs::path(open_root) / "way-out");
    test::hold_universe_open(services, open_root);
    set_last_root(last_root);
    struct Case {
        char const* name;
        Json body;
        std::string folder;
    };
    std::string const arxiv = "https://arxiv.org/abs/2401.00001";
    // A plain prefix comparison would get three cases wrong. "open/../elsewhere" and the link
    // "way-out" begin with the open root but lead to the folder elsewhere, and "open-copy" shares
    // its letters without lying inside it. A folder that does not exist yet is accepted and passed
    // on unchanged. The array form gives the address and the folder by position.
    Case const cases[] = {
        { "the open root", { { "url", arxiv }, { "parentDir", open_root } }, open_root },
        { "a folder not made yet inside it", { { "url", arxiv }, { "parentDir", open_root + "/new/sub" } }, open_root + "/new/sub" },
        { "array form", Json::array({ arxiv, open_root + "/sub" }), open_root + "/sub" },
        { "absent", { { "url", arxiv } }, last_root },
        { "null", { { "url", arxiv }, { "parentDir", nullptr } }, last_root },
        { "empty", { { "url", arxiv }, { "parentDir", "" } }, last_root },
        { "a folder outside", { { "url", arxiv }, { "parentDir", elsewhere } }, last_root },
        { "a way up and out", { { "url", arxiv }, { "parentDir", open_root + "/../elsewhere" } }, last_root },
        { "a link leading out", { { "url", arxiv }, { "parentDir", open_root + "/way-out" } }, last_root },
        { "a relative path", { { "url", arxiv }, { "parentDir", "open" } }, last_root },
        { "a sibling sharing the prefix", { { "url", arxiv }, { "parentDir", open_root + "-copy" } }, last_root },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = import_events().size();
        auto const reply = post_import(c.body.dump());
        ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
        auto const events = import_events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().payload["parentDir"], c.folder);
    }
    auto const ignored = capture.sink().find("import bridge: parentDir is not inside an open universe; using the last one");
    ASSERT_FALSE(ignored.empty());
    // The first warning names the folder outside, although the absent, null and empty cases ran
    // earlier. Those three fall back to the last root without this warning.
    EXPECT_EQ(*ignored[0].field("parent_dir"), elsewhere);

    // With no last universe either, a folder outside is no workspace.
    set_last_root((home.root() / "gone").string());
    EXPECT_EQ(post_import(Json { { "url", arxiv }, { "parentDir", elsewhere } }.dump()).status, 400);
}

TEST_F(ImportServerTest, BodiesTheReaderRefusesNeverReachTheRoute)
{
    // With a universe in place, a refusal here cannot be the route's own "no workspace" answer.
    set_last_root(folder("papers"));
    std::string const prefix = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        char const* name;
        std::string body;
        std::vector<std::string> headers; // Without a content type unless given.
        long status;
        std::string reply; // A prefix of the plain-text answer.
    };
    // The status tells how far reading got: 415 for the content type, 413 for the size, 400 for
    // text that is not JSON, 422 for JSON of the wrong shape. The long address alone is 2 << 20 =
    // 2097152 bytes, exactly 2 MiB, and the JSON around it takes the body over the limit.
    Case const cases[] = {
        { "no JSON content type", R"({"url":"2401.00001"})", { "Content-Type: text/plain" }, 415,
            "Expected request with `Content-Type: application/json`" },
        { "not JSON", R"({"url":)", { "Content-Type: application/json" }, 400, "Failed to parse the request body as JSON: " },
        { "no url", R"({"parentDir":null})", { "Content-Type: application/json" }, 422, prefix + "missing field `url`" },
        { "url not a string", R"({"url":5})", { "Content-Type: application/json" }, 422, prefix + "invalid type: integer `5`" },
        { "parentDir a number", R"({"url":"2401.00001","parentDir":1})", { "Content-Type: application/json" }, 422,
            prefix + "invalid type: integer `1`" },
        { "url twice", R"({"url":"2401.00001","url":"2401.00002"})", { "Content-Type: application/json" }, 422,
            prefix + "duplicate field `url`" },
        { "a bare string", R"("2401.00001")", { "Content-Type: application/json" }, 422, prefix + "invalid type: string" },
        { "over 2 MiB", R"({"url":")" + std::string(2u << 20, 'a') + R"("})", { "Content-Type: application/json" }, 413,
            "Failed to buffer the request body: length limit exceeded" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const reply = test::http_request("POST", url("/import"), c.headers, &c.body);
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_TRUE(reply.body.starts_with(c.reply)) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(import_events().empty());
}

// Matching ignores letter case and looks anywhere in the text, so a sentence that mentions
// export.arxiv.org counts. The bare word "arxiv" in a path does not. An address with a javascript,
// data or file scheme has no kind, even when an arXiv address or identifier sits inside it.
TEST(ImportClassification, NamesTheSourceOfAPaperAddressOrIdentifier)
{
    struct Case {
        std::string_view url;
        std::optional<std::string_view> kind;
    };
    Case const cases[] = {
        { "https://arxiv.org/abs/2401.00001", "arxiv" },
        { "HTTPS://ArXiv.ORG/pdf/2401.00001v3", "arxiv" },
        { "see export.arxiv.org for this one", "arxiv" },
        { "2401.00001", "arxiv" },
        { "arXiv:2401.00001", "arxiv" },
        { "ARXIV:not-an-id", "arxiv" },
        { "hep-th/9901001", "arxiv" },
        { "https://openreview.net/forum?id=abcDEF123", "openreview" },
        { "https://OpenReview.net/pdf?id=x", "openreview" },
        { "https://openreview.net/forum?id=x&from=arxiv.org", "arxiv" }, // arXiv is looked for first.
        { "https://proceedings.neurips.cc/paper_files/paper/2023/hash/0123456789abcdef0123456789abcdef-Abstract-Conference.html",
            "neurips" },
        { "https://proceedings.mlr.press/v202/smith23a.html", "pmlr" },
        { "pmlr-v202-smith23a", "pmlr" },
        { "https://example.com/paper", std::nullopt },
        { "https://example.com/arxiv", std::nullopt },
        { "", std::nullopt },
        { "javascript:alert(1)//arxiv.org/abs/2401.00001", std::nullopt },
        { "data:text/html,2401.00001", std::nullopt },
        { "file:///home/me/arxiv.org.pdf", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const kind = classify_import_url(c.url);
        EXPECT_EQ(kind.has_value(), c.kind.has_value());
        // Dereferencing an empty optional is undefined, so the names are compared when both sides
        // have one. The line above has already reported a mismatch.
        if (kind && c.kind) {
            EXPECT_EQ(*kind, *c.kind);
        }
    }
}

} // namespace
} // namespace quorval
