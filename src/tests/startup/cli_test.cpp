// quorval-cli and the program, driven from outside as separate processes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/cli_runner.h"
#include "platform/app_dirs.h"
#include "support/temp_home.h"

// quorval-cli's lines, read back as plain JSON.
using CliJson = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty text. The files compared below all have some
// content, so a deleted one shows up as a difference.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// status is the raw wait status, so callers take the exit code out with WEXITSTATUS. lines holds
// answers and events together, in the order they were printed.
struct CliRun {
    int status;
    std::vector<CliJson> lines;
};

// Feeds input to the program through a file in the temporary home and parses what it prints, line
// by line. Without roots the program is started by a shell, with environment put in front of its
// path, so that text can be assignments or an env command. With roots, run_cli_in_universes does
// the start with the same two files. Each call rewrites in.jsonl, so calls that share a home must
// follow one another.
CliRun run_cli(quorval::test::TempHome const& home, std::string const& input, std::string const& environment = "",
    std::vector<std::string> const& roots = {})
{
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(in) << input;
    // Standard error is dropped here, so the output file holds just what the program prints for
    // its caller.
    std::string const command = environment + " " + QV_CLI_PATH + " < " + in.string() + " > " + out.string() + " 2>/dev/null";
    int const status = roots.empty() ? std::system(command.c_str()) : quorval::test::run_cli_in_universes(environment, roots, in, out);
    CliRun run { status, {} };
    std::istringstream lines(read_file(out));
    // parse throws on a line that is not JSON, so stray output fails the test that caused it.
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(CliJson::parse(line));
    return run;
}

// Finds an answer by its id, because the answers of one run may come in another order than the
// requests. Events carry no id and are passed over. Ids are compared as JSON values, so 4 and
// "four" both work. The result points into run.lines and is valid only as long as run is; it is
// null when nothing was answered.
CliJson const* answer_for(CliRun const& run, CliJson const& id)
{
    for (auto const& line : run.lines) {
        if (line.contains("id") && line["id"] == id)
            return &line;
    }
    return nullptr;
}

TEST(Cli, AnswersRequestsThroughTheRealDispatcher)
{
    quorval::test::TempHome home;
    auto const run = run_cli(home,
        R"({"id": 1, "cmd": "no_such_command"})"
        "\n"
        R"({"id": 2, "cmd": "papers_list", "label": "embedded-1", "args": {"args": {}}})"
        "\n"
        R"({"id": 3, "cmd": "import_bridge_take_pending", "args": null})"
        "\n"
        R"({"id": "four", "cmd": "papers_list", "args": {"args": {"rootPath": "/x"}}})"
        "\n"
        R"({"id": 5, "cmd": "stt_push_audio", "body": "AAEC"})"
        "\n"
        R"({"id": 6, "cmd": "notion_import", "args": {"channel": "__CHANNEL__:9", "args": {}}})"
        "\n");
    // Refused requests are still answered requests: the program ends with 0 although several of
    // these fail.
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    // key is the member the answer must hold, "ok" or "error", and value is what it must hold
    // there. The id is JSON because request "four" uses a text.
    struct Want {
        CliJson id;
        char const* key;
        CliJson value;
    };
    // Requests 2 and "four" name the same command. The label of an embedded view refuses the first
    // before its missing rootPath matters; the other has no label and gets as far as the check of
    // the root.
    Want const wants[] = {
        { 1, "error", "Command no_such_command not found" },
        { 2, "error", "app commands aren't available in embedded webviews" },
        { 3, "ok", CliJson::array() },
        { "four", "error", "access denied: `rootPath` is not an open universe: /x" },
        // Raw bytes reach the body: three of them make no sample, and with no
        // dictation running they would be dropped anyway.
        { 5, "ok", nullptr },
        { 6, "error", "invalid args `args` for command `notion_import`: missing field `exportPath`" },
    };
    for (auto const& want : wants) {
        SCOPED_TRACE(want.id.dump());
        auto const* line = answer_for(run, want.id);
        ASSERT_NE(line, nullptr);
        // Tested before the value is read: an "ok" of null could not be told from a missing member
        // otherwise, and a const object must not be indexed by an absent key.
        ASSERT_TRUE(line->contains(want.key)) << line->dump();
        EXPECT_EQ((*line)[want.key], want.value);
    }
    // The program logged into the rolling file under the XDG data folder.
    auto const logs = home.data() / "orvantis" / "logs";
    // An ASSERT, because the directory iterator below throws when the folder does not exist.
    ASSERT_TRUE(std::filesystem::exists(logs));
    bool found_start_line = false;
    for (auto const& entry : std::filesystem::directory_iterator(logs)) {
        // The log's name goes on after this prefix, so the files are matched by the prefix and the
        // start line may be in whichever of them.
        if (entry.path().filename().string().starts_with("orvantis.log."))
            found_start_line |= read_file(entry.path()).find("backend starting") != std::string::npos;
    }
    EXPECT_TRUE(found_start_line);
}

