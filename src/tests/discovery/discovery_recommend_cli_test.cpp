// The three recommendation commands through quorval-cli, on a universe whose
// index the program builds from paper folders: seeds carry `openalex.json`
// records written as the OpenAlex stage writes them, made from the genuine
// OpenAlex works in the shared fixtures, and references that become citation
// rows. OpenAlex is a loopback fake in the API's shapes: `cites:` pages that
// honour `select` and follow cursors, single works, and 429 answers with the
// rate-limit headers.
#include "tests/support/cli_session.h"
#include "pipeline/openalex_record.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using RecommendJson = nlohmann::json;
using RecommendRequest = quorval::testing::FakeHttpServer::Request;

constexpr char kRecommendElife[] = "fixtures/openalex/works_doi_10.7554_elife.01567.json";
constexpr char kRecommendSample[] = "fixtures/openalex/works_sample5.json";

// The genuine works by their short ids: the eLife work and the five sampled.
std::map<std::string, Json> recommend_genuine_works()
{
    std::map<std::string, Json> works;
    auto const add = [&](Json work) {
        // Works are filed under the part of the id after the last slash, so the eLife work is
        // found as W2121398592. An id without a slash is kept whole, because `npos + 1` wraps to
        // 0.
        auto const id = work["id"].get<std::string>();
        works[id.substr(id.rfind('/') + 1)] = std::move(work);
    };
    add(Json::parse(test::read_text(test::shared_fixture(kRecommendElife))));
    auto sample = Json::parse(test::read_text(test::shared_fixture(kRecommendSample)));
    for (auto& work : sample["results"])
        add(std::move(work));
    return works;
}

// A work as a list answer carries it when `select` names its members.
Json recommend_selected(Json const& work, std::string const& select)
{
    if (select.empty())
        return work;
    std::set<std::string> wanted;
    // The bound is `<=` and the end is capped at the length, so the last name is taken too: for
    // `id,doi` the first round takes 0 to 2, the second 3 to 6, and a start of 7 ends the loop.
    for (std::size_t start = 0; start <= select.size();) {
        auto const end = std::min(select.find(',', start), select.size());
        wanted.insert(select.substr(start, end - start));
        start = end + 1;
    }
    Json kept = Json::object();
    for (auto const& [key, value] : work.items()) {
        if (wanted.contains(key))
            kept[key] = value;
    }
    return kept;
}

// One answer of the `cites:` pages: the works by short id (a name starting
// with "-" drops the work's year), the next cursor, or a failing status.
struct CitesPage {
    std::vector<std::string> works;
    // Empty on the last page, where the fake sends a null cursor.
    std::string next_cursor;
    // With anything but 200 the fake sends no works, and `works` and `next_cursor` are ignored.
    int status = 200;
};

