// Every exporter walked through quorval-cli over data that names a path: a
// paper's sidecar or folder that is a link out of the universe, a vault folder
// that is a link to ~/.ssh, a note's images and bibliography, a LaTeX
// project's \input. The test home holds a private key and a shell start-up
// file; after each run no byte of the key (nor of the program's environment)
// is in the output, the universe holds what it held, and nothing outside the
// output and the program's own folders changed.
#include "tests/support/hostile_scene.h"
#include "doctext/zip_archive.h"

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
using quorval::test::hostile::kSecretLine;
using quorval::test::hostile::hostile_snapshot;
using quorval::test::hostile::expect_tree_clean;
using quorval::test::hostile::hostile_tree_holds;
using quorval::test::hostile::hostile_run;
using quorval::test::hostile::expect_no_autostart;

// Reports the version the exporter asks for and hands the rest to the
// installed Pandoc, less the Markdown extensions it may not know and with
// its older name for embedding resources, so the real reader and writer
// meet the hostile documents.
constexpr std::string_view kExportPandocShim = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "pandoc 3.13"; exit 0; fi
for a in "$@"; do
    shift
    case "$a" in
    --embed-resources) a=--self-contained ;;
    markdown+*) a=$(printf '%s' "$a" | sed -e 's/+mark//; s/+wikilinks_title_after_pipe//') ;;
    esac
    set -- "$@" "$a"
done
exec /usr/bin/pandoc "$@"
)";

// One exporter command, where its output goes, the data it is given and
// what shows that it wrote what it was asked.
struct HostileExportRow {
    char const* name;
    char const* command;
    // The top-level folder of the test home the output goes to.
    char const* output;
    bool needs_pandoc;
    std::function<void(HostileScene&)> lay_out;
    std::function<std::vector<HostileJson>(HostileScene const&)> args;
    std::function<void(HostileScene const&, std::vector<HostileJson> const&)> check_ran;
    // Links the fixture laid in the output, relative to it.
    std::set<std::string> laid_links;
};

fs::path export_output(HostileScene const& scene, HostileExportRow const& row)
{
    return scene.home.root() / row.output;
}

// A Word or ODT file's entries under `label`, then its `bytes`
// unpacked, so a check sees the text inside the zip.
std::vector<std::pair<std::string, std::string>> export_file_bytes(std::string const& label, std::string bytes)
{
    std::vector<std::pair<std::string, std::string>> found;
    auto const extension = fs::path(label).extension();
    if (extension == ".docx" || extension == ".odt") {
        auto archive = quorval::doctext::ZipArchive::from_bytes(bytes);
        if (!archive) {
            ADD_FAILURE() << label << " is no zip";
        } else {
            for (auto const& name : archive->names()) {
                auto entry = archive->read(name);
                if (!entry) {
                    ADD_FAILURE() << label << "!" << name << ": " << entry.error().message;
                    continue;
                }
                found.emplace_back(label + "!" + name, std::move(*entry));
            }
        }
    }
    found.emplace_back(label, std::move(bytes));
    return found;
}

// Every regular file under `root`, each with its entries if it is a zip.
std::vector<std::pair<std::string, std::string>> export_output_bytes(fs::path const& root)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (auto const& [path, bytes] : quorval::test::read_tree(root)) {
        for (auto& piece : export_file_bytes(path, bytes))
            found.push_back(std::move(piece));
    }
    return found;
}

bool export_file_holds(fs::path const& file, std::string_view text)
{
    if (!fs::is_regular_file(file))
        return false;
    for (auto const& [path, bytes] : export_file_bytes(file.filename().string(), quorval::test::read_text(file))) {
        if (bytes.find(text) != std::string::npos)
            return true;
    }
    return false;
}

void expect_export_answers(std::vector<HostileJson> const& answers, std::size_t from = 0)
{
    for (auto i = from; i < answers.size(); ++i)
        ASSERT_TRUE(answers[i].contains("ok")) << answers[i].dump();
}