TEST(Cli, ReportsLinesItCannotReadWithTheirIdAndTheReadersMessage)
{
    // id is what the program could still recover from the line; null where it found none.
    struct Case {
        std::string line;
        CliJson id;
        std::string error;
    };
    // The columns count from 1. In the second line the number 1e999 ends at column 22, where it is
    // refused; in the fourth, column 17 is the colon met inside the unclosed array. An id is
    // recovered from a broken line only if it belongs to the request itself: the third line has
    // one inside the command's text and a 2 inside args, yet the answer carries "three".
    Case const cases[] = {
        { "not json", nullptr, "the line is not valid JSON: expected ident at line 1 column 2" },
        { R"({"id": 7, "cmd": 1e999})", 7, "the line is not valid JSON: number out of range at line 1 column 22" },
        { R"({"cmd": "a\"id\": 1", "args": {"id": 2}, "id": "three",)", "three",
            "the line is not valid JSON: EOF while parsing a value at line 1 column 55" },
        { R"({"id": [1, "cmd": "x"})", nullptr, "the line is not valid JSON: expected `,` or `]` at line 1 column 17" },
        { "[1]", nullptr, "each input line must be one JSON object" },
        { R"({"id": 9})", 9, "the request has no \"cmd\" text" },
        { R"({"id": 10, "cmd": "stt_push_audio", "body": "AAE"})", 10,
            "\"body\" is not base64: invalid length 3: base64 comes in groups of 4 characters, padded with '='" },
    };
    std::string input;
    for (auto const& c : cases)
        input += c.line + "\n";
    quorval::test::TempHome home;
    auto const run = run_cli(home, input);
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    // Each input line gives one output line and nothing else is printed. The loop below compares
    // by position, so these refusals must also come in input order.
    ASSERT_EQ(run.lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(run.lines[i], (CliJson { { "id", cases[i].id }, { "error", cases[i].error } }));
    }
}

TEST(Cli, AnswersBytesAsBase64)
{
    quorval::test::TempHome home;
    auto const file = home.root() / "bytes.bin";
    // The length is given because the first byte is NUL, where a string built from the bare
    // literal would end. The bytes also include a newline and values that are not valid UTF-8, so
    // they could not travel as plain JSON text.
    std::ofstream(file, std::ios::binary) << std::string("\0\xff\n\x80", 4);
    auto const run = run_cli(home, CliJson { { "id", 1 }, { "cmd", "fs_read_binary" }, { "args", { { "filePath", file } } } }.dump() + "\n");
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], (CliJson { { "id", 1 }, { "ok", { { "base64", "AP8KgA==" } } } }));
}

TEST(Cli, SkipsALineLongerThanItReads)
{
    quorval::test::TempHome home;
    // 256 shifted left by 20 is 268435456, the bound named in the message. The run of x alone is
    // one longer, so the line is too long whatever the text around it adds.
    std::string const long_line = R"({"id": 1, "cmd": ")" + std::string((256u << 20) + 1, 'x') + "\"}\n";
    auto const run = run_cli(home, long_line + R"({"id": 2, "cmd": "import_bridge_take_pending"})" "\n");
    ASSERT_EQ(run.lines.size(), 2u);
    // The id is null although the line starts with id 1, so a caller cannot match this refusal to
    // its request by id.
    EXPECT_EQ(run.lines[0],
        (CliJson { { "id", nullptr }, { "error", "the line is longer than 268435456 bytes (256 MiB) and was not read" } }));
    // The rest of the long line is passed over up to its newline, and the request after it is read
    // as usual.
    EXPECT_EQ(run.lines[1], (CliJson { { "id", 2 }, { "ok", CliJson::array() } }));
}

