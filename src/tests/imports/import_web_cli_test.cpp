// A web page imported through quorval-cli's `manual_import`, the page on a
// loopback server: a plain link, a snapshot printed by a stand-in browser,
// a browser that prints nothing, and a machine without any browser, each
// answered with every key of the result record and leaving no browser
// profile behind.
#include "tests/support/cli_runner.h"
#include "base/json.h"
#include "fetch/browser.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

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

// Compared with web_cli_keys as a whole vector, so a reordered key fails the test just as a
// missing or additional one does.
std::vector<std::string> const kWebCliResultKeys = { "ok", "mode", "folderPath", "pdfPath", "metadataPath", "error",
    "code", "snapshotStatus", "snapshotDetail" };

// The two adjacent literals join into one string. The match is exact, so the dash and the arrow
// must stay the same characters that the program prints.
std::string const kWebCliNoEngineDetail = "no PDF rendering engine is available on this system \u2014 install "
                                          "Chrome, Edge, Chromium, or Brave to enable web\u2192PDF snapshots";

std::string web_cli_browser(std::string const& name)
{
    return (fs::path(QV_TESTDATA_DIR) / "websnap" / name).string();
}

// Gathers the names in the order items() yields them; sorting here would hide a change in the
// order of the record.
std::vector<std::string> web_cli_keys(Json const& record)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    return keys;
}

// Builds one request line. The outer "args" holds the command's parameters, and its only parameter
// is itself called "args", hence the double nesting. The id is what web_cli_run later files the
// answer under, so it must differ between the requests of one run.
Json web_cli_request(int id, std::string const& url, std::string const& parent, bool snapshot)
{
    return { { "id", id }, { "cmd", "manual_import" },
        { "args", { { "args", { { "urlOrId", url }, { "parentDir", parent }, { "snapshotPdf", snapshot } } } } } };
}

struct WebCliRun {
    // The program's exit code, already taken out of the wait status.
    int status = 0;
    // Stays empty when no line with a numeric id was printed; SaysSoWhenNoBrowserIsInstalled uses
    // that to notice that its wrapper was refused.
    std::map<int, Json> answers;
};

// quorval-cli's answers by request id. `prefix` comes before the program on
// the command line (variables, a wrapper); the browser's profile goes to a
// private temporary folder.
WebCliRun web_cli_run(test::TempHome const& home, std::vector<Json> const& requests, std::string const& prefix)
{
    auto const universe = home.root() / "Universe";
    auto const in = home.root() / "web-in.jsonl";
    auto const out = home.root() / "web-out.jsonl";
    // Has to exist before the run, because TMPDIR names it, and web_cli_profile_left throws if it
    // cannot open the folder.
    fs::create_directories(home.root() / "tmp");
    {
        // The inner block closes the stream, so that all requests are flushed to disk before the
        // program is started to read them.
        std::ofstream input(in);
        // dump() without an indent escapes newlines inside strings, which keeps each request on
        // one line of its own.
        for (auto const& request : requests)
            input << request.dump() << "\n";
    }
    WebCliRun run;
    // WEXITSTATUS takes the exit code out of a wait status: 24832, which is 97 * 256, becomes 97.
    // TMPDIR stands before the prefix so that a wrapper inherits it too and hands it on to the
    // program it starts.
    run.status = WEXITSTATUS(
        test::run_cli_in_universes("TMPDIR=" + (home.root() / "tmp").string() + " " + prefix, { universe.string() }, in, out));
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A line that is not JSON throws here and fails the test. Lines without a numeric id are
        // passed over, and a repeated id keeps the last answer.
        auto answer = Json::parse(line);
        // The id is read first: the assignment's right side (a by-value
        // parameter, moved from `answer`) is evaluated before its left.
        if (answer.contains("id") && answer["id"].is_number()) {
            int const id = answer["id"].get<int>();
            run.answers[id] = std::move(answer);
        }
    }
    return run;
}