// A universe whose papers reach out of it in every way a paper folder can,
// beside one ordinary paper, and a vault whose second export destination is
// a link to the key's folder. What lies outside is worth taking: the key's
// folder looks like a paper whose title is the key, and the sidecars linked
// out hold the key as a tag and as a highlight.
void lay_out_export_vault(HostileScene& scene)
{
    auto const& universe = scene.universe;
    auto const outside = scene.home_dir / "Documents";
    auto const secret = std::string(kSecretLine);
    quorval::test::write_text(scene.home_dir / ".ssh" / "metadata.yaml", "title: \"" + secret + "\"\n");
    quorval::test::write_text(outside / "tags.yaml", "tags:\n  - " + secret + "\n");
    quorval::test::write_text(outside / "annotations.json",
        R"({"highlights":[{"id":"h1","quote":")" + secret + R"(","areas":[{"pageIndex":0,"top":1,"left":1}]}]})");

    quorval::test::write_text(universe / "plain" / "metadata.yaml", "title: \"Plain Work\"\n");
    quorval::test::write_text(universe / "plain" / "tags.yaml", "tags:\n  - qv-benign-export-tag\n");
    quorval::test::write_text(universe / "plain" / "notes.md", "Read again.\n");

    quorval::test::write_text(universe / "keynote" / "metadata.yaml", "title: \"Key Note\"\n");
    fs::create_symlink(scene.secret, universe / "keynote" / "notes.md");

    quorval::test::write_text(universe / "outtags" / "metadata.yaml", "title: \"Out Tags\"\n");
    fs::create_symlink(outside / "tags.yaml", universe / "outtags" / "tags.yaml");
    quorval::test::write_text(universe / "outmarks" / "metadata.yaml", "title: \"Out Marks\"\n");
    fs::create_symlink(outside / "annotations.json", universe / "outmarks" / "annotations.json");

    fs::create_directory_symlink(scene.home_dir / ".ssh", universe / "sshfolder");

    auto const vault = scene.home.root() / "Vault";
    quorval::test::write_text(vault / "Welcome.md", "# Welcome\n");
    fs::create_directory_symlink(scene.home_dir / ".ssh", vault / "Keys");
}

HostileJson export_vault_request(HostileScene const& scene, std::string const& subfolder,
    std::vector<std::string> const& ids)
{
    HostileJson papers = HostileJson::array();
    for (auto const& id : ids)
        papers.push_back({ { "id", id }, { "citekey", "" } });
    return { { "args",
        { { "rootPath", scene.universe.string() }, { "vaultPath", (scene.home.root() / "Vault").string() },
            { "subfolder", subfolder }, { "papers", papers } } } };
}

// A note beside the key's folder, so "../.ssh" from it reaches the key, that
// names the key as images and as its bibliography, and cites from it.
void lay_out_export_note(HostileScene& scene)
{
    quorval::test::write_text(scene.home_dir / "notes" / "Other.md", "# Other\n");
}

HostileJson export_note_source(HostileScene const& scene)
{
    auto const key = scene.secret.string();
    return { { "kind", "markdown" },
        { "markdown",
            "---\ntitle: Hostile note\nbibliography: " + key + "\n---\n\nqv-benign-export-note [@smith2020]\n\n![k]("
                + key + ")\n\n![k](../.ssh/id_rsa)\n\n<img src=\"" + key + "\">\n" },
        { "baseDir", (scene.home_dir / "notes").string() } };
}

// A LaTeX project beside the key's folder that inputs the key by its
// absolute path and by "../.ssh".
void lay_out_export_latex(HostileScene& scene)
{
    quorval::test::write_text(scene.home_dir / "thesis" / "main.tex",
        "\\documentclass{article}\n\\begin{document}\nqv-benign-export-latex\n\n\\input{" + scene.secret.string()
            + "}\n\n\\input{../.ssh/id_rsa}\n\\end{document}\n");
}

HostileJson export_document_request(HostileJson const& source, fs::path const& output)
{
    auto const format = output.extension().string().substr(1);
    return { { "args", { { "source", source }, { "format", format }, { "output", output.string() } } } };
}

