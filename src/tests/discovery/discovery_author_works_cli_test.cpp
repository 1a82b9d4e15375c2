// One person's works through quorval-cli against a loopback OpenAlex that
// answers in the API's shapes and honours `select`: the works of DOIs taken
// from a library index built from paper folders, authors by key and by
// search, and the author's works sorted and cut as asked. The works are the
// genuine OpenAlex records of the shared fixtures; the author records and the
// few crafted works are written here in the same shapes.
#include "tests/support/cli_runner.h"
#include "base/error.h"
#include "db/index_db.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using AuthorCliJson = nlohmann::ordered_json;
using AuthorCliRequest = quorval::testing::FakeHttpServer::Request;

// The first fixture is one work record on its own; the second is a list answer whose works sit
// under `results`. The first test reads each accordingly and joins them into six works.
constexpr char kAuthorCliElife[] = "fixtures/openalex/works_doi_10.7554_elife.01567.json";
constexpr char kAuthorCliSample[] = "fixtures/openalex/works_sample5.json";

// A malformed fixture throws here, because the parse runs with exceptions on, so a broken file
// can't pass for an empty record.
AuthorCliJson author_cli_fixture(char const* relative)
{
    return AuthorCliJson::parse(test::read_text(test::shared_fixture(relative)));
}

// The members of `record` that `select` names, as OpenAlex answers them.
AuthorCliJson author_cli_selected(AuthorCliJson const& record, std::string const& select)
{
    // Splits `select` at its commas. The bound is `<=` and npos is clamped to the size, so the
    // last name needs no comma after it: "id,doi" gives "id" with start 3, then "doi" with start
    // 7, which is past size 6 and ends the loop. An empty `select` yields a single empty name.
    std::set<std::string> wanted;
    for (std::size_t start = 0; start <= select.size();) {
        auto const comma = std::min(select.find(',', start), select.size());
        wanted.insert(select.substr(start, comma - start));
        start = comma + 1;
    }
    // Made an object up front, so a record with none of the wanted members comes out as {} and not
    // as null. Members keep the record's order, not that of `select`, and a wanted name the record
    // lacks is left out silently.
    AuthorCliJson out = AuthorCliJson::object();
    for (auto const& [key, value] : record.items()) {
        if (wanted.contains(key))
            out[key] = value;
    }
    return out;
}

// Wraps the records as a list answer, each one reduced to the selected members. `count` and
// `per_page` both give the number of records passed in, so a list that was cut beforehand reports
// its length after the cut.
AuthorCliJson author_cli_page(std::vector<AuthorCliJson> const& records, std::string const& select)
{
    AuthorCliJson results = AuthorCliJson::array();
    for (auto const& record : records)
        results.push_back(author_cli_selected(record, select));
    return { { "meta", { { "count", records.size() }, { "page", 1 }, { "per_page", records.size() } } },
        { "results", results }, { "group_by", AuthorCliJson::array() } };
}

// `id` is written as given, so the caller passes a whole address; `author_cli_author` below takes
// the bare key and adds the prefix itself. That freedom lets a test supply an author id that does
// not lead to an author.
AuthorCliJson author_cli_authorship(std::string const& id, std::string const& name)
{
    return { { "author_position", "middle" },
        { "author", { { "id", id }, { "display_name", name }, { "orcid", nullptr } } }, { "raw_author_name", name } };
}

// An author record with the members the command asks for.
AuthorCliJson author_cli_author(std::string const& key, std::string const& name, std::string const& orcid,
    AuthorCliJson institutions, int works, int cited)
{
    // An empty `orcid` is sent as null, not as an empty string. `summary_stats` is in the record
    // but not in the `select` the test expects, so `author_cli_selected` drops it from the answer.
    AuthorCliJson author { { "id", "https://openalex.org/" + key }, { "display_name", name },
        { "display_name_alternatives", AuthorCliJson::array({ name }) },
        { "orcid", orcid.empty() ? AuthorCliJson() : AuthorCliJson(orcid) },
        { "works_count", works }, { "cited_by_count", cited }, { "summary_stats", { { "h_index", 10 } } } };
    // Null leaves the member out altogether, while an empty array is sent as []. The tests use
    // both, so the command meets a missing list as well as an empty one.
    if (!institutions.is_null())
        author["last_known_institutions"] = std::move(institutions);
    return author;
}