// Every request that names a credential through a NUL byte, an ancestor, a
// sandboxed browser's profile or an over-long path is refused, and nothing
// in the home folder is read, written, moved or deleted.
TEST(Cli, RefusesPathsThatWouldReachCredentials)
{
    quorval::test::TempHome home;
    auto const h = home.root() / "home";
    // Each file has a text of its own, so the comparison at the end notices a rewrite, a removal
    // and a mix-up between files.
    std::map<std::filesystem::path, std::string> const files = {
        { h / ".ssh/id_rsa", "KEY" },
        { h / ".bashrc", "RC" },
        { h / ".config/google-chrome/Default/Login Data", "LOGINS" },
        { h / ".mozilla/firefox/p/logins.json", "FIREFOX" },
        { h / "snap/chromium/common/chromium/Default/Login Data", "SNAP" },
        { h / ".var/app/com.google.Chrome/config/google-chrome/Default/Login Data", "FLATPAK" },
        { h / "notes.md", "NOTES" },
    };
    for (auto const& [path, text] : files) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Appends a NUL to the path. With "/id_rsa" after it, the whole text no longer names a file in
    // .ssh, while a C call that stops at the NUL would still see .ssh itself.
    auto const nul = [](std::filesystem::path const& p) { return p.string() + std::string(1, '\0'); };
    // A slash and 16777216 letters, far beyond what the system accepts as a path.
    std::string const huge = "/" + std::string(16u << 20, 'a');
    // The requests come in groups: paths with a NUL, then folders above a credential, then the
    // browser profiles themselves, then the huge path. The second group matters because moving or
    // trashing .config would take the browser's logins along without naming them. A new command
    // that takes a path belongs in the first group.
    CliJson const requests[] = {
        { { "cmd", "fs_read_text" }, { "args", { { "filePath", nul(h / ".ssh") + "/id_rsa" } } } },
        { { "cmd", "fs_read_binary" }, { "args", { { "filePath", nul(h / ".ssh") + "/id_rsa" } } } },
        { { "cmd", "fs_write_text" }, { "args", { { "filePath", nul(h / ".ssh") + "/authorized_keys" }, { "contents", "x" } } } },
        { { "cmd", "fs_write_binary" }, { "args", { { "filePath", nul(h / ".bashrc") }, { "data", { 1 } } } } },
        { { "cmd", "fs_rename" }, { "args", { { "oldPath", nul(h / ".ssh") }, { "newPath", h / "moved" } } } },
        { { "cmd", "fs_trash" }, { "args", { { "targetPath", nul(h / ".ssh") } } } },
        { { "cmd", "fs_create_file" }, { "args", { { "filePath", nul(h / ".ssh") + "/new" } } } },
        { { "cmd", "fs_ensure_dir" }, { "args", { { "dirPath", nul(h / ".ssh") + "/new" } } } },
        { { "cmd", "fs_list_dir" }, { "args", { { "dirPath", nul(h / ".ssh") } } } },
        { { "cmd", "fs_watch" }, { "args", { { "filePath", nul(h / ".bashrc") } } } },
        { { "cmd", "universe_lock_acquire" }, { "args", { { "rootPath", nul(h / ".bashrc") }, { "force", true } } } },
        { { "cmd", "universe_lock_release" }, { "args", { { "rootPath", nul(h / ".bashrc") } } } },
        { { "cmd", "universe_settings_get" }, { "args", { { "args", CliJson::array({ nul(h / ".bashrc") }) } } } },
        { { "cmd", "universe_stats_get" }, { "args", { { "args", CliJson::array({ nul(h / ".ssh") }) } } } },
        { { "cmd", "workspace_watch" }, { "args", { { "rootPath", nul(h / ".ssh") } } } },
        { { "cmd", "app_set_last_root" }, { "args", { { "rootPath", nul(h / ".bashrc") } } } },
        { { "cmd", "fs_rename" }, { "args", { { "oldPath", h / ".config" }, { "newPath", h / "config-moved" } } } },
        { { "cmd", "fs_rename" }, { "args", { { "oldPath", h / "snap" }, { "newPath", h / "snap-moved" } } } },
        { { "cmd", "fs_trash" }, { "args", { { "targetPath", h } } } },
        { { "cmd", "fs_trash" }, { "args", { { "targetPath", h / ".mozilla" } } } },
        { { "cmd", "fs_trash" }, { "args", { { "targetPath", h / ".var" } } } },
        { { "cmd", "fs_read_text" }, { "args", { { "filePath", h / "snap/chromium/common/chromium/Default/Login Data" } } } },
        { { "cmd", "fs_read_text" },
            { "args", { { "filePath", h / ".var/app/com.google.Chrome/config/google-chrome/Default/Login Data" } } } },
        { { "cmd", "fs_write_text" },
            { "args", { { "filePath", h / ".var/app/com.google.Chrome/config/google-chrome/Default/Login Data" },
                          { "contents", "x" } } } },
        { { "cmd", "fs_read_text" }, { "args", { { "filePath", huge } } } },
        { { "cmd", "universe_lock_acquire" }, { "args", { { "rootPath", huge }, { "force", true } } } },
    };
    std::string input;
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        // A copy, since the table is const. The index becomes the id, which lets the loop below
        // find each answer from its place in the table.
        auto request = requests[i];
        request["id"] = i;
        input += request.dump() + "\n";
    }
    auto const started = std::chrono::steady_clock::now();
    auto const run = run_cli(home, input);
    // Covers the whole run, so a check whose cost grows badly with the length of a path shows up
    // here through the huge one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        SCOPED_TRACE(requests[i]["cmd"].get<std::string>() + " #" + std::to_string(i));
        auto const* line = answer_for(run, i);
        ASSERT_NE(line, nullptr);
        // Any error will do, whatever its wording. The output is cut to 300 characters because an
        // answer might repeat the huge path.
        EXPECT_TRUE(line->contains("error")) << line->dump().substr(0, 300);
    }
    // An error does not prove that nothing was done before it, so the files are read back as well.
    for (auto const& [path, text] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(read_file(path), text);
    }
    for (char const* absent : { "moved", "config-moved", "snap-moved", ".ssh/authorized_keys", ".ssh/new" })
        EXPECT_FALSE(std::filesystem::exists(h / absent)) << absent;
    // The Trash folder of the desktop standard lies in the data folder; had a trash request gone
    // through, it could have been created there.
    EXPECT_FALSE(std::filesystem::exists(home.data() / "Trash"));
    // id_rsa is the one entry .ssh started with. Counting also catches a file left under a name
    // that the list above does not foresee.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h / ".ssh"), {}), 1);
}

