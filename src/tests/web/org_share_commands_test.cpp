// Organisation shares through the dispatcher on the in-memory shell: the
// share's relative paths, hashing, the staging folders, downloads and
// uploads against a loopback stand-in for the share service in its own wire
// format, and installing a received paper.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "areas/area_setup.h"
#include "base/sha256.h"
#include "commands/web/org_share.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;

// Parent folders are made first, so a test can name a nested file without preparing anything.
// Opening the stream this way truncates a file that is already there, and a link in its place is
// written through to its target.
void orgshare_write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file. A test that needs
// to tell the two apart has to check for existence as well.
std::string orgshare_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

std::vector<std::string> orgshare_names(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The directory iterator gives entries in no specified order, so the names are sorted before
    // they are compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes that differ from one position to the next, so a chunk sent from the
// wrong offset cannot pass for the right one.
std::string orgshare_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The seed is fixed, so a given size yields the same bytes on every run, and a shorter string
    // is a prefix of a longer one: the 262144-byte string is the 262145-byte one without its last
    // byte.
    std::uint32_t x = 0x9e3779b9u;
    for (auto& c : bytes) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the multiplication may overflow
        // without harm.
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of this kind of generator repeat quickly: the
        // lowest eight cycle after at most 256 steps, which would make chunks at round offsets
        // look alike.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string orgshare_sha(std::string_view bytes) { return *sha256_hex(bytes); }

// Written out instead of computed with orgshare_sha, so the empty-file cases are also held against
// a digest that the hashing helper did not produce.
constexpr char const* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SharePath, RefusesEveryPathThatCouldLeaveTheSharedFolder)
{
    // The explicit length 3 keeps the NUL byte and the `b` after it; built from the bare literal,
    // the string would end at `a`. The last entries cover a drive prefix both at the start and in
    // a later component.
    std::string const refused[] = { "", std::string("a\0b", 3), "/a", "a/", "a//b", "./a", "a/./b", "a/..", "..",
        "a\\b", "D:x", "x/d:y", "." };
    for (auto const& path : refused) {
        SCOPED_TRACE(path);
        auto const resolved = resolve_share_path("base", path);
        // This has to be an ASSERT, since the next line reads the error, which exists only when
        // the path was refused.
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error(), "unsafe path in share: " + path);
    }
    struct Accepted {
        char const* path;
        char const* resolved;
    };
    // Near misses that must stay usable: `a..b` and `...` contain dots but are not the parent
    // folder, and `1:x` has a digit before the colon where the refused `D:x` has a letter.
    Accepted const accepted[] = { { "a/b c.pdf", "base/a/b c.pdf" }, { "a..b", "base/a..b" }, { "...", "base/..." },
        { "1:x", "base/1:x" }, { "sub/dir/file.pdf", "base/sub/dir/file.pdf" } };
    for (auto const& c : accepted) {
        SCOPED_TRACE(c.path);
        auto const resolved = resolve_share_path("base", c.path);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(resolved->string(), c.resolved);
    }
}

TEST(PartialDownloadName, ReplacesTheExtensionAndLeavesRoomForTheRandomPart)
{
    struct Case {
        char const* destination;
        char const* name;
    };
    // Only the last extension goes, so `archive.tar.gz` keeps `.tar`. A leading dot does not start
    // an extension, so `.hidden` stays whole and the suffix is added after it.
    Case const cases[] = { { "d/paper.pdf", "d/paper.XXXXXX.partial-download" },
        { "d/archive.tar.gz", "d/archive.tar.XXXXXX.partial-download" },
        { "d/notes", "d/notes.XXXXXX.partial-download" }, { "d/.hidden", "d/.hidden.XXXXXX.partial-download" } };
    for (auto const& c : cases)
        EXPECT_EQ(partial_download_template(c.destination), c.name);
    // The suffix `.XXXXXX.partial-download` is 24 characters, so an uncut 255-character name would
    // grow to 279, past the 255 bytes that common file systems allow for one name. The stem
    // therefore has to be shortened.
    EXPECT_LT(fs::path(partial_download_template("d/" + std::string(255, 'n'))).filename().string().size(), 200u);
}

class OrgShareCommands : public test::CommandFixture {
protected:
    OrgShareCommands()
    {
        // Stands in for the pause between upload attempts: the wait is noted and the hook returns
        // at once, so retries that would take seconds run immediately and a test can compare the
        // exact waits.
        clients->chunk_wait.sleep = [this](std::chrono::milliseconds wait) {
            std::lock_guard lock(waits_mutex);
            waits.push_back(wait);
            return true;
        };
        // The commands are given this same shared object, so the hook above is in place before the
        // first command runs.
        bind(test::make_test_services(runtime), [this](AreaSetup& setup) { setup.provide(clients); });
        // Making the paper folder also makes the universe folder above it, which has to exist
        // before it is held open.
        fs::create_directories(universe / "paper");
        hold_open(universe);
    }

