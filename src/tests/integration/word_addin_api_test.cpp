// The Word add-in's data routes over real HTTP: a loopback server with the
// five routes, a fake host whose library is a small universe built here
// (paper folders and their index rows), and the replies the add-in reads:
// search, citation items, opening a paper, styles and rendering.
#include "commands/integration/word_addin_api.h"

#include "citations/item.h"
#include "citations/render.h"
#include "citations/styles.h"
#include "commands/integration/word_addin_host.h"
#include "db/index_db.h"
#include "db/papers.h"
#include "server/http_router.h"
#include "server/local_server.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using WordJson = nlohmann::json;

// Stands in for the app behind the routes. It hands out whatever library root the test has set and
// keeps a list of the papers it was asked to open. The server thread calls it while the test
// thread changes and reads it, so the root and the list are touched under the mutex alone.
class FakeWordHost final : public WordAddinHost {
public:
    // Returns a copy made under the lock. An empty optional is how the host says that no library
    // is open, and the routes turn that into their 409 answers.
    std::optional<std::string> library_root() override
    {
        std::lock_guard lock(m_mutex);
        return m_root;
    }
    void pair_requested(PendingPairingInfo const&) override { }
    void pair_closed(std::string const&) override { }
    // Appends without looking for duplicates, so a test can count the calls as well as see which
    // papers were asked for.
    void open_paper(std::string const& id) override
    {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(id);
    }
    Result<void> save_settings(settings::WordAddinSettings const&) override { return {}; }

    // May be called while the server is running. Tests use it between requests to close the
    // library or point it at another folder.
    void set_root(std::optional<std::string> root)
    {
        std::lock_guard lock(m_mutex);
        m_root = std::move(root);
    }
    // Gives back a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> opened() const
    {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }

private:
    // Mutable because opened() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::optional<std::string> m_root;
    std::vector<std::string> m_opened;
};

// One paper as a test describes it, from which add() makes both the folder and the index row. The
// defaults let a test name just the fields it is about. With designated initializers the fields
// must be given in the order they are declared.
struct Paper {
    std::string id;
    std::string title;
    std::vector<std::string> authors = { "Doe, Jane" };
    std::optional<std::int32_t> year = 2020;
    std::optional<std::string> venue = std::nullopt;
    std::optional<std::string> abstract = std::nullopt;
    // Decides the order of the listing for a blank query, where the largest value comes first.
    std::int64_t imported_at = 0;
    bool readable = true; ///< false: the folder has no metadata.yaml.
};

// Fixture with a fresh library in a temporary folder and a server on its own thread. The test
// writes papers straight into the folder and the index, and the routes find them through the root
// the host reports. No paper is added through the server itself.
class WordAddinApi : public ::testing::Test {
protected:
    // The library folder must exist before its index is opened. A failed ASSERT returns from here
    // at once, which can leave the server unset and the thread not started; TearDown allows for
    // both.
    void SetUp() override
    {
        fs::create_directories(root);
        auto opened = db::open_index_db(root);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        index = *opened;
        host->set_root(root.string());
        auto state = std::make_shared<WordApiState>();
        // The test keeps its own pointer to the host, so it can change the root or read the opened
        // papers after the routes have been bound.
        state->host = host;
        auto bound = http::LocalServer::bind({}, word_addin_data_routes(state));
        ASSERT_TRUE(bound.has_value()) << bound.error();
        server = std::move(*bound);
        serving = std::thread([this] { (void)server->serve(); });
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }

    // Runs even when SetUp stopped halfway, hence the two checks. stop() has to come before
    // join(), because the thread sits in serve() until then.
    void TearDown() override
    {
        if (server)
            server->stop();
        if (serving.joinable())
            serving.join();
    }

    // Writes a paper in both places the routes read: the index row, which search and lookups use,
    // and metadata.yaml, from which the citation item is made. An ASSERT that fails in here ends
    // this function but not the test that called it.
    void add(Paper const& paper)
    {
        // The folder is named after the id, so an id has to be usable as a file name.
        auto const folder = root / paper.id;
        fs::create_directories(folder);
        if (paper.readable) {
            // The values go between double quotes without escaping, so titles, authors and venues
            // in these tests must not contain quotes or backslashes.
            std::string yaml = "title: \"" + paper.title + "\"\nauthors:\n";
            for (auto const& author : paper.authors)
                yaml += "  - \"" + author + "\"\n";
            // The file holds a date and not a year, so 2020 is written as "2020-01-01". Without a
            // year the line is left out.
            if (paper.year)
                yaml += "published: \"" + std::to_string(*paper.year) + "-01-01\"\n";
            if (paper.venue)
                yaml += "venue: \"" + *paper.venue + "\"\n";
            test::write_text(folder / "metadata.yaml", yaml);
        }
        // Filled from the same fields as the file, so index and folder agree. With readable set to
        // false the row is still written, which gives a paper the index knows but whose metadata
        // cannot be read.
        db::PaperIndexRecord record;
        record.id = paper.id;
        record.folder_path = folder.string();
        record.title = paper.title;
        record.year = paper.year;
        record.venue = paper.venue;
        record.abstract = paper.abstract;
        record.author_names = paper.authors;
        auto written = db::upsert_paper(*index, record);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        // An UPDATE changes rows that exist, so this has to follow the upsert. It gives the test
        // full control over the import time and with it over the order of the listing.
        exec("UPDATE papers SET imported_at = " + std::to_string(paper.imported_at) + " WHERE id = '" + paper.id + "'");
    }