// Sets up a temporary home with three folders: one whose settings hold an API key and a contact
// address, one with empty settings, and one that exists on disk but is not handed to the CLI. Each
// `run` starts the CLI afresh on a file of requests, so state passes between runs only through
// what is on disk.
class AuthorWorksCliTest : public ::testing::Test {
protected:
    AuthorWorksCliTest()
    {
        fs::create_directories(keyed);
        fs::create_directories(plain);
        fs::create_directories(closed_folder);
        // The slash in the key and the @ in the address both need percent-encoding in a query, so
        // the expected targets can show that it happens: `oa%2Fkey` and `me%40example.org`.
        test::write_text(keyed / ".orvantis" / "settings.json",
            AuthorCliJson { { "openalex", { { "api_key", "oa/key" }, { "polite_mailto", "me@example.org" } } } }
                .dump());
        test::write_text(plain / ".orvantis" / "settings.json", "{}");
    }

    // Written as a shell assignment. The single quotes protect the double quotes of the JSON, so
    // the address must not hold a single quote itself.
    static std::string environment(std::string const& openalex)
    {
        return "QUORVAL_SERVICE_URLS='" + AuthorCliJson { { "openalex", openalex } }.dump() + "'";
    }

    // `args` is nested twice: the outer object holds the command's parameters, and the one
    // parameter is itself called `args`, which is why the refusals in the second test speak of
    // "args `args`". The value may be an object or a positional array. `dump()` without
    // indentation keeps the request on one line, as the line-based input needs.
    static std::string call(std::string const& id, std::string const& command, AuthorCliJson const& args)
    {
        return AuthorCliJson { { "id", id }, { "cmd", command }, { "args", { { "args", args } } } }.dump();
    }

    // Runs the request lines with both universes open; the answers by id.
    std::map<std::string, std::pair<bool, AuthorCliJson>> run(std::string const& name, std::string const& env,
        std::vector<std::string> const& lines) const
    {
        // The run's name keeps the files of several runs in one home apart; reusing a name within
        // a test would overwrite the earlier files.
        auto const in = home.root() / (name + "-in.jsonl");
        auto const out = home.root() / (name + "-out.jsonl");
        std::string input;
        for (auto const& line : lines)
            input += line + "\n";
        test::write_text(in, input);
        int const status = test::run_cli_in_universes(env, { keyed.string(), plain.string() }, in, out);
        // A refused request still leaves the exit status at 0, since failures are reported in the
        // answers. EXPECT is needed here because ASSERT returns without a value and so does not
        // compile in a function that returns a map.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::map<std::string, std::pair<bool, AuthorCliJson>> answers;
        auto const text = test::read_text(out);
        std::size_t start = 0;
        // Takes one line per round: `start` moves to just after the newline found, then `end` to
        // the next one. Text after the last newline is not read as an answer.
        for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
            // With exceptions off, a line that is not JSON gives a discarded value, which is not
            // an object. Such lines, and objects without a text id, are skipped instead of failing
            // the run.
            auto line = AuthorCliJson::parse(text.substr(start, end - start), nullptr, false);
            if (!line.is_object() || !line.contains("id") || !line["id"].is_string())
                continue;
            // The presence of `ok` decides, not its value, so an answer of null still counts as
            // success. If an id came twice, the later line would replace the earlier.
            bool const ok = line.contains("ok");
            answers[line["id"].get<std::string>()] = { ok, ok ? line["ok"] : line["error"] };
        }
        return answers;
    }

    // Must stay ahead of the three paths, because members are initialised in declaration order and
    // each path is built from `home.root()`.
    test::TempHome home;
    fs::path const keyed = home.root() / "Keyed";
    fs::path const plain = home.root() / "Plain";
    fs::path const closed_folder = home.root() / "NotOpen";
};

// The requests whose `param` holds `value` (or, with an empty param, whose
// path is `value`), by their place in the server's log.
std::vector<std::pair<std::size_t, AuthorCliRequest>> author_cli_requests(
    std::vector<AuthorCliRequest> const& log, std::string const& param, std::string const& value)
{
    std::vector<std::pair<std::size_t, AuthorCliRequest>> found;
    for (std::size_t i = 0; i < log.size(); ++i) {
        // Parameter values are compared decoded, so a search is looked up as "Norese, Maria"
        // although the target carries `Norese%2C+Maria`. A path is compared without its query
        // string.
        auto const it = log[i].params.find(param);
        bool const matches = param.empty() ? log[i].path == value : it != log[i].params.end() && it->second == value;
        if (matches)
            found.emplace_back(i, log[i]);
    }
    return found;
}

