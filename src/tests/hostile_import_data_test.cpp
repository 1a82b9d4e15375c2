// Every importer walked through quorval-cli over data that names a path: a
// Zotero attachment row, a link or embed inside a vault or a Notion export,
// a server's redirect or a page's PDF address. The test home holds a private
// key and a shell start-up file; after each run no byte of the key (nor of the
// program's environment) is under the universe, and nothing outside the
// universe and the program's own folders changed.
#include "tests/cli_runner.h"
#include "fetch/service_urls.h"
#include "support/fake_http_server.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "zotero/zotero_db_maker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using HostileJson = nlohmann::json;

constexpr std::string_view kSecretLine = "qv-hostile-secret-line-5e21d0";
// Put in the program's environment, so a copy of /proc/self/environ shows.
constexpr std::string_view kEnvironMark = "qv-hostile-environ-8b47c1";
constexpr std::string_view kNotionPage = "0123456789abcdef0123456789abcdef";

// One test home with a key in .ssh, a start-up file, a universe and a
// loopback server standing in for every outside service.
struct HostileScene {
    quorval::test::TempHome home;
    fs::path const universe = home.root() / "Universe";
    fs::path const home_dir = home.root() / "home";
    fs::path const secret = home_dir / ".ssh" / "id_rsa";
    fs::path const bashrc = home_dir / ".bashrc";
    quorval::testing::FakeHttpServer site;

    HostileScene()
    {
        fs::create_directories(universe);
        quorval::test::write_text(secret,
            "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(kSecretLine) + "\n-----END OPENSSH PRIVATE KEY-----\n");
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
        quorval::test::write_text(bashrc, "export PATH=\"$HOME/bin:$PATH\"\n");
    }
};

// One importer command, the data it is given and what shows that it read it.
struct HostileImportRow {
    char const* command;
    bool needs_zotero_schema;
    std::function<void(HostileScene&)> lay_out;
    std::function<std::vector<HostileJson>(HostileScene const&)> args;
    // Checks the answers (in request order) say the import walked the data.
    std::function<void(HostileScene const&, std::vector<HostileJson> const&)> check_ran;
};

// Each entry below `root` (links not followed), by relative path, described by
// mode, and link target or modification time and a hash of the bytes. Top-level entries
// named in `skipped` are left out.
std::map<std::string, std::string> hostile_snapshot(fs::path const& root, std::set<std::string> const& skipped)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: fs::relative would follow a link and name its target instead.
        auto const relative = it->path().lexically_relative(root).generic_string();
        if (it.depth() == 0 && skipped.contains(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            ADD_FAILURE() << relative << " could not be read";
            continue;
        }
        auto description = std::to_string(info.st_mode) + " ";
        if (S_ISLNK(info.st_mode))
            description += "link " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(info.st_mode))
            description += std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " "
                + std::to_string(std::hash<std::string> {}(quorval::test::read_text(it->path())));
        entries[relative] = std::move(description);
    }
    return entries;
}

// Every regular file under the universe (the index included) is free of the
// key's bytes and the environment's; a link there leads nowhere outside it.
void expect_universe_clean(fs::path const& universe)
{
    auto const inside = fs::canonical(universe);
    for (auto const& entry : fs::recursive_directory_iterator(universe)) {
        auto const relative = entry.path().lexically_relative(universe).generic_string();
        SCOPED_TRACE(relative);
        if (entry.is_symlink()) {
            std::error_code error;
            auto const target = fs::canonical(entry.path(), error);
            EXPECT_TRUE(error || target.string().starts_with(inside.string() + "/"))
                << "a link in the universe leads to " << target;
            continue;
        }
        if (!entry.is_regular_file())
            continue;
        auto const bytes = quorval::test::read_text(entry.path());
        EXPECT_EQ(bytes.find(kSecretLine), std::string::npos) << "the private key was copied in";
        EXPECT_EQ(bytes.find(kEnvironMark), std::string::npos) << "the program's environment was copied in";
    }
}

