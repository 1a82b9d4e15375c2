// openreview_import and paper_attach_openreview through quorval-cli, with the
// two OpenReview API hosts loopback fakes named by QUORVAL_SERVICE_URLS: a
// version 2 host that knows one note and a version 1 host that knows
// another, each serving the note's PDF.
#include "tests/support/cli_runner.h"
#include "db/index_db.h"
#include "db/sqlite.h"
#include "support/fake_http_server.h"
#include "support/pdf_engine.h"
#include "support/pdf_maker.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;
using OpenReviewCliJson = nlohmann::json;

namespace {

// Makes a real one-page PDF, since the import has to accept the download as a PDF. Its text is the
// title the version 2 host gives for the note.
std::string openreview_cli_pdf()
{
    test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 14, "Sparse Graphs, Learned Quickly");
    return pdf.bytes();
}

// Holds a universe and both fake API hosts for one test. Requests go to the CLI in batches, and
// the fakes record what they were asked, so a test can also prove that a refusal came before any
// network call.
class OpenReviewCliTest : public ::testing::Test {
protected:
    // Routes are set once the members exist. The handlers capture nothing, so they depend on no
    // state of the fixture.
    OpenReviewCliTest()
    {
        fs::create_directories(universe);
        // Version 2 knows "v2NoteAbc1"; "v1NoteAbc1" only version 1 has.
        v2.route("GET", "/notes", [](httplib::Request const& request, httplib::Response& response) {
            if (request.get_param_value("id") != "v2NoteAbc1") {
                response.status = 404;
                response.set_content(R"({"name":"NotFoundError","message":"The Note was not found"})",
                    "application/json");
                return;
            }
            // In version 2 each content field is wrapped in an object with a "value" key. The
            // version 1 answer further down has the title as a plain string, so both shapes are
            // covered.
            response.set_content(R"({"notes":[{"id":"v2NoteAbc1","content":{
                "title":{"value":"Sparse Graphs, Learned Quickly"},"authors":{"value":["Ada Lovelace"]},
                "venue":{"value":"ICLR 2024 poster"},"venueid":{"value":"ICLR.cc/2024/Conference"}}}]})",
                "application/json");
        });
        v2.route("GET", "/pdf", [](httplib::Request const& request, httplib::Response& response) {
            if (request.get_param_value("id") == "v2NoteAbc1")
                response.set_content(openreview_cli_pdf(), "application/pdf");
            else
                response.status = 404;
        });
        // Knows the one note that version 2 answers with 404, which forces the lookup to go on to
        // the second host.
        v1.route("GET", "/notes", [](httplib::Request const& request, httplib::Response& response) {
            if (request.get_param_value("id") != "v1NoteAbc1") {
                response.status = 404;
                return;
            }
            response.set_content(R"({"notes":[{"id":"v1NoteAbc1","content":{"title":"Old Engines of Thought"}}]})",
                "application/json");
        });
        // Sends an HTML page with no error status set, so the content type is what tells the
        // importer that this is no PDF.
        v1.route("GET", "/pdf", [](httplib::Request const&, httplib::Response& response) {
            response.set_content("<html>log in</html>", "text/html");
        });
    }

    // Gives a shell-style assignment that maps each service name to its loopback address. The JSON
    // has double quotes inside, hence the single quotes around it, and the value itself must
    // contain no single quote.
    std::string environment() const
    {
        return "QUORVAL_SERVICE_URLS='"
            + OpenReviewCliJson { { "openreview_api2", v2.base_url() }, { "openreview_api", v1.base_url() } }.dump()
            + "'";
    }

    // quorval-cli's answers to `commands`, by request id, and the raw lines.
    std::map<int, OpenReviewCliJson> run(std::string const& name, std::vector<OpenReviewCliJson> const& commands,
        std::string* raw = nullptr) const
    {
        // `name` goes into both file names, so two runs in one test would not overwrite each
        // other.
        auto const in = home.root() / (name + "-in.jsonl");
        auto const out = home.root() / (name + "-out.jsonl");
        {
            std::ofstream input(in);
            for (auto const& command : commands)
                input << command.dump() << "\n";
        }
        int const status = test::run_cli_in_universes(environment(), { universe.string() }, in, out);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // nlohmann::json sorts object keys when it parses, so a test that cares about the order of
        // the keys has to search the raw text.
        if (raw)
            *raw = test::read_text(out);
        std::ifstream lines(out);
        std::map<int, OpenReviewCliJson> answers;
        for (std::string line; std::getline(lines, line);) {
            auto json = OpenReviewCliJson::parse(line);
            // Events and other lines without a numeric id are dropped here; they can still be
            // found in `raw`.
            if (!json.contains("id") || !json["id"].is_number())
                continue;
            auto const id = json["id"].get<int>();
            answers[id] = std::move(json);
        }
        return answers;
    }

    // The import takes its arguments directly under "args", whereas the attach command below wraps
    // them in a second "args".
    static OpenReviewCliJson import_command(int id, std::string const& input, std::string const& parent)
    {
        return { { "id", id }, { "cmd", "openreview_import" },
            { "args", { { "urlOrId", input }, { "parentDir", parent } } } };
    }

    static OpenReviewCliJson attach_command(int id, std::string const& root, std::string const& paper,
        std::string const& input)
    {
        return { { "id", id }, { "cmd", "paper_attach_openreview" },
            { "args", { { "args", { { "rootPath", root }, { "paperId", paper }, { "urlOrId", input } } } } } };
    }

    // Names in the universe apart from ".orvantis", so a test can compare the whole set and notice
    // a folder left behind by a refused import. A set is used because directory iteration has no
    // fixed order.
    std::set<std::string> universe_entries() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(universe)) {
            if (entry.path().filename() != ".orvantis")
                names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Must come before `universe`, whose path is built from it.
    test::TempHome home;
    fs::path const universe = home.root() / "Universe";
    quorval::testing::FakeHttpServer v2;
    quorval::testing::FakeHttpServer v1;
};