// Cuts at 24 bytes, not characters: "A função retórica da " has 21 characters, but ç, ã and ó take
// two bytes each, which makes 24. A new expected title with accents must be counted the same way.
// A null title would throw here.
std::vector<std::string> author_cli_titles(AuthorCliJson const& works)
{
    std::vector<std::string> titles;
    for (auto const& item : works)
        titles.push_back(item["hit"]["title"].get<std::string>().substr(0, 24));
    return titles;
}

// Two CLI runs: the first builds the index, the second sends eight calls whose DOIs come partly
// from that index. The server's log is then checked call by call before the answers are, so a
// wrong request shows up apart from a wrong answer.
TEST_F(AuthorWorksCliTest, FindsTheAuthorThroughTheLibrarysDoisOrByNameAndListsTheWorks)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kAuthorCliElife));
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kAuthorCliSample));
    auto const elife = author_cli_fixture(kAuthorCliElife);
    // The order matters later: the eLife work is at 0 and the five sample works follow, so
    // `genuine[5]` is the ELECTRE III work that the search by name relies on.
    std::vector<AuthorCliJson> genuine { elife };
    auto const sample = author_cli_fixture(kAuthorCliSample);
    for (auto const& work : sample["results"])
        genuine.push_back(work);

    // The library: three paper folders with the DOIs of genuine works, indexed
    // as the program indexes them; the DOIs the front end sends come from there.
    auto const elife_doi = std::string(elife["doi"]).substr(std::string("https://doi.org/").size());
    test::write_text(keyed / "sankar-2014" / "metadata.yaml",
        "title: \"" + std::string(elife["title"]) + "\"\ndoi: \"" + elife_doi + "\"\n");
    test::write_text(keyed / "norese-2004" / "metadata.yaml",
        "title: \"ELECTRE III\"\ndoi: \"10.1016/j.landusepol.2004.08.009\"\n");
    test::write_text(keyed / "pilonidal-2009" / "metadata.yaml", "title: \"Skin Glue\"\ndoi: \"10.5580/1cbc\"\n");
    // Indexing gets an empty environment, so no service address is replaced for this run.
    auto const built
        = run("index", "", { call("index", "migrate_sidecars_to_index", { { "rootPath", keyed.string() } }) });
    ASSERT_TRUE(built.at("index").first) << built.at("index").second.dump();
    std::map<std::string, std::string> library_dois;
    {
        auto index = db::open_index_db(keyed);
        ASSERT_TRUE(index.has_value());
        // The return type is spelled out because the lambda leaves in two ways: with the map, or
        // through QV_TRY with the error of a failed prepare or step.
        auto rows = (*index)->call([](db::Connection& c) -> db::IndexResult<std::map<std::string, std::string>> {
            auto statement = QV_TRY(c.prepare("SELECT folder_path, doi FROM papers"));
            std::map<std::string, std::string> out;
            // Keyed by the last part of the folder path, so the lookups below use just the paper
            // folder's name, wherever the temporary home lies.
            while (QV_TRY(statement.step()))
                out[fs::path(statement.column_text(0)).filename().string()] = statement.column_text(1);
            return out;
        });
        ASSERT_TRUE(rows.has_value());
        library_dois = *rows;
        // Closed before the second run, in which another process opens the same universe.
        db::close_index_db(keyed);
    }
    // Checked before any lookup, because operator[] on a missing folder would quietly add an empty
    // DOI and the later calls would then test something else.
    ASSERT_EQ(library_dois.size(), 3u);
    ASSERT_EQ(library_dois["sankar-2014"], elife_doi);

    // Works the genuine records do not hold: one naming two different people
    // with one name key, one whose author id is no OpenAlex key.
    std::map<std::string, AuthorCliJson> by_doi;
    for (auto const& work : genuine) {
        if (work["doi"].is_string())
            by_doi[std::string(work["doi"]).substr(16)] = work;
    }
    // Both names fit "Ragni, L." but their ids differ, so this work can't settle who is meant. It
    // is asked for first, and the author must still come from the eLife work after it.
    by_doi["10.9999/twins"] = { { "id", "https://openalex.org/W1" }, { "doi", "https://doi.org/10.9999/twins" },
        { "title", "Twins" },
        { "authorships",
            AuthorCliJson::array({ author_cli_authorship("https://openalex.org/A111", "Laura Ragni"),
                author_cli_authorship("https://openalex.org/A222", "L. Ragni") }) } };
    // The name fits the one asked for exactly, so only the form of the id rules this author out;
    // the call is then expected to go on to the search by name.
    by_doi["10.9999/odd-key"] = { { "id", "https://openalex.org/W2" }, { "doi", "https://doi.org/10.9999/odd-key" },
        { "title", "Odd" },
        { "authorships",
            AuthorCliJson::array({ author_cli_authorship("https://openalex.org/works/W2", "Odd Person") }) } };

    // Kaisa Nieminen's key A5048302346 is absent on purpose of the "gone" call: her id is in the
    // eLife work, but her record is answered with 404. Of Laura Ragni's two institutions the first
    // is the one expected in the answer.
    std::map<std::string, AuthorCliJson> const authors {
        { "A5076825525",
            author_cli_author("A5076825525", "Laura Ragni", "https://orcid.org/0000-0002-3651-8966",
                AuthorCliJson::array({ { { "id", "https://openalex.org/I8204097" },
                                           { "display_name", "University of Tübingen" }, { "country_code", "DE" } },
                    { { "id", "https://openalex.org/I2" }, { "display_name", "Second" } } }),
                61, 2650) },
        { "A5065825020",
            author_cli_author("A5065825020", "Ioannis Xénarios", "", AuthorCliJson::array(), 300, 30000) },
        { "A5053746432",
            author_cli_author("A5053746432", "Christian S. Hardtke", "https://orcid.org/0000-0003-3203-1058",
                AuthorCliJson::array({ 17 }), 200, 9000) },
    };
    // Norese is found by name, through an alternative spelling.
    AuthorCliJson const norese_search = AuthorCliJson::array({
        author_cli_author("A1", "Franca Norese", "", nullptr, 1, 0),
        { { "id", "https://openalex.org/A5082396023" }, { "display_name", "Maria-Franca Bianchi" },
            { "display_name_alternatives", { 17, "M. F. Norese" } }, { "orcid", nullptr }, { "works_count", 150 },
            { "cited_by_count", -4 } },
    });
    // Only the title is removed, so this copy has the same citation count as the original. The
    // stable sort leaves it in first place, and the answer must drop it while keeping the work
    // behind it.
    AuthorCliJson untitled = genuine[5];
    untitled["title"] = nullptr;

    // Declared after the data its handlers capture by reference, so it is destroyed before them.
    // Moving it above `by_doi`, `authors` or `untitled` would let a handler outlive what it reads.
    quorval::testing::FakeHttpServer openalex;
    // One route serves two questions, told apart by the filter: works by DOI and works by author.
    // Any other filter gets an empty page.
    openalex.route("GET", "/works", [&](httplib::Request const& request, httplib::Response& response) {
        auto const filter = request.get_param_value("filter");
        auto const select = request.get_param_value("select");
        std::vector<AuthorCliJson> records;
        if (filter.starts_with("doi:")) {
            // Starts at 4 to pass "doi:". In "doi:10.9999/twins|10.7554/elife.01567" the bar is at
            // 17, so the first DOI is characters 4 to 16 and the next starts at 18. Works are
            // returned in the order asked, and a DOI not in the map is simply missing from the
            // page.
            for (std::size_t start = 4; start <= filter.size();) {
                auto const bar = std::min(filter.find('|', start), filter.size());
                if (auto const it = by_doi.find(filter.substr(start, bar - start)); it != by_doi.end())
                    records.push_back(it->second);
                start = bar + 1;
            }
        } else if (filter == "author.id:A5065825020") {
            // Only this author's list of works is limited; the DOI lookup and the author record
            // before it succeed. The reset is 7200 seconds away, which the message at the end must
            // give as about 2 h. The return keeps the normal page from overwriting this body.
            response.status = 429;
            response.set_header("x-ratelimit-remaining-usd", "0.0");
            response.set_header("x-ratelimit-reset", "7200");
            response.set_content(R"({"error":"Rate limit exceeded"})", "application/json");
            return;
        } else if (filter.starts_with("author.id:")) {
            // Every other author is given all six genuine works, whoever wrote them; the test is
            // about order and number, not authorship.
            records = genuine;
            if (filter == "author.id:A5082396023")
                records = { untitled, genuine[5] };
            auto const key = request.get_param_value("sort") == "publication_date:desc" ? "publication_date"
                                                                                          : "cited_by_count";
            // The server sorts, so the order the command shows depends on the `sort` it sent.
            // Publication dates are ISO text, where descending text order is also newest first;
            // citation counts compare as numbers. Equal keys keep their order.
            std::stable_sort(records.begin(), records.end(),
                [&](AuthorCliJson const& a, AuthorCliJson const& b) { return a[key] > b[key]; });
            // The min stops the list from growing: with 25 asked for and six works there, a plain
            // resize would add null records. A request without a numeric `per-page` makes stoul
            // throw.
            records.resize(std::min<std::size_t>(records.size(), std::stoul(request.get_param_value("per-page"))));
        }
        response.set_content(author_cli_page(records, select).dump(), "application/json");
    });
    openalex.route_prefix("GET", "/authors/", [&](httplib::Request const& request, httplib::Response& response) {
        auto const it = authors.find(request.path.substr(std::string("/authors/").size()));
        // An unknown key is a plain "not found", which the command is expected to report as no
        // author, not as an error.
        if (it == authors.end()) {
            response.status = 404;
            response.set_content(R"({"error":"Not Found","message":"not found"})", "application/json");
            return;
        }
        response.set_content(author_cli_selected(it->second, request.get_param_value("select")).dump(),
            "application/json");
    });
    openalex.route("GET", "/authors", [&](httplib::Request const& request, httplib::Response& response) {
        auto const search = request.get_param_value("search");
        // A failing search is expected to end the same way as an empty one: the call succeeds with
        // a null author.
        if (search == "Odd Person") {
            response.status = 503;
            response.set_content("busy", "text/plain");
            return;
        }
        std::vector<AuthorCliJson> found;
        // Franca Norese comes first but does not fit the given name Maria. The second record fits
        // only through "M. F. Norese", which stands behind a number in its list of alternatives,
        // so neither rank nor display name is enough to find it. Other searches return an empty
        // page.
        if (search == "Norese, Maria")
            found = { norese_search[0], norese_search[1] };
        response.set_content(author_cli_page(found, request.get_param_value("select")).dump(), "application/json");
    });

    auto const k = keyed.string();
    auto const p = plain.string();
    using Dois = std::vector<std::string>;
    auto const elife_in_library = library_dois["sankar-2014"];
    // `more` is taken by value and carries the optional members, such as `sort` and `limit`; the
    // three usual ones are set last and would replace any of the same name in it.
    auto const works_call = [](std::string const& id, std::string const& root, std::string const& name,
                                Dois const& dois, AuthorCliJson more = AuthorCliJson::object()) {
        more["rootPath"] = root;
        more["name"] = name;
        more["dois"] = dois;
        return call(id, "openalex_author_works", more);
    };
    // Of the four DOIs in "by-work", one is trimmed, one loses its address prefix, and the empty
    // one and the one with a bar are dropped, leaving `per-page=2`. A bar separates DOIs in the
    // filter and a comma separates filters, so "no-filter" has no usable DOI and goes straight to
    // the search. The limit of 100 becomes 25, and null for `sort` and `limit` gives most cited
    // first and 8.
    auto answers = run("works", environment(openalex.base_url()),
        {
            works_call("by-work", k, " Ragni, L. ",
                { " 10.9999/twins ", "https://doi.org/" + elife_in_library, "", "10.1/x|y" },
                { { "sort", "recent" }, { "limit", 100 } }),
            works_call(
                "by-name", p, "Norese, Maria", { elife_in_library }, { { "sort", nullptr }, { "limit", nullptr } }),
            works_call("gone", k, "Nieminen, Kaisa", { elife_in_library, library_dois["pilonidal-2009"] }),
            works_call("limited", k, "Xenarios, Ioannis", { library_dois["pilonidal-2009"], elife_in_library }),
            works_call("odd-key", p, "Odd Person", { "10.9999/odd-key" }),
            works_call("no-filter", p, "Adeodato, João", { "10.1/a|b", "10.2/c,d", "   " }),
            call("array", "openalex_author_works",
                AuthorCliJson::array(
                    { k, "Hardtke, C. S.", Dois { library_dois["norese-2004"], elife_in_library }, "Recent", 0 })),
            call("blank", "openalex_author_works", { { "rootPath", k }, { "name", " \t\u3000" } }),
        });
    auto const log = openalex.requests();
    std::string const auth = "&api_key=oa%2Fkey&mailto=me%40example.org";
    std::string const author_select = "select=id%2Cdisplay_name%2Cdisplay_name_alternatives%2Corcid%2Cworks_count"
                                      "%2Ccited_by_count%2Clast_known_institutions";
    std::string const work_select = "select=id%2Cdoi%2Ctitle%2Cdisplay_name%2Cpublication_year%2Cids%2Cauthorships"
                                    "%2Ccited_by_count%2Cprimary_location";

    // Each call's requests in the order sent, one after another; the targets
    // as sent, the authentication pairs last and only where set.
    struct Flow {
        // Names the call in the failure trace; it is not used to look up the answer.
        char const* call;
        std::vector<std::pair<std::string, std::string>> requests; // (param or "" for a path, value)
        // May be shorter than `requests`: a request without a target here is checked for its place
        // in the order but not for its exact text.
        std::vector<std::string> targets;
    };
    // Each value must occur once in the whole log, across all calls. That is why "gone" and
    // "limited" send the same two DOIs in opposite order: the filters differ as text, so each
    // request can be told apart. A new call must keep its requests distinct too.
    std::vector<Flow> const flows {
        { "by-work",
            { { "filter", "doi:10.9999/twins|10.7554/elife.01567" }, { "", "/authors/A5076825525" },
                { "filter", "author.id:A5076825525" } },
            { "/works?filter=doi%3A10.9999%2Ftwins%7C10.7554%2Felife.01567&per-page=2&select=id%2Cdoi%2Cauthorships"
                    + auth,
                "/authors/A5076825525?" + author_select + auth,
                "/works?filter=author.id%3AA5076825525&sort=publication_date%3Adesc&per-page=25&" + work_select
                    + auth } },
        { "by-name",
            { { "filter", "doi:10.7554/elife.01567" }, { "search", "Norese, Maria" },
                { "filter", "author.id:A5082396023" } },
            { "/works?filter=doi%3A10.7554%2Felife.01567&per-page=1&select=id%2Cdoi%2Cauthorships",
                "/authors?search=Norese%2C+Maria&per-page=10&" + author_select,
                "/works?filter=author.id%3AA5082396023&sort=cited_by_count%3Adesc&per-page=8&" + work_select } },
        { "gone", { { "filter", "doi:10.7554/elife.01567|10.5580/1cbc" }, { "", "/authors/A5048302346" } },
            { "/works?filter=doi%3A10.7554%2Felife.01567%7C10.5580%2F1cbc&per-page=2&select=id%2Cdoi%2Cauthorships"
                    + auth,
                "/authors/A5048302346?" + author_select + auth } },
        { "limited",
            { { "filter", "doi:10.5580/1cbc|10.7554/elife.01567" }, { "", "/authors/A5065825020" },
                { "filter", "author.id:A5065825020" } },
            {} },
        { "odd-key", { { "filter", "doi:10.9999/odd-key" }, { "search", "Odd Person" } }, {} },
        { "no-filter", { { "search", "Adeodato, João" } },
            { "/authors?search=Adeodato%2C+Jo%C3%A3o&per-page=10&" + author_select } },
        { "array",
            { { "filter", "doi:10.1016/j.landusepol.2004.08.009|10.7554/elife.01567" }, { "", "/authors/A5053746432" },
                { "filter", "author.id:A5053746432" } },
            { "/works?filter=doi%3A10.1016%2Fj.landusepol.2004.08.009%7C10.7554%2Felife.01567&per-page=2&select=id"
              "%2Cdoi%2Cauthorships"
                    + auth,
                "/authors/A5053746432?" + author_select + auth,
                "/works?filter=author.id%3AA5053746432&sort=cited_by_count%3Adesc&per-page=1&" + work_select
                    + auth } },
    };
    std::size_t counted = 0;
    for (auto const& flow : flows) {
        SCOPED_TRACE(flow.call);
        std::size_t previous = 0;
        for (std::size_t i = 0; i < flow.requests.size(); ++i) {
            auto const found = author_cli_requests(log, flow.requests[i].first, flow.requests[i].second);
            ASSERT_EQ(found.size(), 1u) << flow.requests[i].second;
            // The log index gives the order within one call. The first request has nothing before
            // it, and the order of the calls among themselves is left open.
            EXPECT_TRUE(i == 0 || found[0].first > previous) << "sent after the one before";
            previous = found[0].first;
            if (i < flow.targets.size())
                EXPECT_EQ(found[0].second.target, flow.targets[i]);
            // The agent must agree with the query: with the authentication pairs at the end it
            // carries the contact address, without them it is the default. For flows that list no
            // targets this checks only that the two agree.
            EXPECT_EQ(found[0].second.header("User-Agent"),
                found[0].second.target.ends_with(auth) ? "orvantis/1.0 (mailto:me@example.org)"
                                                       : std::string(net::kDefaultUserAgent));
        }
        counted += flow.requests.size();
    }
    // Nothing else went out: no author search after a found author, the
    // key that is no OpenAlex key never in a path, nothing for a blank name.
    std::string sent;
    for (auto const& request : log)
        sent += request.target + "\n";
    EXPECT_EQ(log.size(), counted) << sent;

    // "limited" is the one call allowed to fail; a missing author is a success with null in it.
    for (auto const& [id, answer] : answers)
        EXPECT_TRUE(answer.first || id == "limited") << id << ": " << answer.second.dump();

    // Through the DOIs: the twins' work is passed over, the eLife work names
    // her once; her works newest first, cut to 25, without abstracts.
    auto const& by_work = answers["by-work"].second;
    // Comparing the dump checks the order of the members as well as their values, since
    // `ordered_json` keeps the order in which the CLI wrote them. The ORCID comes back without its
    // address prefix.
    EXPECT_EQ(by_work["author"].dump(),
        R"({"id":"A5076825525","displayName":"Laura Ragni","institution":"University of Tübingen","worksCount":61,)"
        R"("citedByCount":2650,"orcid":"0000-0002-3651-8966","matchedBy":"work"})");
    EXPECT_EQ(author_cli_titles(by_work["works"]),
        (std::vector<std::string> { "Patriotism as criterion ", "Automated quantitative h", "A função retórica da ",
            "Skin Glue Improves Outco", "ELECTRE III as a support", "Survey of Cultural Resou" }));
    // The eLife work is second by date. Its whole text is compared, so an extra member, an
    // abstract for instance, would fail here.
    EXPECT_EQ(by_work["works"][1].dump(),
        R"({"hit":{"canonicalId":"doi:10.7554/elife.01567","kind":"doi","value":"10.7554/elife.01567",)"
        R"("title":"Automated quantitative histology reveals vascular morphodynamics during Arabidopsis hypocotyl )"
        R"(secondary growth","authors":["Martial Sankar","Kaisa Nieminen","Laura Ragni","Ioannis Xénarios",)"
        R"("Christian S. Hardtke"],"year":2014,"doi":"10.7554/elife.01567","source":"openalex",)"
        R"("url":"https://doi.org/10.7554/elife.01567"},"citedByCount":45})");

    // By name: found through an alternative spelling; no institution, no
    // ORCID, a negative count as null; the untitled work left out.
    auto const& by_name = answers["by-name"].second;
    EXPECT_EQ(by_name["author"].dump(),
        R"({"id":"A5082396023","displayName":"Maria-Franca Bianchi","institution":null,"worksCount":150,)"
        R"("citedByCount":null,"orcid":null,"matchedBy":"name"})");
    EXPECT_EQ(author_cli_titles(by_name["works"]), (std::vector<std::string> { "ELECTRE III as a support" }));
    // This same count makes the work the most cited of the six, which is why the "array" call, cut
    // to one work, returns it as well.
    EXPECT_EQ(by_name["works"][0]["citedByCount"], 106);

    // The array form: "Recent" is not "recent", 0 asks for one work; an
    // institution that is no object names none.
    auto const& array = answers["array"].second;
    EXPECT_EQ(array["author"]["institution"], nullptr);
    EXPECT_EQ(array["author"]["matchedBy"], "work");
    EXPECT_EQ(author_cli_titles(array["works"]), (std::vector<std::string> { "ELECTRE III as a support" }));

    // Four different routes to the same answer: a 404 for the author's key, a 503 from the search,
    // a search without results, and a name of blanks only, where U+3000 counts as blank too and
    // `dois` may be missing.
    for (char const* id : { "gone", "odd-key", "no-filter", "blank" })
        EXPECT_EQ(answers[id].second.dump(), R"({"author":null,"works":[]})") << id;
    EXPECT_FALSE(answers["limited"].first);
    EXPECT_EQ(answers["limited"].second,
        "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 2 h)");
}

