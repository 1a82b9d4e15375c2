// The NeurIPS, PMLR and OpenReview imports as quorval-cli runs them through
// `manual_import`, against loopback stand-ins of the proceedings sites and
// both OpenReview API hosts: the proceedings records with their fallbacks
// (the metadata document, the PDF address built when a page names none),
// the duplicate rules of each importer, and every key of the result record.
#include "tests/support/cli_runner.h"
#include "db/index_db.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

using ProceedingsCliJson = nlohmann::ordered_json;

// Page and PDF addresses share this hash, which is what lets the importer get from one to the
// other.
constexpr char const* kProceedingsCliHash = "fedcba9876543210fedcba9876543210";
// Public addresses and loopback paths both start with this directory, so the two cannot drift
// apart.
constexpr char const* kProceedingsCliNeuripsDir = "/paper_files/paper/2022";

// Compared as an ordered list with the keys of each answer, so the record's key order counts too.
// `ordered_json` keeps keys as they were written, which a sorting JSON type would not.
std::vector<std::string> const kProceedingsCliResultKeys
    = { "ok", "mode", "folderPath", "pdfPath", "metadataPath", "error", "code", "snapshotStatus", "snapshotDetail" };

// Each PDF served here carries its paper's title as page text.
std::string proceedings_cli_pdf(std::string const& line)
{
    test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 14, line);
    return pdf.bytes();
}

// Nothing is escaped, so the name and content must be free of double quotes and other characters
// special to HTML.
std::string proceedings_cli_meta(std::string const& name, std::string const& content)
{
    return "<meta name=\"" + name + "\" content=\"" + content + "\">";
}

// Only the kind `Abstract` lives under `/hash/`; any other goes under `/file/`. So "Paper" with
// "pdf" gives `/paper_files/paper/2022/file/`, then the hash, then `-Paper.pdf`.
std::string proceedings_cli_neurips_file(std::string const& kind, std::string const& extension)
{
    return std::string(kProceedingsCliNeuripsDir) + (kind == "Abstract" ? "/hash/" : "/file/") + kProceedingsCliHash
        + "-" + kind + "." + extension;
}

// Keeps the record's own order, so the comparison notices a moved key as well as a missing one.
std::vector<std::string> proceedings_cli_keys(ProceedingsCliJson const& object)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// quorval-cli's answers by request id.
std::map<int, ProceedingsCliJson> proceedings_cli_run(test::TempHome const& home, std::vector<ProceedingsCliJson> const& calls,
    std::string const& environment, std::vector<std::string> const& roots)
{
    // Fixed names in the test's own home: a second run there would overwrite them.
    auto const in = home.root() / "proceedings-in.jsonl";
    auto const out = home.root() / "proceedings-out.jsonl";
    {
        // The block ends the stream's life, so all calls are on disk before the CLI opens the
        // file.
        std::ofstream input(in);
        for (auto const& call : calls)
            input << call.dump() << "\n";
    }
    std::string const command = environment + " " + QV_CLI_PATH + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    // With roots given, the helper launches the CLI from the separate parts and the command string
    // above is not used.
    int const status = roots.empty() ? std::system(command.c_str()) : test::run_cli_in_universes(environment, roots, in, out);
    // A non-zero exit is recorded without stopping, because a function that returns a value cannot
    // use an ASSERT.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream lines(out);
    std::map<int, ProceedingsCliJson> answers;
    for (std::string line; std::getline(lines, line);) {
        auto answer = ProceedingsCliJson::parse(line);
        // Strict on purpose: a line without an integer id, an event included, fails the test
        // instead of being passed over.
        if (answer.contains("id") && answer["id"].is_number_integer()) {
            // Copied out before the move below, because assigning a Json value empties `answer`
            // before a key on the left side would be read from it.
            int const id = answer["id"].get<int>();
            answers[id] = std::move(answer);
        }
        else
            ADD_FAILURE() << "an answer to no request: " << line;
    }
    return answers;
}

// Always the object form without a title, so each title checked below must come from the pages or
// the API. The inner `args` object is the single parameter of `manual_import`.
ProceedingsCliJson proceedings_cli_call(int id, std::string const& url_or_id, fs::path const& universe)
{
    return { { "id", id }, { "cmd", "manual_import" },
        { "args", { { "args", { { "urlOrId", url_or_id }, { "parentDir", universe.string() } } } } } };
}

