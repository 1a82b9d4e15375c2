// The browser extension the program carries: the header a copy announces
// itself with, the registry of copies seen, the managed folder on disk (its
// writes, updates and failures), the two commands and the set-up route.
#include "areas/area_setup.h"
#include "services/app_services.h"
#include "commands/integration/browser_extension.h"

#include "app_context.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "dispatch/dispatcher.h"
#include "server/http_router.h"
#include "shell/memory_shell.h"
#include "support/temp_home.h"
#include "tests/support/dispatch_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quorval {
namespace {

namespace fs = std::filesystem;

// A constant time makes the window cases exact. It leaves room in 32 bits for the later kNow +
// 5000.
constexpr std::uint32_t kNow = 1'700'000'000;

// Reads in binary, so NUL bytes and line ends compare exactly. A file that is missing gives an
// empty string, the same as an empty file, so check existence separately where that matters.
std::string file_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders and replaces a file that is already there. The stream is a temporary,
// closed at the end of the statement, so the text is on disk when the function returns.
void put_file(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The version is inserted without escaping, so pass only text that needs none in a JSON string.
std::string manifest_with_version(std::string const& version)
{
    return "{\n  \"manifest_version\": 3,\n  \"version\": \"" + version + "\"\n}\n";
}

// Keeps the order of the carried list, because the marker's list is compared with it element by
// element.
std::vector<std::string> carried_paths()
{
    std::vector<std::string> paths;
    for (auto const& [path, bytes] : carried_extension_files())
        paths.emplace_back(path);
    return paths;
}

// ---------------------------------------------------------------------------
// The announcement header

TEST(ExtensionHeader, ReadsTheGrammarAndIgnoresWhatBreaksIt)
{
    // The defaults are what a bare browser/version yields, so a case that parses spells out only
    // what its parameters change.
    struct Case {
        std::string value;
        bool parses;
        char const* browser = "";
        char const* version = "";
        char const* install = "unknown";
        bool managed = false;
    };
    // A named string, because one case keeps its c_str() and a temporary would be gone before the
    // loop reads it. 32 characters is the longest browser name accepted; the case with one more is
    // refused.
    std::string const browser_32(32, 'b');
    // Blanks are trimmed around a segment but not around its "=", so "install = normal" and
    // "managed= 1" leave the defaults in place. The last case passes its length, 12 characters
    // plus the NUL, since a plain literal would be cut at the NUL and parse.
    Case const cases[] = {
        { "chrome/0.3.0; install=development; managed=1", true, "chrome", "0.3.0", "development", true },
        { "chrome/0.3.0", true, "chrome", "0.3.0" },
        { " \tchrome/0.3.0 ;managed=1", true, "chrome", "0.3.0", "unknown", true },
        { "edge_beta-2/1.2.3.4;\tinstall=normal", true, "edge_beta-2", "1.2.3.4", "normal" },
        { browser_32 + "/1", true, browser_32.c_str(), "1" },
        // The first segment must be browser/version, each within its alphabet and length.
        { "chrome/0.3.0-beta", false },
        { "chrome", false },
        { "chrome/", false },
        { "/0.3.0", false },
        { "chrome/1/2", false },
        { "chr ome/1", false },
        { browser_32 + "b/1", false },
        { "chrome/" + std::string(33, '1'), false },
        { "; chrome/0.3.0", false },
        // Values outside their alphabet keep the defaults; unknown keys and
        // segments without "=" are skipped; keys are case-sensitive.
        { "chrome/0.3.0; install=bad value; managed=yes", true, "chrome", "0.3.0" },
        { "chrome/0.3.0; Install=normal; MANAGED=1; managed; =1; x=y", true, "chrome", "0.3.0" },
        { "chrome/0.3.0; install = normal; managed= 1", true, "chrome", "0.3.0" },
        // A later segment overrides an earlier one; a skipped one does not.
        { "chrome/0.3.0; managed=1; managed=0", true, "chrome", "0.3.0" },
        { "chrome/0.3.0; install=a; install=b; managed=0; managed=1", true, "chrome", "0.3.0", "b", true },
        { "chrome/0.3.0; install=normal; install=bad value", true, "chrome", "0.3.0", "normal" },
        // Any byte outside printable ASCII and tab makes the header absent.
        { "chrome/0.3.0; install=caf\xc3\xa9", false },
        { "chrome/0.3.0\r\n", false },
        { std::string("chrome/0.3.0\0", 13), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        auto const sighting = parse_extension_header(c.value, kNow);
        // Stops on a mismatch, so the checks below read a sighting only when one is expected and
        // present.
        ASSERT_EQ(sighting.has_value(), c.parses);
        if (!sighting)
            continue;
        EXPECT_EQ(sighting->browser, c.browser);
        EXPECT_EQ(sighting->version, c.version);
        EXPECT_EQ(sighting->install_type, c.install);
        EXPECT_EQ(sighting->managed, c.managed);
        // The parser takes the time from its caller and passes it through unchanged, which keeps
        // it independent of the clock.
        EXPECT_EQ(sighting->seen_at_secs, kNow);
    }
}

TEST(ExtensionHeader, IsRecordedFromARequestOnlyWhenWellFormed)
{
    ExtensionSightings sightings;
    http::Request request;
    // An absent header and a malformed one are treated alike: nothing is returned and nothing
    // enters the registry.
    EXPECT_FALSE(record_extension_header(sightings, request).has_value());
    request.headers = { { "X-Quorval-Extension", "chrome" } };
    EXPECT_FALSE(record_extension_header(sightings, request).has_value());
    EXPECT_TRUE(sightings.snapshot().empty());

    // No time is handed in here, unlike with parse_extension_header, so the window check below has
    // to use the current clock instead of kNow.
    request.headers = { { "X-Quorval-Extension", "chrome/0.3.0; install=development; managed=1" } };
    auto const recorded = record_extension_header(sightings, request);
    ASSERT_TRUE(recorded.has_value());
    ASSERT_EQ(sightings.snapshot().size(), 1u);
    EXPECT_EQ(sightings.snapshot()[0], *recorded);
    // The request counts itself at once, as the status route needs.
    EXPECT_TRUE(sightings.managed_copy_seen("chrome", unix_seconds_32(), 86400));
}

// ---------------------------------------------------------------------------
// The registry of copies seen

ExtensionSighting sighting(std::string browser, bool managed, std::uint32_t seen, std::string version = "0.3.0")
{
    // The version is the last parameter so that it can be left out, although the struct holds it
    // second. The install type is the same throughout, since these tests do not depend on it.
    return ExtensionSighting { std::move(browser), std::move(version), "normal", managed, seen };
}

TEST(ExtensionSightings, KeepOneEntryPerBrowserAndManagedNewestFirst)
{
    // An entry is identified by its browser together with its managed flag, so the managed and the
    // unmanaged chrome stand side by side.
    ExtensionSightings sightings;
    sightings.record(sighting("chrome", true, 100, "0.2.9"));
    sightings.record(sighting("chrome", false, 200));
    sightings.record(sighting("edge", true, 150));
    // The times 100, 200, 150 come out as 200, 150, 100, so the order follows the time seen and
    // not the order of the calls. The parentheses around the vector keep the macro from splitting
    // its argument at the commas inside the braces.
    EXPECT_EQ(sightings.snapshot(),
        (std::vector { sighting("chrome", false, 200), sighting("edge", true, 150), sighting("chrome", true, 100, "0.2.9") }));

    // A second announcement of the managed copy replaces the first and moves up.
    sightings.record(sighting("chrome", true, 300));
    // The entry of time 100 is gone and its version 0.2.9 with it, so there are still three
    // entries and not four.
    EXPECT_EQ(sightings.snapshot(),
        (std::vector { sighting("chrome", true, 300), sighting("chrome", false, 200), sighting("edge", true, 150) }));

    // Equal times keep the order they were recorded in.
    sightings.record(sighting("brave", false, 200));
    // Chrome and brave both have time 200; chrome was recorded first and stays ahead.
    EXPECT_EQ(sightings.snapshot()[1].browser, "chrome");
    EXPECT_EQ(sightings.snapshot()[2].browser, "brave");
}

TEST(ExtensionSightings, SeeAManagedCopyWithinTheWindowOnly)
{
    ExtensionSightings sightings;
    EXPECT_FALSE(sightings.managed_copy_seen("chrome", kNow, 86400));
    sightings.record(sighting("chrome", false, kNow));
    sightings.record(sighting("edge", true, kNow));
    // Browser and managed flag must match in the same entry; two entries that each satisfy one
    // half do not add up to a sighting.
    EXPECT_FALSE(sightings.managed_copy_seen("chrome", kNow, 86400)) << "only unmanaged chrome and managed edge";

    struct Case {
        std::uint32_t seen;
        bool within;
    };
    // The window includes its edge: an age of 86400 seconds counts and 86401 does not. A time in
    // the future counts as well, for instance after the clock was set back. Plain unsigned
    // subtraction would turn -5000 into 4294962296 and reject it.
    for (auto const& c : { Case { kNow - 86400, true }, Case { kNow - 86401, false }, Case { kNow, true },
             Case { kNow + 5000, true } }) {
        SCOPED_TRACE(c.seen);
        // Replaces the managed chrome entry of the previous round, even when the new time is
        // older. The second case relies on this: had the newer time been kept, it would still be
        // within the window.
        sightings.record(sighting("chrome", true, c.seen));
        EXPECT_EQ(sightings.managed_copy_seen("chrome", kNow, 86400), c.within);
        // Browser names are matched with regard to case.
        EXPECT_FALSE(sightings.managed_copy_seen("Chrome", kNow, 86400));
    }
}

// ---------------------------------------------------------------------------
// What the program reads from the managed folder

TEST(ExtensionVersions, CompareDottedPartsAsNumbers)
{
    struct Case {
        char const* left;
        char const* right;
        std::strong_ordering order;
    };
    // Missing parts count as 0, and so does a part that is not wholly a number: "1.3a.1" is read
    // as 1.0.1 and is greater than 1.0.0. One leading plus is accepted, a second is not. The
    // largest part is 18446744073709551615, the top of 64 bits; one more no longer fits and counts
    // as 0.
    Case const cases[] = {
        { "1.2", "1.2.0", std::strong_ordering::equal },
        { "0.10.0", "0.3.0", std::strong_ordering::greater },
        { "0.2.9", "0.3.0", std::strong_ordering::less },
        { "1.3a", "1.0", std::strong_ordering::equal },
        { "1.3a.1", "1.0.0", std::strong_ordering::greater },
        { "+2", "2", std::strong_ordering::equal },
        { "++2", "0", std::strong_ordering::equal },
        { "-1", "0", std::strong_ordering::equal },
        { "18446744073709551615", "18446744073709551614", std::strong_ordering::greater },
        { "18446744073709551616", "0", std::strong_ordering::equal },
        { "", "0.0", std::strong_ordering::equal },
        { "1..2", "1.0.2", std::strong_ordering::equal },
        { "0.3.0", "0.3.0.1", std::strong_ordering::less },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        EXPECT_EQ(compare_extension_versions(c.left, c.right), c.order);
        // Swapping the arguments must mirror the result. Comparing an ordering with 0 gives that
        // ordering back, and putting the 0 on the left reverses it: less becomes greater, and
        // equal stays equal.
        EXPECT_EQ(compare_extension_versions(c.right, c.left), 0 <=> (c.order <=> 0));
    }
}

TEST(ExtensionManifest, GivesItsStringVersionOnly)
{
    struct Case {
        char const* text;
        std::optional<std::string> version;
    };
    // With a repeated key the last value wins. A version that is a number, a root that is not an
    // object and broken JSON all give no version, and none of them throws.
    Case const cases[] = {
        { R"({"name": "x", "version": "0.2.9"})", "0.2.9" },
        { R"({"version": "1", "version": "2"})", "2" },
        { R"({"version": 3})", std::nullopt },
        { R"({"name": "x"})", std::nullopt },
        { R"(["version", "1"])", std::nullopt },
        { R"({"version": "1")", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(manifest_version_of(c.text), c.version);
    }
    // Many expectations below contain "0.3.0" literally, so when the carried manifest gets a new
    // version, this check fails along with them.
    EXPECT_EQ(carried_extension_version(), "0.3.0");
}

TEST(ExtensionMarker, ReadsTheObjectOrTheArrayForm)
{
    using Files = std::vector<std::string>;
    struct Case {
        char const* text;
        // No value means that the marker could not be read, which is different from a readable
        // marker with an empty list.
        std::optional<Files> files;
    };
    // The object needs its version although only the files are returned, and keys it does not know
    // are ignored. The array must have exactly three elements: both two and four are refused. One
    // entry that is not a string invalidates the whole list.
    Case const cases[] = {
        { R"({"managedBy": "quorval", "version": "0.2.9", "files": ["a.js", "b/c.js"], "extra": 1})", Files { "a.js", "b/c.js" } },
        { R"(["quorval", "0.2.9", ["a.js"]])", Files { "a.js" } },
        { R"({"managedBy": "quorval", "files": ["a.js"]})", std::nullopt },
        { R"({"managedBy": "quorval", "version": "1", "files": "a.js"})", std::nullopt },
        { R"({"managedBy": "quorval", "version": "1", "files": [1]})", std::nullopt },
        { R"(["quorval", "0.2.9"])", std::nullopt },
        { R"(["quorval", "0.2.9", [], 4])", std::nullopt },
        { "not json", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(marker_files_of(c.text), c.files);
    }
    // The marker the program writes reads back as the carried paths.
    EXPECT_EQ(marker_files_of(carried_marker_text()), carried_paths());
}

TEST(ExtensionMarker, DeletesOnlyPlainRelativePaths)
{
    struct Case {
        std::string path;
        bool plain;
    };
    // A doubled slash between two names is accepted, while "." or ".." as any component is
    // refused, even where the path would end up inside the folder again. The last case is 9 bytes
    // long with a NUL after "old.js"; system calls stop at the NUL and would act on a different
    // name from the one checked.
    Case const cases[] = {
        { "old.js", true },
        { "icons/old-64.png", true },
        { "icons//old.png", true },
        { "", false },
        { "/etc/passwd", false },
        { "../outside.txt", false },
        { "icons/../../outside.txt", false },
        { "./old.js", false },
        { "icons/.", false },
        { "/", false },
        { std::string("old.js\0/x", 9), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_plain_relative_path(c.path), c.plain);
    }
}

// ---------------------------------------------------------------------------
// The managed folder

class ManagedFolderTest : public ::testing::Test {
protected:
    ManagedFolderTest()
    {
        app.manage(std::make_shared<ExtensionSightings>());
        // The test keeps its own pointer to the same object, so direct calls and the commands
        // share one ExtensionFolderWrites.
        app.manage(writes);
        // Puts the commands into the dispatcher that route_invokes then connects to the shell;
        // without both steps call() would not reach them.
        register_browser_extension_commands(setup);
        test::route_invokes(app, dispatcher);
    }

    // Invokes the command as the "main" window and waits for the answer, at most 20 seconds. The
    // second element is the result on success and the error on failure, so look at the first
    // before reading it.
    std::pair<bool, Json> call(std::string const& command)
    {
        auto result = app.invoke("main", command, Json::object());
        EXPECT_TRUE(result.wait_for(std::chrono::seconds(20))) << command << " did not answer";
        return { result.ok(), result.value() };
    }

    // A folder of an older version, as an earlier program left it.
    void write_old_folder(std::string const& version, std::vector<std::string> const& marker_files = {})
    {
        // The worker's text differs from the carried one, so tests can tell from background.js
        // whether the folder was rewritten. Without marker_files the marker is valid but lists
        // nothing, so no file is a candidate for removal.
        put_file(folder / "manifest.json", manifest_with_version(version));
        put_file(folder / "background.js", "// old worker\n");
        Json marker = { { "managedBy", "quorval" }, { "version", version }, { "files", marker_files } };
        put_file(folder / "quorval-managed.json", marker.dump(2));
    }

    // Compares the carried files and the marker byte for byte. It does not notice additional
    // files; tests that care about those check them by name.
    void expect_carried_files()
    {
        for (auto const& [path, bytes] : carried_extension_files()) {
            SCOPED_TRACE(path);
            EXPECT_EQ(file_text(folder / path), bytes);
        }
        EXPECT_EQ(file_text(folder / "quorval-managed.json"), carried_marker_text());
    }

    // Filters by the message prefix, so that records logged by other parts of the program do not
    // upset the counts.
    std::vector<log::Record> folder_logs()
    {
        std::vector<log::Record> records;
        for (auto const& record : capture.sink().records()) {
            if (record.message.starts_with("browser extension: "))
                records.push_back(record);
        }
        return records;
    }

    // The order of the members matters: folder is computed from home, the dispatcher uses runtime,
    // and setup refers to the dispatcher. They are destroyed in reverse, so the log capture and
    // the temporary home outlive the shell.
    test::TempHome home;
    std::shared_ptr<ExtensionFolderWrites> writes = std::make_shared<ExtensionFolderWrites>();
    fs::path folder = home.config() / "orvantis" / "browser-extensions" / "chrome";
    log::ScopedCapture capture;
    shell::MemoryShell app;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(runtime);
    AreaSetup setup { *dispatcher, std::make_shared<AppServices const>() };
};

TEST_F(ManagedFolderTest, IsNeverCreatedAtStartUp)
{
    // Ties the fixture's path to the one the program computes. If they differed, the checks below
    // would look at a folder that nobody writes to and pass for the wrong reason.
    ASSERT_EQ(extension_folder(), folder);
    update_managed_extension_folder(*writes);
    // Checks the topmost folder, so that creating just a parent would be noticed too.
    EXPECT_FALSE(fs::exists(home.config() / "orvantis"));
    EXPECT_TRUE(folder_logs().empty());
    // NotInstalled is a result of its own: without force, a folder that does not exist is neither
    // written nor reported as up to date.
    EXPECT_EQ(write_extension_files(*writes, folder, ForceWrite::No).kind, FolderUpdate::Kind::NotInstalled);
    EXPECT_FALSE(fs::exists(folder));

    auto const [ok, status] = call("browser_extension_status");
    ASSERT_TRUE(ok) << status;
    // An absent folder gives a null folderVersion, while "folder" still names the place where it
    // would go.
    EXPECT_EQ(status, (Json { { "bundledVersion", "0.3.0" }, { "folder", folder.string() }, { "folderVersion", nullptr },
                          { "seen", Json::array() } }));
}

TEST_F(ManagedFolderTest, SetUpWritesTheWholeFolderAndReportsIt)
{
    // Recorded beforehand so that the answer's "seen" list has an entry whose form can be checked.
    app.state<ExtensionSightings>().record(sighting("chrome", true, kNow));
    auto const [ok, status] = call("browser_extension_set_up");
    ASSERT_TRUE(ok) << status;
    expect_carried_files();
    EXPECT_EQ(carried_paths().size(), 15u);
    // This is the order of the list, not of writing: AFailedWriteNeverLeavesANewerManifest expects
    // the old manifest to survive when another file cannot be written.
    EXPECT_EQ(carried_paths().front(), "manifest.json");
    EXPECT_EQ(marker_files_of(file_text(folder / "quorval-managed.json")), carried_paths());
    EXPECT_FALSE(carried_marker_text().ends_with('\n'));
    EXPECT_TRUE(carried_marker_text().starts_with("{\n  \"managedBy\": \"quorval\",\n  \"version\": \"0.3.0\",\n"));
    // Nothing of the temporary files is left.
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    // Compared as text, so the order of the keys in the reply counts along with their values.
    EXPECT_EQ(status.dump(), Json({ { "bundledVersion", "0.3.0" }, { "folder", folder.string() },
                                      { "folderVersion", "0.3.0" },
                                      { "seen", Json::array({ { { "browser", "chrome" }, { "version", "0.3.0" },
                                                    { "installType", "normal" }, { "managed", true },
                                                    { "seenAtSecs", kNow } } }) } })
                                 .dump());
    // Set-up answers with the same record as the status command, so a caller needs no second
    // request after it.
    EXPECT_EQ(std::get<1>(call("browser_extension_status")), status);
}

TEST_F(ManagedFolderTest, StartUpRewritesOnlyAnOlderFolder)
{
    struct Case {
        char const* version;
        bool rewritten;
    };
    // Against the carried 0.3.0, only 0.2.9 is older, because 2 is less than 3 in the second part.
    // "0.3" is equal, "0.10.0" is newer since 10 is more than 3, and in "0.3.0-beta" the last part
    // is not a number, counts as 0 and makes it equal.
    for (auto const& c : { Case { "0.2.9", true }, Case { "0.3.0", false }, Case { "0.3", false },
             Case { "0.10.0", false }, Case { "0.3.0-beta", false } }) {
        SCOPED_TRACE(c.version);
        // Each round starts with no folder and an empty log; otherwise files rewritten in the
        // first round would still be there in the next.
        fs::remove_all(folder);
        capture.sink().clear();
        write_old_folder(c.version);
        update_managed_extension_folder(*writes);
        auto const logs = folder_logs();
        if (!c.rewritten) {
            // An equal or newer folder is left entirely alone, and silently: the old worker stays
            // and nothing is logged.
            EXPECT_EQ(file_text(folder / "background.js"), "// old worker\n");
            EXPECT_EQ(read_folder_version(folder), c.version);
            EXPECT_TRUE(logs.empty());
            continue;
        }
        expect_carried_files();
        // The count is asserted first, because the lines below index the list.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, log::Level::Info);
        EXPECT_EQ(logs[0].message, "browser extension: updated the managed folder");
        EXPECT_EQ(logs[0].target, "orvantis_lib::commands::browser_extension");
        EXPECT_EQ(*logs[0].field("from"), c.version);
        EXPECT_EQ(*logs[0].field("to"), "0.3.0");
    }
}

TEST_F(ManagedFolderTest, AManifestWithoutAVersionIsRewrittenFromNone)
{
    // A manifest that exists but cannot be read still marks the folder as installed, and its
    // missing version counts as older. A manifest that does not exist is treated differently:
    // start-up then leaves the folder alone.
    put_file(folder / "manifest.json", "not json");
    update_managed_extension_folder(*writes);
    expect_carried_files();
    auto const logs = folder_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(*logs[0].field("from"), "none");
}

TEST_F(ManagedFolderTest, RemovesStaleFilesInsideTheFolderOnly)
{
    auto const outside = home.config() / "orvantis" / "outside.txt";
    auto const absolute = home.root() / "absolute.txt";
    put_file(outside, "keep");
    put_file(absolute, "keep");
    put_file(folder / "old.js", "stale");
    put_file(folder / "pdf-dark" / "old.js", "stale");
    // Not in the marker's list, so it must survive; only names that an earlier write recorded may
    // be removed.
    put_file(folder / "kept-unlisted.js", "not ours to judge");
    // A link inside the folder must not lead a stale entry outside.
    fs::create_directories(home.root() / "linked");
    put_file(home.root() / "linked" / "old.js", "keep");
    fs::create_directory_symlink(home.root() / "linked", folder / "link");
    // Two entries are ordinary stale files. The absolute one names a file that exists and must be
    // kept, and "link/old.js" looks plain but passes through the symbolic link. "manifest.json" is
    // listed and also carried, so it must be there afterwards, and "missing.js" does not exist,
    // which must not stop the update.
    write_old_folder("0.2.9",
        { "manifest.json", "old.js", "pdf-dark/old.js", "../outside.txt", absolute.string(), "link/old.js",
            "pdf-dark/../../outside.txt", "missing.js" });

    update_managed_extension_folder(*writes);
    expect_carried_files();
    EXPECT_FALSE(fs::exists(folder / "old.js"));
    EXPECT_FALSE(fs::exists(folder / "pdf-dark" / "old.js"));
    EXPECT_TRUE(fs::exists(folder / "kept-unlisted.js"));
    EXPECT_EQ(file_text(outside), "keep");
    EXPECT_EQ(file_text(absolute), "keep");
    // Read by its real path and not through the link, so the check holds whatever became of the
    // link itself.
    EXPECT_EQ(file_text(home.root() / "linked" / "old.js"), "keep");
}

TEST_F(ManagedFolderTest, AnUnreadableMarkerOnlyKeepsStaleFiles)
{
    write_old_folder("0.2.9");
    // Replaces the valid marker with one that lacks its version, which marker_files_of refuses.
    // The list of old files is then unknown, so old.js stays, but the carried files are written
    // all the same.
    put_file(folder / "quorval-managed.json", R"({"managedBy": "quorval", "files": ["old.js"]})");
    put_file(folder / "old.js", "stale");
    update_managed_extension_folder(*writes);
    expect_carried_files();
    EXPECT_TRUE(fs::exists(folder / "old.js"));
}

TEST_F(ManagedFolderTest, ADeletedManifestIsLeftAtStartUpAndRewrittenOnRequest)
{
    ASSERT_TRUE(call("browser_extension_set_up").first);
    fs::remove(folder / "manifest.json");
    // The edit shows whether a file was rewritten: it has to survive start-up and be gone after
    // set-up.
    put_file(folder / "popup.js", "// edited by hand\n");

    update_managed_extension_folder(*writes);
    // Without its manifest the folder counts as not installed, even though the other files remain,
    // so deleting the manifest keeps the program from restoring the folder by itself.
    EXPECT_FALSE(fs::exists(folder / "manifest.json"));
    EXPECT_EQ(file_text(folder / "popup.js"), "// edited by hand\n");
    EXPECT_TRUE(folder_logs().empty());

    auto const [ok, status] = call("browser_extension_set_up");
    ASSERT_TRUE(ok) << status;
    expect_carried_files();
    EXPECT_EQ(status["folderVersion"], "0.3.0");
}

TEST_F(ManagedFolderTest, AForcedWriteOfACurrentFolderWritesNothing)
{
    write_old_folder("0.3.0");
    // Force does not override the version comparison. A current folder gives UpToDate, and even a
    // worker that differs from the carried one is not replaced.
    EXPECT_EQ(write_extension_files(*writes, folder, ForceWrite::Yes).kind, FolderUpdate::Kind::UpToDate);
    EXPECT_EQ(file_text(folder / "background.js"), "// old worker\n");
}

TEST_F(ManagedFolderTest, AFailedWriteNeverLeavesANewerManifest)
{
    write_old_folder("0.2.9");
    // Something the program cannot replace stands where one of its files goes.
    put_file(folder / "popup.js" / "in-the-way", "x");

    update_managed_extension_folder(*writes);
    // The version on disk decides whether the next start tries again. Had the new manifest been
    // written before the failure, the half-updated folder would pass for current and stay
    // incomplete.
    EXPECT_EQ(read_folder_version(folder), "0.2.9");
    // The old marker with its empty list is still in place; the new one would name all the carried
    // paths.
    EXPECT_EQ(marker_files_of(file_text(folder / "quorval-managed.json")), std::vector<std::string> {})
        << "the marker is written after the files";
    auto const logs = folder_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, log::Level::Warn);
    EXPECT_TRUE(logs[0].message.starts_with("browser extension: couldn't update the managed folder: ")) << logs[0].message;

    // The same failure is only logged at start-up, but as a command it is returned to the caller
    // as a string that names the folder.
    auto const [ok, error] = call("browser_extension_set_up");
    ASSERT_FALSE(ok);
    ASSERT_TRUE(error.is_string()) << error;
    EXPECT_TRUE(error.get<std::string>().starts_with("couldn't write " + folder.string() + ": ")) << error;
    EXPECT_EQ(read_folder_version(folder), "0.2.9");

    // Once the obstacle is gone the next start brings the folder up to date.
    fs::remove_all(folder / "popup.js");
    update_managed_extension_folder(*writes);
    expect_carried_files();
}

TEST_F(ManagedFolderTest, WriteViaTempReplacesOneFileAndMakesItsFolders)
{
    auto const target = folder / "deep" / "er" / "file.js";
    ASSERT_TRUE(write_file_via_temp(target, "one").has_value());
    // The length is given because the content holds a NUL; it shows that bytes are written by
    // count and not up to a terminator.
    ASSERT_TRUE(write_file_via_temp(target, std::string("t\0o", 3)).has_value());
    EXPECT_EQ(file_text(target), std::string("t\0o", 3));
    // The temporary file stands beside its target, under the same name with a leading dot and
    // ".tmp". Being in the same folder lets it replace the target by a rename within one file
    // system.
    EXPECT_FALSE(fs::exists(folder / "deep" / "er" / ".file.js.tmp"));

    // A stale temporary file of an interrupted run is simply reused.
    put_file(folder / ".manifest.json.tmp", "half");
    ASSERT_TRUE(write_file_via_temp(folder / "manifest.json", "whole").has_value());
    EXPECT_EQ(file_text(folder / "manifest.json"), "whole");

    put_file(folder / "blocked", "a file, not a folder");
    // The parent is a regular file, so its folder cannot be made. The failure comes back as a
    // value containing the system's error number and is not thrown.
    auto const failed = write_file_via_temp(folder / "blocked" / "x.js", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

// ---------------------------------------------------------------------------
// The set-up route

class ExtensionSetupRouteTest : public ManagedFolderTest {
protected:
    // Adds a real main window to the fixture, in the order that needs: the context is built first,
    // then the window from a copy of its configuration. The requests made while building are
    // cleared, so that tests count only what the route asks for.
    ExtensionSetupRouteTest()
    {
        EXPECT_TRUE(app.build(make_app_context()).has_value());
        app.adopt_loop_thread();
        WindowConfig config = *app.context().window("main");
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        app.memory_window("main")->clear_requests();
    }

    static http::Request setup_request(std::vector<std::pair<std::string, std::string>> headers)
    {
        http::Request request;
        request.method = "POST";
        request.path = "/extension/setup";
        request.headers = std::move(headers);
        return request;
    }

    // Parses strictly and checks the content type by its beginning, which allows a parameter such
    // as a charset after it. A body that does not parse fails the test and comes back as null.
    static Json body_of(http::Response const& response)
    {
        EXPECT_EQ(response.content_type.find("application/json"), 0u) << response.content_type;
        auto parsed = json::parse_strict(response.body);
        EXPECT_TRUE(parsed.has_value()) << response.body;
        return parsed.value_or(Json());
    }
};

TEST_F(ExtensionSetupRouteTest, RefusesRequestsThatAreNotTheExtensions)
{
    std::string const not_extension = "This request did not come from the Quorval browser extension.";
    std::string const not_allowed = "This page isn't allowed to set up the browser extension.";
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> headers;
        // A reference to one of the two texts above, which must therefore live as long as the
        // cases do.
        std::string const& error;
    };
    // The message tells the two refusals apart: a missing or malformed header on one side, an
    // Origin that is present but not an extension's on the other. An extension origin needs an id
    // and nothing after it, so the bare scheme and the one with a path are refused. The text
    // "null" is an origin too and is not treated like an absent one.
    Case const cases[] = {
        { "no header", {}, not_extension },
        { "ignored header", { { "x-quorval-extension", "chrome" } }, not_extension },
        { "header with a byte outside ASCII", { { "x-quorval-extension", "chrome/0.3.0; install=\xff" } }, not_extension },
        { "extension origin, no header", { { "Origin", "chrome-extension://abcdefghijklmnop" } }, not_extension },
        { "web page", { { "Origin", "https://evil.example" }, { "x-quorval-extension", "chrome/0.3.0; managed=1" } }, not_allowed },
        { "opaque origin", { { "Origin", "null" }, { "x-quorval-extension", "chrome/0.3.0" } }, not_allowed },
        { "bare scheme", { { "origin", "chrome-extension://" }, { "x-quorval-extension", "chrome/0.3.0" } }, not_allowed },
        { "extension path", { { "Origin", "chrome-extension://abc/page" }, { "x-quorval-extension", "chrome/0.3.0" } }, not_allowed },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const response = extension_setup_route(app, setup_request(c.headers));
        // The refusal still has all four keys, including the carried version, so the caller can
        // read every answer in the same way.
        EXPECT_EQ(response.status, 403);
        EXPECT_EQ(response.body,
            Json({ { "ok", false }, { "folder", nullptr }, { "version", "0.3.0" }, { "error", c.error } }).dump());
    }
    // A refusal must leave no trace: no folder, no event, no sighting and no request to the
    // window.
    EXPECT_FALSE(fs::exists(home.config() / "orvantis"));
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(app.state<ExtensionSightings>().snapshot().empty()) << "a refused page is not a sighting";
    // Window requests are queued for the loop, so the queue is run first; the list would otherwise
    // be empty even if one had been posted.
    app.run_pending();
    EXPECT_TRUE(app.memory_window("main")->requests().empty());
}

TEST_F(ExtensionSetupRouteTest, WritesTheFolderTellsTheWindowAndAnswers)
{
    // Gives the route a minimised window to restore. The clearing after it removes the request
    // that this call itself made.
    app.memory_window("main")->minimize();
    app.memory_window("main")->clear_requests();
    auto const response = extension_setup_route(app,
        setup_request({ { "Origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop" },
            { "X-Quorval-Extension", "chrome/0.2.9; install=development; managed=1" } }));
    ASSERT_EQ(response.status, 200) << response.body;
    // The answer gives the carried version 0.3.0 although the header announced 0.2.9, while the
    // registry below keeps the version that was announced.
    EXPECT_EQ(response.body,
        Json({ { "ok", true }, { "folder", folder.string() }, { "version", "0.3.0" }, { "error", nullptr } }).dump());
    expect_carried_files();

    auto const events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "browser-extension:setup");
    // No target means that the event is not addressed to one particular window.
    EXPECT_EQ(events[0].target, std::nullopt);
    EXPECT_EQ(events[0].payload, Json(folder.string()));

    auto const seen = app.state<ExtensionSightings>().snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].version, "0.2.9");
    EXPECT_TRUE(seen[0].managed);

    // The window is brought forward on the loop, and a hidden one stays hidden.
    app.run_pending();
    // The list is compared whole, so a request to show the window would fail here.
    EXPECT_EQ(app.memory_window("main")->requests(), (std::vector<std::string> { "unminimize", "set_focus" }));
}

TEST_F(ExtensionSetupRouteTest, WithoutAnOriginTheHeaderIsEnough)
{
    // An absent Origin is accepted, unlike one that names a web page. The header name is in lower
    // case here and mixed case above, and both are recognised.
    auto const response = extension_setup_route(app, setup_request({ { "x-quorval-extension", "chrome/0.3.0" } }));
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(body_of(response)["folder"], folder.string());
}

TEST_F(ExtensionSetupRouteTest, AFailedWriteAnswers500AndLogs)
{
    // A regular file in place of the parent folder makes creating the folder fail, whatever rights
    // the test runs with.
    put_file(home.config() / "orvantis" / "browser-extensions", "a file where the folder goes");
    auto const response = extension_setup_route(app, setup_request({ { "x-quorval-extension", "chrome/0.3.0" } }));
    EXPECT_EQ(response.status, 500);
    auto const body = body_of(response);
    EXPECT_EQ(body["ok"], false);
    // No folder is named after a failed write, although the error text contains its path.
    EXPECT_EQ(body["folder"], nullptr);
    EXPECT_EQ(body["version"], "0.3.0");
    ASSERT_TRUE(body["error"].is_string());
    auto const error = body["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("couldn't write " + folder.string() + ": ")) << error;
    // The window hears about a set-up only when the folder has really been written.
    EXPECT_TRUE(app.events().empty());
    auto const logs = folder_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, log::Level::Warn);
    // The log repeats the error text of the answer word for word, so the two can be matched.
    EXPECT_EQ(logs[0].message, "browser extension: set-up failed: " + error);
}

} // namespace
} // namespace quorval