    // Runs one statement on the test's own index handle. Besides setting import times it lets a
    // test damage the index on purpose, as when a paper row is deleted behind the server's back.
    void exec(std::string const& sql)
    {
        auto done = index->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
    }

    test::HttpReply get(std::string const& target) const { return test::http_request("GET", base + target); }
    test::HttpReply post(std::string const& path, std::string const& body) const
    {
        return test::http_post_json(base + path, body);
    }
    test::HttpReply post_json(std::string const& path, WordJson const& body) const { return post(path, body.dump()); }

    // Checks the content type along with the text, so it suits the JSON replies and not the
    // plain-text refusals. The false argument turns off exceptions: bad text gives a discarded
    // value, which is reported together with the body.
    static WordJson body_of(test::HttpReply const& reply)
    {
        EXPECT_EQ(reply.header("content-type"), "application/json") << reply.body;
        auto parsed = WordJson::parse(reply.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply.body;
        return parsed;
    }

    // Keeps the order of the list, so comparing its result also checks ordering. An entry without
    // a string "id" makes get throw and fails the test.
    static std::vector<std::string> ids_of(WordJson const& list)
    {
        std::vector<std::string> ids;
        for (auto const& entry : list)
            ids.push_back(entry["id"].get<std::string>());
        return ids;
    }

    // The query is passed on as it stands, with its question mark and percent escapes. An empty
    // one asks for the route without any query.
    std::vector<std::string> search_ids(std::string const& query) const
    {
        auto const reply = get("/word/v1/search" + query);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return ids_of(body_of(reply)["results"]);
    }

    test::TempFolder folder;
    // Built from folder, so it must be declared after it: members are initialized in the order of
    // their declaration.
    fs::path root = folder.path() / "library";
    std::shared_ptr<db::IndexDb> index;
    std::shared_ptr<FakeWordHost> host = std::make_shared<FakeWordHost>();
    std::unique_ptr<http::LocalServer> server;
    std::thread serving;
    std::string base;
};

constexpr char kNoLibrary[] =
    R"({"code":"no-library","error":"No library is open in Quorval. Open one, then try again.","ok":false})";

// ---- search ------------------------------------------------------------

TEST_F(WordAddinApi, SearchFindsEveryWordAndListsNewestImportsForABlankQuery)
{
    // The papers go in with import times 100, 300, 200 and 0. The expected listing of new, mid,
    // old, none therefore matches neither the order of insertion nor its reverse.
    add({ .id = "old", .title = "Graph neural networks", .imported_at = 100 });
    add({ .id = "new", .title = "Graph kernels", .abstract = "neurons fire", .imported_at = 300 });
    add({ .id = "mid", .title = "Neural fields", .imported_at = 200 });
    add({ .id = "none", .title = "Unrelated", .imported_at = 0 });

    // Any is for a query with several hits whose ranking the test does not want to fix.
    enum class Order : bool { Ranked, Any };
    struct Case {
        char const* query;
        std::vector<std::string> want;
        Order order = Order::Ranked;
    };
    // "graph+neur" shows that a word may match as a prefix and in the abstract: it finds "neural"
    // in the title of one paper and "neurons" in the abstract of another. "neural+graph" leaves
    // just the first, as "neurons" does not start with "neural".
    for (auto const& c : std::initializer_list<Case> {
             { "", { "new", "mid", "old", "none" } },
             { "?q=", { "new", "mid", "old", "none" } },
             { "?q=%20%20%E2%80%83", { "new", "mid", "old", "none" } }, // spaces and an em space
             { "?q=g", {} },         // one letter is no word, and no fallback to the listing
             { "?q=%21%3F%2A", {} }, // punctuation only
             { "?q=graph+neur", { "new", "old" }, Order::Any },
             { "?q=neural+graph", { "old" } }, // every word must match
             { "?other=x", { "new", "mid", "old", "none" } },
         }) {
        SCOPED_TRACE(c.query);
        auto ids = search_ids(c.query);
        auto want = c.want;
        // Sorting both lists compares them as sets. want is a copy because the entries of an
        // initializer_list are const.
        if (c.order == Order::Any) {
            std::sort(ids.begin(), ids.end());
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(ids, want);
    }
}

TEST_F(WordAddinApi, SearchResultsCarryTheIndexRowAndTheCitationItem)
{
    add({ .id = "p1", .title = "Graph kernels", .authors = { "Doe, Jane", "Roe, Rick" }, .year = 2021,
        .venue = "NeurIPS", .imported_at = 2 });
    // A paper without metadata.yaml still has its index row, so search finds it and gives its
    // title. What would come from the file, the citation item, is null.
    add({ .id = "p2", .title = "Graph walks", .year = std::nullopt, .imported_at = 1, .readable = false });

    auto const reply = get("/word/v1/search?q=graph");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Keys in ascending byte order at every depth.
    EXPECT_TRUE(reply.body.starts_with(R"({"ok":true,"results":[{"authors":[)")) << reply.body;
    // Looks at the raw text because the parsed value would hide the order of the keys. "authors",
    // "id", "item" ascend, and so does the item inside, which begins with "author".
    EXPECT_NE(reply.body.find(R"({"authors":["Doe, Jane","Roe, Rick"],"id":"p1","item":{"author":[{"family":"Doe",)"),
        std::string::npos)
        << reply.body;
    auto const results = body_of(reply)["results"];
    ASSERT_EQ(results.size(), 2u);
    // Both papers match "graph", and their ranking is not what this test is about, so each is
    // picked out by its id.
    auto const& known = results[0]["id"] == "p1" ? results[0] : results[1];
    auto const& unreadable = results[0]["id"] == "p1" ? results[1] : results[0];
    EXPECT_EQ(known["title"], "Graph kernels");
    EXPECT_EQ(known["venue"], "NeurIPS");
    EXPECT_EQ(known["year"], 2021);
    ASSERT_TRUE(known["item"].is_object()) << known.dump();
    EXPECT_EQ(known["item"]["id"], "p1");
    EXPECT_EQ(known["item"]["title"], "Graph kernels");
    EXPECT_EQ(unreadable["item"], nullptr);
    EXPECT_EQ(unreadable["venue"], nullptr);
    EXPECT_EQ(unreadable["year"], nullptr);
}

// Separates two kinds of odd limit. A number outside the range is moved to the nearest bound, so 0
// gives 1 result and 500 gives 50. Text that is no such number is refused with a 400.
TEST_F(WordAddinApi, SearchCountIsBoundedAndBadLimitsAreRefused)
{
    // 55 papers, a few more than the upper bound of 50, so that a missing bound would show in the
    // count.
    for (int i = 0; i < 55; ++i)
        add({ .id = "p" + std::to_string(100 + i), .title = "Common title", .imported_at = i });

    struct Count {
        char const* query;
        std::size_t want;
    };
    // Without a limit 20 results come back, both for the listing and for a search with words.
    for (auto const& c : std::initializer_list<Count> {
             { "", 20 },
             { "?limit=0", 1 },
             { "?limit=7", 7 },
             { "?limit=500", 50 },
             { "?q=common&limit=500", 50 },
             { "?q=common", 20 },
         }) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(search_ids(c.query).size(), c.want);
    }

    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold, so it
    // is refused and not cut to 50. A parameter given twice is refused too, whether it is limit or
    // q.
    for (auto const* query : { "?limit=abc", "?limit=", "?limit=1&limit=2", "?limit=-1", "?limit=4294967296",
             "?limit=1.5", "?q=a&q=b" }) {
        SCOPED_TRACE(query);
        auto const reply = get(std::string("/word/v1/search") + query);
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    }
}

TEST_F(WordAddinApi, SearchSkipsAHitWhosePaperRowIsGone)
{
    add({ .id = "kept", .title = "Graph one", .imported_at = 1 });
    add({ .id = "gone", .title = "Graph two", .imported_at = 2 });
    // The full-text row stays behind, as after a removal the index missed.
    exec("DELETE FROM papers WHERE id = 'gone'");
    // The text search still hits "gone", but no paper row answers for it. Such a hit is dropped
    // without spoiling the rest of the reply.
    EXPECT_EQ(search_ids("?q=graph"), std::vector<std::string> { "kept" });
}

// ---- library lookups ---------------------------------------------------

TEST_F(WordAddinApi, WithoutALibraryOnlyStylesAndRenderAnswer)
{
    // The paper is there on disk and in the index, so the 409 answers below come from the missing
    // root and not from an unknown id.
    add({ .id = "p1", .title = "Kept" });
    host->set_root(std::nullopt);
    for (auto const& reply : { get("/word/v1/search?q=kept"), post("/word/v1/items", R"({"ids":["p1"]})"),
             post("/word/v1/open", R"({"id":"p1"})") }) {
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.body, kNoLibrary);
    }
    EXPECT_EQ(get("/word/v1/styles").status, 200);
    // Rendering can do without a library because a request may bring its own items. Here it brings
    // none, and the cited p1 is simply reported as not in the library.
    auto const render = post_json("/word/v1/render",
        WordJson { { "style", { { "id", "apa" } } }, { "clusters", { { { "id", "c1" }, { "items", { { { "id", "p1" } } } } } } } });
    ASSERT_EQ(render.status, 200) << render.body;
    EXPECT_EQ(body_of(render)["notInLibrary"], WordJson { "p1" });
    EXPECT_TRUE(host->opened().empty());
}