// Needs a successful result, since `metadataPath` is null otherwise. If the file does not parse,
// the failure is recorded and an empty record is returned, so the caller's comparisons fail
// instead of crashing.
records::PaperMetadata proceedings_cli_metadata(ProceedingsCliJson const& result)
{
    auto meta = records::parse_metadata_yaml(test::read_text(result["metadataPath"].get<std::string>()));
    EXPECT_TRUE(meta.has_value()) << meta.error();
    return meta.value_or(records::PaperMetadata {});
}

TEST(ImportProceedingsCli, NeuripsPmlrAndOpenReviewThroughManualImport)
{
    // Stands before any set-up, so a skipped run creates no folders and starts no servers.
    QV_SKIP_WITHOUT_PDF_ENGINE();
    test::TempHome home;
    auto const universe = home.root() / "Universe";
    fs::create_directories(universe);

    // One server per host, so that each host's requests can be counted on their own.
    // `openreview_v2` is given no pages, which forces the fallback to version 1.
    quorval::testing::FakeHttpServer neurips;
    quorval::testing::FakeHttpServer pmlr;
    quorval::testing::FakeHttpServer openreview_v2;
    quorval::testing::FakeHttpServer openreview_v1;

    // NeurIPS: a page that names no PDF and no metadata document, so the PDF
    // address is built from the input's parts.
    neurips.serve(proceedings_cli_neurips_file("Abstract", "html"),
        "<html><head>" + proceedings_cli_meta("citation_title", "Graph Kernels at Scale")
            + proceedings_cli_meta("citation_author", "Lee, Min") + proceedings_cli_meta("citation_publication_date", "2022")
            + "</head><body></body></html>",
        "text/html");
    // Served at the one address the importer has to build; a wrongly built address would find
    // nothing and imports 1 and 2 would fail.
    neurips.serve(proceedings_cli_neurips_file("Paper", "pdf"), proceedings_cli_pdf("Graph Kernels at Scale"),
        "application/pdf");
    // PMLR: one paper with its own PDF link, one already in the library.
    pmlr.serve("/v162/zhou22b.html",
        "<html><head>" + proceedings_cli_meta("citation_title", "Robust Bandits with Delays")
            + proceedings_cli_meta("citation_author", "Zhou, Wei") + proceedings_cli_meta("citation_publication_date", "2022/06/28")
            + "</head><body><div id=\"abstract\">Delays hurt.</div>"
              "<a href=\"zhou22b/zhou22b.pdf\">Download PDF</a><a href=\"zhou22b/zhou22b-supp.pdf\">Supplementary</a>"
              "</body></html>",
        "text/html");
    // The page links to `zhou22b/zhou22b.pdf`, which from `/v162/zhou22b.html` resolves to this
    // path. The supplementary link is not served, so picking it would fail the import.
    pmlr.serve("/v162/zhou22b/zhou22b.pdf", proceedings_cli_pdf("Robust Bandits with Delays"), "application/pdf");
    // Only a title and no PDF: the import has to stop at the title check.
    pmlr.serve("/v162/known22a.html",
        "<html><head>" + proceedings_cli_meta("citation_title", "A Paper We Already Have Here")
            + "</head><body></body></html>",
        "text/html");
    // OpenReview: the note is on version 1 only.
    openreview_v1.serve("/notes", R"({"notes":[{"id":"SJx9Ab1cZq","content":{"title":"Calibrated Forecasts Revisited",)"
                                  R"("authors":["Ann Example"],"venueid":"ICLR.cc/2021/Conference"}}]})");
    // The host that has the note has the PDF too; version 2 has neither.
    openreview_v1.serve("/pdf", proceedings_cli_pdf("Calibrated Forecasts Revisited"), "application/pdf");

    // What the index already holds: a PMLR title and an OpenReview note.
    {
        // The block drops the database handle before the CLI opens the same index.
        auto db = db::open_index_db(universe);
        ASSERT_TRUE(db.has_value()) << db.error().text();
        // The first title differs from the served page only in letter case. The second row shares
        // nothing with call 6 but the note id, so only the id can give that match. The folders are
        // not created on disk; the refusals just have to report these paths.
        auto const done = (*db)->call([](db::Connection& c) {
            return c.exec("INSERT INTO papers (id, folder_path, title, openreview_id) VALUES "
                          "('k1', '/lib/known', 'A paper we already have here', NULL), "
                          "('k2', '/lib/noted', 'Something Else Entirely', 'HkAlready1');");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // The input carries the public host, and the environment below sends the traffic to loopback.
    // The stored metadata must therefore show public addresses and no loopback ones.
    std::string const neurips_pdf_address = std::string("https://proceedings.neurips.cc") + proceedings_cli_neurips_file("Paper", "pdf");
    // The two OpenReview names are easy to swap: `openreview_api` is version 1 and
    // `openreview_api2` is version 2, which is asked first.
    std::string const environment = "QUORVAL_SERVICE_URLS='"
        + ProceedingsCliJson { { "neurips", neurips.base_url() }, { "pmlr", pmlr.base_url() },
              { "openreview_api", openreview_v1.base_url() }, { "openreview_api2", openreview_v2.base_url() } }
              .dump()
        + "'";
    // Calls 1 and 2 are the same on purpose, and NeurIPS must accept both. Call 3 is a bare PMLR
    // id, 4 and 6 hit the seeded index rows, 5 needs the version 1 fallback, and 7 asks for a page
    // that is not served.
    auto const answers = proceedings_cli_run(home,
        { proceedings_cli_call(1, neurips_pdf_address, universe), proceedings_cli_call(2, neurips_pdf_address, universe),
            proceedings_cli_call(3, "pmlr-v162-zhou22b", universe),
            proceedings_cli_call(4, "https://proceedings.mlr.press/v162/known22a.html", universe),
            proceedings_cli_call(5, "https://openreview.net/forum?id=SJx9Ab1cZq", universe),
            proceedings_cli_call(6, "https://openreview.net/pdf?id=HkAlready1", universe),
            proceedings_cli_call(7, "https://proceedings.mlr.press/v162/missing22z.html", universe) },
        environment, { universe.string() });
    // The lookups below use `at`, which throws for an absent id, so a missing answer is reported
    // here first.
    ASSERT_EQ(answers.size(), 7u);
    for (auto const& [id, answer] : answers) {
        SCOPED_TRACE(answer.dump());
        ASSERT_TRUE(answer.contains("ok"));
        EXPECT_EQ(proceedings_cli_keys(answer["ok"]), kProceedingsCliResultKeys);
        // The snapshot keys are present but null for all three importers, on success and on
        // failure alike.
        EXPECT_TRUE(answer["ok"]["snapshotStatus"].is_null());
        EXPECT_TRUE(answer["ok"]["snapshotDetail"].is_null());
    }

    // Both NeurIPS imports succeed, into two folders.
    std::vector<std::string> neurips_folders;
    for (int const id : { 1, 2 }) {
        // Reading a key from a const Json requires that it exists, which the loop above has
        // already asserted.
        auto const& result = answers.at(id)["ok"];
        ASSERT_EQ(result["ok"], true) << result.dump();
        EXPECT_EQ(result["mode"], "neurips");
        EXPECT_TRUE(result["error"].is_null() && result["code"].is_null());
        fs::path const folder = result["folderPath"].get<std::string>();
        EXPECT_EQ(folder.parent_path(), universe);
        EXPECT_EQ(result["pdfPath"], (folder / (folder.filename().string() + ".pdf")).string());
        EXPECT_EQ(result["metadataPath"], (folder / "metadata.yaml").string());
        EXPECT_TRUE(fs::is_regular_file(folder / "attachments.json"));
        auto const meta = proceedings_cli_metadata(result);
        EXPECT_EQ(meta.title, "Graph Kernels at Scale");
        // The page gives "Lee, Min" and the record stores "Min Lee": the parts around the comma
        // are swapped.
        EXPECT_EQ(meta.authors, (std::vector<std::string> { "Min Lee" }));
        // The page names no PDF, so this address was built from the input's parts and comes out
        // equal to the input.
        EXPECT_EQ(meta.pdf_url, neurips_pdf_address);
        neurips_folders.push_back(folder.string());
    }
    // The same paper imported twice gets two separate folders, so the second import cannot
    // overwrite the first.
    EXPECT_NE(neurips_folders[0], neurips_folders[1]);

    auto const& pmlr_result = answers.at(3)["ok"];
    ASSERT_EQ(pmlr_result["ok"], true) << pmlr_result.dump();
    EXPECT_EQ(pmlr_result["mode"], "pmlr");
    auto const pmlr_meta = proceedings_cli_metadata(pmlr_result);
    EXPECT_EQ(pmlr_meta.title, "Robust Bandits with Delays");
    // The input was only `pmlr-v162-zhou22b`; its volume `v162` and key `zhou22b` make up this
    // page address.
    EXPECT_EQ(pmlr_meta.url, "https://proceedings.mlr.press/v162/zhou22b.html");
    // The page's relative link is resolved against the public page address, not against the
    // loopback server that delivered it.
    EXPECT_EQ(pmlr_meta.pdf_url, "https://proceedings.mlr.press/v162/zhou22b/zhou22b.pdf");
    EXPECT_EQ(pmlr_meta.abstract, "Delays hurt.");

    // The titles match although "Paper We Already Have Here" is capitalised only on the page. The
    // error quotes the page's spelling, while the folder comes from the index row.
    EXPECT_EQ(answers.at(4)["ok"],
        (ProceedingsCliJson { { "ok", false }, { "mode", "pmlr" }, { "folderPath", "/lib/known" }, { "pdfPath", nullptr },
            { "metadataPath", nullptr },
            { "error", "a paper with this title is already in the library: A Paper We Already Have Here" },
            { "code", "duplicate-title" }, { "snapshotStatus", nullptr }, { "snapshotDetail", nullptr } }));

    auto const& openreview_result = answers.at(5)["ok"];
    ASSERT_EQ(openreview_result["ok"], true) << openreview_result.dump();
    EXPECT_EQ(openreview_result["mode"], "openreview");
    auto const openreview_meta = proceedings_cli_metadata(openreview_result);
    EXPECT_EQ(openreview_meta.openreview_id, "SJx9Ab1cZq");
    EXPECT_EQ(openreview_meta.venue_id, "ICLR.cc/2021/Conference");
    EXPECT_EQ(openreview_meta.url, "https://openreview.net/forum?id=SJx9Ab1cZq");
    // Version 2 was asked first, and the PDF came from the host that had the note.
    ASSERT_EQ(openreview_v2.requests().size(), 1u);
    // The note is looked up by the id taken from the forum address.
    EXPECT_EQ(openreview_v2.requests()[0].query, "id=SJx9Ab1cZq");
    // Two requests, the note and then its PDF, both belong to call 5. Call 6 therefore reached
    // neither host: its id was found in the index first.
    ASSERT_EQ(openreview_v1.requests().size(), 2u);
    EXPECT_EQ(openreview_v1.requests()[1].path, "/pdf");

    // The note id is read from the `id` parameter of a PDF address just as from a forum address,
    // and the folder is that of the seeded row.
    EXPECT_EQ(answers.at(6)["ok"],
        (ProceedingsCliJson { { "ok", false }, { "mode", "openreview" }, { "folderPath", "/lib/noted" },
            { "pdfPath", nullptr }, { "metadataPath", nullptr }, { "error", "already imported: HkAlready1" },
            { "code", "already-imported" }, { "snapshotStatus", nullptr }, { "snapshotDetail", nullptr } }));

    // The message names the public address even though the loopback server gave the answer. There
    // is no earlier paper to point to, so the folder is null.
    EXPECT_EQ(answers.at(7)["ok"],
        (ProceedingsCliJson { { "ok", false }, { "mode", "pmlr" }, { "folderPath", nullptr }, { "pdfPath", nullptr },
            { "metadataPath", nullptr },
            { "error", "PMLR page not found: https://proceedings.mlr.press/v162/missing22z.html" },
            { "code", "not-found" }, { "snapshotStatus", nullptr }, { "snapshotDetail", nullptr } }));

    // Four papers were stored; nothing else was left behind.
    std::size_t folders = 0;
    // Names starting with a dot, such as the index folder, count as 0. The total is two NeurIPS
    // folders, one PMLR and one OpenReview; a leftover of calls 4, 6 or 7 would raise it.
    for (auto const& entry : fs::directory_iterator(universe))
        folders += entry.path().filename().string().starts_with(".") ? 0 : 1;
    EXPECT_EQ(folders, 4u);
}

} // namespace