    // Builds the path and creates nothing. A test makes the folder itself or through the prepare
    // command, which lets it also ask about a folder that is not there.
    fs::path staging(std::string const& id = "0b6e-aa") const
    {
        return universe / ".orvantis" / "incoming" / id;
    }

    std::pair<bool, Json> download(std::string const& url, std::string const& path, std::string const& sha,
        fs::path const& into)
    {
        // The token is sent with blanks and a newline around it on purpose. The tests expect the
        // header `Bearer tok-1`, so they fail if the command stops trimming it.
        return call("org_share_download_blob",
            Json { { "args",
                Json { { "url", url }, { "token", "  tok-1\n" }, { "destRoot", into.string() }, { "path", path },
                    { "sha256", sha } } } });
    }

    std::pair<bool, Json> upload(std::string const& url, fs::path const& file)
    {
        return call("org_share_upload_blob",
            Json { { "args", Json { { "url", url }, { "token", " tok-1 " }, { "filePath", file.string() } } } });
    }

    // Declared before `universe`, whose initialiser reads home.root(). Members are initialised in
    // declaration order, so moving this line below would read an object that is not yet built.
    test::TempHome home;
    fs::path universe = home.root() / "lib";
    std::shared_ptr<WebClients> clients = std::make_shared<WebClients>();
    std::mutex waits_mutex;
    std::vector<std::chrono::milliseconds> waits;
};

TEST_F(OrgShareCommands, HashesEachFileInTheOrderAsked)
{
    auto const paper = universe / "paper";
    // The two sizes lie at 262144 and one byte past it. A reader that works in blocks of that size
    // has to handle a file ending exactly on a block as well as one that leaves a single byte for
    // the next read.
    auto const at_buffer = orgshare_bytes(262144);
    auto const past_buffer = orgshare_bytes(262145);
    orgshare_write(paper / "empty", "");
    orgshare_write(paper / "a" / "b c.pdf", at_buffer);
    orgshare_write(paper / "past", past_buffer);

    // An empty request is answered with an empty list and is not an error.
    EXPECT_EQ(call("org_share_hash_files", Json { { "root", paper.string() }, { "paths", Json::array() } }),
        answer(Json::array()));
    // The order asked is neither alphabetical nor the order of creation, and `past` appears twice.
    // The reply has to have one row per request entry, without sorting or merging duplicates.
    auto const [ok, rows] = call("org_share_hash_files",
        Json { { "root", paper.string() }, { "paths", Json::array({ "past", "empty", "a/b c.pdf", "past" }) } });
    ASSERT_TRUE(ok) << rows;
    auto const row = [](char const* path, std::string sha, std::uint64_t size) {
        return Json { { "path", path }, { "sha256", std::move(sha) }, { "size", size } };
    };
    EXPECT_EQ(rows,
        Json::array({ row("past", orgshare_sha(past_buffer), 262145), row("empty", kEmptySha, 0),
            row("a/b c.pdf", orgshare_sha(at_buffer), 262144), row("past", orgshare_sha(past_buffer), 262145) }));
    // The key order is the record's.
    EXPECT_EQ(rows[1].dump(), R"({"path":"empty","sha256":")" + std::string(kEmptySha) + R"(","size":0})");

    struct Refusal {
        std::vector<std::string> paths;
        std::string message;
    };
    // One bad path fails the whole call, even when a good one such as `empty` comes before it, so
    // no partial list is returned. Path refusals quote the share's relative path, while file
    // errors begin with the full path on disk.
    Refusal const refusals[] = {
        { { "empty", "../paper/empty" }, "unsafe path in share: ../paper/empty" },
        { { "a\\b c.pdf" }, "unsafe path in share: a\\b c.pdf" },
        { { "empty", "missing.pdf" }, (paper / "missing.pdf").string() + ": No such file or directory" },
        { { "a" }, (paper / "a").string() + ": Is a directory" },
        { { "empty", "link-out" }, "unsafe path in share: link-out" },
        { { "linked-folder/secret" }, "unsafe path in share: linked-folder/secret" },
    };
    // The link targets really exist, so the two link rows can fail only because the path leaves
    // the paper folder, not because the file is missing.
    orgshare_write(home.root() / "elsewhere" / "secret", "not the user's to send");
    fs::create_symlink(home.root() / "elsewhere" / "secret", paper / "link-out");
    fs::create_directory_symlink(home.root() / "elsewhere", paper / "linked-folder");
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(call("org_share_hash_files", Json { { "root", paper.string() }, { "paths", c.paths } }),
            failure(c.message));
    }
    // The folder sent must lie in an open universe.
    auto const [outside_ok, outside] = call("org_share_hash_files",
        Json { { "root", (home.root() / "elsewhere").string() }, { "paths", Json::array({ "x" }) } });
    EXPECT_FALSE(outside_ok) << outside;
}