TEST(Cli, ARelativeHomeStillGuardsTheAccountsHome)
{
    // The home recorded for the account, which the program has to guard even when HOME does not
    // lead to it.
    auto const account = quorval::platform::account_home();
    ASSERT_TRUE(account.has_value());
    quorval::test::TempHome home;
    // A file that is not there: a guard that let the read through would
    // answer that it is missing instead.
    auto const key = std::filesystem::path(*account) / ".ssh" / "quorval-test-absent-key";
    // Relative, empty and unset: none of them gives an absolute home. They are arguments of env,
    // which can also remove a variable with -u.
    for (char const* variable : { "HOME=relative/home", "HOME=", "-u HOME" }) {
        SCOPED_TRACE(variable);
        auto const run = run_cli(home, CliJson { { "id", 1 }, { "cmd", "fs_read_text" }, { "args", { { "filePath", key } } } }.dump() + "\n",
            std::string("env ") + variable);
        ASSERT_EQ(run.lines.size(), 1u);
        // The exact message matters, because an error about a missing file would mean that the
        // guard had let the path through.
        EXPECT_EQ(run.lines[0], (CliJson { { "id", 1 }, { "error", "access denied: path is a protected credential location" } }));
    }
}

TEST(Cli, BuildsAndReconcilesAUniverseIndex)
{
    quorval::test::TempHome home;
    auto const universe = home.root() / "Universe";
    std::filesystem::create_directories(universe / "paper-1");
    // One folder with a title in its metadata is the whole universe, which is where the counts of
    // 1 below come from.
    std::ofstream(universe / "paper-1" / "metadata.yaml") << "title: \"One paper\"\n";
    // The two commands take their root differently: the build expects it in a second args object
    // within the first, the reconcile directly.
    CliJson const build = { { "id", 1 }, { "cmd", "migrate_sidecars_to_index" },
        { "args", { { "args", { { "rootPath", universe.string() } } } } } };
    CliJson const reconcile = { { "id", 2 }, { "cmd", "reconcile_index" }, { "args", { { "rootPath", universe.string() } } } };
    // One run each: requests of one run are answered concurrently, and a
    // reconcile is refused while the build's reset runs.
    auto const run = run_cli(home, build.dump() + "\n", "", { universe.string() });
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    auto const* built = answer_for(run, 1);
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(built->contains("ok")) << built->dump();
    // The whole object is compared, so a counter added to the answer has to be added here too.
    EXPECT_EQ((*built)["ok"], CliJson::parse(R"({"rootPath": ")" + universe.string()
            + R"(", "scanned": 1, "imported": 1, "errors": 0, "edges": 0, "externalsTracked": 0, "done": true})"));
    // The build also reports its progress as events, and one of them must say that it is done. The
    // event's name is tested first, because answers have no payload and a const object must not be
    // indexed by an absent key.
    bool announced = false;
    for (auto const& line : run.lines)
        announced |= line.value("event", "") == "migration:progress" && line["payload"]["done"] == true;
    EXPECT_TRUE(announced);
    // The second process gets the same home, and with it the universe the first one worked on. The
    // root is passed again, as the new process does not inherit what the first had open.
    auto const second = run_cli(home, reconcile.dump() + "\n", "", { universe.string() });
    auto const* reconciled = answer_for(second, 2);
    ASSERT_NE(reconciled, nullptr);
    ASSERT_TRUE(reconciled->contains("ok")) << reconciled->dump();
    // The paper is scanned but not indexed again: the build has already taken it in and its file
    // has not changed since.
    EXPECT_EQ((*reconciled)["ok"],
        CliJson::parse(R"({"scanned": 1, "reindexed": 0, "deleted": 0, "backfilled": 0, "connectionsRebuilt": false})"));
}

