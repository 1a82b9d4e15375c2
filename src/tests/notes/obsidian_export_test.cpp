// The Obsidian export through quorval-cli on a temporary universe and vault:
// the answers' shape, which notes are created, numbered, adopted, taken over
// or left alone, and the refusals. Checked by the answers and the file
// names, never by the rendered text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "obsidian_export/export_names.h"
#include "obsidian_export/note_render.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ExportJson = nlohmann::ordered_json;

// Each test gets a fresh temporary folder with a universe of papers and a vault, and talks to the
// exporter only through the CLI. Several runs within one test see the same disk state, which is
// how the second test exercises repeated exports.
class ObsidianExportCli : public ::testing::Test {
protected:
    // Member initialisers have run by now, so the paths are set. The "Papers" folder is left
    // uncreated: a test that plants a note before the first export has to make it.
    ObsidianExportCli()
    {
        fs::create_directories(universe);
        fs::create_directories(vault);
    }

    // Adds a paper as one folder with a metadata.yaml. The title goes between double quotes
    // unescaped, so it must hold no quote or backslash. `extra` is appended as it is and needs its
    // own line ends.
    void paper(std::string const& id, std::string const& title, std::string const& extra = "")
    {
        fs::create_directories(universe / id);
        quorval::test::write_text(universe / id / "metadata.yaml", "title: \"" + title + "\"\n" + extra);
    }

    // Keeps the order and any repeats of `ids`, which the tests use on purpose. The citekey is
    // empty but present, because a request without the field is refused.
    static ExportJson papers(std::vector<std::string> const& ids)
    {
        ExportJson list = ExportJson::array();
        for (auto const& id : ids)
            list.push_back({ { "id", id }, { "citekey", "" } });
        return list;
    }

    // The default subfolder must stay equal to the last part of `notes`, where the tests look for
    // the results.
    ExportJson args(ExportJson list, std::string subfolder = "Papers") const
    {
        return { { "rootPath", universe.string() }, { "vaultPath", vault.string() }, { "subfolder", subfolder },
            { "papers", std::move(list) } };
    }

    // Answers by request id, from one run of quorval-cli.
    std::map<std::string, ExportJson> run(std::vector<std::pair<std::string, ExportJson>> const& requests)
    {
        auto const in = folder / "in.jsonl";
        auto const out = folder / "out.jsonl";
        {
            // The block ends the stream's life, so the requests are flushed before the CLI reads
            // them.
            std::ofstream input(in);
            for (auto const& [id, export_args] : requests) {
                // The export arguments sit one level down, in an "args" object inside the
                // command's own "args".
                ExportJson line = { { "id", id }, { "cmd", "obsidian_export_papers" },
                    { "args", { { "args", export_args } } } };
                input << line.dump() << "\n";
            }
        }
        EXPECT_EQ(WEXITSTATUS(quorval::test::run_cli_in_universes("", { universe.string() }, in, out)), 0);
        std::map<std::string, ExportJson> answers;
        std::ifstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions turned off, a line that is not JSON gives a discarded value, which
            // the `is_object` check below skips. Lines without a string id are skipped too.
            auto json = ExportJson::parse(line, nullptr, false);
            if (json.is_object() && json.contains("id") && json["id"].is_string()) {
                // The id is copied out first, since the next line moves the whole object away. If
                // an id came twice, the later answer would replace the earlier one.
                auto const id = json["id"].get<std::string>();
                answers[id] = std::move(json);
            }
        }
        return answers;
    }

    // Uses EXPECT because gtest's fatal assertions need a function that returns void. If the
    // answer is missing, `operator[]` inserts null, so the caller gets null back after the failure
    // is recorded.
    ExportJson run_one(ExportJson export_args)
    {
        auto answers = run({ { "r", std::move(export_args) } });
        EXPECT_TRUE(answers["r"].contains("ok")) << answers["r"].dump();
        return answers["r"]["ok"];
    }

    // Declaration order matters here: universe and vault are built from `folder`, and `notes` from
    // `vault`.
    quorval::test::TempFolder folder;
    fs::path universe = folder / "universe";
    fs::path vault = folder / "vault";
    fs::path notes = vault / "Papers";
};