// SetUp writes the paper folders and sets the fake's routes, `start` opens the universes and
// builds the index, and `run` sends one command to the program. `pages` has no lock, so a test
// fills it before the first command and then leaves it alone.
class RecommendCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_NEED_SHARED_FIXTURE(test::shared_fixture(kRecommendElife));
        QV_NEED_SHARED_FIXTURE(test::shared_fixture(kRecommendSample));
        works = recommend_genuine_works();
        // Pages are looked up by the pair of filter and cursor: `cites:W1` with `*` is the first
        // page and with `c2` the second. A pair the test did not prepare gets a 404.
        openalex.route("GET", "/works", [this](httplib::Request const& request, httplib::Response& response) {
            auto const found = pages.find({ request.get_param_value("filter"), request.get_param_value("cursor") });
            if (found == pages.end()) {
                response.status = 404;
                return;
            }
            auto const& page = found->second;
            if (page.status == 429) {
                response.status = 429;
                // Nothing left and a reset in 7200 s, which the command's error tells as about 2
                // h.
                response.set_header("x-ratelimit-remaining-usd", "0");
                response.set_header("x-ratelimit-reset", "7200");
                response.set_content(R"({"error": "Rate limit exceeded"})", "application/json");
                return;
            }
            if (page.status != 200) {
                response.status = page.status;
                response.set_content("upstream trouble", "text/plain");
                return;
            }
            Json results = Json::array();
            // A copy, since the leading dash is cut off below while the prepared page has to keep
            // it for later requests.
            for (auto name : page.works) {
                bool const without_year = name.starts_with("-");
                if (without_year)
                    name.erase(0, 1);
                // An id outside the genuine works, such as W2, gets a stub with that id and the
                // name `Work W2`.
                Json work = works.contains(name) ? works.at(name)
                                                 : Json { { "id", "https://openalex.org/" + name }, { "display_name", "Work " + name } };
                if (without_year)
                    work.erase("publication_year");
                // Every work of the page is sent, even beyond `per-page`, so a cut to fewer works
                // has to be made by the command itself.
                results.push_back(recommend_selected(work, request.get_param_value("select")));
            }
            // `std::stoi` throws on an empty text, so a request has to carry `per-page` to be
            // answered.
            Json meta = { { "count", 100 }, { "per_page", std::stoi(request.get_param_value("per-page")) } };
            meta["next_cursor"] = page.next_cursor.empty() ? Json(nullptr) : Json(page.next_cursor);
            response.set_content(Json { { "meta", meta }, { "results", results }, { "group_by", Json::array() } }.dump(),
                "application/json");
        });
        // Single works, with the kind of answer chosen by id. W1976710864 is answered with the
        // eLife work, which has another id, so its row can be seen taking over the identity of
        // what was fetched. The others fail in different ways: a 429 with budget left, a 500, a
        // page that is not JSON, and a 404 for each remaining id.
        openalex.route_prefix("GET", "/works/", [this](httplib::Request const& request, httplib::Response& response) {
            auto const key = request.path.substr(std::string("/works/").size());
            if (key == "W1976710864") {
                response.set_content(works.at("W2121398592").dump(), "application/json");
            } else if (key == "W2003907308") {
                response.status = 429;
                response.set_header("x-ratelimit-remaining-usd", "5");
                response.set_content("{}", "application/json");
            } else if (key == "W1943382439") {
                response.status = 500;
            } else if (key == "W2012360240") {
                response.set_content("<html>not json</html>", "text/html");
            } else {
                response.status = 404;
                response.set_content(R"({"error": "not found"})", "application/json");
            }
        });
        fs::create_directories(library / ".orvantis");
        fs::create_directories(fresh);
        // The key and the mail address come back as `api_key` and `mailto` in the queries the
        // tests compare.
        test::write_text(library / ".orvantis" / "settings.json",
            RecommendJson { { "openalex", { { "api_key", "oa-key" }, { "polite_mailto", "me@example.org" } } } }.dump());
        write_papers();
    }

    // The stage's own record of a matched work and its resolved references.
    static std::string stage_record(Json work, std::vector<Json> resolved)
    {
        // Made by the program's own record functions, so the stored form changes along with the
        // program and is not spelled out here.
        auto record = pipeline::openalex_record_new(std::move(work), "doi", std::nullopt);
        record.referenced_works_resolved = std::move(resolved);
        return pipeline::openalex_record_text(record);
    }

    void paper(std::string const& id, std::string const& extra = "") const
    {
        test::write_text(library / id / "metadata.yaml", "title: \"Paper " + id + "\"\n" + extra);
    }

    void write_papers()
    {
        // chase-1 stores its matched id as a full address and the others in the short form; both
        // have to lead to a filter such as `cites:W1`.
        for (auto const& [id, matched] : { std::pair { "chase-1", "https://openalex.org/W1" }, { "chase-2", "W2" },
                 { "chase-3", "W3" }, { "chase-6", "W6" } }) {
            paper(id);
            test::write_text(library / id / "openalex.json", stage_record(Json { { "id", matched } }, {}));
        }
        paper("chase-4");
        // A record whose work has no id: the seed is counted, but there is nothing to search
        // citations for.
        test::write_text(library / "chase-4" / "openalex.json", R"({"version": 1, "work": {}})");
        // An ordinary folder for now, so that the index takes it in; `start` swaps it for a link
        // afterwards.
        paper("linked-out");

        std::vector<Json> sampled;
        for (auto const& id : { "W2600965442", "W2042435470", "W2497229624", "W7120675484", "W2117049431" })
            sampled.push_back(works.at(id));
        paper("rel-1");
        // rel-1 brings the eLife work's own list of related works. Its five resolved references
        // are what later describes W2600965442 without a request.
        test::write_text(library / "rel-1" / "openalex.json", stage_record(works.at("W2121398592"), sampled));
        auto second = works.at("W2497229624");
        // W1976710864 stands here twice, once as an address and once short, and must count once
        // for this seed: its strength of 2 comes from rel-1 and rel-2. A bare `W` and the number
        // 42 are no work ids and give no row.
        second["related_works"] = { "https://openalex.org/W1976710864", "W2003907308", "W2600965442", "W", 42,
            "W1976710864" };
        paper("rel-2");
        test::write_text(library / "rel-2" / "openalex.json", stage_record(second, {}));
        paper("rel-3");
        // A work without a related list: it adds no row, yet the seed counts as one with data.
        test::write_text(library / "rel-3" / "openalex.json",
            stage_record(Json { { "id", "https://openalex.org/W2461588151" } }, {}));
        paper("rel-4");
        test::write_text(library / "rel-4" / "openalex.json", "3");
        paper("rel-5");
        test::write_text(library / "rel-5" / "openalex.json", "{\"matched_id\": ");

        // Each co paper cites this DOI, but it belongs to the library, so cocitation has to leave
        // it out despite its five citations.
        paper("lib-paper", "doi: \"10.1/lib\"\n");
        // The `Json` parameter fixes how each braced list is read: as one object of names and
        // values.
        auto const reference = [](Json entry) { return entry; };
        // The counts give the ranking: the eLife DOI is cited five times, the arXiv paper twice,
        // the remaining two once each. The eLife references have no title, so that row's title
        // must come from a stored record.
        std::map<std::string, std::vector<Json>> cited {
            { "co-1", { reference({ { "doi", "10.7554/eLife.01567" } }),
                          reference({ { "arxivId", "2106.01234v2" }, { "title", "Label From The References" }, { "year", 2021 } }) } },
            { "co-2", { reference({ { "doi", "10.7554/eLife.01567" } }),
                          reference({ { "arxivId", "2106.01234v2" }, { "title", "Label From The References" }, { "year", 2021 } }) } },
            { "co-3", { reference({ { "doi", "10.7554/eLife.01567" } }), reference({ { "doi", "10.5580/1cbc" } }) } },
            { "co-4", { reference({ { "doi", "10.7554/eLife.01567" } }),
                          reference({ { "doi", "10.9/unresolved" }, { "title", "Nowhere Resolved" }, { "year", 1999 } }) } },
            { "co-5", { reference({ { "doi", "10.7554/eLife.01567" } }) } },
        };
        for (auto& [id, references] : cited) {
            references.push_back({ { "doi", "10.1/lib" }, { "title", "In The Library" } });
            paper(id);
            test::write_text(library / id / "references.json",
                RecommendJson { { "version", 2 }, { "references", references } }.dump());
        }
        // The arXiv paper is tied to this work through the added PDF location. The `v2` there and
        // in the references is not part of the identity, which is arxiv:2106.01234.
        auto with_arxiv_pdf = works.at("W2042435470");
        with_arxiv_pdf["locations"].push_back({ { "landing_page_url", nullptr }, { "pdf_url", "https://arxiv.org/pdf/2106.01234v2.pdf" } });
        // co-1 describes the eLife work and the arXiv paper, and co-3 the work with DOI
        // 10.5580/1cbc, while co-2 and co-5 have no record. What one seed stores thus describes a
        // row that other seeds cite as well.
        test::write_text(library / "co-1" / "openalex.json",
            stage_record(Json { { "id", "https://openalex.org/W9" } }, { works.at("W2121398592"), with_arxiv_pdf }));
        test::write_text(library / "co-3" / "openalex.json",
            stage_record(Json { { "id", "https://openalex.org/W8" } }, { works.at("W2497229624") }));
        // co-4's record is a link to a file outside the universe, which
        // would describe its unresolved work.
        fs::create_directories(elsewhere);
        test::write_text(elsewhere / "openalex.json",
            stage_record(Json { { "id", "https://openalex.org/W7" } },
                { Json { { "id", "https://openalex.org/W77" }, { "doi", "https://doi.org/10.9/unresolved" }, { "title", "Read Through A Link" },
                    { "authorships", { { { "author", { { "display_name", "Read Through A Link" } } } } } } } }));
        fs::create_symlink(elsewhere / "openalex.json", library / "co-4" / "openalex.json");
    }

    // Opens both universes and builds the library's index; then puts a link
    // to a folder outside in place of one indexed paper folder.
    void start()
    {
        // Both folders have to be opened first: the last test shows a folder without this step
        // being refused.
        ASSERT_TRUE(cli.ok("universe_lock_acquire", { { "rootPath", library.string() }, { "force", true } })["acquired"]);
        ASSERT_TRUE(cli.ok("universe_lock_acquire", { { "rootPath", fresh.string() }, { "force", true } })["acquired"]);
        auto const built = cli.ok("migrate_sidecars_to_index", { { "args", { { "rootPath", library.string() } } } });
        ASSERT_EQ(built["errors"], 0) << built.dump();
        // Has to follow the migration: the index then knows linked-out while its folder leads
        // outside. The record out there names W5, so a `cites:W5` request would betray that the
        // link was followed.
        fs::remove_all(library / "linked-out");
        fs::create_directories(elsewhere / "linked-out");
        test::write_text(elsewhere / "linked-out" / "openalex.json", stage_record(Json { { "id", "W5" } }, {}));
        fs::create_directory_symlink(elsewhere / "linked-out", library / "linked-out");
        // From here on the list holds just what the test's own commands send.
        openalex.clear_requests();
    }

    RecommendJson run(std::string const& command, RecommendJson args)
    {
        // Gives back the whole answer, with `ok` or `error`, so that failures can be compared as
        // well.
        return cli.request(command, { { "args", std::move(args) } });
    }

    // In the order the fake received them, one entry per page, so a followed cursor shows as the
    // same filter twice.
    std::vector<std::string> filters_sent() const
    {
        std::vector<std::string> filters;
        for (auto const& request : openalex.requests())
            filters.push_back(request.path == "/works" ? request.params.find("filter")->second : request.path);
        return filters;
    }

    static std::vector<std::string> row_ids(RecommendJson const& answer)
    {
        std::vector<std::string> ids;
        for (auto const& row : answer["rows"])
            ids.push_back(row["canonicalId"]);
        return ids;
    }

    test::TempHome home;
    fs::path const library = home.root() / "Library";
    fs::path const fresh = home.root() / "Fresh";
    fs::path const elsewhere = home.root() / "Elsewhere";
    std::map<std::string, Json> works;
    std::map<std::pair<std::string, std::string>, CitesPage> pages;
    quorval::testing::FakeHttpServer openalex;
    // Members are made in the order they are declared: this one needs `openalex.base_url()`, so
    // the fake has to stand before it, just as `home` has to stand before the paths. Destruction
    // runs the other way, so the session goes before the server and the folders it uses.
    test::CliSession cli { "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
        + RecommendJson { { "openalex", openalex.base_url() } }.dump() + "'" };
};

