// arxiv_import and paper_attach_arxiv through quorval-cli, with arXiv (its
// query API and its site) a loopback fake named by QUORVAL_SERVICE_URLS.
// Each run is its own process and so has its own arXiv limiter: runs that
// fetch a record go in parallel instead of waiting five seconds apiece.
#include "tests/support/cli_runner.h"
#include "db/index_db.h"
#include "db/sqlite.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;
using ArxivCliJson = nlohmann::json;

namespace {

// The feed the query API answers for `id`: one entry titled after the id, so
// each run of the table below has a record of its own.
std::string arxiv_cli_feed(std::string const& id)
{
    // The id goes in twice, once with a v1 suffix in the entry's address and once in its title.
    // The feed also has an id and a title of its own ahead of the entry, so a reader that took the
    // first match would come away with "arXiv Query".
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <id>https://arxiv.org/api/feedid</id>
  <title>arXiv Query</title>
  <entry>
    <id>http://arxiv.org/abs/)" + id + R"(v1</id>
    <title>Analytical Engines, Volume )" + id + R"(</title>
    <published>2023-01-01T00:00:00Z</published>
    <summary>On engines.</summary>
    <author><name>Ada Lovelace</name></author>
    <arxiv:primary_category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
    <category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
</feed>
)";
}

// A one-page PDF of plain text lines.
std::string arxiv_cli_pdf()
{
    test::PdfMaker pdf;
    auto& page = pdf.add_page();
    // Sixty lines, 12 points apart, run from y = 760 down to 760 - 12 * 59 = 52, so the last one
    // still lies above the page's lower edge.
    for (int line = 0; line < 60; ++line)
        page.text(72, 760 - 12 * line, 10, "The engine weaves algebraical patterns just as the loom weaves flowers.");
    return pdf.bytes();
}

// Gives each test a fresh temporary home, an empty universe and a fake arXiv that already answers
// record queries. PDF routes are left to the tests, so an id without one stands for a missing PDF.
class ArxivCliTest : public ::testing::Test {
protected:
    ArxivCliTest()
    {
        fs::create_directories(universe);
        // The answer depends on `id_list` alone and the handler captures nothing, so parallel runs
        // share no test state through it. The id 2301.09999 is set aside for a failing API; any
        // other id gets a record.
        arxiv.route("GET", "/api/query", [](httplib::Request const& request, httplib::Response& response) {
            auto const id = request.get_param_value("id_list");
            if (id == "2301.09999") {
                response.status = 500;
                response.set_content("down", "text/plain");
                return;
            }
            response.set_content(arxiv_cli_feed(id), "application/atom+xml");
        });
    }

    std::string environment() const
    {
        // The JSON is full of double quotes, so single quotes carry it through the shell
        // unchanged. Both service names point at the one fake server, which therefore sees and
        // counts the requests for either.
        return "QUORVAL_SERVICE_URLS='"
            + ArxivCliJson { { "arxiv", arxiv.base_url() }, { "arxiv_export", arxiv.base_url() } }.dump() + "'";
    }