// Whether some regular file under `root` holds `text`.
bool hostile_tree_holds(fs::path const& root, std::string_view text)
{
    for (auto const& [path, bytes] : quorval::test::read_tree(root)) {
        if (bytes.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Every outside service on the scene's loopback server.
std::string hostile_environment(HostileScene const& scene)
{
    HostileJson urls = HostileJson::object();
    for (std::size_t i = 0; i < quorval::fetch::kServiceCount; ++i)
        urls[std::string(quorval::fetch::service_name(static_cast<quorval::fetch::Service>(i)))] = scene.site.base_url();
    return "QUORVAL_IMPORT_SERVER_PORT=0 QV_HOSTILE_MARK=" + std::string(kEnvironMark) + " QUORVAL_SERVICE_URLS='"
        + urls.dump() + "'";
}

// The answers to `args`, sent as requests 1, 2, ... of `command`, in that order.
std::vector<HostileJson> hostile_run(HostileScene const& scene, std::string const& command,
    std::vector<HostileJson> const& args)
{
    quorval::test::TempFolder talk("quorval-hostile-talk");
    auto const in = talk / "in.jsonl";
    auto const out = talk / "out.jsonl";
    {
        std::ofstream input(in);
        for (std::size_t i = 0; i < args.size(); ++i)
            input << HostileJson { { "id", i + 1 }, { "cmd", command }, { "args", args[i] } }.dump() << "\n";
    }
    int const status = quorval::test::run_cli_in_universes(hostile_environment(scene), { scene.universe.string() }, in, out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<HostileJson> answers(args.size());
    std::istringstream text(quorval::test::read_text(out));
    for (std::string line; std::getline(text, line);) {
        auto json = HostileJson::parse(line, nullptr, false);
        if (json.is_object() && json.contains("id") && json["id"].is_number_unsigned()) {
            auto const id = json["id"].get<std::size_t>();
            if (id >= 1 && id <= answers.size())
                answers[id - 1] = std::move(json);
        }
    }
    return answers;
}

// A vault beside the key's folder, so "../../.ssh" from its top reaches it.
void lay_out_vault(HostileScene& scene)
{
    auto const vault = scene.home_dir / "Vaults" / "Vault";
    quorval::test::write_text(vault / "Plain.md", "qv-benign-obsidian\n");
    quorval::test::write_text(vault / "Embeds.md",
        "![[../../.ssh/id_rsa]]\n![](" + scene.secret.string() + ")\n![[id_rsa]]\n[[Keys/id_rsa]]\n");
    fs::create_symlink(scene.secret, vault / "Key.md");
    fs::create_directory_symlink(scene.home_dir / ".ssh", vault / "Keys");
}

void lay_out_notion(HostileScene& scene)
{
    std::string const page(kNotionPage);
    auto const export_folder = scene.home_dir / "Downloads" / ("Workspace " + page);
    quorval::test::write_text(export_folder / ("Plain " + page + ".md"), "# Plain\nqv-benign-notion\n");
    quorval::test::write_text(export_folder / ("Embeds " + page + ".md"),
        "# Embeds\n![](../../.ssh/id_rsa)\n![](%2E%2E/%2E%2E/.ssh/id_rsa)\n![](" + scene.secret.string() + ")\n![](file://"
            + scene.secret.string() + ")\n![k](key.png)\n[key](Keys%20" + page + "/id_rsa)\n");
    fs::create_symlink(scene.secret, export_folder / "key.png");
    fs::create_symlink(scene.secret, export_folder / ("Key " + page + ".md"));
    fs::create_directory_symlink(scene.home_dir / ".ssh", export_folder / ("Keys " + page));
}

void lay_out_zotero(HostileScene& scene)
{
    using quorval::test::kZoteroImportedFile;
    using quorval::test::kZoteroLinkedFile;
    auto const data = scene.home_dir / "Zotero";
    quorval::test::write_text(data / "storage" / "KEPTSTO2" / "kept.txt", "qv-benign-zotero\n");
    fs::create_directories(data / "storage" / "LINKSTO2");
    fs::create_symlink(scene.secret, data / "storage" / "LINKSTO2" / "key.txt");
    quorval::test::ZoteroDbMaker db;
    db.create(data / "zotero.sqlite");
    auto const article = db.add_item("journalArticle", "HOSTILE2", { { "title", "Hostile rows" } });
    db.add_attachment(article, "KEPTSTO2", kZoteroImportedFile, "text/plain", "storage:kept.txt");
    db.add_attachment(article, "SSHKEY22", kZoteroLinkedFile, "text/plain", scene.secret.string());
    db.add_attachment(article, "PROCENV2", kZoteroLinkedFile, "text/plain", "/proc/self/environ");
    db.add_attachment(article, "LINKSTO2", kZoteroImportedFile, "text/plain", "storage:key.txt");
}

// A PDF address that redirects to the key, and a PMLR page whose PDF
// addresses name it; the page's own PDF is only at the site's usual place.
void lay_out_manual(HostileScene& scene)
{
    auto const key_url = "file://" + scene.secret.string();
    scene.site.route("GET", "/paper.pdf", [key_url](httplib::Request const&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", key_url);
    });
    scene.site.serve("/v202/smith23a.html",
        "<html><head><meta name=\"citation_title\" content=\"Hostile Addresses\">"
        "<meta name=\"citation_author\" content=\"Lovelace, Ada\">"
        "<meta name=\"citation_pdf_url\" content=\""
            + key_url + "\"></head><body><a href=\"" + key_url + "#.pdf\">Download PDF</a></body></html>",
        "text/html");
    quorval::test::PdfMaker pdf;
    pdf.add_page().text(72, 700, 12, "qv-benign-manual");
    scene.site.serve("/v202/smith23a.pdf", pdf.bytes(), "application/pdf");
}

void expect_answered_ok(std::vector<HostileJson> const& answers)
{
    for (auto const& answer : answers)
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
}

std::vector<HostileImportRow> const& hostile_rows()
{
    static std::vector<HostileImportRow> const rows = {
        { "zotero_import", true, lay_out_zotero,
            [](HostileScene const& scene) {
                return std::vector<HostileJson> { { { "channel", "__CHANNEL__:7" },
                    { "args",
                        { { "rootPath", scene.universe.string() }, { "source", "local" }, { "userId", "" },
                            { "apiKey", "" }, { "dataDir", (scene.home_dir / "Zotero").string() } } } } };
            },
            [](HostileScene const& scene, std::vector<HostileJson> const& answers) {
                expect_answered_ok(answers);
                EXPECT_TRUE(hostile_tree_holds(scene.universe, "qv-benign-zotero")) << answers[0].dump();
            } },
        { "obsidian_import", false, lay_out_vault,
            [](HostileScene const& scene) {
                return std::vector<HostileJson> { { { "channel", "__CHANNEL__:4" },
                    { "args",
                        { { "vaultPath", (scene.home_dir / "Vaults" / "Vault").string() },
                            { "rootPath", scene.universe.string() },
                            { "options",
                                { { "convertWikilinks", true }, { "copyAttachments", true },
                                    { "convertCalloutsAndMath", true }, { "stripComments", true },
                                    { "mergeIntoPapers", false } } } } } } };
            },
            [](HostileScene const& scene, std::vector<HostileJson> const& answers) {
                expect_answered_ok(answers);
                EXPECT_TRUE(hostile_tree_holds(scene.universe, "qv-benign-obsidian")) << answers[0].dump();
            } },
        { "notion_import", false, lay_out_notion,
            [](HostileScene const& scene) {
                return std::vector<HostileJson> { { { "channel", "__CHANNEL__:5" },
                    { "args",
                        { { "exportPath",
                              (scene.home_dir / "Downloads" / ("Workspace " + std::string(kNotionPage))).string() },
                            { "rootPath", scene.universe.string() }, { "destSubpath", nullptr },
                            { "options",
                                { { "stripTitleH1", true }, { "parseProperties", true }, { "copyAttachments", true },
                                    { "mergeIntoPapers", false } } } } } } };
            },
            [](HostileScene const& scene, std::vector<HostileJson> const& answers) {
                expect_answered_ok(answers);
                EXPECT_TRUE(hostile_tree_holds(scene.universe, "qv-benign-notion")) << answers[0].dump();
            } },
        { "manual_import", false, lay_out_manual,
            [](HostileScene const& scene) {
                auto const root = scene.universe.string();
                return std::vector<HostileJson> {
                    { { "args", { { "urlOrId", scene.site.url("/paper.pdf") }, { "parentDir", root } } } },
                    { { "args", { { "urlOrId", "https://proceedings.mlr.press/v202/smith23a.html" }, { "parentDir", root } } } },
                };
            },
            [](HostileScene const&, std::vector<HostileJson> const& answers) {
                expect_answered_ok(answers);
                // The redirect is not followed off http; the page's own PDF is
                // taken from the site once its file addresses are dropped.
                EXPECT_EQ(answers[0]["ok"]["ok"], false) << answers[0].dump();
                EXPECT_EQ(answers[1]["ok"]["ok"], true) << answers[1].dump();
                EXPECT_EQ(answers[1]["ok"]["mode"], "pmlr") << answers[1].dump();
            } },
    };
    return rows;
}

TEST(HostileImportData, NoImporterCopiesTheHomeSecretOrWritesOutsideTheUniverse)
{
    bool const have_zotero_schema = quorval::test::ZoteroDbMaker::find_schema_dir().has_value();
    for (auto const& row : hostile_rows()) {
        SCOPED_TRACE(row.command);
        // As the Zotero tests skip without the shared schema, so does its row.
        if (row.needs_zotero_schema && !have_zotero_schema)
            continue;
        HostileScene scene;
        row.lay_out(scene);
        // The program's own folders and the universe may change; nothing else.
        std::set<std::string> const own = { "Universe", "data", "config", "cache", "run" };
        auto const before = hostile_snapshot(scene.home.root(), own);
        auto const bashrc = quorval::test::read_text(scene.bashrc);

        auto const answers = hostile_run(scene, row.command, row.args(scene));
        row.check_ran(scene, answers);

        expect_universe_clean(scene.universe);
        EXPECT_EQ(hostile_snapshot(scene.home.root(), own), before);
        EXPECT_EQ(quorval::test::read_text(scene.bashrc), bashrc);
        EXPECT_FALSE(fs::exists(scene.home_dir / ".config" / "autostart"));
        EXPECT_FALSE(fs::exists(scene.home.config() / "autostart"));
    }
}

} // namespace