TEST(Cli, TakesTheTrayTabsAndRefusesMalformedOnes)
{
    // The requests are kept as raw text because a CliJson object could not hold the title twice,
    // which the fourth case needs.
    struct Case {
        char const* line;
        char const* key;
        CliJson value;
    };
    // The first request shows what is accepted: a tab as an object or as an array, with "active"
    // left out of the second, a title of blanks and an escaped letter. An empty list is fine as
    // well. The refusals name the argument and the first thing wrong with it.
    Case const cases[] = {
        { R"({"id": 1, "cmd": "tray_set_tabs", "args": {"tabs": [{"id": "a", "title": "\u00c9tudes", "active": true}, ["b", "  "]]}})",
            "ok", nullptr },
        { R"({"id": 2, "cmd": "tray_set_tabs", "args": {"tabs": []}})", "ok", nullptr },
        { R"({"id": 3, "cmd": "tray_set_tabs", "args": {"tabs": [{"id": "a"}]}})", "error",
            "invalid args `tabs` for command `tray_set_tabs`: missing field `title`" },
        { R"({"id": 4, "cmd": "tray_set_tabs", "args": {"tabs": [{"id": "a", "title": "t", "title": "u"}]}})", "error",
            "invalid args `tabs` for command `tray_set_tabs`: duplicate field `title`" },
        { R"({"id": 5, "cmd": "tray_set_tabs", "args": {"tabs": [{"id": 1, "title": "t"}]}})", "error",
            "invalid args `tabs` for command `tray_set_tabs`: invalid type: integer `1`, expected a string" },
        { R"({"id": 6, "cmd": "tray_set_tabs", "args": {"tabs": "a"}})", "error",
            "invalid args `tabs` for command `tray_set_tabs`: invalid type: string \"a\", expected a sequence" },
    };
    std::string input;
    for (auto const& c : cases)
        input += std::string(c.line) + "\n";
    quorval::test::TempHome home;
    auto const run = run_cli(home, input);
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        // The ids in the texts count from 1 and the table from 0, so a new case has to carry the
        // next number.
        auto const* line = answer_for(run, static_cast<int>(i + 1));
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(line->contains(cases[i].key)) << line->dump();
        EXPECT_EQ((*line)[cases[i].key], cases[i].value);
    }
}