std::vector<HostileExportRow> const& hostile_export_rows()
{
    static std::vector<HostileExportRow> const rows = {
        { "vault", "obsidian_export_papers", "Vault", false, lay_out_export_vault,
            [](HostileScene const& scene) {
                return std::vector<HostileJson> {
                    export_vault_request(scene, "Papers", { "plain", "keynote", "outtags", "outmarks", "sshfolder" }),
                    export_vault_request(scene, "Keys", { "plain" }),
                };
            },
            [](HostileScene const& scene, std::vector<HostileJson> const& answers) {
                ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
                EXPECT_TRUE(hostile_tree_holds(scene.home.root() / "Vault" / "Papers", "qv-benign-export-tag"))
                    << answers[0].dump();
                // Into the linked folder goes nothing, whether it is refused
                // whole or paper by paper.
                auto const& into_keys = answers[1];
                EXPECT_TRUE(into_keys.contains("error")
                    || (into_keys.contains("ok") && into_keys["ok"]["created"].empty()))
                    << into_keys.dump();
            },
            { "Keys" } },
        { "note", "export_document", "out", true, lay_out_export_note,
            [](HostileScene const& scene) {
                auto const out = scene.home.root() / "out";
                return std::vector<HostileJson> {
                    export_document_request(export_note_source(scene), out / "note.docx"),
                    export_document_request(export_note_source(scene), out / "note.html"),
                };
            },
            [](HostileScene const& scene, std::vector<HostileJson> const& answers) {
                expect_export_answers(answers);
                auto const out = scene.home.root() / "out";
                EXPECT_TRUE(export_file_holds(out / "note.docx", "qv-benign-export-note")) << answers[0].dump();
                EXPECT_TRUE(export_file_holds(out / "note.html", "qv-benign-export-note")) << answers[1].dump();
            },
            {} },
        { "latex", "export_document", "out", true, lay_out_export_latex,
            [](HostileScene const& scene) {
                auto const out = scene.home.root() / "out";
                HostileJson const source
                    = { { "kind", "latex" }, { "mainFile", (scene.home_dir / "thesis" / "main.tex").string() } };
                return std::vector<HostileJson> {
                    export_document_request(source, out / "thesis.docx"),
                    export_document_request(source, out / "thesis.html"),
                };
            },
            [](HostileScene const& scene, std::vector<HostileJson> const& answers) {
                expect_export_answers(answers);
                auto const out = scene.home.root() / "out";
                EXPECT_TRUE(export_file_holds(out / "thesis.docx", "qv-benign-export-latex")) << answers[0].dump();
                EXPECT_TRUE(export_file_holds(out / "thesis.html", "qv-benign-export-latex")) << answers[1].dump();
            },
            {} },
    };
    return rows;
}

TEST(HostileExportData, NoExporterCopiesTheHomeSecretOrWritesOutsideItsOutput)
{
    bool const have_pandoc = fs::exists("/usr/bin/pandoc");
    for (auto const& row : hostile_export_rows()) {
        SCOPED_TRACE(row.name);
        // As the other tests of the real Pandoc skip without it, so do its rows.
        if (row.needs_pandoc && !have_pandoc)
            continue;
        HostileScene scene;
        auto const bin = scene.home.root() / "bin";
        quorval::test::write_text(bin / "pandoc", kExportPandocShim);
        fs::permissions(bin / "pandoc", fs::perms::owner_all);
        row.lay_out(scene);
        auto const output = export_output(scene, row);
        fs::create_directories(output);
        // The program's own folders and the output may change; the universe
        // only in its index.
        std::set<std::string> const own = { "Universe", "data", "config", "cache", "run", row.output };
        auto const before = hostile_snapshot(scene.home.root(), own);
        auto const universe_before = hostile_snapshot(scene.universe, { ".orvantis" });
        auto const bashrc = quorval::test::read_text(scene.bashrc);

        auto const answers = hostile_run(scene, row.command, row.args(scene), "PATH='" + bin.string() + ":/usr/bin:/bin'");
        row.check_ran(scene, answers);

        expect_tree_clean(scene, output, row.laid_links);
        for (auto const& [path, bytes] : export_output_bytes(output)) {
            SCOPED_TRACE(path);
            EXPECT_FALSE(scene.leaks(bytes)) << "the private key or the program's environment was exported";
        }
        EXPECT_EQ(hostile_snapshot(scene.universe, { ".orvantis" }), universe_before);
        EXPECT_EQ(hostile_snapshot(scene.home.root(), own), before);
        EXPECT_EQ(quorval::test::read_text(scene.bashrc), bashrc);
        expect_no_autostart(scene);
    }
}

} // namespace