TEST_F(OrgShareCommands, PreparesAnEmptyStagingFolderForEveryValidId)
{
    // These cover an empty id, a letter past `f`, a separator, a parent step and a blank. The id
    // becomes a folder name below, so anything that could change the path has to be stopped here.
    std::string const refused[] = { "", "g1", "ab/cd", "../x", "0b6e aa" };
    for (auto const& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("org_share_prepare_staging", Json { { "root", universe.string() }, { "shareUuid", id } }),
            failure("invalid share id"));
    }
    // The id is checked before any folder is made, so the refusals leave no trace in the universe.
    EXPECT_FALSE(fs::exists(universe / ".orvantis"));

    auto const prepare = [&] {
        return call("org_share_prepare_staging", Json { { "root", universe.string() }, { "shareUuid", "0b6e-AA" } });
    };
    auto const first = prepare();
    // The reply is the folder's full path, with the letter case of the id kept as it was sent.
    ASSERT_EQ(first, answer(Json(staging("0b6e-AA").string())));
    // Preparing twice must give the same path but an empty folder. Without the clearing, files
    // left by an interrupted attempt would be mixed into the next paper.
    orgshare_write(staging("0b6e-AA") / "sub" / "paper.pdf", "left from an earlier try");
    EXPECT_EQ(prepare(), first);
    EXPECT_TRUE(fs::is_directory(staging("0b6e-AA")));
    EXPECT_TRUE(fs::is_empty(staging("0b6e-AA")));

    // An incoming folder planted as a link out of the universe is not followed.
    auto const elsewhere = home.root() / "elsewhere";
    orgshare_write(elsewhere / "ab" / "kept", "someone else's");
    // The real incoming folder is swapped for a link whose target already holds a folder `ab`. A
    // prepare that followed the link would empty that folder, and the `kept` file checked below
    // would be gone.
    fs::remove_all(universe / ".orvantis" / "incoming");
    fs::create_directory_symlink(elsewhere, universe / ".orvantis" / "incoming");
    EXPECT_EQ(call("org_share_prepare_staging", Json { { "root", universe.string() }, { "shareUuid", "ab" } }),
        failure("not a share staging folder"));
    EXPECT_EQ(orgshare_read(elsewhere / "ab" / "kept"), "someone else's");
}

TEST_F(OrgShareCommands, DiscardsOnlyAFolderDirectlyInsideTheIncomingFolder)
{
    auto const incoming = universe / ".orvantis" / "incoming";
    orgshare_write(incoming / "ab" / "deep" / "x", "1");
    orgshare_write(universe / ".orvantis" / "ab" / "x", "1");
    // On POSIX a backslash is an ordinary character, so this is a single folder named
    // `incoming\ab` beside the real incoming folder. Code that took the backslash for a separator
    // would confuse the two.
    orgshare_write(universe / ".orvantis" / "incoming\\ab" / "x", "1");
    struct Case {
        std::string staging;
        bool discarded;
    };
    // The order matters: every refused row comes before the last one, which really deletes
    // incoming/ab, because the loop checks after each refusal that its content is still there. A
    // folder that was never made counts as discarded, and the last row shows that doubled slashes,
    // `.` and a trailing slash still name the same folder.
    Case const cases[] = {
        { incoming.string(), false },
        { (incoming / "ab" / "deep").string(), false },
        { (universe / ".orvantis" / "ab").string(), false },
        { (incoming / "ab" / "..").string(), false },
        { (incoming / "..").string(), false },
        { "ab", false },
        { incoming.string() + "\\ab", false },
        { (incoming / "never-made").string(), true },
        { universe.string() + "//.orvantis/./incoming/ab/", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.staging);
        auto const reply
            = call("org_share_discard_staging", Json { { "root", universe.string() }, { "stagingDir", c.staging } });
        EXPECT_EQ(reply, c.discarded ? answer(nullptr) : failure("not a share staging folder"));
        if (!c.discarded)
            EXPECT_TRUE(fs::exists(incoming / "ab" / "deep" / "x"));
    }
    // Only the folder named by the last row is gone; the two with similar names outside the
    // incoming folder survive.
    EXPECT_FALSE(fs::exists(incoming / "ab"));
    EXPECT_TRUE(fs::exists(universe / ".orvantis" / "ab" / "x"));
    EXPECT_TRUE(fs::exists(universe / ".orvantis" / "incoming\\ab" / "x"));
}