TEST_F(RecommendCliTest, CitationChasingFollowsCursorsCutsPerSeedAndRanksTheCitingWorks)
{
    // With five works per seed, chase-1 uses up its share on three works of the first page and two
    // of the second, so W2117049431 is cut and cursor c3 is not followed. W2 takes one of the five
    // places although it is dropped as a seed's own work. chase-3 meets a 429 on its second page
    // and loses the first page's W2117049431 too. The page for W5 must stay unasked.
    pages = {
        { { "cites:W1", "*" }, { { "-W2600965442", "W2042435470", "W2" }, "c2" } },
        { { "cites:W1", "c2" }, { { "W2497229624", "W7120675484", "W2117049431" }, "c3" } },
        { { "cites:W2", "*" }, { { "W2600965442", "W2121398592" }, "" } },
        { { "cites:W3", "*" }, { { "W2117049431" }, "c9" } },
        { { "cites:W3", "c9" }, { {}, "", 429 } },
        { { "cites:W5", "*" }, { { "W2117049431" }, "" } },
        { { "cites:W6", "*" }, { { "W2042435470" }, "c7" } },
        { { "cites:W6", "c7" }, { {}, "", 500 } },
    };
    start();
    auto const answer = run("recommend_by_citation_chasing",
        { { "rootPath", library.string() }, { "seedIds", { "chase-1", " chase-2 ", "chase-3", "chase-4", "linked-out", "nope", "  " } },
            { "perSeed", 5 } });
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    auto const& ok = answer["ok"];
    // Seven ids are given and the blank one is not counted, while `nope` and linked-out are. The
    // three with data are chase-1, chase-2 and chase-3, which has a matched work even though its
    // second page was refused.
    EXPECT_EQ(ok["seedCount"], 6);
    EXPECT_EQ(ok["seedsWithData"], 3);
    // A cites both seeds; the seed's own work W2 and the work past the cut
    // or behind the refused page are not there.
    EXPECT_EQ(row_ids(ok), (std::vector<std::string> { "openalex:W2600965442", "doi:10.7554/elife.01567",
                               "openalex:W7120675484", "doi:10.5580/1cbc", "openalex:W2042435470" }));
    auto const& first = ok["rows"][0];
    EXPECT_EQ(first["title"], works.at("W2600965442")["display_name"]);
    EXPECT_EQ(first["year"], 2015); // From the later page that had it.
    EXPECT_EQ(first["strength"], 2);
    EXPECT_EQ(first["citingPaperIds"].size(), 2u);
    EXPECT_EQ(first["seedCount"], 6);
    auto const& elife = ok["rows"][1];
    EXPECT_EQ(elife["value"], "10.7554/elife.01567");
    EXPECT_EQ(elife["year"], 2014);
    EXPECT_EQ(elife["citingPaperIds"], (RecommendJson { "chase-2" }));
    EXPECT_EQ(elife["authors"].size(), works.at("W2121398592")["authorships"].size());
    EXPECT_TRUE(elife.contains("abstract_"));

    // The seeds are asked in their given order, each one's pages together, and there is no request
    // for W5, the work named behind the link.
    EXPECT_EQ(filters_sent(), (std::vector<std::string> { "cites:W1", "cites:W1", "cites:W2", "cites:W3", "cites:W3" }));
    auto const requests = openalex.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The page size equals `perSeed` here. The `select` list matters to the rows as well: the fake
    // leaves out of its works whatever is not named there, so a shortened list would lose fields.
    EXPECT_EQ(requests[0].query,
        "filter=cites%3AW1&per-page=5&cursor=*&select=id%2Cdisplay_name%2Cpublication_year%2Cauthorships%2Cdoi%2Cids"
        "%2Ccited_by_count%2Cabstract_inverted_index&api_key=oa-key&mailto=me%40example.org");
    EXPECT_EQ(requests[1].params.find("cursor")->second, "c2");
    EXPECT_TRUE(requests[0].header("User-Agent").find("me@example.org") != std::string::npos);

    struct Case {
        char const* name;
        RecommendJson args;
        std::vector<std::string> rows; // Empty with `error` set: the call fails.
        std::string error;
        std::string per_page;
    };
    // chase-3 alone has nothing else to show, so its 429 becomes the error. The 500 on chase-6's
    // second page, in contrast, keeps the first page's work. `perSeed` sets the page size: 50 when
    // left out, 1000 cut to 200, 0 raised to 1. A limit of 0 likewise gives one row. With one work
    // per seed, both seeds keep W2600965442 and share a single row.
    Case const cases[] = {
        { "every answer refused", { { "seedIds", { "chase-3" } } }, {},
            "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)", "50" },
        { "a failing second page keeps the first", { { "seedIds", { "chase-6" } }, { "perSeed", 1000 }, { "limit", 0 } },
            { "openalex:W2042435470" }, "", "200" },
        { "the limit", { { "seedIds", { "chase-1", "chase-2" } }, { "limit", 2 }, { "perSeed", 5 } },
            { "openalex:W2600965442", "doi:10.7554/elife.01567" }, "", "5" },
        { "one work per seed", { { "seedIds", { "chase-1", "chase-2" } }, { "perSeed", 0 } }, { "openalex:W2600965442" }, "",
            "1" },
        { "no seed with a work", { { "seedIds", { "chase-4", "linked-out" } } }, {}, "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        openalex.clear_requests();
        auto args = c.args;
        args["rootPath"] = library.string();
        auto const line = run("recommend_by_citation_chasing", args);
        if (!c.error.empty()) {
            EXPECT_EQ(line.value("error", ""), c.error) << line.dump().substr(0, 300);
        } else {
            ASSERT_TRUE(line.contains("ok")) << line.dump().substr(0, 300);
            EXPECT_EQ(row_ids(line["ok"]), c.rows);
        }
        auto const sent = openalex.requests();
        // An empty `per_page` says that no request is expected at all.
        EXPECT_EQ(sent.empty(), c.per_page.empty());
        for (auto const& request : sent)
            EXPECT_EQ(request.params.find("per-page")->second, c.per_page);
    }
}

TEST_F(RecommendCliTest, RelatedWorksRankTheStoredListsAndEnrichOnlyWhenAsked)
{
    start();
    std::vector<std::string> const order { "openalex:W1976710864", "openalex:W2003907308", "openalex:W1943382439",
        "openalex:W2600965442", "openalex:W2012360240", "openalex:W2031196455", "openalex:W2191091745",
        "openalex:W4249729100", "openalex:W4388001019", "openalex:W4388661166" };
    RecommendJson const seeds = { "rel-1", "rel-2", "rel-3", "rel-4", "rel-5" };

    auto const plain = run("recommend_by_related_works", { { "rootPath", library.string() }, { "seedIds", seeds } });
    ASSERT_TRUE(plain.contains("ok")) << plain.dump().substr(0, 400);
    EXPECT_EQ(plain["ok"]["seedCount"], 5);
    EXPECT_EQ(plain["ok"]["seedsWithData"], 4); // The record that is not JSON does not count; the number 3 does.
    EXPECT_EQ(row_ids(plain["ok"]), order);
    auto const& top = plain["ok"]["rows"][0];
    EXPECT_EQ(top["strength"], 2);
    EXPECT_EQ(top["citingPaperIds"], (RecommendJson { "rel-1", "rel-2" }));
    // No stored reference describes this work, and without `enrich` nothing is fetched, so the row
    // has no title.
    EXPECT_FALSE(top.contains("title"));
    // Described by rel-1's resolved references, without a request.
    auto const& described = plain["ok"]["rows"][3];
    EXPECT_EQ(described["title"], works.at("W2600965442")["title"]);
    EXPECT_EQ(described["year"], 2015);
    EXPECT_TRUE(openalex.requests().empty());

    auto const enriched = run("recommend_by_related_works",
        { { "rootPath", library.string() }, { "seedIds", seeds }, { "enrich", true }, { "limit", 500 } });
    ASSERT_TRUE(enriched.contains("ok")) << enriched.dump().substr(0, 400);
    auto ids = row_ids(enriched["ok"]);
    ASSERT_EQ(ids.size(), order.size());
    // The fake answered W1976710864 with the eLife work, so the row now goes by that work's DOI
    // and keeps its place at the top.
    EXPECT_EQ(ids[0], "doi:10.7554/elife.01567");
    EXPECT_EQ(enriched["ok"]["rows"][0]["value"], "10.7554/elife.01567");
    EXPECT_EQ(enriched["ok"]["rows"][0]["title"], works.at("W2121398592")["title"]);
    // The old id is put back, so that the other nine rows can be compared with the same list.
    ids[0] = order[0];
    EXPECT_EQ(ids, order); // Every failed fetch leaves its row as the files gave it.
    std::vector<std::string> fetched;
    for (auto const& request : openalex.requests()) {
        fetched.push_back(request.path);
        EXPECT_EQ(request.query, "api_key=oa-key&mailto=me%40example.org");
    }
    std::vector<std::string> wanted;
    for (auto const& id : order) {
        // W2600965442 is already described by rel-1's references and is not fetched. The nine
        // others are, in row order; the 429 for W2003907308 does not stop the ones after it.
        if (id != "openalex:W2600965442")
            wanted.push_back("/works/" + id.substr(std::string("openalex:").size()));
    }
    EXPECT_EQ(fetched, wanted);

    auto const one = run("recommend_by_related_works", { { "rootPath", library.string() }, { "seedIds", seeds }, { "limit", 0 } });
    EXPECT_EQ(row_ids(one["ok"]), (std::vector<std::string> { order[0] }));
}

TEST_F(RecommendCliTest, CocitationRanksTheIndexsOutsideWorksAndDescribesThemFromStoredReferences)
{
    start();
    auto const answer = run("recommend_by_cocitation",
        { { "rootPath", library.string() }, { "seedIds", { "co-1", "co-2", "co-3", "co-4", "co-5" } } });
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    auto const& ok = answer["ok"];
    EXPECT_EQ(ok["seedCount"], 5);
    // co-2 and co-5 have no `openalex.json` and count all the same: here the data is the citation
    // rows.
    EXPECT_EQ(ok["seedsWithData"], 5);
    // The library paper all five cite is not there.
    EXPECT_EQ(row_ids(ok),
        (std::vector<std::string> { "doi:10.7554/elife.01567", "arxiv:2106.01234", "doi:10.5580/1cbc", "doi:10.9/unresolved" }));
    auto const& elife = ok["rows"][0];
    EXPECT_EQ(elife["kind"], "doi");
    EXPECT_EQ(elife["title"], works.at("W2121398592")["title"]);
    EXPECT_EQ(elife["year"], 2014);
    EXPECT_EQ(elife["strength"], 5);
    EXPECT_EQ(elife["authors"].size(), works.at("W2121398592")["authorships"].size());
    // Found by its PDF location; the label of the citation row stays the title.
    auto const& arxiv = ok["rows"][1];
    EXPECT_EQ(arxiv["value"], "2106.01234");
    EXPECT_EQ(arxiv["title"], "Label From The References");
    EXPECT_EQ(arxiv["year"], 2021);
    EXPECT_EQ(arxiv["authors"].size(), works.at("W2042435470")["authorships"].size());
    EXPECT_EQ(ok["rows"][2]["title"], works.at("W2497229624")["title"]);
    // co-4's record is a link out of the universe: not read.
    auto const& unresolved = ok["rows"][3];
    EXPECT_EQ(unresolved["title"], "Nowhere Resolved");
    EXPECT_EQ(unresolved["year"], 1999);
    // An empty list and not a missing member: nothing read inside the universe names this work's
    // authors.
    EXPECT_EQ(unresolved["authors"], RecommendJson::array());
    EXPECT_TRUE(openalex.requests().empty());

    // The array form is rootPath, seedIds and limit. co-3 cites two outside works once each, and
    // 10.5580 sorts before 10.7554, so that one fills the single row.
    auto const by_array = run("recommend_by_cocitation", { library.string(), { "co-3" }, 1 });
    ASSERT_TRUE(by_array.contains("ok")) << by_array.dump();
    EXPECT_EQ(row_ids(by_array["ok"]), (std::vector<std::string> { "doi:10.5580/1cbc" })); // Ties go by canonical id.
}

TEST_F(RecommendCliTest, BlankSeedsAnswerAtOnceAndBadArgumentsRunNothing)
{
    start();
    for (char const* command : { "recommend_by_citation_chasing", "recommend_by_related_works", "recommend_by_cocitation" }) {
        SCOPED_TRACE(command);
        // `fresh` is open but has no index. Blank seeds must be answered before one would be
        // created, as the check after the loop shows.
        auto const blank = run(command, { { "rootPath", fresh.string() }, { "seedIds", { "  ", "" } } });
        // The id is copied from the answer itself, so it is the one member not really compared
        // here.
        EXPECT_EQ(blank, (RecommendJson { { "id", blank["id"] }, { "ok", { { "seedCount", 0 }, { "seedsWithData", 0 }, { "rows", RecommendJson::array() } } } }));
    }
    EXPECT_FALSE(fs::exists(fresh / ".orvantis" / "index.db"));

    auto const prefix = [](std::string const& command) { return "invalid args `args` for command `" + command + "`: "; };
    struct Case {
        char const* command;
        RecommendJson args;
        std::string error;
    };
    std::string const root = library.string();
    // The arrays fail by length: one element is too few for cocitation, and five are too many for
    // related works with its four fields. In object form a missing field, a wrong type, a negative
    // number and a null limit each get their own sentence.
    Case const cases[] = {
        { "recommend_by_cocitation", { root }, "invalid length 1, expected struct CocitationArgs with 3 elements" },
        { "recommend_by_citation_chasing", RecommendJson::array(), "invalid length 0, expected struct CitationChasingArgs with 4 elements" },
        { "recommend_by_related_works", { root, { "rel-1" }, 1, true, 5 }, "invalid length 5, expected fewer elements in array" },
        { "recommend_by_cocitation", { { "rootPath", root } }, "missing field `seedIds`" },
        { "recommend_by_related_works", { { "seedIds", { "rel-1" } } }, "missing field `rootPath`" },
        { "recommend_by_citation_chasing", 5, "invalid type: integer `5`, expected struct CitationChasingArgs" },
        { "recommend_by_related_works", { { "rootPath", root }, { "seedIds", { "rel-1" } }, { "enrich", "yes" } },
            "invalid type: string \"yes\", expected a boolean" },
        { "recommend_by_citation_chasing", { { "rootPath", root }, { "seedIds", { "chase-1" } }, { "perSeed", -1 } },
            "invalid value: integer `-1`, expected u32" },
        { "recommend_by_cocitation", { { "rootPath", root }, { "seedIds", { "co-1" } }, { "limit", nullptr } },
            "invalid type: null, expected u32" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run(c.command, c.args).value("error", ""), prefix(c.command) + c.error);
    }
    // A folder that is not an open universe is refused before anything runs.
    auto const closed = run("recommend_by_citation_chasing", { { "rootPath", elsewhere.string() }, { "seedIds", { "x" } } });
    EXPECT_TRUE(closed.contains("error")) << closed.dump();
    // Covers the whole test: neither blank seeds, refused arguments nor the closed folder led to a
    // request.
    EXPECT_TRUE(openalex.requests().empty());
}

} // namespace
} // namespace quorval
