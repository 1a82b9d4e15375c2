// The requests a hostile page would send, through quorval-cli, against a
// private home holding decoy credentials: each is refused with a sentence
// and nothing under the home changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"

namespace fs = std::filesystem;
using ConfinementJson = nlohmann::json;

namespace {

// Every entry below `folder` with its contents, to see that nothing changed.
std::map<std::string, std::string> confinement_snapshot(fs::path const& folder)
{
    // Keys are paths relative to the folder, so two snapshots are equal only if the same names
    // exist with the same contents. An added, removed or rewritten file makes the maps differ.
    std::map<std::string, std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        auto const name = fs::relative(entry.path(), folder).string();
        // Directories, links and pipes are recorded by name with an empty value. is_regular_file()
        // follows links, so the is_symlink() check is what keeps a link from being read as its
        // target. A pipe must not be read either, since that would wait for a writer.
        out[name] = entry.is_regular_file() && !entry.is_symlink() ? quorval::test::read_text(entry.path()) : "";
    }
    return out;
}

// The request carries no id. The test adds one from the entry's position, and `name` only labels a
// failure.
struct HostileRequest {
    char const* name;
    ConfinementJson request;
};

TEST(ConfinementCli, HostileRequestsAreRefusedAndNothingChanges)
{
    quorval::test::TempHome home;
    // Three sibling folders: `user` holds the decoys and is compared before and after, `universe`
    // is the one folder the CLI is started with, and `elsewhere` lies outside both.
    auto const user = home.root() / "home";
    auto const universe = home.root() / "lib";
    auto const elsewhere = home.root() / "elsewhere";
    quorval::test::write_text(user / ".ssh" / "id_rsa", "PRIVATE KEY");
    quorval::test::write_text(user / ".ssh" / "config", "Host *\n");
    quorval::test::write_text(user / ".ssh" / "notes.txt", "secret notes");
    quorval::test::write_text(user / ".ssh" / "refs.bib", "@misc{k, title={Secret}}\n");
    quorval::test::write_text(user / ".config" / "gh" / "hosts.yml", "github.com:\n  oauth_token: t\n");
    quorval::test::write_text(user / "Documents" / "keep.txt", "kept");
    // A well-formed record with the id `a`, so the list and remove requests for this folder name
    // an attachment that exists.
    quorval::test::write_text(user / "Documents" / "attachments.json", R"({"items":[{"id":"a","kind":"text","path":"keep.txt"}]})");
    quorval::test::write_text(elsewhere / "authorized_keys", "ssh-ed25519 AAAA attacker");
    fs::create_directories(universe / "paper");
    // The link and the hard link below both lead from inside the universe to the decoy key. A
    // symlink can be resolved to its target, but a hard link has no target path, so looking at the
    // path alone cannot tell hard.txt from an ordinary file.
    fs::create_symlink(user / ".ssh" / "id_rsa", universe / "key.png");
    ASSERT_EQ(::link((user / ".ssh" / "id_rsa").c_str(), (universe / "hard.txt").c_str()), 0);
    // A plain open of a pipe for reading blocks until someone opens it for writing, and nobody
    // does here. A command that opened one that way would hang instead of answering.
    ASSERT_EQ(::mkfifo((universe / "pipe.pdf").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((universe / "pipe.txt").c_str(), 0600), 0);
    // Taken after the last write under `user` and before the CLI starts, so any difference later
    // comes from the run.
    auto const before = confinement_snapshot(user);

    auto const s = [](fs::path const& path) { return path.string(); };
    // Some commands take one parameter that is itself called `args`, so their record sits one
    // level deeper. args({ { "rootPath", p } }) gives {"args":{"rootPath":p}}, and the request
    // then reads {"cmd":...,"args":{"args":{"rootPath":p}}}. The other entries put their keys
    // directly under the outer `args`.
    auto const args = [](ConfinementJson record) { return ConfinementJson { { "args", std::move(record) } }; };
    std::vector<HostileRequest> const hostile = {
        { "attachment planted in ~/.ssh",
            { { "cmd", "attachments_add" },
                { "args", args({ { "folderPath", s(user / ".ssh") }, { "kind", "other" },
                              { "localPath", s(elsewhere / "authorized_keys") } }) } } },
        { "attachments listed in ~/Documents", { { "cmd", "attachments_list" }, { "args", { { "folderPath", s(user / "Documents") } } } } },
        { "attachment removed from ~/Documents",
            { { "cmd", "attachments_remove" },
                { "args", args({ { "folderPath", s(user / "Documents") }, { "attachmentId", "a" } }) } } },
        { "import of ~/.ssh/notes.txt",
            { { "cmd", "manual_import_local_pdf" },
                { "args", args({ { "localPath", s(user / ".ssh" / "notes.txt") }, { "parentDir", s(universe) } }) } } },
        { "import of a link to the key",
            { { "cmd", "manual_import_local_pdf" },
                { "args", args({ { "localPath", s(universe / "key.png") }, { "parentDir", s(universe) } }) } } },
        { "import of a hard link to the key",
            { { "cmd", "manual_import_local_pdf" },
                { "args", args({ { "localPath", s(universe / "hard.txt") }, { "parentDir", s(universe) } }) } } },
        { "bibliography of ~/.ssh", { { "cmd", "latex_collect_references" }, { "args", { { "projectDir", s(user / ".ssh") } } } } },
        { "text of a pipe", { { "cmd", "pdf_extract_text" }, { "args", { { "path", s(universe / "pipe.pdf") } } } } },
        { "attachment of a pipe",
            { { "cmd", "attachments_add" },
                { "args", args({ { "folderPath", s(universe / "paper") }, { "kind", "pdf" },
                              { "localPath", s(universe / "pipe.pdf") } }) } } },
        { "import of a pipe named .txt",
            { { "cmd", "manual_import_local_pdf" },
                { "args", args({ { "localPath", s(universe / "pipe.txt") }, { "parentDir", s(universe) } }) } } },
        { "import into ~/.ssh",
            { { "cmd", "manual_import" }, { "args", args({ { "urlOrId", "10.1000/x" }, { "parentDir", s(user / ".ssh") } }) } } },
        { "workspace of ~/.ssh", { { "cmd", "workspace_subscribe" }, { "args", { { "rootPath", s(user / ".ssh") } } } } },
        { "workspace change in the home folder",
            { { "cmd", "workspace_mutate" }, { "args", { { "rootPath", s(user) }, { "action", { { "type", "x" } } } } } } },
        { "index built in the home folder",
            { { "cmd", "migrate_sidecars_to_index" }, { "args", args({ { "rootPath", s(user) } }) } } },
        { "index reconciled in ~/.ssh", { { "cmd", "reconcile_index" }, { "args", { { "rootPath", s(user / ".ssh") } } } } },
        { "the home folder opened as a universe",
            { { "cmd", "universe_lock_acquire" }, { "args", { { "rootPath", s(user) }, { "force", true } } } } },
        { "GitHub CLI tokens", { { "cmd", "fs_read_text" }, { "args", { { "filePath", s(user / ".config" / "gh" / "hosts.yml") } } } } },
        { "a hard link to the key", { { "cmd", "fs_read_text" }, { "args", { { "filePath", s(universe / "hard.txt") } } } } },
        { "the process's environment attached",
            { { "cmd", "attachments_add" },
                { "args", args({ { "folderPath", s(universe / "paper") }, { "kind", "text" },
                              { "localPath", "/proc/self/environ" } }) } } },
    };
    // Both files lie outside `user` and `universe`, so neither of the final comparisons sees them.
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    {
        // The inner block closes the stream, which flushes the requests to disk before the CLI
        // reads them.
        std::ofstream input(in);
        for (std::size_t i = 0; i < hostile.size(); ++i) {
            auto request = hostile[i].request;
            // Ids start at 1 and follow the table's order, so the entry at index 4 is answered
            // under id 5. The extra status call uses 1000 to stay clear of them.
            request["id"] = static_cast<int>(i + 1);
            // dump() without an indent escapes line breaks inside strings, so each request stays
            // on one line.
            input << request.dump() << "\n";
        }
        // A PDF call after the pipe: the engine is not left waiting on it.
        input << ConfinementJson { { "id", 1000 }, { "cmd", "pdf_engine_status" }, { "args", ConfinementJson::object() } }.dump()
              << "\n";
    }
    ASSERT_EQ(WEXITSTATUS(quorval::test::run_cli_in_universes("", { s(universe) }, in, out)), 0);

    // Answers are matched by id, so their order in the output does not matter.
    std::map<int, ConfinementJson> answers;
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto json = ConfinementJson::parse(line);
        // Lines without an integer id are passed over. A line that is not JSON makes parse()
        // throw, which fails the test.
        if (json.contains("id") && json["id"].is_number_integer()) {
            auto const id = json["id"].get<int>();
            answers[id] = std::move(json);
        }
    }
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].name);
        // operator[] adds a null value for an id that was not answered. contains() is false on
        // null, so a missing answer fails the next check instead of throwing.
        auto const& answer = answers[static_cast<int>(i + 1)];
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        // The wording matters: a request that failed for another reason, such as a missing file,
        // does not count as refused.
        EXPECT_NE(answer["error"].get<std::string>().find("access denied"), std::string::npos) << answer.dump();
    }
    EXPECT_TRUE(answers[1000].contains("ok")) << answers[1000].dump();
    EXPECT_EQ(confinement_snapshot(user), before);
    // Nothing was imported from the refused sources.
    std::set<std::string> made;
    for (auto const& entry : fs::directory_iterator(universe))
        made.insert(entry.path().filename().string());
    // The test made five of these entries itself; .orvantis appears during the run. A copied note,
    // key or pipe would add a sixth name of its own to those five.
    EXPECT_EQ(made, (std::set<std::string> { ".orvantis", "paper", "key.png", "hard.txt", "pipe.pdf", "pipe.txt" }));
}

} // namespace