TEST_F(WordAddinApi, ItemsDropBadIdsLookEachUpOnceAndListMissingOnesInGroups)
{
    add({ .id = "p1", .title = "Known" });
    add({ .id = "broken", .title = "No metadata", .readable = false });
    // One character longer than an id may be. The paper is added to the library all the same,
    // which shows that the id is dropped for its length and not for being unknown.
    std::string const long_id(201, 'x');
    add({ .id = long_id, .title = "Too long an id" });

    // The empty and the 201-character id vanish without a trace, while the one of exactly 200
    // characters is looked up and listed as missing. p1 is asked for twice and must come back
    // once.
    auto const reply = post_json("/word/v1/items",
        WordJson { { "ids", { "broken", "p1", "", long_id, "p1", "ghost", "ghost2", std::string(200, 'y') } } });
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto const body = body_of(reply);
    EXPECT_EQ(ids_of(body["items"]), std::vector<std::string> { "p1" });
    EXPECT_EQ(body["items"][0]["title"], "Known");
    // Unknown to the index first, then unreadable, each in request order.
    EXPECT_EQ(body["missing"], (WordJson { "ghost", "ghost2", std::string(200, 'y'), "broken" }));
    EXPECT_TRUE(reply.body.starts_with(R"({"items":[{)")) << reply.body;
    EXPECT_TRUE(reply.body.ends_with(R"("broken"],"ok":true})")) << reply.body;

    // Nothing left to look up is a success with empty lists. The last text is the array form,
    // where the first member stands for "ids".
    for (auto const* empty : { R"({"ids":[]})", R"({"ids":["",""]})", R"([[]])" }) {
        SCOPED_TRACE(empty);
        auto const none = post("/word/v1/items", std::string(empty));
        EXPECT_EQ(none.status, 200);
        EXPECT_EQ(none.body, R"({"items":[],"missing":[],"ok":true})");
    }
    auto const unknown = post("/word/v1/items", R"({"ids":["nobody"],"extra":1})");
    EXPECT_EQ(unknown.body, R"({"items":[],"missing":["nobody"],"ok":true})");
}

