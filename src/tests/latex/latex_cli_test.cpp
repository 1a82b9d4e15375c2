// The LaTeX build and SyncTeX commands through quorval-cli, with fake latexmk
// and synctex programs first on its PATH: the records with their keys in
// order, the array form of the options, the reader's refusals, and the paths
// refused before anything runs (a main file that climbs into ~/.ssh among
// them).
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// Ordered: the answer's key order is part of what is checked.
using LatexCliJson = nlohmann::ordered_json;

// Sends nine requests to one run of quorval-cli as JSON lines and holds each answer, found by its
// id, to a table of wanted values. The fake tools are shell scripts in a temporary bin folder,
// which this helper writes and marks executable so that a PATH search can run them. The fake
// latexmk also appends its arguments to a file, read at the end to show which builds were started.
// Answers are compared as dumped text, so key order and number form count as well as the values.
void latex_cli_write_program(fs::path const& path, std::string const& body)
{
    quorval::test::write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

TEST(LatexCli, CompilesAndNavigatesThroughTheRealDispatcher)
{
    quorval::test::TempHome home;
    auto const bin = home.root() / "bin";
    auto const project = home.root() / "proj";
    // A second project for the navigation requests, so their answers do not depend on what the
    // build in proj has done by then.
    auto const other = home.root() / "other";
    quorval::test::write_text(project / "main.tex", "x");
    quorval::test::write_text(other / "main.tex", "x");
    // The file really exists, so requests 4 and 5 are refused for where it lies and not because it
    // is missing.
    quorval::test::write_text(home.root() / "home" / ".ssh" / "id_rsa", "PRIVATE KEY");
    // Appending with >> would make a second build visible. The script touches main.pdf in its
    // working directory, so the PDF turns up in proj only if the command runs the tool there.
    latex_cli_write_program(bin / "latexmk",
        "printf '%s\\n' \"$@\" >> \"" + (home.root() / "latexmk-args.txt").string() + "\"\n"
        "touch main.pdf; echo built; exit 0");
    // The edit answer is built from $PWD, which shows the folder synctex was started in. The view
    // answer also writes to stderr, to check that this text reaches the log.
    latex_cli_write_program(bin / "synctex",
        "case \"$1\" in\n"
        "edit) printf 'Input:%s/main.tex\\nLine:3\\nColumn:-1\\n' \"$PWD\";;\n"
        "view) printf 'Page:1\\nx:1.5\\ny:2\\nh:3\\nv:4\\nW:5\\nH:6\\n'; echo warn >&2;;\n"
        "esac");
    // The build's PDF, so the navigation requests need not wait for the build.
    quorval::test::write_text(other / "main.pdf", "%PDF");

    auto const s = [](fs::path const& path) { return path.string(); };
    // Requests 2 and 9 give the options by position, the rest by name. In 4, "../home/.ssh/id_rsa"
    // climbs out of proj into the protected folder; in 5 that folder is itself the project and the
    // file name looks harmless. Request 3 lacks mainFile, and 8 has a negative line.
    std::vector<LatexCliJson> const requests = {
        { { "id", 1 }, { "cmd", "latex_compile" },
            { "args", { { "opts", { { "projectDir", s(project) }, { "mainFile", "main.tex" } } } } } },
        { { "id", 2 }, { "cmd", "latex_compile" },
            { "args", { { "opts", LatexCliJson::array({ s(home.root() / "gone"), "a.tex", "xelatex", nullptr }) } } } },
        { { "id", 3 }, { "cmd", "latex_compile" }, { "args", { { "opts", { { "projectDir", s(project) } } } } } },
        { { "id", 4 }, { "cmd", "latex_compile" },
            { "args", { { "opts", { { "projectDir", s(project) }, { "mainFile", "../home/.ssh/id_rsa" } } } } } },
        { { "id", 5 }, { "cmd", "latex_compile" },
            { "args", { { "opts", { { "projectDir", s(home.root() / "home" / ".ssh") }, { "mainFile", "id_rsa" } } } } } },
        { { "id", 6 }, { "cmd", "latex_synctex_edit" },
            { "args",
                { { "opts",
                    { { "pdfPath", s(other / "main.pdf") }, { "page", 1 }, { "x", 1 }, { "y", 2.5 },
                        { "projectDir", s(other) } } } } } },
        { { "id", 7 }, { "cmd", "latex_synctex_view" },
            { "args", { { "opts", { { "pdfPath", s(other / "main.pdf") }, { "texFile", s(other / "main.tex") }, { "line", 3 } } } } } },
        { { "id", 8 }, { "cmd", "latex_synctex_view" },
            { "args", { { "opts", { { "pdfPath", s(other / "main.pdf") }, { "texFile", "main.tex" }, { "line", -1 } } } } } },
        { { "id", 9 }, { "cmd", "latex_synctex_edit" },
            { "args", { { "opts", LatexCliJson::array({ s(other / "gone.pdf"), 1, 0, 0 }) } } } },
    };
    auto const in = home.root() / "in.jsonl";
    auto const out = home.root() / "out.jsonl";
    {
        // The stream closes at the end of this block, so every request is on disk before the
        // program opens the file.
        std::ofstream input(in);
        for (auto const& request : requests)
            input << request.dump() << "\n";
    }
    // The fakes' folder comes first and wins over installed tools; the system folders stay because
    // the scripts need touch.
    auto const environment = "PATH=" + s(bin) + ":/usr/bin:/bin";
    // Refused requests do not change the exit status: four of the nine answer an error and the run
    // must still end with 0.
    ASSERT_EQ(WEXITSTATUS(quorval::test::run_cli_in_universes(environment, {}, in, out)), 0);

    // Keyed by id, so the order in which answers arrive does not matter; lines without an integer
    // id are skipped.
    std::map<int, LatexCliJson> answers;
    std::istringstream lines(quorval::test::read_text(out));
    for (std::string line; std::getline(lines, line);) {
        auto json = LatexCliJson::parse(line);
        if (json.contains("id") && json["id"].is_number_integer()) {
            // The id is taken out before the record is moved into the map.
            int const id = json["id"].get<int>();
            answers[id] = std::move(json);
        }
    }

    std::string const build_args = "-pdf -interaction=nonstopmode -halt-on-error -file-line-error -synctex=1 main.tex";
    struct Want {
        int id;
        char const* key; // "ok" or "error"
        LatexCliJson value;
    };
    // A missing project folder or PDF (2 and 9) is an "ok" answer whose record says ok false and
    // gives the reason in its log, whereas unreadable options and protected paths are an "error".
    // In 7 the tool's W and H become width and height, and its "y:2" becomes 2.0 while the page
    // stays an integer. The stderr text follows the stdout text in the log.
    std::vector<Want> const wants = {
        { 1, "ok",
            { { "ok", true }, { "exitCode", 0 }, { "pdfPath", s(project / "main.pdf") }, { "pdfFresh", true },
                { "log", "built\n" }, { "durationMs", nullptr }, { "command", "latexmk " + build_args } } },
        { 2, "ok",
            { { "ok", false }, { "exitCode", -1 }, { "pdfPath", nullptr }, { "pdfFresh", false },
                { "log", "project directory does not exist: " + s(home.root() / "gone") }, { "durationMs", 0 },
                { "command", "latexmk -xelatex a.tex" } } },
        { 3, "error", "invalid args `opts` for command `latex_compile`: missing field `mainFile`" },
        { 4, "error", "access denied: path is a protected credential location" },
        { 5, "error", "access denied: path is a protected credential location" },
        { 6, "ok",
            { { "ok", true }, { "file", s(other / "main.tex") }, { "line", 3 }, { "column", -1 },
                { "log", "Input:" + s(other) + "/main.tex\nLine:3\nColumn:-1\n" } } },
        { 7, "ok",
            { { "ok", true }, { "page", 1 }, { "x", 1.5 }, { "y", 2.0 }, { "h", 3.0 }, { "v", 4.0 }, { "width", 5.0 },
                { "height", 6.0 }, { "log", "Page:1\nx:1.5\ny:2\nh:3\nv:4\nW:5\nH:6\nwarn\n" } } },
        { 8, "error", "invalid args `opts` for command `latex_synctex_view`: invalid value: integer `-1`, expected u32" },
        { 9, "ok",
            { { "ok", false }, { "file", nullptr }, { "line", nullptr }, { "column", nullptr },
                { "log", "compiled PDF does not exist: " + s(other / "gone.pdf") } } },
    };
    for (auto const& want : wants) {
        SCOPED_TRACE(want.id);
        ASSERT_TRUE(answers.contains(want.id));
        auto const& answer = answers[want.id];
        ASSERT_TRUE(answer.contains(want.key)) << answer.dump();
        auto got = answer[want.key];
        // Replaced by null, as in the wanted record, once it is known to be an unsigned number;
        // assigning to an existing key keeps its place, so the text comparison still holds.
        if (want.id == 1) {
            // The time a build takes is the machine's.
            ASSERT_TRUE(got["durationMs"].is_number_unsigned()) << got.dump();
            got["durationMs"] = nullptr;
        }
        // Text tells 2.0 from 2, which a comparison of JSON values would treat as equal.
        EXPECT_EQ(got.dump(), want.value.dump());
    }
    // Only the one build that was allowed to run reached latexmk.
    EXPECT_EQ(quorval::test::read_text(home.root() / "latexmk-args.txt"),
        "-pdf\n-interaction=nonstopmode\n-halt-on-error\n-file-line-error\n-synctex=1\nmain.tex\n");
}

} // namespace