TEST_F(OrgShareCommands, ADownloadTakesItsNameOnlyWithTheRightBytes)
{
    FakeHttpServer service;
    auto const blob = orgshare_bytes(300000);
    service.serve("/blobs/b1", blob, "application/octet-stream");
    service.serve("/blobs/empty", "", "application/octet-stream");
    auto const into = staging();
    fs::create_directories(into);
    // A file of the share whose name is the one a fixed temporary name would take.
    orgshare_write(into / "sub" / "dir" / "file.partial-download", "another received file");

    struct Case {
        char const* what;
        std::string route;
        std::string path;
        std::string sha;
        std::optional<std::string> failure; ///< nullopt: the file holds `bytes`
        std::string bytes;
    };
    auto upper = orgshare_sha(blob);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto one_off = orgshare_sha(blob);
    // Changes one digit into another valid hex digit, so the digest keeps its length and form and
    // can be refused only by comparing it with the bytes received.
    one_off[10] = one_off[10] == '0' ? '1' : '0';
    // The rows build on each other. The first five share one destination, so the three failing
    // ones expect the file stored earlier to be intact: a failed download must not damage what was
    // there. An empty digest counts as a mismatch and does not switch the check off, and the
    // digest may be in either letter case.
    Case const cases[] = {
        { "lower-case digest", "/blobs/b1", "sub/dir/file.pdf", orgshare_sha(blob), std::nullopt, blob },
        { "again: replaces the first", "/blobs/b1", "sub/dir/file.pdf", upper, std::nullopt, blob },
        { "one digit off", "/blobs/b1", "sub/dir/file.pdf", one_off,
            "sub/dir/file.pdf arrived corrupted (hash mismatch)", blob },
        { "no digest", "/blobs/b1", "sub/dir/file.pdf", "", "sub/dir/file.pdf arrived corrupted (hash mismatch)",
            blob },
        { "not found", "/blobs/none", "sub/dir/file.pdf", orgshare_sha(blob),
            "download of sub/dir/file.pdf failed: HTTP 404", blob },
        { "an empty body", "/blobs/empty", "empty.txt", kEmptySha, std::nullopt, "" },
        { "not found in a new folder", "/blobs/none", "new/one.pdf", kEmptySha,
            "download of new/one.pdf failed: HTTP 404", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const reply = download(service.url(c.route), c.path, c.sha, into);
        EXPECT_EQ(reply, c.failure ? failure(*c.failure) : answer(nullptr));
        auto const destination = into / c.path;
        // `what` is a char pointer, so one side is made a std::string to compare text and not
        // addresses. This row's destination never held a file, so it must be absent; reading it
        // would give an empty string and hide the difference.
        if (c.failure && c.what == std::string("not found in a new folder"))
            EXPECT_FALSE(fs::exists(destination));
        else
            EXPECT_EQ(orgshare_read(destination), c.bytes);
        // No temporary file is ever left behind, and the planted one is not taken.
        for (auto const& entry : fs::recursive_directory_iterator(into)) {
            // The planted file ends in the same suffix as the temporary ones, so it is let through
            // by its full name.
            auto const name = entry.path().filename().string();
            EXPECT_TRUE(!name.ends_with(".partial-download") || name == "file.partial-download") << name;
        }
    }
    EXPECT_EQ(orgshare_read(into / "sub" / "dir" / "file.partial-download"), "another received file");
    // The folder made for the failed download stays; the failure removes just the temporary file.
    EXPECT_TRUE(fs::is_directory(into / "new"));

    // An answer cut off halfway leaves neither a destination nor a temporary file.
    service.route("GET", "/blobs/cut", [&blob](httplib::Request const&, httplib::Response& response) {
        // The full 300000 bytes are announced, but the first call writes 150000 and the next, at
        // offset 150000, returns false. The connection then ends early, and the client has to
        // notice the short body.
        response.set_content_provider(blob.size(), "application/octet-stream",
            [&blob](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return offset == 0 && sink.write(blob.data(), blob.size() / 2);
            });
    });
    auto const [cut_ok, cut] = download(service.url("/blobs/cut"), "cut/file.pdf", orgshare_sha(blob), into);
    EXPECT_FALSE(cut_ok);
    // Only the start of the message is compared, since the rest describes the transport error. An
    // HTTP status is reported in another form, `download of <path> failed: HTTP 404`.
    EXPECT_TRUE(cut.get<std::string>().starts_with("download failed: ")) << cut;
    EXPECT_TRUE(fs::is_empty(into / "cut"));
    auto const seen = service.requests();
    ASSERT_FALSE(seen.empty());
    for (auto const& request : seen)
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
}

TEST_F(OrgShareCommands, ADownloadIsRefusedOutsideAStagingFolderOrTheSharedFolder)
{
    FakeHttpServer service;
    service.serve("/blob", "x", "application/octet-stream");
    fs::create_directories(staging());
    struct Case {
        fs::path into;
        std::string path;
        std::string message;
    };
    // The last row has the right folder names in the right order but lies outside the open
    // universe, so matching the shape of the path alone is not enough.
    Case const cases[] = {
        { staging(), "../escape.pdf", "unsafe path in share: ../escape.pdf" },
        { staging(), "/etc/x", "unsafe path in share: /etc/x" },
        { universe / "paper", "x.pdf", "not a share staging folder" },
        { universe / ".orvantis" / "incoming", "x.pdf", "not a share staging folder" },
        { home.root() / "elsewhere" / ".orvantis" / "incoming" / "ab", "x.pdf", "not a share staging folder" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(download(service.url("/blob"), c.path, orgshare_sha("x"), c.into), failure(c.message));
    }
    // The array form of the record is checked as it is read.
    auto const [ok, reply] = call("org_share_download_blob",
        Json { { "args", Json::array({ service.url("/blob"), "t", (universe / "paper").string(), "x", "" }) } });
    EXPECT_FALSE(ok);
    // The array lists url, token, destRoot, path and sha256 in that order. The reason is searched
    // for inside the message, so text around it does not matter.
    EXPECT_NE(reply.get<std::string>().find("not a share staging folder"), std::string::npos) << reply;
    // No request reached the service: folder and path are checked before the token is sent
    // anywhere.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(fs::is_empty(staging()));
    EXPECT_FALSE(fs::exists(universe / "paper" / "x"));
}

// A link planted inside the staging folder, where the share's folders go, is
// never followed: not out of the universe, not onto a paper's own files.
TEST_F(OrgShareCommands, ADownloadNeverFollowsALinkInsideTheStagingFolder)
{
    FakeHttpServer service;
    service.serve("/blob", "planted", "application/octet-stream");
    auto const outside = home.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(universe / "paper");
    orgshare_write(universe / "paper" / "metadata.yaml", "title: kept\n");
    fs::create_directories(staging() / "deep");
    fs::create_symlink(outside, staging() / "lnk");
    fs::create_symlink(universe / "paper", staging() / "deep" / "paper");
    struct Case {
        std::string path;
    };
    // The three links lead out of the universe, onto a paper inside it, and through a link to a
    // folder `new` that does not exist yet. The last would leave a folder in `outside` if parents
    // were created before the links were checked.
    Case const cases[] = { { "lnk/planted.txt" }, { "deep/paper/metadata.yaml" }, { "lnk/new/planted.txt" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(download(service.url("/blob"), c.path, orgshare_sha("planted"), staging()),
            failure("unsafe path in share: " + c.path));
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(orgshare_read(universe / "paper" / "metadata.yaml"), "title: kept\n");
    EXPECT_TRUE(service.requests().empty());

    // A link in the file's own place is replaced by the file, not written through.
    fs::create_symlink(universe / "paper" / "metadata.yaml", staging() / "deep" / "meta.yaml");
    // The bytes must land under the link's own name. Writing through the link would put `planted`
    // into the paper's metadata, which the last check rules out.
    EXPECT_EQ(download(service.url("/blob"), "deep/meta.yaml", orgshare_sha("planted"), staging()), answer(nullptr));
    EXPECT_FALSE(fs::is_symlink(staging() / "deep" / "meta.yaml"));
    EXPECT_EQ(orgshare_read(staging() / "deep" / "meta.yaml"), "planted");
    EXPECT_EQ(orgshare_read(universe / "paper" / "metadata.yaml"), "title: kept\n");
}

TEST_F(OrgShareCommands, TheTokenFollowsARedirectOnlyWithinItsOrigin)
{
    FakeHttpServer service;
    FakeHttpServer elsewhere;
    elsewhere.serve("/store/b1", "blob bytes", "application/octet-stream");
    service.serve("/store/b1", "blob bytes", "application/octet-stream");
    auto const redirect_to = [](std::string location) {
        // The location is captured by value because the handler runs later, after redirect_to has
        // returned and its parameter is gone.
        return [location](httplib::Request const&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", location);
        };
    };
    service.route("GET", "/same", redirect_to(service.url("/store/b1")));
    service.route("GET", "/away", redirect_to(elsewhere.url("/store/b1")));
    fs::create_directories(staging());

    EXPECT_EQ(download(service.url("/same"), "a.bin", orgshare_sha("blob bytes"), staging()), answer(nullptr));
    EXPECT_EQ(download(service.url("/away"), "b.bin", orgshare_sha("blob bytes"), staging()), answer(nullptr));
    auto const home_requests = service.requests();
    // Three requests: /same, the /store/b1 it leads to, and /away. The fourth goes to the other
    // server.
    ASSERT_EQ(home_requests.size(), 3u);
    for (auto const& request : home_requests)
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1") << request.path;
    auto const away = elsewhere.requests();
    ASSERT_EQ(away.size(), 1u);
    // The download across origins still succeeds, but without the token, so the bearer is not
    // handed to a server it was not meant for.
    EXPECT_EQ(away[0].header("Authorization"), "");
    EXPECT_EQ(orgshare_read(staging() / "b.bin"), "blob bytes");
}

// The share service's side of an upload, as it records what arrived: each
// request's target, its bearer, its chunk size header and the bytes of the
// multipart part named "file".
struct OrgShareUploadSeen {
    std::string target;
    std::string authorization;
    std::string chunk_size;
    std::string file_name;
    std::string bytes;
};

// Plays the share service for one test case. Each POST is recorded first and then answered with a
// default 200, which the optional Answer may change; `index` is the request's position, from 0,
// among those this object has received.
class OrgShareService {
public:
    using Answer = std::function<void(httplib::Request const&, httplib::Response&, std::size_t index)>;

    explicit OrgShareService(Answer answer)
        : m_answer(std::move(answer))
    {
        server.route_prefix("POST", "/s/blobs/", [this](httplib::Request const& request, httplib::Response& response) {
            std::size_t index = 0;
            {
                // Requests are handled while the test may call seen(), so both take the lock. It
                // is released before the answer callback runs.
                std::lock_guard lock(m_mutex);
                // A request without a part named `file` is recorded with an empty name and no
                // content, which is how the closing request of a chunked upload appears.
                auto const part = request.get_file_value("file");
                m_seen.push_back({ request.target, request.get_header_value("Authorization"),
                    request.get_header_value("X-Upload-Chunk-Size"), part.filename, part.content });
                index = m_seen.size() - 1;
            }
            response.status = 200;
            // The default is set before the callback, so an Answer that leaves the response alone
            // for some index means success for that request.
            response.set_content(R"({"ok":true})", "application/json");
            if (m_answer)
                m_answer(request, response, index);
        });
    }

    std::vector<OrgShareUploadSeen> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    FakeHttpServer server;

private:
    Answer m_answer;
    mutable std::mutex m_mutex;
    std::vector<OrgShareUploadSeen> m_seen;
};

TEST_F(OrgShareCommands, UploadsUpToOneMebibyteInOneRequestAndMoreInChunks)
{
    OrgShareService service({});
    auto const url = service.server.url("/s/blobs/ab12");
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> chunk_offsets; ///< empty: one request
    };
    // Exactly 1048576 bytes still go in one request, while one byte more gives chunks of 1048576
    // and 1. At 3145728 the size is an exact multiple, and no empty fourth chunk may follow.
    Case const cases[] = {
        { 0, {} },
        { 1048576, {} },
        { 1048577, { 0, 1048576 } },
        { 3145728, { 0, 1048576, 2097152 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        auto const bytes = orgshare_bytes(c.size);
        auto const file = universe / "paper" / "blob.bin";
        orgshare_write(file, bytes);
        auto const before = service.seen().size();
        EXPECT_EQ(upload(url, file), answer(Json { { "ok", true }, { "status", 200 }, { "body", R"({"ok":true})" } }));
        auto const seen = service.seen();
        // A chunked upload needs one closing request after its chunks, so 1048577 bytes make 2 + 1
        // = 3 requests.
        ASSERT_EQ(seen.size() - before, c.chunk_offsets.empty() ? 1 : c.chunk_offsets.size() + 1);
        for (std::size_t i = before; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].authorization, "Bearer tok-1");
        if (c.chunk_offsets.empty()) {
            EXPECT_EQ(seen[before].target, "/s/blobs/ab12");
            EXPECT_EQ(seen[before].file_name, "blob");
            EXPECT_EQ(seen[before].bytes, bytes);
            continue;
        }
        auto const first = seen[before].target;
        // The id is chosen during the upload and cannot be known beforehand, so it is cut from the
        // first target. The checks below then require every chunk and the closing request to carry
        // the same one.
        auto const upload_id = first.substr(std::string("/s/blobs/ab12/chunks/").size(), 36);
        EXPECT_EQ(upload_id.size(), 36u);
        std::string joined;
        for (std::size_t i = 0; i < c.chunk_offsets.size(); ++i) {
            auto const& chunk = seen[before + i];
            auto const offset = c.chunk_offsets[i];
            EXPECT_EQ(chunk.target, "/s/blobs/ab12/chunks/" + upload_id + "?offset=" + std::to_string(offset));
            EXPECT_EQ(chunk.chunk_size, std::to_string(chunk.bytes.size()));
            // The last chunk may be short: for 1048577 bytes at offset 1048576 the minimum is 1.
            EXPECT_EQ(chunk.bytes, bytes.substr(offset, std::min<std::size_t>(1048576, c.size - offset)));
            joined += chunk.bytes;
        }
        EXPECT_EQ(joined, bytes);
        EXPECT_EQ(seen.back().target, "/s/blobs/ab12?upload=" + upload_id);
        EXPECT_EQ(seen.back().bytes, "");
    }
    EXPECT_TRUE(waits.empty());
}

TEST_F(OrgShareCommands, AnUploadReportsTheServiceAnswersInItsReply)
{
    auto const file = universe / "paper" / "big.bin";
    auto const small = universe / "paper" / "small.bin";
    // One byte over the single-request limit, so a smooth upload of this file takes three
    // requests: two chunks and the closing one.
    orgshare_write(file, orgshare_bytes(1048577));
    orgshare_write(small, "small");
    struct Case {
        char const* what;
        fs::path file;
        OrgShareService::Answer answer;
        // The command itself succeeds even when the upload is refused; the outcome is in `ok`. A
        // single request reports the service's own status, while a failed chunk gives status 0 and
        // names the byte offset in the body.
        Json reply;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
    };
    auto const status = [](int code, std::string body = "no") {
        return [code, body](httplib::Request const&, httplib::Response& response, std::size_t) {
            response.status = code;
            response.set_content(body, "text/plain");
        };
    };
    using namespace std::chrono_literals;
    Case const cases[] = {
        { "403 to the single request", small, status(403, "forbidden here"),
            Json { { "ok", false }, { "status", 403 }, { "body", "forbidden here" } }, 1, {} },
        { "403 to the first chunk", file, status(403, " forbidden here \n"),
            Json { { "ok", false }, { "status", 0 }, { "body", "chunk at byte 0 failed: HTTP 403 forbidden here" } }, 1,
            {} },
        { "the service already holds the chunk", file,
            [](httplib::Request const&, httplib::Response& response, std::size_t index) {
                // The reported size 1048576 equals the end of the chunk sent at offset 0, so the
                // 409 means that chunk is already stored. The upload goes on with the second chunk
                // and the closing request, three in all.
                if (index == 0) {
                    response.status = 409;
                    response.set_content(R"({"size":1048576})", "application/json");
                }
            },
            Json { { "ok", true }, { "status", 200 }, { "body", R"({"ok":true})" } }, 3, {} },
        { "the service is out of step", file,
            [](httplib::Request const&, httplib::Response& response, std::size_t) {
                // Seven bytes is not where the chunk at offset 0 ends, so the upload cannot tell
                // what the service holds and stops after this one request.
                response.status = 409;
                response.set_content(R"({"size":7})", "application/json");
            },
            Json { { "ok", false }, { "status", 0 }, { "body", "upload out of step at byte 0: server has 7 bytes" } },
            1, {} },
        { "two 5xx answers, then taken", file,
            [](httplib::Request const&, httplib::Response& response, std::size_t index) {
                // Two failures, the accepted retry, the second chunk and the closing request make
                // five, with waits of 1 s and 2 s. When a third attempt also fails the upload
                // gives up with no further wait, and a 403 is not retried at all.
                if (index < 2)
                    response.status = 503;
            },
            Json { { "ok", true }, { "status", 200 }, { "body", R"({"ok":true})" } }, 5, { 1s, 2s } },
        { "three 5xx answers", file, status(502, "busy"),
            Json { { "ok", false }, { "status", 0 }, { "body", "chunk at byte 0 failed: HTTP 502 busy" } }, 3,
            { 1s, 2s } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new service for each row restarts `index` at 0, which the answers above depend on.
        OrgShareService service(c.answer);
        {
            std::lock_guard lock(waits_mutex);
            waits.clear();
        }
        EXPECT_EQ(upload(service.server.url("/s/blobs/ab12"), c.file), answer(c.reply));
        EXPECT_EQ(service.seen().size(), c.requests);
        std::lock_guard lock(waits_mutex);
        EXPECT_EQ(waits, c.waits);
    }
    auto const missing = universe / "paper" / "missing.bin";
    // The expected error is about the file and not the connection, so the file is looked at before
    // the service is contacted.
    EXPECT_EQ(upload("http://127.0.0.1:9/s", missing), failure(missing.string() + ": No such file or directory"));
    // A file outside every open universe is never read.
    auto const [outside_ok, outside] = upload("http://127.0.0.1:9/s", home.root() / "secret.bin");
    EXPECT_FALSE(outside_ok) << outside;
}

TEST_F(OrgShareCommands, InstallsAReceivedPaperUnderAFreshId)
{
    struct Case {
        char const* what;
        std::string metadata;
        std::string title;
    };
    Case const cases[] = {
        { "without an id", "title: A shared paper\nshelf: kept as it was\n", "A shared paper" },
        { "with the sender's id", "id: sender-id\ntitle: Theirs\nauthors:\n  - A. Author\nshelf: kept\n", "Theirs" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pass prepares the folder again, because a successful install takes it away.
        Json const prepare = { { "root", universe.string() }, { "shareUuid", "0b6e-aa" } };
        ASSERT_TRUE(call("org_share_prepare_staging", prepare).first);
        orgshare_write(staging() / "metadata.yaml", c.metadata);
        orgshare_write(staging() / "paper.pdf", "%PDF");
        auto const before = records::parse_metadata_yaml(c.metadata).value();
        auto const [ok, installed] = call("org_share_install_paper",
            Json { { "args", Json { { "root", universe.string() }, { "stagingDir", staging().string() } } } });
        ASSERT_TRUE(ok) << installed;
        auto const id = installed["paperId"].get<std::string>();
        ASSERT_EQ(id.size(), 36u);
        // A version 4 UUID has its version digit at the start of the third group: 8 digits, a
        // hyphen, 4 digits and a hyphen put it at index 14.
        EXPECT_EQ(id[14], '4');
        Json const reply = { { "paperId", id }, { "folderPath", (universe / id).string() } };
        // The texts are compared so that the order of the keys counts too.
        EXPECT_EQ(installed.dump(), reply.dump());
        auto const after = records::parse_metadata_yaml(orgshare_read(universe / id / "metadata.yaml")).value();
        auto expected = before;
        expected.id = id;
        // The schema version is copied from the result, so its value is left open here. All other
        // fields must equal the received ones apart from the id, which replaces the sender's or is
        // added.
        expected.schema_version = after.schema_version;
        EXPECT_EQ(after, expected);
        EXPECT_EQ(orgshare_read(universe / id / "paper.pdf"), "%PDF");
        EXPECT_FALSE(fs::exists(staging()));
        // Discarding after a successful install is answered like any other discard, so a caller
        // can clean up without knowing whether the install already removed the folder.
        EXPECT_EQ(call("org_share_discard_staging",
                      Json { { "root", universe.string() }, { "stagingDir", staging().string() } }),
            answer(nullptr));
    }

    struct Refusal {
        char const* what;
        std::optional<std::string> metadata;
        std::string message;
    };
    // Metadata that is not valid UTF-8 is reported like a missing file, while readable YAML of the
    // wrong shape has its own message.
    Refusal const refusals[] = {
        { "no metadata.yaml", std::nullopt, "the shared paper has no metadata.yaml" },
        { "not UTF-8", std::string("title: \xff\xfe\n"), "the shared paper has no metadata.yaml" },
        { "not a mapping", std::string("- a\n- b\n"), "metadata.yaml does not hold a mapping of fields" },
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.what);
        fs::remove_all(staging());
        fs::create_directories(staging());
        if (c.metadata)
            orgshare_write(staging() / "metadata.yaml", *c.metadata);
        EXPECT_EQ(call("org_share_install_paper",
                      Json { { "args", Json::array({ universe.string(), staging().string() }) } }),
            failure(c.message));
        // A refused install leaves the staging folder in place, so what was received is not lost.
        EXPECT_TRUE(fs::exists(staging()));
    }
    // Only a staging folder of the universe is installed from.
    orgshare_write(universe / "paper" / "metadata.yaml", "title: Mine\n");
    auto const [elsewhere_ok, elsewhere] = call("org_share_install_paper",
        Json { { "args", Json { { "root", universe.string() }, { "stagingDir", (universe / "paper").string() } } } });
    EXPECT_EQ(std::pair(elsewhere_ok, elsewhere), failure("not a share staging folder"));
    EXPECT_EQ(orgshare_read(universe / "paper" / "metadata.yaml"), "title: Mine\n");
}

TEST_F(OrgShareCommands, AnInstallNeverTakesAFolderNameInUse)
{
    struct Case {
        char const* what;
        bool holds_a_file;
    };
    // The empty folder is the subtle case: a plain POSIX rename of a folder silently replaces an
    // empty target, so the install needs more than that to refuse the name.
    Case const cases[] = { { "an empty folder", false }, { "a paper folder", true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(universe / "taken-id");
        fs::create_directories(universe / "taken-id");
        if (c.holds_a_file)
            orgshare_write(universe / "taken-id" / "metadata.yaml", "title: Already here\n");
        fs::create_directories(staging());
        orgshare_write(staging() / "metadata.yaml", "title: Received\n");
        // Called directly and not through the command, which picks a fresh id itself and so could
        // not be made to hit a name in use.
        auto const installed = install_shared_paper(universe, staging(), "taken-id");
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with((universe / "taken-id").string() + ": ")) << installed.error();
        EXPECT_EQ(orgshare_names(universe / "taken-id"),
            c.holds_a_file ? std::vector<std::string> { "metadata.yaml" } : std::vector<std::string> {});
        // The received files must still be in staging after the refusal, so the install can be
        // tried again under another id.
        EXPECT_TRUE(fs::exists(staging() / "metadata.yaml"));
    }
}

} // namespace
} // namespace quorval
