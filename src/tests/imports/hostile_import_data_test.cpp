// Every importer walked through quorval-cli over data that names a path: a
// Zotero attachment row, a link or embed inside a vault or a Notion export,
// a server's redirect or a page's PDF address. The test home holds a private
// key and a shell start-up file; after each run no byte of the key (nor of the
// program's environment) is under the universe, and nothing outside the
// universe and the program's own folders changed.
#include "tests/support/hostile_scene.h"
#include "support/pdf_maker.h"
#include "zotero/zotero_db_maker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quorval::test::hostile::HostileJson;
using quorval::test::hostile::HostileScene;
using quorval::test::hostile::hostile_snapshot;
using quorval::test::hostile::expect_tree_clean;
using quorval::test::hostile::hostile_tree_holds;
using quorval::test::hostile::hostile_run;
using quorval::test::hostile::expect_no_autostart;

constexpr std::string_view kNotionPage = "0123456789abcdef0123456789abcdef";

// One importer command, the data it is given and what shows that it read it.
struct HostileImportRow {
    char const* command;
    bool needs_zotero_schema;
    std::function<void(HostileScene&)> lay_out;
    std::function<std::vector<HostileJson>(HostileScene const&)> args;
    // Checks the answers (in request order) say the import walked the data.
    std::function<void(HostileScene const&, std::vector<HostileJson> const&)> check_ran;
};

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

        expect_tree_clean(scene, scene.universe);
        EXPECT_EQ(hostile_snapshot(scene.home.root(), own), before);
        EXPECT_EQ(quorval::test::read_text(scene.bashrc), bashrc);
        expect_no_autostart(scene);
    }
}

} // namespace