TEST_F(WordAddinApi, AnIndexThatWillNotOpenFailsTheLookups)
{
    // A file where the index folder belongs: the index cannot be opened.
    auto const broken = folder.path() / "broken-library";
    // The root is a folder that exists, so this is not the 409 case: a library is open but its
    // index is not usable.
    test::write_text(broken / ".orvantis", "not a folder");
    host->set_root(broken.string());

    auto const search = get("/word/v1/search");
    EXPECT_EQ(search.status, 500);
    EXPECT_EQ(body_of(search)["code"], "search");
    EXPECT_FALSE(body_of(search)["error"].get<std::string>().empty());
    auto const items = post("/word/v1/items", R"({"ids":["p1"]})");
    EXPECT_EQ(items.status, 500);
    EXPECT_EQ(body_of(items)["code"], "items");
    // Fails although there are no clusters, so the index is opened before anyone asks whether a
    // work is cited. The code is "items", the same as for the items route.
    auto const render = post("/word/v1/render", R"({"style":{"id":"apa"},"clusters":[]})");
    EXPECT_EQ(render.status, 500);
    EXPECT_EQ(body_of(render)["code"], "items");
    auto const open = post("/word/v1/open", R"({"id":"p1"})");
    // Opening a paper does not tell a failed index from an unknown id: both are a 404.
    EXPECT_EQ(open.status, 404);
    EXPECT_EQ(body_of(open)["code"], "not-found");
}