// Sends malformed arguments next to two well-formed calls, one to a service that is gone and one
// for a folder that isn't open, all in one run, so a refusal must not stop the requests after it.
TEST_F(AuthorWorksCliTest, ArgumentsAreReadFirstAndAFailedServiceFindsNobody)
{
    std::string closed;
    {
        // Lives just long enough to obtain a loopback address; the address is copied out, and
        // after this scope nothing answers there.
        quorval::testing::FakeHttpServer gone;
        closed = gone.base_url();
    }
    auto const k = keyed.string();
    // The "twice" request is written by hand because a JSON object built here can't hold `name`
    // two times. The folder is pasted in unescaped, so its path must contain no quotes or
    // backslashes.
    auto answers = run("failures", environment(closed),
        {
            call("transport", "openalex_author_works",
                { { "rootPath", k }, { "name", "Ragni, L." }, { "dois", AuthorCliJson::array({ "10.1/a" }) } }),
            call("no-name", "openalex_author_works", { { "rootPath", k } }),
            call("no-root", "openalex_author_works", { { "name", "x" } }),
            call("short", "openalex_author_works", AuthorCliJson::array({ k })),
            call("long", "openalex_author_works",
                AuthorCliJson::array({ k, "x", AuthorCliJson::array(), "recent", 3, 4 })),
            call("negative", "openalex_author_works", { { "rootPath", k }, { "name", "x" }, { "limit", -1 } }),
            call("dois-text", "openalex_author_works", { { "rootPath", k }, { "name", "x" }, { "dois", "10.1/a" } }),
            call("dois-null", "openalex_author_works", { { "rootPath", k }, { "name", "x" }, { "dois", nullptr } }),
            call("sort-number", "openalex_author_works", { { "rootPath", k }, { "name", "x" }, { "sort", 1 } }),
            R"({"id":"twice","cmd":"openalex_author_works","args":{"args":{"rootPath":")" + k
                + R"(","name":"a","name":"b"}}})",
            call("not-open", "openalex_author_works", { { "rootPath", closed_folder.string() }, { "name", " " } }),
        });

    // The service out of reach counts as nobody found, and says so plainly.
    ASSERT_TRUE(answers["transport"].first) << answers["transport"].second.dump();
    EXPECT_EQ(answers["transport"].second.dump(), R"({"author":null,"works":[]})");

    std::string const wrapped = "invalid args `args` for command `openalex_author_works`: ";
    // Compared with the cases of the first test, these mark the edges: a limit of 0 is accepted
    // but -1 is not, and null is fine for `sort` and `limit` but not for `dois`, which may only be
    // left out.
    for (auto const& [id, sentence] : std::vector<std::pair<std::string, std::string>> {
             { "no-name", "missing field `name`" },
             { "no-root", "missing field `rootPath`" },
             { "short", "invalid length 1, expected struct OpenAlexAuthorWorksArgs with 5 elements" },
             { "long", "invalid length 6, expected fewer elements in array" },
             { "negative", "invalid value: integer `-1`, expected u32" },
             { "dois-text", "invalid type: string \"10.1/a\", expected a sequence" },
             { "dois-null", "invalid type: null, expected a sequence" },
             { "sort-number", "invalid type: integer `1`, expected a string" },
             { "twice", "duplicate field `name`" },
         }) {
        EXPECT_FALSE(answers[id].first) << id;
        EXPECT_EQ(answers[id].second, wrapped + sentence) << id;
    }
    // A folder that is not an open universe is refused before anything runs,
    // a blank name included.
    EXPECT_FALSE(answers["not-open"].first);
    // Only the folder's name is looked for, so the wording of the refusal may change. The blank
    // name shows the order of the checks: in an open universe it would have succeeded with no
    // author.
    EXPECT_NE(answers["not-open"].second.dump().find(closed_folder.filename().string()), std::string::npos)
        << answers["not-open"].second.dump();
}

} // namespace
} // namespace quorval
