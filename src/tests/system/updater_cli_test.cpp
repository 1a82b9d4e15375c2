// The updater commands through quorval-cli against a loopback update server
// that serves a manifest and installers signed with a key the minisign tool
// made for the test: the check and its endpoint, the download with its
// progress events and cache, the failures that must cache nothing, and the
// install that replaces a (fake) AppImage and starts it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"
#include "support/minisign_cli.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "universe/lock_table.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;
using UpdaterJson = nlohmann::json;

// The first test expects update_server_default_url to answer this path on the served base URL, so
// the platform part must match the one the command builds.
constexpr char kUpdaterTestManifestPath[] = "/updates/app/linux-x86_64/latest.json";
// The name the installer is expected to have in the cache folder. It is also the last part of the
// default download path, so the two must be changed together.
constexpr char kUpdaterTestInstaller[] = "quorval-9.0.0.AppImage";

// A path that cannot be opened reads as an empty string and raises no error. The install test
// relies on this when it polls for a marker that may not exist yet.
std::string updater_test_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed before the
// function returns, and the file can be signed or read at once. Parent folders are not created and
// a failed write is silent, so callers make the folder first.
void updater_test_write(fs::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Names are sorted because directory order is unspecified. The error_code overload turns a folder
// that does not exist into an empty list, so an expectation of "empty" holds whether the cache was
// emptied or never created.
std::vector<std::string> updater_test_listing(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Gives each test its own home, key pair and loopback server, with a signed 9.0.0 release already
// on offer. Tests then call the serve functions again to change what a path answers, and judge the
// commands by their replies, the cache folder and the server's request log.
class UpdaterCli : public ::testing::Test {
protected:
    // The order matters: the mark goes into the bytes before they are written, the file is written
    // before it is signed, and the manifest comes last because it carries the signature.
    void SetUp() override
    {
        // The new image: a copy of the system shell carrying the AppImage
        // mark in bytes its loader ignores, so it runs when it is started.
        installer = updater_test_read(fs::canonical("/bin/sh"));
        // Guards the replacement below, which needs bytes 8 to 10 to exist.
        ASSERT_GT(installer.size(), 16u);
        // The explicit length makes this exactly three bytes for three: offsets 8, 9 and 10 become
        // 'A', 'I' and 2. The size stays the same, so every offset inside the executable still
        // holds.
        installer.replace(8, 3, std::string("AI\x02", 3));
        updater_test_write(keys_folder / "installer", installer);
        signature = test::minisign_signature_base64(keys.sign(keys_folder / "installer"));
        serve_installer("/dl/quorval-9.0.0.AppImage", installer, true);
        serve_manifest(kUpdaterTestManifestPath, "9.0.0", server.url("/dl/quorval-9.0.0.AppImage"), signature);
    }

    // Takes the signature as a plain argument and does not check it against the URL, so a test can
    // pair an installer with a foreign or malformed one.
    void serve_manifest(std::string const& path, std::string const& version, std::string const& url,
        std::string const& sig)
    {
        // Doubled braces make a JSON object with one member, as in { { "linux-x86_64", ... } }; a
        // single pair of strings in braces would become an array of two.
        UpdaterJson manifest { { "version", version }, { "notes", "Fixes" }, { "pub_date", "2025-03-01T09:05:00Z" },
            { "platforms", { { "linux-x86_64", { { "url", url }, { "signature", sig } } } } } };
        server.serve(path, manifest.dump());
    }

    // With a Content-Length, or streamed in chunks without one.
    void serve_installer(std::string const& path, std::string bytes, bool with_length)
    {
        // The handler owns its copy of the bytes, because it runs long after this function has
        // returned.
        server.route("GET", path, [bytes = std::move(bytes), with_length](httplib::Request const&, httplib::Response& response) {
            if (with_length) {
                response.set_content(bytes, "application/octet-stream");
                return;
            }
            // The provider is called after the handler has returned and again for each piece, with
            // the offset reached so far. It therefore holds the bytes by value.
            response.set_chunked_content_provider("application/octet-stream",
                [bytes](std::size_t offset, httplib::DataSink& sink) {
                    // A body of 40,000 bytes goes out as 16,384, 16,384 and 7,232; the last piece
                    // reaches the end and finishes the stream.
                    auto const piece = std::min<std::size_t>(16384, bytes.size() - offset);
                    sink.write(bytes.data() + offset, piece);
                    if (offset + piece == bytes.size())
                        sink.done();
                    return true;
                });
        });
    }

    // Builds the shell text put in front of the command. The JSON sits in single quotes to keep
    // its double quotes intact. The extra text comes last so that it may end in a command of its
    // own, as the install test's sh -c does; an assignment placed after that would be read as an
    // argument.
    std::string environment(std::string const& extra = "") const
    {
        UpdaterJson const urls { { "updates", server.base_url() } };
        return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='" + urls.dump() + "' QUORVAL_UPDATER_PUBKEY="
            + keys.pub_base64() + " " + extra;
    }

    // Counts over the whole life of the server, across sessions. A test that loops compares with a
    // count taken earlier in the same round.
    std::size_t downloads(std::string const& path = "/dl/quorval-9.0.0.AppImage") const
    {
        return std::ranges::count_if(server.requests(), [&path](auto const& r) { return r.path == path; });
    }

    fs::path cache() const { return home.root() / "cache" / "com.orvantis" / "updates"; }

    test::TempHome home;
    // Must stay above the keys: members are initialised in declaration order, and the key pair is
    // made inside this folder.
    test::TempFolder keys_folder { "updater-keys" };
    test::MinisignKeys keys = test::MinisignKeys::make(keys_folder.path(), "release");
    testing::FakeHttpServer server;
    // The exact bytes a good download must yield, mark included; the signature below covers these
    // and no others.
    std::string installer;
    std::string signature;
};

// Covers the check from four sides: the default endpoint, the reply's fields, placeholders in the
// URL, and endpoints that must be refused with a given message.
TEST_F(UpdaterCli, ChecksTheConfiguredEndpointAndAnswersUpdateInfo)
{
    test::CliSession cli(environment());
    auto const endpoint = cli.ok("update_server_default_url");
    EXPECT_EQ(endpoint, server.url(kUpdaterTestManifestPath));

    // The added blanks and newline must be trimmed off, or the request would not reach the
    // manifest's path.
    auto const info = cli.ok("updater_check", { { "endpoint", "  " + endpoint.get<std::string>() + "\n" } });
    // The date is not passed through as served: 2025-03-01T09:05:00Z comes back with a blank for
    // the T, an hour without its leading zero, a fraction and a written-out offset. The current
    // version is that of the quorval-cli under test, so this text and the placeholder path below
    // change with it.
    EXPECT_EQ(info,
        UpdaterJson::parse(
            R"({"version":"9.0.0","currentVersion":"1.1.117","notes":"Fixes","date":"2025-03-01 9:05:00.0 +00:00:00","downloaded":false})"));
    // One request in all: asking for the default URL sends nothing, and a check reads the manifest
    // without fetching the installer.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "orvantis-updater/1.0");

    // Every placeholder, each as often as it occurs.
    serve_manifest("/v/1.1.117/linux-x86_64/1.1.117.json", "9.0.0", server.url("/dl/x"), signature);
    // With version 1.1.117, target linux and arch x86_64 the URL becomes
    // /v/1.1.117/linux-x86_64/1.1.117.json, the path served above. The version occurs twice, so
    // replacing just its first occurrence would ask for another path.
    EXPECT_FALSE(cli.ok("updater_check",
                        { { "endpoint", server.url("/v/{{current_version}}/{{target}}-{{arch}}/{{current_version}}.json") } })
                     .is_null());

    server.serve("/broken.json", "oops", "text/plain", 500);
    struct Case {
        // Kept as JSON rather than a string so that a case can pass a number and reach the
        // argument check.
        UpdaterJson endpoint;
        std::string error;
    };
    // Blank endpoints fail like relative ones, since nothing is left after trimming. Plain http is
    // refused for the outside host though the loopback server is reached that way throughout these
    // tests.
    std::vector<Case> const cases {
        { "", "invalid endpoint URL: relative URL without a base" },
        { " \t ", "invalid endpoint URL: relative URL without a base" },
        { "updates/latest.json", "invalid endpoint URL: relative URL without a base" },
        { "http://updates.example.org/latest.json", "updater builder rejected endpoint: an update server must be reached over https" },
        { "file:///etc/passwd", "updater builder rejected endpoint: an update server must be reached over https" },
        { server.url("/broken.json"), "update check failed: the update server answered 500 Internal Server Error" },
        { 7, "invalid args `endpoint` for command `updater_check`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.endpoint.dump());
        auto const error = cli.error("updater_check", { { "endpoint", c.endpoint } });
        EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
    // Leaving the argument out is reported with the same opening words as giving it the wrong
    // type.
    EXPECT_TRUE(cli.error("updater_check", UpdaterJson::object()).starts_with("invalid args `endpoint`"));
}

// A check that finds nothing newer must leave no update pending and no files in the cache, while
// subfolders stay.
TEST_F(UpdaterCli, NoNewerVersionEmptiesTheSlotAndTheCacheButKeepsFolders)
{
    // Planted before the session starts: a folder, an unrelated file and a file with the offered
    // installer's name.
    fs::create_directories(cache() / "keep-me");
    updater_test_write(cache() / "stray.bin", "x");
    updater_test_write(cache() / "quorval-9.0.0.AppImage", "x");
    test::CliSession cli(environment());
    auto const endpoint = server.url(kUpdaterTestManifestPath);
    ASSERT_FALSE(cli.ok("updater_check", { { "endpoint", endpoint } }).is_null());
    // With an update on offer, the check removes the stray file and spares the one with the
    // installer's name, although its content "x" could not pass the signature check.
    EXPECT_EQ(updater_test_listing(cache()), (std::vector<std::string> { "keep-me", kUpdaterTestInstaller }));

    struct Case {
        std::string name;
        std::function<void()> serve;
    };
    // Three ways to have nothing newer: the running version with a leading v, a pre-release, which
    // orders below its final version (1.1.117-rc.1 before 1.1.117), and an answer with no manifest
    // at all.
    std::vector<Case> const cases {
        { "the running version", [&] { serve_manifest(kUpdaterTestManifestPath, "v1.1.117", server.url("/dl/a"), signature); } },
        { "an older version", [&] { serve_manifest(kUpdaterTestManifestPath, "1.1.117-rc.1", server.url("/dl/a"), signature); } },
        { "204", [&] { server.serve(kUpdaterTestManifestPath, "", "application/json", 204); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Fills the slot again in every round. Without this, later rounds would start with an
        // empty slot and could not show that their own answer emptied it.
        serve_manifest(kUpdaterTestManifestPath, "9.0.0", server.url("/dl/quorval-9.0.0.AppImage"), signature);
        ASSERT_FALSE(cli.ok("updater_check", { { "endpoint", endpoint } }).is_null());
        updater_test_write(cache() / "stray.bin", "x");
        c.serve();
        EXPECT_TRUE(cli.ok("updater_check", { { "endpoint", endpoint } }).is_null());
        EXPECT_EQ(updater_test_listing(cache()), std::vector<std::string> { "keep-me" });
        // The null reply alone would not prove that the slot was emptied; the refused download
        // does.
        EXPECT_EQ(cli.error("updater_download", UpdaterJson::object()), "no pending update - call updater_check first");
    }
}

// Runs the full cycle twice, with and without an announced length: cold download, repeated check,
// download with nothing to do, clearing, and a second fetch.
TEST_F(UpdaterCli, DownloadsWithProgressAndCachesTheCheckedInstaller)
{
    for (bool const with_length : { true, false }) {
        SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
        // Each round starts cold, with a new session and an empty cache folder, but on the same
        // server.
        fs::remove_all(cache());
        serve_installer("/dl/quorval-9.0.0.AppImage", installer, with_length);
        // A link in the installer's place is not a cached installer, even
        // to a good one, and a partial file left by an interrupted run is
        // overwritten, then renamed.
        fs::create_directories(cache());
        updater_test_write(home.root() / "elsewhere", installer);
        fs::create_symlink(home.root() / "elsewhere", cache() / kUpdaterTestInstaller);
        updater_test_write(cache() / "quorval-9.0.0.AppImage.partial", "left over");
        test::CliSession cli(environment());
        auto const endpoint = server.url(kUpdaterTestManifestPath);
        // The link leads to bytes that would verify, so a check that followed it would answer true
        // here.
        EXPECT_EQ(cli.ok("updater_check", { { "endpoint", endpoint } })["downloaded"], false);
        auto const before = downloads();

        EXPECT_TRUE(cli.ok("updater_download").is_null());
        auto const events = cli.take_events("updater://progress");
        ASSERT_FALSE(events.empty());
        std::uint64_t last = 0;
        for (auto const& event : events) {
            // The event carries the running total, not the size of the latest piece. It must grow
            // with every event, and the first must already be above zero.
            EXPECT_GT(event["downloaded"].get<std::uint64_t>(), last);
            last = event["downloaded"].get<std::uint64_t>();
            if (with_length)
                EXPECT_EQ(event["total"], installer.size()) << event.dump();
            else
                EXPECT_FALSE(event.contains("total")) << event.dump();
        }
        // The last event must account for the whole installer, also when no total was announced.
        EXPECT_EQ(last, installer.size());
        EXPECT_EQ(downloads(), before + 1);
        // A single name in the folder shows that the partial file was renamed rather than copied.
        EXPECT_EQ(updater_test_listing(cache()), std::vector<std::string> { kUpdaterTestInstaller });
        EXPECT_EQ(updater_test_read(cache() / kUpdaterTestInstaller), installer);
        // The link itself was replaced by a regular file; the bytes were not written through it to
        // the file elsewhere.
        EXPECT_FALSE(fs::is_symlink(cache() / kUpdaterTestInstaller));
        // The test made this folder with default permissions, so 0700 shows that the download
        // narrowed an existing folder too.
        EXPECT_EQ(fs::status(cache()).permissions(), fs::perms::owner_all);
        // The download was the latest request, so the last entry in the log is the installer's and
        // not the manifest's.
        auto const request = server.requests().back();
        EXPECT_EQ(request.header("Accept"), "application/octet-stream");
        EXPECT_EQ(request.header("User-Agent"), "orvantis-updater/1.0");

        // Held in memory and cached: a check says so, a download does nothing.
        EXPECT_EQ(cli.ok("updater_check", { { "endpoint", endpoint } })["downloaded"], true);
        // Asked twice on purpose: the first check must not lose the downloaded state when it
        // renews the pending update.
        EXPECT_EQ(cli.ok("updater_check", { { "endpoint", endpoint } })["downloaded"], true);
        EXPECT_TRUE(cli.ok("updater_download").is_null());
        EXPECT_TRUE(cli.take_events("updater://progress").empty());
        EXPECT_EQ(downloads(), before + 1);

        // Cleared: the slot keeps the update, and the next download fetches again.
        EXPECT_TRUE(cli.ok("updater_clear_cache").is_null());
        // This also proves that the bytes held in memory do not count once the cache is cleared,
        // as the next download goes back to the server.
        EXPECT_TRUE(updater_test_listing(cache()).empty());
        EXPECT_TRUE(cli.ok("updater_download").is_null());
        EXPECT_EQ(downloads(), before + 2);
    }
}

// Runs every case through one session, so a failure must not spoil the cases after it; the last
// one has to succeed.
TEST_F(UpdaterCli, FailedDownloadsCacheNothingAndLegacySignaturesPass)
{
    auto const other = test::MinisignKeys::make(keys_folder.path(), "other");
    auto tampered = installer;
    // Flips the lowest bit of the last byte. The length is unchanged, so the signature is what
    // must catch it.
    tampered.back() ^= 1;
    serve_installer("/dl/tampered.AppImage", tampered, true);
    server.serve("/dl/missing.AppImage", "gone", "text/plain", 404);
    // Signs the same untouched file in the older form, which must be accepted.
    auto const legacy = test::minisign_signature_base64(keys.sign(keys_folder / "installer", test::MinisignForm::Legacy));
    auto const foreign = test::minisign_signature_base64(other.sign(keys_folder / "installer"));
    struct Case {
        std::string name;
        // Either a path on the loopback server, marked by its leading slash, or a full URL that
        // goes into the manifest unchanged.
        std::string path;
        std::string signature;
        std::string error; // Empty: the download succeeds.
    };
    // The errors are compared as prefixes, because some messages go on with details such as a key
    // or a decoder's reason.
    std::vector<Case> const cases {
        { "404", "/dl/missing.AppImage", signature, "download failed: Download request failed with status: 404 Not Found" },
        { "tampered bytes", "/dl/tampered.AppImage", signature,
            "download failed: installer signature verification failed: the signature does not match the file" },
        { "another key", "/dl/quorval-9.0.0.AppImage", foreign,
            "download failed: installer signature verification failed: the signature was made with key " },
        { "not base64", "/dl/quorval-9.0.0.AppImage", "%%%", "download failed: invalid signature base64: " },
        // Refused before anything is sent.
        { "plain http elsewhere", "http://dl.example.org/quorval-9.0.0.AppImage", signature,
            "download failed: an installer must be downloaded over https" },
        { "legacy signature", "/dl/quorval-9.0.0.AppImage", legacy, "" },
    };
    test::CliSession cli(environment());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache());
        serve_manifest(kUpdaterTestManifestPath, "9.0.0", c.path.starts_with("/") ? server.url(c.path) : c.path,
            c.signature);
        // The check succeeds in every case, even with "%%%" for a signature: signature and
        // download URL are judged when the download starts, not before.
        ASSERT_FALSE(cli.ok("updater_check", { { "endpoint", server.url(kUpdaterTestManifestPath) } }).is_null());
        if (c.error.empty()) {
            EXPECT_TRUE(cli.ok("updater_download").is_null());
            EXPECT_EQ(updater_test_listing(cache()), std::vector<std::string> { kUpdaterTestInstaller });
            continue;
        }
        auto const error = cli.error("updater_download", UpdaterJson::object());
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        // Covers the partial file as well as the finished one.
        EXPECT_TRUE(updater_test_listing(cache()).empty());
        // The update went back without bytes: the next download tries again.
        EXPECT_TRUE(cli.error("updater_download", UpdaterJson::object()).starts_with(c.error));
    }
}

// Tries a session without the APPIMAGE assignment, then one where it names a plain script that
// lacks the mark. Both must fail alike.
TEST_F(UpdaterCli, AnInstallOutsideAnAppImageFailsAndEmptiesTheSlot)
{
    auto const plain = home.root() / "quorval";
    updater_test_write(plain, "#!/bin/sh\nexit 0\n");
    for (std::string const& extra : { std::string(), "APPIMAGE='" + plain.string() + "'" }) {
        SCOPED_TRACE(extra);
        test::CliSession cli(environment(extra));
        ASSERT_FALSE(cli.ok("updater_check", { { "endpoint", server.url(kUpdaterTestManifestPath) } }).is_null());
        // No download was asked for beforehand; install fetches the installer itself and then
        // fails on the running copy.
        EXPECT_EQ(cli.error("updater_install", UpdaterJson::object()),
            "install failed: this copy of Quorval is not an AppImage; update it with the system's package manager.");
        EXPECT_EQ(updater_test_read(plain), "#!/bin/sh\nexit 0\n");
        // Unlike a failed download, which leaves the update pending for another try, a failed
        // install uses it up.
        EXPECT_EQ(cli.error("updater_install", UpdaterJson::object()), "no pending update - call updater_check first");
        EXPECT_EQ(cli.error("updater_download", UpdaterJson::object()), "no pending update - call updater_check first");
        // The download was cached and is reused by the next install's check.
        EXPECT_EQ(updater_test_listing(cache()), std::vector<std::string> { kUpdaterTestInstaller });
    }
    // The first round fetches and caches the installer; the second, in a new session, takes it
    // from the cache, which makes one request for both.
    EXPECT_EQ(downloads(), 1u);
}

// Follows an install from a spoiled cached copy to the running new image. The proof that the image
// started is a marker file written by a script that the new image, being a shell, executes.
TEST_F(UpdaterCli, InstallReplacesTheAppImageRunsTheHookAndStartsTheNewImage)
{
    auto const image = home.root() / "apps" / "Quorval.AppImage";
    fs::create_directories(image.parent_path());
    // Sixty-four filler bytes with the mark at offset 8: enough to be taken for an AppImage, but
    // nothing the system could run.
    std::string old_image(64, 'o');
    old_image.replace(8, 3, std::string("AI\x02", 3));
    updater_test_write(image, old_image);
    // What the new image (a shell) runs when it is given quorval-cli's
    // arguments: its script name and the rest of its arguments.
    auto const payload = home.root() / "payload.sh";
    auto const marker = home.root() / "started";
    // Run with no further arguments, "$0 $*" gives the script's path, a blank and nothing more,
    // which is why the expected line below ends in a blank.
    updater_test_write(payload, "echo \"$0 $*\" > '" + marker.string() + "'\n");
    auto const library = home.root() / "Library";
    fs::create_directories(library);

    // quorval-cli is started with the payload as its one argument.
    auto const log = home.root() / "cli.log";
    // The command that follows this text becomes $0 of sh -c, and exec then replaces that shell
    // with it, passing the payload path as its argument. The new image is expected to receive the
    // same argument.
    test::CliSession cli(
        environment("APPIMAGE='" + image.string() + "' sh -c 'exec \"$0\" \"" + payload.string() + "\"'"), log.string());
    ASSERT_TRUE(cli.request("universe_lock_acquire", { { "rootPath", library.string() }, { "force", true } })
                    .contains("ok"));
    // Makes sure the lock file is there now; otherwise its absence at the end would prove nothing.
    ASSERT_TRUE(fs::exists(universe::lock_file_path(library)));
    ASSERT_FALSE(cli.ok("updater_check", { { "endpoint", server.url(kUpdaterTestManifestPath) } }).is_null());
    // A cached installer that fails its check is fetched again.
    fs::create_directories(cache());
    // Same name, same length and intact mark, with one bit changed at offset 20, so nothing but
    // the signature check can turn it down.
    std::string stale = installer;
    stale[20] ^= 1;
    updater_test_write(cache() / kUpdaterTestInstaller, stale);

    (void)cli.send("updater_install", UpdaterJson::object());
    // The payload writes its line in one go, but the file exists before it
    // does: wait for the line's end, not for the file.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!updater_test_read(marker).ends_with('\n') && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(updater_test_read(marker).ends_with('\n')) << "the new image never ran the payload";
    // The old image is no program at all: only the new one can have run the
    // payload, which the shell reads as its script.
    EXPECT_EQ(updater_test_read(marker), payload.string() + " \n");
    EXPECT_EQ(updater_test_read(image), installer);
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // The mask drops the file type bits. The old image was written without execute permission, so
    // 0755 must have been set by the install.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // No temporary or backup file may stay beside the image.
    EXPECT_EQ(updater_test_listing(image.parent_path()), std::vector<std::string> { "Quorval.AppImage" });
    // The rejected cached copy costs exactly one fetch.
    EXPECT_EQ(downloads(), 1u);
    EXPECT_NE(updater_test_read(log).find("updater: cached installer failed verification: installer signature "
                                          "verification failed: the signature does not match the file"),
        std::string::npos);
    // The good bytes also replaced the spoiled copy in the cache.
    EXPECT_EQ(updater_test_read(cache() / kUpdaterTestInstaller), installer);
    // The before-exit hook ran: the lock released and the windows recorded.
    EXPECT_FALSE(fs::exists(universe::lock_file_path(library)));
    EXPECT_TRUE(fs::exists(home.data() / "orvantis" / "windows.json"));
}

} // namespace
} // namespace quorval