TEST_F(ObsidianExportCli, AnswersAndRefusals)
{
    paper("p1", "Same Title");
    paper("p2", "Same Title");
    paper("p3", "Same Title");
    paper("p4", "Latin One");
    fs::create_directories(notes);
    // An unclaimed note of the candidate name whose block links to p4 is
    // p4's note; its bytes are not UTF-8, so p4 fails and the note stays.
    std::string const latin1 = "caf\xE9\n" + std::string(quorval::obsidian::kManagedBlockStart) + "\n[Open]("
        + quorval::obsidian::paper_deep_link("p4") + ")\n" + std::string(quorval::obsidian::kManagedBlockEnd) + "\n";
    quorval::test::write_text(notes / "Latin One.md", latin1);

    // Removes the key itself instead of emptying it, as an empty citekey is accepted.
    ExportJson missing_citekey = args(papers({ "p1" }));
    missing_citekey["papers"][0].erase("citekey");
    // The "export" list is out of id order, names p1 twice and includes "absent", which has no
    // folder in the universe.
    auto answers = run({
        { "empty", args(ExportJson::array(), "Empty/Sub") },
        { "export", args(papers({ "p3", "p1", "p2", "p4", "absent", "p1" })) },
        { "citekey", missing_citekey },
        { "relative", { { "rootPath", universe.string() }, { "vaultPath", "vault" }, { "subfolder", "" },
                          { "papers", papers({ "p1" }) } } },
        { "blank vault", { { "rootPath", universe.string() }, { "vaultPath", "  " }, { "subfolder", "" },
                             { "papers", papers({ "p1" }) } } },
        { "dots", args(papers({ "p1" }), "Papers/../elsewhere") },
    });

    // Comparing the dumped text pins the key order and the exact form of an answer that did
    // nothing.
    EXPECT_EQ(answers["empty"]["ok"].dump(),
        ExportJson({ { "dir", (vault / "Empty" / "Sub").string() }, { "created", ExportJson::array() },
                       { "updated", ExportJson::array() }, { "unchanged", 0 }, { "skipped", ExportJson::array() },
                       { "failed", ExportJson::array() } })
            .dump());
    // An empty paper list still answers with the target path but creates no folder, not even the
    // first level.
    EXPECT_FALSE(fs::exists(vault / "Empty"));

    auto const& done = answers["export"]["ok"];
    ASSERT_TRUE(done.is_object()) << answers["export"].dump();
    EXPECT_EQ(done["dir"], notes.string());
    // Three papers share one title, so the names run plain, -2, -3. The repeated p1 adds no fourth
    // note.
    EXPECT_EQ(done["created"], ExportJson({ "Same Title.md", "Same Title-2.md", "Same Title-3.md" }));
    EXPECT_EQ(done["skipped"], ExportJson::parse(R"([{"paperId":"absent","file":null,"reason":"notInLibrary"}])"));
    // One paper failing leaves the other three exported, and the file it failed on keeps its
    // bytes. 0xE9 opens a multi-byte sequence in UTF-8, but a newline follows it, so the text is
    // invalid.
    EXPECT_EQ(done["failed"], ExportJson::parse(R"([{"paperId":"p4","error":"Latin One.md is not UTF-8 text"}])"));
    EXPECT_EQ(quorval::test::read_text(notes / "Latin One.md"), latin1);

    struct Refusal {
        std::string request;
        std::string part;
    };
    for (auto const& refusal : std::vector<Refusal> { { "citekey", "missing field `citekey`" },
             { "relative", "the Obsidian vault path must be absolute" },
             { "blank vault", "choose an Obsidian vault folder first" },
             { "dots", "invalid folder name in vault subfolder: \"..\"" } }) {
        SCOPED_TRACE(refusal.request);
        // A request that got no answer shows up here as null and fails the next assertion instead
        // of crashing.
        auto const& answer = answers[refusal.request];
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        ASSERT_TRUE(answer["error"].is_string()) << answer.dump();
        EXPECT_NE(answer["error"].get<std::string>().find(refusal.part), std::string::npos) << answer.dump();
    }
    // "Papers/../elsewhere" would resolve to this folder inside the vault, yet the ".." is refused
    // all the same.
    EXPECT_FALSE(fs::exists(vault / "elsewhere"));
}

TEST_F(ObsidianExportCli, SecondRunAdoptionTakeOverAndMissingMarkers)
{
    paper("p1", "First", "doi: 10.1/first\n");
    paper("p2", "Second");
    paper("old", "Old Work", "doi: 10.1/moved\n");
    auto const first = run_one(args(papers({ "p1", "p2", "old" })));
    EXPECT_EQ(first["created"], ExportJson({ "Old Work.md", "First.md", "Second.md" })) << "in id order";

    // The same request on untouched papers must find its own notes again and have nothing to
    // rewrite, or every export would report changes.
    auto const again = run_one(args(papers({ "p1", "p2", "old" })));
    EXPECT_EQ(again["unchanged"], 3);
    EXPECT_EQ(again["created"], ExportJson::array());
    EXPECT_EQ(again["updated"], ExportJson::array());

    // The paper "old" leaves the library and comes back as "moved" with the
    // same DOI; p2's note loses its markers; p3's note was written by hand
    // with p3's link in a block but no id.
    fs::remove_all(universe / "old");
    // The DOI differs from the old one only in letter case, and the id and title are new. The DOI
    // is thus what ties this paper to the existing "Old Work.md".
    paper("moved", "Moved Work", "doi: 10.1/MOVED\n");
    auto const second_note = quorval::test::read_text(notes / "Second.md");
    auto const start = second_note.find(quorval::obsidian::kManagedBlockStart);
    // Without this check a missing marker would give npos, and `substr` would then keep the whole
    // note, markers included.
    ASSERT_NE(start, std::string::npos);
    auto const without_markers = second_note.substr(0, start) + "The block is gone.\n";
    quorval::test::write_text(notes / "Second.md", without_markers);
    paper("p3", "Third");
    quorval::test::write_text(notes / "Third.md",
        "# Mine\n" + std::string(quorval::obsidian::kManagedBlockStart) + "\n[Open]("
            + quorval::obsidian::paper_deep_link("p3") + ")\n" + std::string(quorval::obsidian::kManagedBlockEnd)
            + "\n");

    // Five papers, five outcomes: p1 is unchanged, p2 is skipped for its lost markers, p3 adopts
    // "Third.md", "moved" takes over "Old Work.md" without renaming it, and "old" is no longer in
    // the library. Both lists come in id order.
    auto const later = run_one(args(papers({ "p1", "p2", "p3", "moved", "old" })));
    EXPECT_EQ(later["created"], ExportJson::array());
    EXPECT_EQ(later["updated"], ExportJson({ "Old Work.md", "Third.md" }));
    EXPECT_EQ(later["unchanged"], 1);
    EXPECT_EQ(later["skipped"], ExportJson::parse(R"([
        {"paperId":"old","file":null,"reason":"notInLibrary"},
        {"paperId":"p2","file":"Second.md","reason":"markersMissing"}])"));
    EXPECT_EQ(quorval::test::read_text(notes / "Second.md"), without_markers);
    EXPECT_NE(quorval::test::read_text(notes / "Old Work.md").find("moved"), std::string::npos);
}

} // namespace