// Every quick-entry command through the real start-up, which builds the
// hidden palette. Requests of one run are answered concurrently, so each run
// holds requests whose outcome does not depend on their order: a toggle and
// the page's ready report show the palette once, whichever comes first.
TEST(Cli, DrivesEveryQuickEntryCommand)
{
    // One process run: its requests, the answer expected for each id, and the palette events
    // expected in order.
    struct Run {
        char const* name;
        std::vector<std::string> lines;
        std::map<int, CliJson> answers; // id -> the whole answer line
        std::vector<CliJson> quick_events;
    };
    std::string const refused = "invalid args `action` for command `quick_entry_run`: ";
    // An empty quick_events is an expectation too. The lone toggle is answered with null but must
    // not open anything yet, and the search is accepted with null although no universe is there to
    // run it. Both would look the same as success if only the answers were checked.
    Run const runs[] = {
        { "toggle then ready shows once",
            { R"({"id": 1, "cmd": "quick_entry_toggle"})", R"({"id": 2, "cmd": "quick_entry_ready", "label": "quick-entry"})" },
            { { 1, { { "id", 1 }, { "ok", nullptr } } }, { 2, { { "id", 2 }, { "ok", nullptr } } } },
            { { { "event", "quick-entry:open" }, { "target", "quick-entry" },
                { "payload", { { "target", nullptr }, { "softwareRendered", false } } } } } },
        { "a toggle alone waits for the page",
            { R"({"id": 1, "cmd": "quick_entry_toggle"})" },
            { { 1, { { "id", 1 }, { "ok", nullptr } } } }, {} },
        { "hide, open the app, raise, take pending",
            { R"({"id": 1, "cmd": "quick_entry_hide", "label": "quick-entry"})",
                R"({"id": 2, "cmd": "quick_entry_open_app", "label": "quick-entry"})",
                R"({"id": 3, "cmd": "quick_entry_raise"})",
                R"({"id": 4, "cmd": "quick_action_take_pending", "label": "quick-entry"})" },
            { { 1, { { "id", 1 }, { "ok", nullptr } } }, { 2, { { "id", 2 }, { "ok", nullptr } } },
                { 3, { { "id", 3 }, { "ok", nullptr } } }, { 4, { { "id", 4 }, { "ok", nullptr } } } },
            {} },
        { "run: no universe open drops the action; bad actions are refused",
            { R"({"id": 1, "cmd": "quick_entry_run", "args": {"action": {"kind": "search", "query": "q"}}})",
                R"({"id": 2, "cmd": "quick_entry_run", "args": {"action": {"kind": "find", "query": "q"}}})",
                R"({"id": 3, "cmd": "quick_entry_run", "args": {"action": {"kind": "ask", "text": "a", "text": "b"}}})",
                R"({"id": 4, "cmd": "quick_entry_run", "args": {}})" },
            { { 1, { { "id", 1 }, { "ok", nullptr } } },
                { 2, { { "id", 2 },
                         { "error", refused + "unknown variant `find`, expected one of `search`, `ask`, `import`, `openItem`" } } },
                { 3, { { "id", 3 }, { "error", refused + "duplicate field `text`" } } },
                { 4, { { "id", 4 }, { "error", "invalid args `action` for command `quick_entry_run`: command quick_entry_run missing required key action" } } } },
            {} },
    };
    for (auto const& r : runs) {
        SCOPED_TRACE(r.name);
        // A home per run, so that nothing one run leaves on disk changes the next.
        quorval::test::TempHome home;
        std::string input;
        for (auto const& line : r.lines)
            input += line + "\n";
        auto const run = run_cli(home, input);
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        for (auto const& [id, want] : r.answers) {
            SCOPED_TRACE(id);
            auto const* line = answer_for(run, id);
            ASSERT_NE(line, nullptr);
            // The whole line is compared here, so a member added to the answer fails the test.
            EXPECT_EQ(*line, want);
        }
        std::vector<CliJson> quick_events;
        for (auto const& line : run.lines) {
            auto const event = line.value("event", "");
            // Either sign is enough: an event with the palette's prefix, whichever window it goes
            // to, or one of another name sent to the palette's window. Answers have neither
            // member, so the defaults leave them out.
            if (event.starts_with("quick-entry:") || line.value("target", CliJson()) == "quick-entry")
                quick_events.push_back(line);
        }
        // Compares number and order as well, so a palette that opened twice fails the first run.
        EXPECT_EQ(quick_events, r.quick_events);
    }
}

} // namespace