TEST_F(WordAddinApi, OpenAsksTheHostOnceForAKnownPaperOnly)
{
    add({ .id = "p1", .title = "Known" });
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // Ids are compared as given, so " p1" with its leading space is an unknown paper. The last
    // case is the array form of the same request.
    for (auto const& c : std::initializer_list<Case> {
             { R"({"id":"ghost"})", 404,
                 R"({"code":"not-found","error":"That paper isn't in this library.","ok":false})" },
             { R"({"id":" p1"})", 404,
                 R"({"code":"not-found","error":"That paper isn't in this library.","ok":false})" },
             { R"({"id":"p1"})", 200, R"({"ok":true})" },
             { R"(["p1"])", 200, R"({"ok":true})" },
         }) {
        SCOPED_TRACE(c.body);
        auto const reply = post("/word/v1/open", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Two successful requests make two calls, one each. The two 404 answers left no mark on the
    // host.
    EXPECT_EQ(host->opened(), (std::vector<std::string> { "p1", "p1" }));
}

TEST_F(WordAddinApi, BodiesAreReadBeforeTheHandlerRuns)
{
    add({ .id = "p1", .title = "Known" });
    std::string const open_body = R"({"id":"p1"})";
    // The body itself is valid and names a known paper, so the content type is the one thing that
    // can cause the refusal.
    auto const plain = test::http_request("POST", base + "/word/v1/open", { "Content-Type: text/plain" }, &open_body);
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
    EXPECT_TRUE(host->opened().empty());

    struct Case {
        char const* path;
        std::string body;
        int status;
    };
    // 3 << 20 is 3145728 bytes, which lies between the two limits of 2 MiB and 16 MiB. The same
    // padding is therefore too much for open and fine for items and render.
    std::string const big_padding(3u << 20, 'a');
    for (auto const& c : std::initializer_list<Case> {
             { "/word/v1/open", "{not json", 400 },
             { "/word/v1/open", R"({})", 422 },
             { "/word/v1/open", R"({"id":1})", 422 },
             { "/word/v1/open", R"({"id":"p1","id":"p1"})", 422 },
             { "/word/v1/items", R"({"ids":"p1"})", 422 },
             { "/word/v1/items", R"({"ids":[],"ids":[]})", 422 },
             // Whole documents may go to items and render, up to 16 MiB; other bodies stop at 2 MiB.
             { "/word/v1/open", R"({"id":"p1","pad":")" + big_padding + "\"}", 413 },
             { "/word/v1/items", R"({"ids":[],"pad":")" + big_padding + "\"}", 200 },
             { "/word/v1/render", R"({"style":{"id":"apa"},"clusters":[],"pad":")" + big_padding + "\"}", 200 },
         }) {
        // Cuts the body short, since a failure would otherwise print three million characters.
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
        auto const reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        if (c.status == 422) {
            EXPECT_TRUE(reply.body.starts_with("Failed to deserialize the JSON body into the target type: "))
                << reply.body;
        }
    }
    // Several refused bodies name p1, which exists, so a handler that ran in spite of the refusal
    // would show up here.
    EXPECT_TRUE(host->opened().empty());
}

// ---- styles ------------------------------------------------------------

TEST_F(WordAddinApi, StylesListTheBuiltInStylesAndLocaleCodes)
{
    // The list of styles does not depend on a library, so the route must answer without one.
    host->set_root(std::nullopt);
    auto const reply = get("/word/v1/styles");
    ASSERT_EQ(reply.status, 200);
    auto const body = body_of(reply);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["locales"], WordJson(citations::citation_locale_codes()));
    // The comparison above would also hold if both sides were empty. Asking for one well-known
    // code rules that out.
    EXPECT_NE(std::find(body["locales"].begin(), body["locales"].end(), "en-US"), body["locales"].end());
    // Compares parsed values, where the order of keys plays no part. The text checks that follow
    // cover the order.
    EXPECT_EQ(body["styles"], WordJson::parse(citations::citation_styles_list_json()));
    EXPECT_TRUE(reply.body.starts_with(R"({"locales":[")")) << reply.body.substr(0, 80);
    EXPECT_NE(reply.body.find(R"({"id":"apa","note":false,"numeric":false,"shortTitle":"APA","title":"APA 7th edition"})"),
        std::string::npos);
}

// ---- render ------------------------------------------------------------

WordJson cite(std::string id) { return WordJson { { "id", std::move(id) } }; }
// Pass a list of one as WordJson::array: a single JSON value in braces may be taken as a copy of
// that value and not as a list holding it.
WordJson cluster(std::string id, WordJson items) { return WordJson { { "id", std::move(id) }, { "items", std::move(items) } }; }
// Makes a request that names a built-in style by id. The optional parts are always sent, the
// locale as null and the items as an empty list when not given, so null has to count as no locale.
WordJson render_body(std::string style, WordJson clusters, WordJson items = WordJson::array(), WordJson locale = nullptr)
{
    return WordJson { { "style", { { "id", std::move(style) } } }, { "locale", std::move(locale) },
        { "clusters", std::move(clusters) }, { "items", std::move(items) } };
}
// A minimal book in the shape the add-in sends with a request. The family name is a parameter so
// that a test can see from the rendered text which copy of a work was used.
WordJson book(std::string id, std::string title, std::string family = "Smith")
{
    return WordJson { { "id", std::move(id) }, { "type", "book" }, { "title", std::move(title) },
        { "author", { { { "family", std::move(family) }, { "given", "Ann" } } } },
        { "issued", { { "date-parts", { { 2018 } } } } } };
}

// The id p1 exists twice, in the library and in the request, with different title and author. What
// appears in the citation and the bibliography shows which copy won.
TEST_F(WordAddinApi, RenderLooksEachCitedWorkUpOnceAndPrefersTheLibraryCopy)
{
    add({ .id = "p1", .title = "Library title", .authors = { "Doe, Jane" } });
    auto const reply = post_json("/word/v1/render",
        render_body("apa",
            { cluster("c1", WordJson::array({ cite("p1") })), cluster("c2", { cite("p1"), cite("own") }), cluster("c3", WordJson::array({ cite("p1") })) },
            { book("p1", "Body title", "Wrong"), book("own", "Own book") }));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto const body = body_of(reply);
    // p1 is cited in three clusters but comes back once. The work "own" is not among these items,
    // as they hold what the library supplied.
    EXPECT_EQ(ids_of(body["items"]), std::vector<std::string> { "p1" });
    EXPECT_EQ(body["notInLibrary"], WordJson { "own" });
    EXPECT_EQ(body["warnings"], WordJson::array());
    ASSERT_EQ(body["citations"].size(), 3u);
    EXPECT_EQ(ids_of(body["citations"]), (std::vector<std::string> { "c1", "c2", "c3" }));
    // "Doe" is the author in the library; the copy in the request says "Wrong".
    EXPECT_NE(body["citations"][0]["text"].get<std::string>().find("Doe"), std::string::npos) << reply.body;
    auto const bibliography = body["bibliography"].dump();
    EXPECT_NE(bibliography.find("Library title"), std::string::npos) << bibliography;
    EXPECT_EQ(bibliography.find("Body title"), std::string::npos) << bibliography;
    EXPECT_NE(bibliography.find("Own book"), std::string::npos) << bibliography;
    // Every object of the reply has its keys in ascending order.
    EXPECT_TRUE(reply.body.starts_with(R"({"bibliography":{"entries":[{"html":)")) << reply.body.substr(0, 80);
    EXPECT_NE(reply.body.find(R"(],"entrySpacing":)"), std::string::npos);
    // The end of the reply as text. "own" was rendered from the request's item and is still listed
    // here: the list is about the library, not about missing data.
    EXPECT_NE(reply.body.find(R"("notInLibrary":["own"],"ok":true,"warnings":[]})"), std::string::npos);
}

TEST_F(WordAddinApi, RenderWithoutALibraryUsesTheBodyItemsAndListsEveryCitedId)
{
    host->set_root(std::nullopt);
    // One character over the limit for an id, as in the items test.
    std::string const long_id(201, 'z');
    auto const reply = post_json("/word/v1/render",
        render_body("apa",
            { cluster("c1", { cite("b"), cite("own") }), cluster("c2", { cite(""), cite(long_id), cite("b") }),
                cluster("c3", WordJson::array({ cite("a") })) },
            WordJson::array({ book("own", "Own book") })));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto const body = body_of(reply);
    EXPECT_EQ(body["items"], WordJson::array());
    // Ids stand in the order they were first cited, and b appears once though it is cited twice.
    // "own" is included even though its data came with the request.
    EXPECT_EQ(body["notInLibrary"], (WordJson { "b", "own", "a" }));
    // b has no data, but "own" in the same cluster does, so the cluster still renders. The third
    // cluster cites nothing but the unknown a and becomes "[?]".
    EXPECT_NE(body["citations"][0]["text"].get<std::string>().find("Smith"), std::string::npos) << reply.body;
    EXPECT_EQ(body["citations"][2]["html"], "[?]");
    EXPECT_EQ(body["citations"][2]["text"], "[?]");
    // One no-data warning per id, in ascending order of the ids, the
    // unlisted empty and over-long ids included.
    EXPECT_EQ(body["warnings"],
        (WordJson { "No data for the cited work \"\".", "No data for the cited work \"a\".",
            "No data for the cited work \"b\".", "No data for the cited work \"" + long_id + "\"." }));
}

// A style that cannot be used fails the whole request, while a problem with the locale or with one
// item becomes a warning and the text is still rendered.
TEST_F(WordAddinApi, RenderPassesStyleAndLocaleProblemsOn)
{
    struct Case {
        char const* name;
        WordJson body;
        int status;
        std::string reply; ///< The exact body, or empty.
        WordJson warnings;     ///< For a 200.
    };
    auto const items = WordJson::array({ book("own", "Own book") });
    auto const clusters = WordJson::array({ cluster("c1", WordJson::array({ cite("own") })) });
    // Style ids are matched with their letter case, so "APA" is unknown where "apa" is built in.
    // The locale is trimmed before it is looked up, as the warning quotes "xx-YY" without its
    // spaces, and one made of blanks counts as none given.
    for (auto const& c : std::initializer_list<Case> {
             { "unknown style id", render_body("APA", clusters, items), 400,
                 R"({"code":"render","error":"Unknown citation style \"APA\".","ok":false})", nullptr },
             { "unknown locale", render_body("apa", clusters, items, " xx-YY "), 200, "",
                 WordJson { "Quorval has no \"xx-YY\" locale, so the style's own language is used." } },
             { "blank locale", render_body("apa", clusters, items, "   "), 200, "", WordJson::array() },
             { "known locale", render_body("apa", clusters, items, "de-DE"), 200, "", WordJson::array() },
             { "an item that is no object", render_body("apa", clusters, WordJson { 42, book("own", "Own book") }), 200,
                 "", WordJson { "A cited work without an id was skipped." } },
         }) {
        SCOPED_TRACE(c.name);
        auto const reply = post_json("/word/v1/render", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply);
        }
        if (c.status == 200) {
            auto const body = body_of(reply);
            EXPECT_EQ(body["warnings"], c.warnings);
            // "[?]" would mean that the work had no data. The warnings must not have cost the
            // citation its item.
            EXPECT_NE(body["citations"][0]["text"], "[?]");
        }
    }
    // Well-formed XML that is no style gets the same code as an unknown id. With no clusters in
    // the request, the style must be the cause.
    auto const bad_xml = post_json("/word/v1/render",
        WordJson { { "style", { { "xml", "<not-a-style/>" } } }, { "clusters", WordJson::array() } });
    EXPECT_EQ(bad_xml.status, 400);
    EXPECT_EQ(body_of(bad_xml)["code"], "render");
}