    // quorval-cli's answers to `commands`, by request id.
    std::map<int, ArxivCliJson> run(std::string const& name, std::vector<ArxivCliJson> const& commands,
        std::string const& extra_environment = "", std::optional<fs::path> open = std::nullopt) const
    {
        // The file names come from `name`, so runs that overlap need different names or they would
        // write over each other's input and output.
        auto const in = home.root() / (name + "-in.jsonl");
        auto const out = home.root() / (name + "-out.jsonl");
        {
            // The inner block closes the stream, which flushes it, before the program opens the
            // same file for reading.
            std::ofstream input(in);
            for (auto const& command : commands)
                input << command.dump() << "\n";
        }
        std::string const command = environment() + " " + extra_environment + " " + QV_CLI_PATH + " < " + in.string()
            + " > " + out.string() + " 2>/dev/null";
        // The universe opened is the fixture's unless the caller names another. The parent folder
        // inside a command does not choose it, so a caller with its own universe has to pass it in
        // both places.
        int const status = test::run_cli_in_universes(environment() + " " + extra_environment, { open.value_or(universe).string() }, in, out);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::ifstream lines(out);
        // Callers index this map with `[]`. A request that got no answer then reads as a null
        // value, on which `contains("ok")` is false, so the test fails with "null" printed.
        std::map<int, ArxivCliJson> answers;
        for (std::string line; std::getline(lines, line);) {
            auto json = ArxivCliJson::parse(line);
            // A line without a numeric id answers none of the commands and is passed over.
            if (!json.contains("id") || !json["id"].is_number())
                continue;
            // The id first: in an assignment the moved-from right side is evaluated before the left.
            auto const id = json["id"].get<int>();
            answers[id] = std::move(json);
        }
        return answers;
    }

    static ArxivCliJson import_command(int id, std::string const& input, std::string const& parent)
    {
        return { { "id", id }, { "cmd", "arxiv_import" }, { "args", { { "urlOrId", input }, { "parentDir", parent } } } };
    }

    static ArxivCliJson attach_command(int id, std::string const& root, std::string const& paper, std::string const& input)
    {
        // Unlike arxiv_import, this command takes a single parameter that is itself called `args`,
        // hence the second level of nesting.
        return { { "id", id }, { "cmd", "paper_attach_arxiv" },
            { "args", { { "args", { { "rootPath", root }, { "paperId", paper }, { "urlOrId", input } } } } } };
    }

    std::set<std::string> universe_entries() const
    {
        // Paper folders are what the tests look for here, so `.orvantis`, which is there without
        // any import, is left out. An empty set means that no import left anything.
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(universe)) {
            if (entry.path().filename() != ".orvantis")
                names.insert(entry.path().filename().string());
        }
        return names;
    }

    // `universe` is built from `home`, and members are initialised in the order they are declared,
    // so `home` has to stay first.
    test::TempHome home;
    fs::path const universe = home.root() / "Universe";
    quorval::testing::FakeHttpServer arxiv;
};

std::vector<std::string> arxiv_cli_keys(ArxivCliJson const& record)
{
    // ArxivCliJson sorts its keys, so this list shows which keys exist but not the order in which
    // they were sent.
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    return keys;
}

TEST_F(ArxivCliTest, ImportWritesTheFolderAndAnswersEveryKey)
{
    auto const pdf = arxiv_cli_pdf();
    // The route has no version in it although the input below ends in v2: the import has to drop
    // the version before it builds the PDF address, or the download finds no route.
    arxiv.serve("/pdf/2301.00001.pdf", pdf, "application/pdf");

    auto answers = run("import", { import_command(1, "https://arxiv.org/abs/2301.00001v2", universe.string()) });

    ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    auto const& result = answers[1]["ok"];
    // nlohmann's json sorts keys; the order on the wire is checked below on the raw line.
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_TRUE(result["code"].is_null());
    // The program picks the folder's name, so the test takes it from the answer and derives the
    // other expected paths from it.
    fs::path const folder = result["folderPath"].get<std::string>();
    auto const id = folder.filename().string();
    EXPECT_EQ(folder.parent_path(), universe);
    EXPECT_EQ(result["pdfPath"], (folder / (id + ".pdf")).string());
    EXPECT_EQ(result["metadataPath"], (folder / "metadata.yaml").string());

    auto const metadata = test::read_text(folder / "metadata.yaml");
    EXPECT_NE(metadata.find("arxiv_id: \"2301.00001\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("title: \"Analytical Engines, Volume 2301.00001\""), std::string::npos) << metadata;
    // The recorded address is the public one, even though the bytes came from the loopback server.
    EXPECT_NE(metadata.find("pdf_url: \"https://arxiv.org/pdf/2301.00001.pdf\""), std::string::npos) << metadata;
    auto const stored = test::read_text(folder / (id + ".pdf"));
    EXPECT_TRUE(stored.starts_with("%PDF-"));
    // Stored through the compressor, which keeps the original when rewriting gains nothing.
    EXPECT_LE(stored.size(), pdf.size());
    auto const attachments = ArxivCliJson::parse(test::read_text(folder / "attachments.json"));
    ASSERT_EQ(attachments["items"].size(), 1u);
    EXPECT_EQ(attachments["items"][0]["path"], id + ".pdf");
    EXPECT_EQ(attachments["items"][0]["kind"], "pdf");
    EXPECT_EQ(attachments["items"][0]["isMain"], true);
    EXPECT_EQ(attachments["items"][0]["url"], "https://arxiv.org/pdf/2301.00001.pdf");
}

