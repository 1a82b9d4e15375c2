// The manual import as quorval-cli runs it, with every outside service and
// every pasted address on loopback servers: each kind of input reaches its
// importer, a DOI and a PDF address become paper folders with every key of
// the result record written, failed downloads leave nothing behind, a page
// that is no PDF goes to the web import, and a DOI already in the index is
// refused whatever its letter case.
#include "base/json.h"
#include "net/service_urls.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/image_pdf.h"
#include "support/index_fixture.h"
#include "support/pdf_maker.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// The checks of answers 15, 17 and 18 accept this error text or a result whose mode is `web` or
// `web-pdf`. The text must match the importer's wording exactly, or those answers fall through to
// the mode check.
constexpr std::string_view kManualCliWebStub = "the web page import is not built yet";

// One page with nothing drawn on it: it counts as a PDF but offers no page text to take a title
// from, so the title expected for request 12 has to come from the address.
std::string manual_cli_pdf()
{
    test::PdfMaker pdf;
    pdf.add_page();
    return pdf.bytes();
}

// Every service of the table on one loopback server.
std::string manual_cli_service_urls(std::string const& base)
{
    // The names come from the service table itself, so a service added there is redirected here
    // without a change to this test.
    Json urls = Json::object();
    // The cast relies on the enumerators running from 0 to `kServiceCount - 1` without gaps.
    for (std::size_t i = 0; i < net::kServiceCount; ++i)
        urls[std::string(net::service_name(static_cast<net::Service>(i)))] = base;
    // The result is a shell assignment to be put in front of a command. The single quotes keep the
    // shell from touching the JSON's double quotes and braces, so no address may contain a single
    // quote.
    return "QUORVAL_SERVICE_URLS='" + urls.dump() + "'";
}

// quorval-cli's answers to `requests`, by request id.
std::map<int, Json> manual_cli_run(test::TempHome const& home, std::vector<Json> const& requests,
    std::string const& environment, std::vector<std::string> const& roots)
{
    // The names are fixed, so a later run in the same home overwrites both files. That works
    // because runs follow one another and the answers are in memory before this function returns.
    auto const in = home.root() / "manual-in.jsonl";
    auto const out = home.root() / "manual-out.jsonl";
    {
        // The inner block closes the stream, which flushes the requests to disk before the CLI
        // starts reading them.
        std::ofstream input(in);
        for (auto const& request : requests)
            input << request.dump() << "\n";
    }
    std::string const command
        = environment + " " + QV_CLI_PATH + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    // The command string serves only a call without roots; with roots, the helper gets the
    // environment and both files and does the launching.
    int const status = roots.empty() ? std::system(command.c_str()) : test::run_cli_in_universes(environment, roots, in, out);
    // An ASSERT cannot be used in a function that returns a value, so a bad exit code is recorded
    // and the answers are still read.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream lines(out);
    std::map<int, Json> answers;
    for (std::string line; std::getline(lines, line);) {
        auto answer = Json::parse(line);
        if (!answer.contains("id"))
            continue; // An event.
        // The id first: the assignment's right side is moved from before its left side is read.
        int const id = answer["id"].get<int>();
        // A second answer with the same id would replace the first, so the caller's size check
        // proves that each request id was answered, not that it was answered once.
        answers[id] = std::move(answer);
    }
    return answers;
}

// The outer `args` holds the command's parameters, and the command has one parameter that is
// itself called `args`. Request 21 thus goes out as
// {"id":21,"cmd":"manual_import","args":{"args":{"urlOrId":"10.1000/1"}}}. The inner value may be
// an object or an array.
Json manual_cli_request(int id, Json args)
{
    return Json { { "id", id }, { "cmd", "manual_import" }, { "args", { { "args", std::move(args) } } } };
}

// Returns the keys in the order the record holds them, so comparing with a fixed list checks order
// as well as completeness.
std::vector<std::string> manual_cli_keys(Json const& record)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    return keys;
}

// The order is part of the expectation and is not alphabetical. Each import record of the first
// run is held against it, so adding, dropping or moving a key in the record means changing this
// list.
std::vector<std::string> const kManualCliResultKeys
    = { "ok", "mode", "folderPath", "pdfPath", "metadataPath", "error", "code", "snapshotStatus", "snapshotDetail" };

// A failure as the record writes it: every key, the absent ones null.
Json manual_cli_failure(Json mode, std::string const& error, std::string const& code, Json folder = nullptr)
{
    // `mode` and `folder` are Json so that either can be null or a string. Inputs refused early
    // and failed downloads have a null mode; only the duplicate at the end names a folder, that of
    // the earlier import.
    return Json { { "ok", false }, { "mode", std::move(mode) }, { "folderPath", std::move(folder) },
        { "pdfPath", nullptr }, { "metadataPath", nullptr }, { "error", error }, { "code", code },
        { "snapshotStatus", nullptr }, { "snapshotDetail", nullptr } };
}