TEST_F(WordAddinApi, RenderRefusesMisshapenBodies)
{
    // Each body differs from an acceptable one in a single respect. The style must hold exactly
    // one of "id" and "xml", so both together, neither, or another key are all refused. A note
    // number must be a whole number that is not negative.
    for (auto const* text : {
             R"({"style":"apa","clusters":[]})",
             R"({"style":{"name":"apa"},"clusters":[]})",
             R"({"style":{"id":"apa","xml":"<style/>"},"clusters":[]})",
             R"({"style":{},"clusters":[]})",
             R"({"style":{"id":5},"clusters":[]})",
             R"({"style":{"id":"apa"}})",
             R"({"clusters":[]})",
             R"({"style":{"id":"apa"},"clusters":[{"items":[]}]})",
             R"({"style":{"id":"apa"},"clusters":[{"id":"c"}]})",
             R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[{"locator":"5"}]}]})",
             R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[],"noteNumber":-1}]})",
             R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[],"noteNumber":1.5}]})",
             R"({"style":{"id":"apa"},"clusters":[{"id":"c","items":[{"id":"a","suppressAuthor":"yes"}]}]})",
             R"({"style":{"id":"apa"},"clusters":[],"clusters":[]})",
             R"({"style":{"id":"apa"},"clusters":[],"items":{}})",
         }) {
        SCOPED_TRACE(text);
        auto const reply = post("/word/v1/render", std::string(text));
        EXPECT_EQ(reply.status, 422);
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << reply.body;
    }
    auto const unknown = post("/word/v1/render", R"({"style":{"name":"apa"},"clusters":[]})");
    EXPECT_NE(unknown.body.find("unknown variant `name`"), std::string::npos) << unknown.body;

    // Unknown keys are ignored, and the array form reads members by position.
    for (auto const* text : {
             R"({"style":{"id":"apa"},"clusters":[],"unknown":1})",
             R"([{"id":"apa"},null,[["c",[["a",null,null,null,null]],null]]])",
         }) {
        SCOPED_TRACE(text);
        // In the array form the members are the style, the locale and the clusters; the items may
        // be left off the end. A cluster is its id, its cited works and its note number, and null
        // stands for an optional member that is not set.
        auto const reply = post("/word/v1/render", std::string(text));
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
}