TEST_F(ArxivCliTest, ResultKeysComeInTheirOrder)
{
    // This test does not use `run`, because parsing into ArxivCliJson would lose the key order it
    // is here to check. It searches the raw output text instead.
    auto const out = home.root() / "order-out.jsonl";
    auto const in = home.root() / "order-in.jsonl";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the program starts. The second command names a paper that does not exist and a blank
    // input; the expected "empty input" shows that the input is checked before the folder.
    std::ofstream(in) << import_command(1, "no id at all", universe.string()).dump() << "\n"
                      << attach_command(2, universe.string(), "x", " ").dump() << "\n";
    ASSERT_EQ(WEXITSTATUS(test::run_cli_in_universes(environment(), { universe.string() }, in, out)), 0);
    auto const text = test::read_text(out);
    EXPECT_NE(text.find(R"({"ok":false,"folderPath":null,"pdfPath":null,"metadataPath":null,)"
                        R"("error":"could not parse arXiv id from: no id at all","code":"parse-error"})"),
        std::string::npos) << text;
    EXPECT_NE(text.find(R"({"ok":false,"arxivId":null,"downloadedPdf":false,"metadataPath":null,)"
                        R"("error":"empty input","code":"parse-error"})"),
        std::string::npos) << text;
}

TEST_F(ArxivCliTest, DuplicatesAreRefusedByIdWithoutNetworkAndByTitle)
{
    {
        // The index is held only within this block, so it is released before the program opens the
        // same universe.
        auto index = db::open_index_db(universe);
        ASSERT_TRUE(index.has_value()) << index.error().text();
        // Each row can match in one way only: p1 has an arXiv id and no title, p2 a title and no
        // id. The title of p2 differs from the feed's in case and punctuation, so a match needs
        // both to be disregarded.
        auto done = (*index)->call([](db::Connection& c) {
            return c.exec("INSERT INTO papers (id, folder_path, arxiv_id, title) VALUES "
                          "('p1', '/u/p1', '2301.00001', NULL), ('p2', '/u/p2', NULL, 'Analytical engines - volume 2301.00002');");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // The first input carries a prefix and a version, and both must go before 2301.00001 can match
    // the stored row.
    auto answers = run("dups", { import_command(1, "arXiv:2301.00001v3", universe.string()),
                                   import_command(2, "2301.00002", universe.string()) });

    EXPECT_EQ(answers[1]["ok"], (ArxivCliJson { { "ok", false }, { "folderPath", "/u/p1" }, { "pdfPath", nullptr },
                                    { "metadataPath", nullptr }, { "error", "already imported: 2301.00001" },
                                    { "code", "already-imported" } }));
    // The folder is the one of the stored paper, while the title in the message is the one just
    // fetched from the feed, not the stored spelling.
    EXPECT_EQ(answers[2]["ok"], (ArxivCliJson { { "ok", false }, { "folderPath", "/u/p2" }, { "pdfPath", nullptr },
                                    { "metadataPath", nullptr },
                                    { "error", "a paper with this title is already in the library: Analytical Engines, Volume 2301.00002" },
                                    { "code", "duplicate-title" } }));
    auto const requests = arxiv.requests();
    ASSERT_EQ(requests.size(), 1u); // The title check's record fetch only.
    EXPECT_EQ(requests[0].query, "id_list=2301.00002");
    EXPECT_TRUE(universe_entries().empty());
}

// One row of the failure table. The id selects the fake's reply, names the run's files and
// universe, and labels the row in a failed check.
struct ArxivCliFailure {
    std::string id;
    char const* code;
    std::string error;
};

TEST_F(ArxivCliTest, EveryFailureAnswersItsCodeAndLeavesNoFolder)
{
    auto const pdf = arxiv_cli_pdf();
    auto const address = [](std::string const& id) { return "https://arxiv.org/pdf/" + id + ".pdf"; };
    // One arXiv id per row; its PDF route shows the failure.
    arxiv.serve("/pdf/2301.00012.pdf", pdf, "application/pdf", 502);
    // The next routes separate the two checks on a download: 00014 sends real PDF bytes under the
    // wrong content type, and 00015 sends the right type with bytes that are no PDF.
    arxiv.serve("/pdf/2301.00013.pdf", "<html>sign in</html>", "text/html");
    arxiv.serve("/pdf/2301.00014.pdf", pdf, "application/octet-stream");
    arxiv.serve("/pdf/2301.00015.pdf", "Not a PDF at all", "application/pdf");
    // The first row fails at the record query and the others at the PDF. 2301.00011 has no route
    // at all, which gives the 404. When the HTML fallback fails as well, the message holds both
    // reasons but the code stays that of the API failure.
    std::vector<ArxivCliFailure> const rows = {
        { "2301.09999", "network",
            "arxiv API returned HTTP 500 (try again in a minute - the API is sometimes flaky)"
            " (HTML fallback also failed: arxiv id not found: 2301.09999)" },
        { "2301.00011", "not-found", "PDF download failed with HTTP 404 for " + address("2301.00011") },
        { "2301.00012", "network", "PDF download failed with HTTP 502 for " + address("2301.00012") },
        { "2301.00013", "not-found", "expected PDF but got Content-Type 'text/html' for " + address("2301.00013") },
        { "2301.00014", "not-found",
            "expected PDF but got Content-Type 'application/octet-stream' for " + address("2301.00014") },
        { "2301.00015", "not-found", "downloaded file is not a PDF (missing %PDF- header) from " + address("2301.00015") },
    };
    // The futures are kept in row order, so `runs[i]` belongs to `rows[i]` whichever run ends
    // first.
    std::vector<std::future<std::map<int, ArxivCliJson>>> runs;
    for (auto const& row : rows)
        runs.push_back(std::async(std::launch::async, [this, id = row.id] {
            // A universe each: two programs may not hold one universe at once.
            auto const own = home.root() / ("fail-" + id);
            fs::create_directories(own);
            auto answers = run("fail-" + id, { import_command(1, id, own.string()) }, "", own);
            // The check sits inside the task and looks at that run's own universe, so a leftover
            // is reported against the import that made it.
            for (auto const& entry : fs::directory_iterator(own))
                EXPECT_EQ(entry.path().filename(), ".orvantis") << "a failed import left " << entry.path();
            return answers;
        }));
    // A parent that is a file: the folder cannot be made.
    test::write_text(home.root() / "plain-file", "x");
    // This run uses the fixture's universe, which none of the parallel runs opens, so it can go on
    // beside them.
    auto blocked = run("fail-folder", { import_command(1, "2301.00017", (home.root() / "plain-file").string()) });

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        // `get` waits for the run to end and hands over its answers; it can be called only once
        // for each future.
        auto answers = runs[i].get();
        auto const& result = answers[1]["ok"];
        EXPECT_EQ(arxiv_cli_keys(result).size(), 6u);
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["code"], rows[i].code) << result.dump();
        EXPECT_EQ(result["error"], rows[i].error);
        EXPECT_TRUE(result["folderPath"].is_null());
        EXPECT_TRUE(result["pdfPath"].is_null());
        EXPECT_TRUE(result["metadataPath"].is_null());
    }
    EXPECT_TRUE(universe_entries().empty());
    // A parent that is no folder of the open universe is refused before the import starts.
    EXPECT_EQ(blocked[1]["error"],
        "access denied: `parentDir` is not inside an open universe: " + (home.root() / "plain-file").string())
        << blocked[1].dump();
}

TEST_F(ArxivCliTest, AttachFillsThePaperAndFetchesItsPdf)
{
    auto const paper = universe / "paper-1";
    // The title is there to be replaced by the record's. The other three fields are absent from
    // the feed and must survive the attach.
    test::write_text(paper / "metadata.yaml",
        "title: \"Old\"\ndoi: \"10.1000/kept\"\nvenue: \"ICML\"\nreading_status: \"read\"\n");
    arxiv.serve("/pdf/2301.00021.pdf", arxiv_cli_pdf(), "application/pdf");

    // Only the first command should succeed. The other four each fail on one thing: a paper id
    // with a path in it, a paper that is not there, an input without an id, and a root that is not
    // open.
    auto answers = run("attach", {
        attach_command(1, universe.string(), "paper-1", "https://arxiv.org/abs/2301.00021v3"),
        attach_command(2, universe.string(), "../paper-1", "2301.00021"),
        attach_command(3, universe.string(), "missing", "2301.00021"),
        attach_command(4, universe.string(), "paper-1", "no id"),
        { { "id", 5 }, { "cmd", "paper_attach_arxiv" }, { "args", { { "args", { { "rootPath", "/x" } } } } } },
    });

    // Comparing the whole object also catches a key that is added or lost, which checks on single
    // fields would let through.
    EXPECT_EQ(answers[1]["ok"], (ArxivCliJson { { "ok", true }, { "arxivId", "2301.00021" }, { "downloadedPdf", true },
                                    { "metadataPath", (paper / "metadata.yaml").string() }, { "error", nullptr },
                                    { "code", nullptr } }));
    auto const metadata = test::read_text(paper / "metadata.yaml");
    EXPECT_NE(metadata.find("title: \"Analytical Engines, Volume 2301.00021\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("doi: \"10.1000/kept\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("venue: \"ICML\""), std::string::npos) << metadata;
    // The value was written with quotes above and is expected without them, so the test does not
    // ask for the old line to be kept as it was.
    EXPECT_NE(metadata.find("reading_status: read"), std::string::npos) << metadata;
    EXPECT_TRUE(test::read_text(paper / "paper-1.pdf").starts_with("%PDF-"));
    // Without an attachments.json the list built from the folder already
    // holds the new PDF, so nothing is written.
    EXPECT_FALSE(fs::exists(paper / "attachments.json"));

    EXPECT_EQ(answers[2]["ok"]["error"],
        "invalid paper id: \"../paper-1\" (a paper id is one folder name directly in the universe root)");
    EXPECT_EQ(answers[2]["ok"]["code"], "parse-error");
    EXPECT_EQ(answers[3]["ok"]["error"], "paper folder not found: " + (universe / "missing").string());
    EXPECT_EQ(answers[3]["ok"]["code"], "not-found");
    EXPECT_EQ(answers[4]["ok"]["error"], "could not parse arxiv id from input");
    // This refusal is a plain `error` beside the id, not a record under `ok`. It comes before any
    // complaint about the missing `paperId` and `urlOrId`.
    EXPECT_EQ(answers[5], (ArxivCliJson { { "id", 5 },
                              { "error", "access denied: `rootPath` is not an open universe: /x" } }));
    // One record query and one PDF download, both for the first command. The third command had a
    // usable id, so the count also shows that the folder is looked up before anything is fetched.
    EXPECT_EQ(arxiv.requests().size(), 2u);
}

} // namespace