// Call it only for a successful result: on a failure `metadataPath` is null and reading it as a
// string throws.
records::PaperMetadata manual_cli_metadata(Json const& result)
{
    auto parsed = records::parse_metadata_yaml(test::read_text(result["metadataPath"].get<std::string>()));
    // The message is evaluated only when the check fails, so `error()` is not reached while a
    // value is present.
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    // After a parse failure the caller goes on with an empty record, and its field checks then
    // fail one by one instead of crashing.
    return parsed.value_or(records::PaperMetadata {});
}

// Three CLI runs share one home: the first answers all 21 requests, the second brings the new
// folders into the index, and the third repeats a DOI against that index. The order matters,
// because the last check needs the folder from the first run and the index from the second.
TEST(ManualImportCli, ImportsEveryKindOfInputAgainstLoopbackServices)
{
    test::TempHome home;
    auto const universe = home.root() / "Universe";
    fs::create_directories(universe);
    // Indexed arXiv papers: the arXiv import stops at its index check, so
    // nothing waits for the arXiv rate limit.
    db::test::run_universe_sql(universe,
        "INSERT INTO papers (id, folder_path, arxiv_id) VALUES ('p1', '/lib/p1', '2301.01234'),"
        " ('p2', '/lib/p2', '5678.12345');");

    quorval::testing::FakeHttpServer services; // Every outside service: nothing is found there.
    quorval::testing::FakeHttpServer site;     // The addresses the user pastes.
    auto const small_pdf = manual_cli_pdf();
    auto const big_pdf = test::gradient_image_pdf();
    // The underscore, hyphen, inner dot and later query string each put one rule of the
    // address-to-title conversion to work.
    site.serve("/papers/deep_learning-survey.v2.pdf", small_pdf, "application/pdf");
    site.serve("/UPPER.PDF", small_pdf, "application/pdf");
    site.serve("/big.pdf", big_pdf, "application/pdf");
    // This page exists but fails, whereas `/missing.pdf` is not served at all; the two must end in
    // different error codes.
    site.serve("/broken.pdf", "down for maintenance", "text/plain", 500);
    // The address promises a PDF and the server sends HTML, so the import has to judge by the
    // response and not by the suffix.
    site.serve("/landing.pdf", "<html><head><title>Landing</title></head></html>", "text/html; charset=utf-8");
    // The trailing slash means that this path does not end in `.pdf`, although one of its segments
    // does.
    site.serve("/paper.pdf/", "<html><head><title>Folder</title></head></html>", "text/html");
    site.serve("/blog/post", "<html><head><title>A Post</title></head></html>", "text/html");

    auto const root = universe.string();
    auto const with_root = [&root](std::string input) { return Json { { "urlOrId", std::move(input) }, { "parentDir", root } }; };
    Json doi = with_root("10.1000/182");
    // Four entries must come out as two authors: the first is trimmed, the empty one dropped, and
    // the third then equals the first and is dropped as a repeat.
    doi["authors"] = { " Zuz Rorirori ", "", "Zuz Rorirori", "Alan Turing" };
    std::string const neurips = "https://proceedings.neurips.cc/paper_files/paper/2023/hash/"
                                "0123456789abcdef0123456789abcdef-Abstract-Conference.html";
    // The ids tie this list to the checks below, which look up answers by number. Request 19 uses
    // the array form (address, parent folder, title), 20 passes a null title, and 21 leaves out
    // `parentDir`.
    std::vector<Json> const requests = {
        manual_cli_request(1, doi),
        manual_cli_request(2, with_root("  \n ")),
        manual_cli_request(3, with_root("a paper title typed in plain words")),
        manual_cli_request(4, with_root("2301.01234")),
        manual_cli_request(5, with_root("10.48550/arXiv.2301.01234")),
        manual_cli_request(6, with_root("10.1234/5678.12345")),
        manual_cli_request(7, with_root("https://arxiv.org/pdf/2301.01234v3.pdf")),
        manual_cli_request(8, with_root("https://openreview.net/pdf?id=AbCdEf12345")),
        manual_cli_request(9, with_root(neurips)),
        manual_cli_request(10, with_root("https://proceedings.mlr.press/v202/smith23a.html")),
        manual_cli_request(11, with_root("pmlr-v139-radford21a")),
        manual_cli_request(12, with_root(site.url("/papers/deep_learning-survey.v2.pdf?download=1"))),
        manual_cli_request(13, with_root(site.url("/missing.pdf"))),
        manual_cli_request(14, with_root(site.url("/broken.pdf"))),
        manual_cli_request(15, with_root(site.url("/landing.pdf"))),
        manual_cli_request(16, with_root(site.url("/UPPER.PDF"))),
        manual_cli_request(17, with_root(site.url("/paper.pdf/"))),
        manual_cli_request(18, with_root(site.url("/blog/post"))),
        manual_cli_request(19, Json::array({ site.url("/big.pdf"), root, "Big One" })),
        manual_cli_request(20, Json { { "urlOrId", "10.1000/AbC.182" }, { "parentDir", root }, { "title", nullptr } }),
        manual_cli_request(21, Json { { "urlOrId", "10.1000/1" } }),
    };
    auto answers = manual_cli_run(home, requests, manual_cli_service_urls(services.base_url()), { root });
    // Stops here if an answer is missing, since the lookups below with `[]` would otherwise add
    // empty entries and hide the cause.
    ASSERT_EQ(answers.size(), requests.size());

    std::map<int, Json> results;
    for (auto const& [id, answer] : answers) {
        SCOPED_TRACE(answer.dump());
        // Request 21 fails while its arguments are read, so it has a top-level `error` and no
        // import record to collect.
        if (id == 21)
            continue;
        // There are two levels of `ok`. The outer one says that the command was answered and holds
        // the record; the record's own `ok` tells whether the import worked, so a refused import
        // still passes this line.
        ASSERT_TRUE(answer.contains("ok"));
        results[id] = answer["ok"];
        EXPECT_EQ(manual_cli_keys(results[id]), kManualCliResultKeys);
    }
    EXPECT_EQ(answers[21],
        (Json { { "id", 21 },
            { "error", "invalid args `args` for command `manual_import`: missing field `parentDir`" } }));

    // Refused before any importer.
    EXPECT_EQ(results[2], manual_cli_failure(nullptr, "empty input", "parse-error"));
    EXPECT_EQ(results[3], manual_cli_failure(nullptr, "input is not an arXiv id, DOI, or http(s) URL", "parse-error"));

    // Handed to the importer of their kind.
    std::map<int, std::string> const modes
        = { { 4, "arxiv" }, { 5, "arxiv" }, { 6, "arxiv" }, { 7, "arxiv" }, { 8, "openreview" }, { 9, "neurips" },
              { 10, "pmlr" }, { 11, "pmlr" } };
    // Only the mode is checked, since these imports need not succeed. Request 6 is written as a
    // DOI, but its tail 5678.12345 has the form of an arXiv id and it must go to the arXiv
    // importer.
    for (auto const& [id, mode] : modes) {
        SCOPED_TRACE(results[id].dump());
        EXPECT_EQ(results[id]["mode"], mode);
    }

    // The DOI paper.
    auto const& doi_result = results[1];
    // A failed result may have a null `folderPath`, and reading that as a string would throw, so
    // the test stops here with the record printed.
    ASSERT_EQ(doi_result["ok"], true) << doi_result.dump();
    auto const doi_folder = fs::path(doi_result["folderPath"].get<std::string>());
    EXPECT_EQ(doi_folder.parent_path(), universe);
    EXPECT_EQ(doi_result, (Json { { "ok", true }, { "mode", "doi" }, { "folderPath", doi_folder.string() },
                              { "pdfPath", nullptr }, { "metadataPath", (doi_folder / "metadata.yaml").string() },
                              { "error", nullptr }, { "code", nullptr }, { "snapshotStatus", nullptr },
                              { "snapshotDetail", nullptr } }));
    auto const doi_metadata = manual_cli_metadata(doi_result);
    // The services return nothing for this DOI, so the title is the fallback built from the DOI
    // itself.
    EXPECT_EQ(doi_metadata.title, "Untitled (doi:10.1000/182)");
    EXPECT_EQ(doi_metadata.authors, (std::vector<std::string> { "Zuz Rorirori", "Alan Turing" }));
    EXPECT_EQ(doi_metadata.doi, "10.1000/182");
    EXPECT_EQ(doi_metadata.url, "https://doi.org/10.1000/182");
    // The DOI import stored no PDF, so there is no attachment to list.
    EXPECT_FALSE(fs::exists(doi_folder / "attachments.json"));

    // The PDF paper, titled from its address.
    auto const& pdf_result = results[12];
    ASSERT_EQ(pdf_result["ok"], true) << pdf_result.dump();
    auto const pdf_folder = fs::path(pdf_result["folderPath"].get<std::string>());
    // The folder's name is also the PDF's base name: a folder `x` holds `x/x.pdf`.
    auto const pdf_id = pdf_folder.filename().string();
    EXPECT_EQ(pdf_result, (Json { { "ok", true }, { "mode", "pdf" }, { "folderPath", pdf_folder.string() },
                              { "pdfPath", (pdf_folder / (pdf_id + ".pdf")).string() },
                              { "metadataPath", (pdf_folder / "metadata.yaml").string() }, { "error", nullptr },
                              { "code", nullptr }, { "snapshotStatus", nullptr }, { "snapshotDetail", nullptr } }));
    auto const pdf_metadata = manual_cli_metadata(pdf_result);
    // The query and the `.pdf` ending are dropped, `_` and `-` become spaces, and the inner dot
    // stays: `deep_learning-survey.v2.pdf?download=1` gives "deep learning survey.v2".
    EXPECT_EQ(pdf_metadata.title, "deep learning survey.v2");
    // The title loses the query string, but the stored address keeps it as pasted.
    EXPECT_EQ(pdf_metadata.pdf_url, site.url("/papers/deep_learning-survey.v2.pdf?download=1"));
    auto const attachments = Json::parse(test::read_text(pdf_folder / "attachments.json"));
    // Must hold before `[0]` is read below.
    ASSERT_EQ(attachments["items"].size(), 1u);
    EXPECT_EQ(attachments["items"][0]["path"], pdf_id + ".pdf");
    EXPECT_EQ(attachments["items"][0]["kind"], "pdf");
    EXPECT_EQ(attachments["items"][0]["isMain"], true);

    // Failed downloads.
    EXPECT_EQ(results[13],
        manual_cli_failure(nullptr, "PDF download failed with HTTP 404 for " + site.url("/missing.pdf"), "not-found"));
    // HTTP 404 maps to `not-found` and this 500 to `network`; in both cases the mode stays null.
    EXPECT_EQ(results[14],
        manual_cli_failure(nullptr, "PDF download failed with HTTP 500 for " + site.url("/broken.pdf"), "network"));

    // Pages that are no PDF go to the web import, whose answer stands.
    for (int const id : { 15, 17, 18 }) {
        SCOPED_TRACE(results[id].dump());
        if (results[id]["error"] != kManualCliWebStub) {
            EXPECT_TRUE(results[id]["mode"] == "web" || results[id]["mode"] == "web-pdf");
        }
    }
    // A path ending in .PDF is a PDF address too.
    EXPECT_EQ(results[16]["mode"], "pdf");
    EXPECT_EQ(results[16]["ok"], true);

    // The array form, and the stored PDF compressed.
    ASSERT_EQ(results[19]["ok"], true) << results[19].dump();
    // A title in the request wins over one derived from the address `big.pdf`.
    EXPECT_EQ(manual_cli_metadata(results[19]).title, "Big One");
    auto const stored = test::read_text(results[19]["pdfPath"].get<std::string>());
    EXPECT_TRUE(stored.starts_with("%PDF-"));
    // The size is compared only where the PDF engine is available; without it the stored file need
    // only be a PDF.
    if (test::pdf_engine_available()) {
        EXPECT_LT(stored.size(), big_pdf.size());
    }

    // Only successful imports left folders.
    std::set<std::string> made;
    for (auto const& [id, result] : results) {
        if (result["ok"] == true)
            made.insert(result["folderPath"].get<std::string>());
    }
    std::set<std::string> present;
    // Looks at direct children only, files included, so a stray download left beside the paper
    // folders would show up as well.
    for (auto const& entry : fs::directory_iterator(universe)) {
        if (!entry.path().filename().string().starts_with(".")) // The index lives in `.orvantis`.
            present.insert(entry.path().string());
    }
    // Equality works both ways: a leftover of a failed import is extra in `present`, and a
    // reported folder that does not exist is extra in `made`.
    EXPECT_EQ(present, made);

    // Once indexed, the DOI is a duplicate whatever its case.
    ASSERT_EQ(results[20]["ok"], true) << results[20].dump();
    auto const first = results[20]["folderPath"].get<std::string>();
    auto const environment = manual_cli_service_urls(services.base_url());
    auto reconciled = manual_cli_run(home,
        { Json { { "id", 1 }, { "cmd", "reconcile_index" }, { "args", { { "rootPath", root } } } } }, environment, { root });
    // If no answer came, `[]` adds a null here; `contains` is false on null, so the check fails
    // cleanly.
    ASSERT_TRUE(reconciled[1].contains("ok")) << reconciled[1].dump();
    // Differs from the first import in two ways: the DOI is wrapped in an address, and `AbC` is
    // now `abc`.
    auto again = manual_cli_run(home, { manual_cli_request(1, with_root("https://doi.org/10.1000/abc.182")) }, environment, { root });
    ASSERT_TRUE(again[1].contains("ok")) << again[1].dump();
    EXPECT_EQ(again[1]["ok"],
        manual_cli_failure("doi", "already imported: doi:10.1000/abc.182", "already-imported", first));
}

} // namespace