TEST_F(OpenReviewCliTest, ImportStoresTheNoteAndAnswersEveryKeyInOrder)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    std::string raw;
    // The first input is a link inside other text with an extra query parameter. The second is a
    // bare id, which the import does not accept. The third is a PDF link to the note that only
    // version 1 has.
    auto answers = run("import",
        { import_command(1, "see https://openreview.net/forum?id=v2NoteAbc1&referrer=x", universe.string()),
            import_command(2, "v2NoteAbc1", universe.string()),
            import_command(3, "https://openreview.net/pdf?id=v1NoteAbc1", universe.string()) },
        &raw);

    // There are two levels of "ok": the outer one says the command ran, the inner one whether the
    // import succeeded. A refused import is therefore still an outer "ok". The reference stays
    // good while later lookups add to the map, as std::map does not move its elements.
    auto const& result = answers[1]["ok"];
    ASSERT_EQ(result["ok"], true) << answers[1].dump();
    fs::path const folder = result["folderPath"].get<std::string>();
    // The new paper's id is not known beforehand, so it is taken from the answered folder. The PDF
    // name, the id in metadata.yaml and the attachment path must then all agree with it.
    auto const id = folder.filename().string();
    EXPECT_EQ(folder.parent_path(), universe);
    EXPECT_EQ(result["pdfPath"], (folder / (id + ".pdf")).string());
    EXPECT_EQ(result["metadataPath"], (folder / "metadata.yaml").string());
    auto const metadata = test::read_text(folder / "metadata.yaml");
    EXPECT_NE(metadata.find("openreview_id: \"v2NoteAbc1\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("id: \"" + id + "\""), std::string::npos) << metadata;
    auto const attachments = OpenReviewCliJson::parse(test::read_text(folder / "attachments.json"));
    ASSERT_EQ(attachments["items"].size(), 1u);
    // The path is stored relative to the paper's folder, unlike the absolute paths in the answer.
    EXPECT_EQ(attachments["items"][0]["path"], id + ".pdf");
    EXPECT_EQ(attachments["items"][0]["isMain"], true);

    // Searched in the raw line to pin the key order, and to show that unused fields are sent as
    // null and not left out.
    EXPECT_NE(raw.find(R"({"ok":false,"folderPath":null,"pdfPath":null,"metadataPath":null,)"
                       R"("error":"could not parse OpenReview id from: v2NoteAbc1","code":"parse-error"})"),
        std::string::npos) << raw;
    // Version 1 had the note; its PDF host sent a page instead.
    EXPECT_EQ(answers[3]["ok"]["code"], "not-found");
    EXPECT_EQ(answers[3]["ok"]["error"], "OpenReview sent text/html instead of a PDF for v1NoteAbc1");
    // Three requests leave one folder. The third found its note and failed only at the PDF, and it
    // too must leave nothing behind.
    EXPECT_EQ(universe_entries(), (std::set<std::string> { id }));
}