// A note style that refers back to the note where a work was first cited.
constexpr char kBackReferenceStyle[] = R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="note" version="1.0">
  <info><id>back-reference</id><title>Back reference</title><updated>2026-01-01T00:00:00+00:00</updated></info>
  <citation><layout>
    <choose>
      <if position="subsequent"><text variable="first-reference-note-number" prefix="see n. "/></if>
      <else><text variable="title"/></else>
    </choose>
  </layout></citation>
</style>)";

// The style prints the title at the first citation of a work and the number of that note
// afterwards. The third cluster cites the first book again, so its text reveals how the notes were
// numbered.
TEST_F(WordAddinApi, NoteStylesNumberClustersByPositionUnlessGiven)
{
    auto const items = WordJson { book("a", "First book"), book("b", "Second book", "Jones") };
    auto const clusters = WordJson { cluster("c1", WordJson::array({ cite("a") })), cluster("c2", WordJson::array({ cite("b") })),
        cluster("c3", WordJson::array({ cite("a") })) };
    auto const with_style = [&](WordJson clusters_given) {
        // The style id is a placeholder. The next line replaces the whole style object, because a
        // style with both "id" and "xml" would be refused.
        auto body = render_body("", std::move(clusters_given), items);
        body["style"] = { { "xml", kBackReferenceStyle } };
        return body;
    };
    auto const texts = [](test::HttpReply const& reply) {
        std::vector<std::string> out;
        // Kept in a variable because the loop refers into it. Looping directly over a member of
        // the returned temporary would leave the reference dangling.
        auto const body = body_of(reply);
        for (auto const& citation : body["citations"])
            out.push_back(citation["text"]);
        return out;
    };

    auto const by_position = post_json("/word/v1/render", with_style(clusters));
    ASSERT_EQ(by_position.status, 200);
    // Without note numbers the clusters count as notes 1, 2 and 3, so the repeated book points
    // back to note 1.
    EXPECT_EQ(texts(by_position), (std::vector<std::string> { "First book", "Second book", "see n. 1" }));

    auto numbered = clusters;
    // Gives the clusters the numbers 7, 8 and 9, none of which equals its position. The repeated
    // book must then point to note 7.
    for (std::size_t i = 0; i < numbered.size(); ++i)
        numbered[i]["noteNumber"] = 7 + i;
    auto const given = post_json("/word/v1/render", with_style(numbered));
    ASSERT_EQ(given.status, 200) << given.body;
    EXPECT_EQ(texts(given), (std::vector<std::string> { "First book", "Second book", "see n. 7" }));
}