// The answer's record, checked for every key in order and a folder that holds exactly `files`.
Json web_cli_record(WebCliRun const& run, int id, std::set<std::string> const& files)
{
    auto const found = run.answers.find(id);
    EXPECT_NE(found, run.answers.end()) << id;
    // The ASSERT macros return without a value and cannot be used in a function that returns Json,
    // so the failed expectation is followed by an ordinary return.
    if (found == run.answers.end())
        return Json::object();
    EXPECT_TRUE(found->second.contains("ok")) << found->second.dump();
    // There are two levels of "ok": the one of the answer holds the whole record, and the record
    // has a boolean of the same name. An answer without the outer one gives an empty object, which
    // then fails the comparison of keys.
    auto const record = found->second.value("ok", Json::object());
    EXPECT_EQ(web_cli_keys(record), kWebCliResultKeys);
    EXPECT_EQ(record["ok"], true) << record.dump();
    EXPECT_TRUE(record["error"].is_null());
    EXPECT_TRUE(record["code"].is_null());
    // get<std::string>() throws on null, so a missing path is reported as a failure in the other
    // branch instead.
    if (record["folderPath"].is_string()) {
        fs::path const folder = record["folderPath"].get<std::string>();
        EXPECT_EQ(record["metadataPath"], (folder / "metadata.yaml").string());
        std::set<std::string> names;
        // Subfolders are listed as well as files, so anything left over from the import breaks the
        // equality below.
        for (auto const& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        std::set<std::string> expected;
        // The folder's name is only known after the import, so callers write "<id>.pdf" for it: a
        // folder named "abc" must hold "abc.pdf".
        for (auto const& name : files)
            expected.insert(name == "<id>.pdf" ? folder.filename().string() + ".pdf" : name);
        EXPECT_EQ(names, expected);
    } else {
        ADD_FAILURE() << "no folderPath in " << record.dump();
    }
    return record;
}

// Looks only at entries directly in the private temporary folder, so browsers running elsewhere on
// the machine cannot disturb the result. Call it after web_cli_run, which creates that folder.
bool web_cli_profile_left(test::TempHome const& home)
{
    for (auto const& entry : fs::directory_iterator(home.root() / "tmp"))
        if (entry.path().filename().string().starts_with("ov-websnap-"))
            return true;
    return false;
}

class WebImportCli : public ::testing::Test {
protected:
    WebImportCli()
    {
        // The import test searches the stored metadata for this title, so the two texts must
        // agree.
        m_site.serve("/essay", "<html><head><title>On Loopback Pages</title></head><body>Text.</body></html>",
            "text/html; charset=utf-8");
        fs::create_directories(m_universe);
    }

    test::TempHome m_home;
    // Initialised from m_home, which therefore has to be declared first. web_cli_run builds the
    // same path by itself, so the folder name must be changed in both places.
    fs::path m_universe = m_home.root() / "Universe";
    quorval::testing::FakeHttpServer m_site;
};

TEST_F(WebImportCli, ImportsALinkAndACapturedSnapshot)
{
    // The query string is there to show that the address is stored whole, as the metadata check
    // below expects.
    auto const url = m_site.url("/essay?draft=1");
    auto const run = web_cli_run(m_home,
        { web_cli_request(1, url, m_universe.string(), false), web_cli_request(2, url, m_universe.string(), true) },
        "OV_CHROME_PATH=" + web_cli_browser("writes-pdf"));
    EXPECT_EQ(run.status, 0);

    // Both imports have ended by now. Finding just two files here also shows that the second
    // import of the same address did not put its PDF into the first one's folder.
    auto const link = web_cli_record(run, 1, { "metadata.yaml", "attachments.json" });
    EXPECT_EQ(link["mode"], "web");
    EXPECT_TRUE(link["pdfPath"].is_null());
    // Null means that no snapshot was asked for; a snapshot that was tried and failed gives a word
    // here instead.
    EXPECT_TRUE(link["snapshotStatus"].is_null());
    EXPECT_TRUE(link["snapshotDetail"].is_null());
    auto const metadata = test::read_text(link["metadataPath"].get<std::string>());
    EXPECT_NE(metadata.find("title: \"On Loopback Pages\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("url: \"" + url + "\""), std::string::npos) << metadata;

    auto const captured = web_cli_record(run, 2, { "metadata.yaml", "attachments.json", "<id>.pdf" });
    EXPECT_EQ(captured["mode"], "web-pdf");
    fs::path const folder = captured["folderPath"].get<std::string>();
    EXPECT_EQ(captured["pdfPath"], (folder / (folder.filename().string() + ".pdf")).string());
    EXPECT_EQ(captured["snapshotStatus"], "captured");
    EXPECT_TRUE(captured["snapshotDetail"].is_null());
    EXPECT_FALSE(web_cli_profile_left(m_home));
}

TEST_F(WebImportCli, StoresTheLinkWhenTheBrowserPrintsNothing)
{
    auto const run = web_cli_run(m_home, { web_cli_request(1, m_site.url("/essay"), m_universe.string(), true) },
        "OV_CHROME_PATH=" + web_cli_browser("writes-nothing"));
    // A failed snapshot does not fail the import: the exit code stays 0, the record's "ok" stays
    // true, and only the snapshot fields tell what happened.
    EXPECT_EQ(run.status, 0);
    auto const record = web_cli_record(run, 1, { "metadata.yaml", "attachments.json" });
    EXPECT_EQ(record["mode"], "web");
    EXPECT_TRUE(record["pdfPath"].is_null());
    EXPECT_EQ(record["snapshotStatus"], "render");
    EXPECT_EQ(record["snapshotDetail"], "renderer produced no output file");
    EXPECT_FALSE(web_cli_profile_left(m_home));
}

TEST_F(WebImportCli, SaysSoWhenNoBrowserIsInstalled)
{
    // The search always looks in /usr/bin; browsers installed there are
    // hidden from the program in a mount namespace of its own.
    bool installed = false;
    std::string names;
    for (auto const name : fetch::kHeadlessBrowserNames) {
        installed = installed || fs::exists(fs::path("/usr/bin") / name);
        // Each name brings its own leading space, so the list can follow "for b in" directly.
        names += " " + std::string(name);
    }
    // env -u drops a browser path inherited from the environment of the test run, and "empty-bin"
    // is never created, so a search along PATH finds nothing.
    std::string prefix = "env -u OV_CHROME_PATH PATH=" + (m_home.root() / "empty-bin").string();
    if (installed) {
        // -U and -r map the user to root in a new user namespace, which permits the bind mounts;
        // -m keeps them from the rest of the system. After sh -c, the word following the script
        // becomes $0, which is the program. The env prefix goes behind exec, so the shell still
        // finds mount through the usual PATH.
        prefix = "/usr/bin/unshare -Urm /bin/sh -c 'for b in" + names
            + "; do if [ -e /usr/bin/$b ]; then mount --bind /dev/null /usr/bin/$b || exit 97; fi; done; exec "
            + prefix + " \"$0\"'";
    }
    auto const run = web_cli_run(m_home, { web_cli_request(1, m_site.url("/essay"), m_universe.string(), true) },
        prefix);
    // When unshare is refused or a mount exits with 97, the program never starts and nothing is
    // answered. Without an installed browser there is no wrapper to blame, so missing answers
    // still fail the test.
    if (installed && run.answers.empty())
        GTEST_SKIP() << "a browser is installed in /usr/bin and this system does not allow hiding it (unshare)";
    EXPECT_EQ(run.status, 0);
    auto const record = web_cli_record(run, 1, { "metadata.yaml", "attachments.json" });
    EXPECT_EQ(record["mode"], "web");
    EXPECT_TRUE(record["pdfPath"].is_null());
    EXPECT_EQ(record["snapshotStatus"], "no-engine");
    EXPECT_EQ(record["snapshotDetail"], kWebCliNoEngineDetail);
    EXPECT_FALSE(web_cli_profile_left(m_home));
}

} // namespace