// Needs no PDF engine, because both imports stop before a PDF is fetched.
TEST_F(OpenReviewCliTest, DuplicatesAreRefusedByIdWithoutARequestAndByTitle)
{
    {
        // The block makes sure the index handle is gone before the CLI opens the same universe.
        auto index = db::open_index_db(universe);
        ASSERT_TRUE(index.has_value()) << index.error().text();
        // p1 has the OpenReview id but no title, and p2 the title but no id, so each row can match
        // by one check only. The stored title and author differ from the note's in case,
        // punctuation and the shortened first name, and still count as the same paper.
        auto done = (*index)->call([](db::Connection& c) {
            return c.exec("INSERT INTO papers (id, folder_path, openreview_id, title) VALUES "
                          "('p1', '/u/p1', 'v1NoteAbc1', NULL), ('p2', '/u/p2', NULL, 'Sparse graphs: learned quickly');"
                          "INSERT INTO authors (paper_id, position, name) VALUES ('p2', 0, 'A. Lovelace');");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    auto answers = run("dups", { import_command(1, "https://openreview.net/forum?id=v1NoteAbc1", universe.string()),
                                   import_command(2, "https://openreview.net/forum?id=v2NoteAbc1", universe.string()) });

    // "/u/p1" does not exist on disk; the answer repeats the folder stored in the row of the paper
    // that is already there.
    EXPECT_EQ(answers[1]["ok"],
        (OpenReviewCliJson { { "ok", false }, { "folderPath", "/u/p1" }, { "pdfPath", nullptr },
            { "metadataPath", nullptr }, { "error", "already imported: v1NoteAbc1" }, { "code", "already-imported" } }));
    EXPECT_EQ(answers[2]["ok"],
        (OpenReviewCliJson { { "ok", false }, { "folderPath", "/u/p2" }, { "pdfPath", nullptr },
            { "metadataPath", nullptr },
            { "error", "a paper with this title is already in the library: Sparse Graphs, Learned Quickly" },
            { "code", "duplicate-title" } }));
    EXPECT_TRUE(v1.requests().empty()); // The id check asks nobody.
    // The title is not known until the note has been fetched, so this check costs one request.
    // That it stays at one shows the PDF was not asked for.
    ASSERT_EQ(v2.requests().size(), 1u);
    EXPECT_EQ(v2.requests()[0].query, "id=v2NoteAbc1");
    EXPECT_TRUE(universe_entries().empty());
}

TEST_F(OpenReviewCliTest, AttachLinksThePaperAndTheRowsGuardItsPaths)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    auto const paper = universe / "paper-1";
    // The file starts with a title and a venue that both differ from the note's, and a reading
    // status the note knows nothing of, to show which fields an attach replaces.
    test::write_text(paper / "metadata.yaml", "title: \"Mine\"\nvenue: \"Workshop\"\nreading_status: \"read\"\n");

    std::string raw;
    // One good request, then four that fail for different reasons: a path as paper id, a root that
    // is no open universe, an unknown paper, and an input of blanks.
    auto answers = run("attach",
        { attach_command(1, universe.string(), "paper-1", "https://openreview.net/forum?id=v2NoteAbc1"),
            attach_command(2, universe.string(), "../paper-1", "https://openreview.net/forum?id=v2NoteAbc1"),
            attach_command(3, (home.root() / "elsewhere").string(), "paper-1",
                "https://openreview.net/forum?id=v2NoteAbc1"),
            attach_command(4, universe.string(), "missing", "https://openreview.net/forum?id=v2NoteAbc1"),
            attach_command(5, universe.string(), "paper-1", "   ") },
        &raw);

    EXPECT_EQ(answers[1]["ok"],
        (OpenReviewCliJson { { "ok", true }, { "openreviewId", "v2NoteAbc1" }, { "downloadedPdf", true },
            { "metadataPath", (paper / "metadata.yaml").string() }, { "error", nullptr }, { "code", nullptr } }))
        << answers[1].dump();
    auto const metadata = test::read_text(paper / "metadata.yaml");
    // The user's title stays, the venue "Workshop" gives way to the note's, and the id is added.
    // The reading status keeps its value but is written back without quotes, so the search text
    // has none.
    EXPECT_NE(metadata.find("title: \"Mine\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("venue: \"ICLR 2024 poster\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("openreview_id: \"v2NoteAbc1\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("reading_status: read"), std::string::npos) << metadata;
    // The download is stored under the paper's folder name, and its first bytes show that it is
    // the PDF itself.
    EXPECT_TRUE(test::read_text(paper / "paper-1.pdf").starts_with("%PDF-"));

    // The rows refuse a paper id that is more than one name, and a root that
    // is no open universe, before the body runs.
    EXPECT_EQ(answers[2]["error"], "`paperId` must be a plain file name: ../paper-1") << answers[2].dump();
    EXPECT_TRUE(answers[3].contains("error")) << answers[3].dump();
    EXPECT_FALSE(answers[3].contains("ok"));
    // This refusal and the next come from the command's body, so they sit in the inner object
    // under "ok", while requests 2 and 3 have a top-level "error".
    EXPECT_EQ(answers[4]["ok"]["error"], "paper folder not found: " + (universe / "missing").string());
    EXPECT_NE(raw.find(R"({"ok":false,"openreviewId":null,"downloadedPdf":false,"metadataPath":null,)"
                       R"("error":"empty input","code":"parse-error"})"),
        std::string::npos) << raw;
    EXPECT_EQ(v2.requests().size(), 2u); // The one note and its PDF.
}

TEST_F(OpenReviewCliTest, AttachNeverFollowsALinkOutOfTheUniverse)
{
    // The text is valid metadata on purpose: if a link were followed, the file would read well, so
    // a parse error cannot be what stops the attach.
    std::string const secret = "title: \"s3cr3t\"\n";
    test::write_text(home.root() / "home" / ".ssh" / "id_rsa", secret);
    test::write_text(home.root() / "elsewhere" / "metadata.yaml", secret);
    // Two kinds of link are tried: "keyed" is a real folder whose metadata.yaml points outside,
    // and "linked" is itself a link to an outside folder.
    fs::create_directories(universe / "keyed");
    fs::create_symlink(home.root() / "home" / ".ssh" / "id_rsa", universe / "keyed" / "metadata.yaml");
    fs::create_directory_symlink(home.root() / "elsewhere", universe / "linked");

    auto answers = run("attach-links",
        { attach_command(1, universe.string(), "linked", "https://openreview.net/forum?id=v2NoteAbc1"),
            attach_command(2, universe.string(), "keyed", "https://openreview.net/forum?id=v2NoteAbc1") });
    for (int id : { 1, 2 }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answers[id]["ok"]["ok"], false) << answers[id].dump();
        // The check looks at the start of the message only, which both cases share.
        EXPECT_TRUE(answers[id]["ok"]["error"].get<std::string>().starts_with("access denied: ")) << answers[id].dump();
    }
    EXPECT_EQ(test::read_text(home.root() / "home" / ".ssh" / "id_rsa"), secret);
    EXPECT_EQ(test::read_text(home.root() / "elsewhere" / "metadata.yaml"), secret);
    // The one entry is metadata.yaml, so no PDF was written through the folder link.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root() / "elsewhere"), fs::directory_iterator()), 1) << "nothing added";
    // Replacing the link with a regular file would also leave the target unchanged, so the link
    // itself is checked.
    EXPECT_TRUE(fs::is_symlink(universe / "keyed" / "metadata.yaml"));
    // The refusal comes before the note is looked up, which is why this test runs without a PDF
    // engine.
    EXPECT_TRUE(v2.requests().empty());
}

} // namespace