// A document's citations through the route render exactly as the citation
// processor renders them when called directly with the same clusters and
// the same items (the add-in's first, then the library's).
TEST_F(WordAddinApi, ADocumentRendersThroughTheRouteAsItDoesDirectly)
{
    // Six library papers that differ in author, year and title but share two venues.
    for (int i = 0; i < 6; ++i) {
        add({ .id = "lib" + std::to_string(i), .title = "Library paper " + std::to_string(i),
            .authors = { "Author" + std::to_string(i) + ", Al", "Second, Sue" }, .year = 2010 + i,
            .venue = "Venue " + std::to_string(i % 2) });
    }
    WordJson const own = WordJson { book("own1", "An own book"), book("own2", "Another own book", "Zed") };
    WordJson clusters = WordJson::array();
    // Twenty clusters with one to three works each, drawn from nine candidates: 0 to 5 are library
    // papers, 6 and 7 the request's own books, and 8 a work without data. Cluster 5 gets k = 0, 1,
    // 2, hence n = 5, 7, 0, which is lib5, own2, lib0.
    for (int c = 0; c < 20; ++c) {
        WordJson items = WordJson::array();
        for (int k = 0; k <= c % 3; ++k) {
            auto const n = (c + 2 * k) % 9;
            WordJson item = cite(n < 6 ? "lib" + std::to_string(n) : n == 6 ? "own1" : n == 7 ? "own2" : "ghost");
            // The different divisors spread the options so that they occur alone and together. In
            // cluster 5 both 5 % 4 == 1 and 5 % 8 == 5 hold, so its works have the locator "15"
            // and a suppressed author.
            if (c % 4 == 1)
                item["locator"] = std::to_string(10 + c);
            if (c % 5 == 2)
                item["label"] = "chapter";
            if (c % 6 == 3)
                item["prefix"] = "see";
            if (c % 7 == 4)
                item["suffix"] = "for more";
            if (c % 8 == 5)
                item["suppressAuthor"] = true;
            items.push_back(std::move(item));
        }
        clusters.push_back(cluster("cl" + std::to_string(c), std::move(items)));
    }

    // The two styles place citations differently, one in the running text and one in notes, so
    // both ways through the processor are compared.
    for (auto const* style : { "apa", "chicago-notes-bibliography" }) {
        SCOPED_TRACE(style);
        auto const reply = post_json("/word/v1/render", render_body(style, clusters, own));
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto const body = body_of(reply);
        // The order of first citation: own1 turns up in cluster 2, own2 in cluster 5 and ghost in
        // cluster 8.
        EXPECT_EQ(body["notInLibrary"], (WordJson { "own1", "own2", "ghost" }));

        // Rebuilds the request's clusters as the processor's own types. Fields missing from the
        // JSON are left at their defaults, as setting them to empty text could render differently.
        std::vector<citations::Cluster> direct_clusters;
        for (auto const& c : clusters) {
            citations::Cluster made { .id = c["id"] };
            for (auto const& item : c["items"]) {
                citations::CiteItem cite_item { .id = item["id"] };
                if (item.contains("locator"))
                    cite_item.locator = item["locator"];
                if (item.contains("label"))
                    cite_item.label = item["label"];
                if (item.contains("prefix"))
                    cite_item.prefix = item["prefix"];
                if (item.contains("suffix"))
                    cite_item.suffix = item["suffix"];
                cite_item.suppress_author = item.value("suppressAuthor", false);
                made.items.push_back(std::move(cite_item));
            }
            direct_clusters.push_back(std::move(made));
        }
        // The library's items are appended after these, and the cited "ghost" is left without an
        // item on purpose, so its warning is compared as well.
        std::vector<WordJson> items(own.begin(), own.end());
        for (int i = 0; i < 6; ++i)
        {
            // Reads the same folder the route reads and gives the item the same id, so that the
            // citations find it.
            auto item = citations::citation_item_from_paper_folder(root / ("lib" + std::to_string(i)),
                "lib" + std::to_string(i));
            ASSERT_TRUE(item.has_value()) << item.error();
            items.push_back(*item);
        }
        auto const direct = citations::render_citations(citations::StyleSource { .id = style }, std::nullopt,
            direct_clusters, items);
        ASSERT_TRUE(direct.has_value()) << direct.error();
        // Going through text turns the direct result into a WordJson like the parsed reply. The
        // comparisons below are then about values and list order, not about the order of keys.
        auto const want = WordJson::parse(citations::render_output_json(*direct).dump());
        EXPECT_EQ(body["citations"], want["citations"]);
        EXPECT_EQ(body["bibliography"], want["bibliography"]);
        EXPECT_EQ(body["warnings"], want["warnings"]);
        // Two empty lists would be equal too, so the count confirms that all twenty clusters were
        // rendered.
        EXPECT_EQ(body["citations"].size(), 20u);
    }
}

} // namespace
} // namespace quorval
