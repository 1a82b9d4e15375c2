// One Pandoc run (through small scripts that stand in for Pandoc) and the two
// readers of its standard error.
#include "export/pandoc_runner.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorval::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path write_script(fs::path const& path, std::string_view body)
{
    test::write_text(path, "#!/bin/sh\n" + std::string(body));
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(RunPandoc, PassesArgumentsFolderAndInputAndKeepsBothOutputs)
{
    test::TempFolder folder;
    fs::create_directory(folder / "work");
    auto const program = write_script(folder / "pandoc",
        "printf '%s\\n' \"$@\" > \"$0.args\"\n"
        "pwd > \"$0.pwd\"\n"
        "cat > \"$0.stdin\"\n"
        "printf 'tree'\n"
        "printf '[WARNING] Could not fetch resource a.png\\n\\377\\n' >&2\n");
    PandocRun run;
    run.program = program;
    run.working_dir = folder / "work";
    run.arguments = { "-f", "json", "--metadata=pagetitle:A title with spaces", "-o", "out.docx" };
    // More than a pipe holds, so Pandoc must be read from while it is fed.
    run.input = std::string(1 << 20, 'x');
    auto const ran = run_pandoc(run);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->out, "tree");
    EXPECT_EQ(ran->err, "[WARNING] Could not fetch resource a.png\n\xEF\xBF\xBD\n");
    EXPECT_EQ(test::read_text(folder / "pandoc.args"),
        "-f\njson\n--metadata=pagetitle:A title with spaces\n-o\nout.docx\n");
    EXPECT_EQ(test::read_text(folder / "pandoc.pwd"), (folder / "work").string() + "\n");
    EXPECT_EQ(test::read_text(folder / "pandoc.stdin"), *run.input);
    // A warning does not fail the run; the caller reads them when it wants.
    EXPECT_EQ(pandoc_warnings(ran->err), std::vector<std::string> { "Couldn't find the image a.png." });
}

TEST(RunPandoc, WithoutInputPandocReadsTheNullDevice)
{
    test::TempFolder folder;
    auto const program = write_script(folder / "pandoc", "cat; printf 'end'\n");
    PandocRun run;
    run.program = program;
    run.working_dir = folder.path();
    auto const ran = run_pandoc(run);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->out, "end");
}

TEST(RunPandoc, EachFailureIsOneSentence)
{
    test::TempFolder folder;
    struct Case {
        std::string_view name;
        std::string_view script; // Empty: no program at all.
        std::string_view want;
    };
    Case const cases[] = {
        { "missing", "", "Couldn't start Pandoc: No such file or directory (os error 2)" },
        { "warnings-only", "printf '[WARNING] one\\n\\n  \\n[WARNING] two\\n' >&2; echo partial; exit 1\n",
            "Pandoc couldn't convert this document." },
        { "error-lines", "printf '[WARNING] one\\r\\nError at \"input.md\" (line 3)\\r\\n  unexpected end\\n' >&2; exit 64\n",
            "Pandoc couldn't convert this document:\nError at \"input.md\" (line 3)\n  unexpected end" },
        { "killed", "kill -9 $$\n", "Pandoc couldn't convert this document." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        PandocRun run;
        run.program = folder / c.name;
        if (!c.script.empty())
            write_script(run.program, c.script);
        run.working_dir = folder.path();
        auto const ran = run_pandoc(run);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error(), c.want);
    }
}

bool process_gone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    // Reparented and not yet reaped: dead all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return field == "Z";
}

TEST(RunPandoc, TheLimitStopsPandocAndWhatItStarted)
{
    test::TempFolder folder;
    // Stands for Pandoc waiting on its PDF engine, never reading its input.
    auto const program = write_script(folder / "pandoc", "sleep 300 &\necho $! > \"$0.engine\"\nwait\n");
    PandocRun run;
    run.program = program;
    run.working_dir = folder.path();
    run.input = std::string(1 << 20, 'x');
    run.limit = 500ms;
    auto const started = std::chrono::steady_clock::now();
    auto const ran = run_pandoc(run);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "Pandoc took too long and was stopped.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    auto const engine = static_cast<pid_t>(std::stol(test::read_text(folder / "pandoc.engine")));
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(engine) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(engine));
}

TEST(PandocFailureMessage, ShowsTheLastTwelveErrorLinesUnchanged)
{
    std::string twenty;
    std::string last_twelve;
    for (int i = 1; i <= 20; ++i) {
        auto const line = "  line " + std::to_string(i);
        twenty += line + "\n";
        if (i > 8)
            last_twelve += (last_twelve.empty() ? "" : "\n") + line;
    }
    struct Case {
        std::string_view name;
        std::string err;
        std::string want;
    };
    Case const cases[] = {
        { "twenty", twenty, "Pandoc couldn't convert this document:\n" + last_twelve },
        { "warnings and blanks", "[WARNING] a\n \t\n\n[WARNING]b\r\n", "Pandoc couldn't convert this document." },
        { "empty", "", "Pandoc couldn't convert this document." },
        // A line is cut only at "\n"; the last one needs none.
        { "no final break", "[WARNING] x\nfirst\r\nsecond", "Pandoc couldn't convert this document:\nfirst\nsecond" },
        { "lone carriage return", "a\rb\n", "Pandoc couldn't convert this document:\na\rb" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pandoc_failure_message(c.err), c.want);
    }
    EXPECT_EQ(pandoc_error_lines("[WARNING] a\n  kept as is  \n\xC2\xA0\n"), std::vector<std::string> { "  kept as is  " });
}

TEST(PandocWarnings, CollectsTranslatesAndKeepsEachSentenceOnce)
{
    struct Case {
        std::string_view name;
        std::string_view err;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        { "image and citation, repeated",
            "[WARNING] Could not fetch resource figs/a.png: replacing image with description\n"
            "  because it was not found\n"
            "[WARNING] Citeproc: citation smith2020 not found\n"
            "[WARNING] Could not fetch resource figs/a.png: again\n",
            { "Couldn't find the image figs/a.png.", "No bibliography entry for the citation \"smith2020\"." } },
        { "image without a reason", "[WARNING] Could not fetch resource  b.png \n", { "Couldn't find the image b.png." } },
        { "blank citation key", "[WARNING] Citeproc: citation   \n", { "No bibliography entry for the citation \"\"." } },
        { "citation key after a no-break space", "[WARNING] Citeproc: citation \xC2\xA0key1\xE2\x80\x83rest\n",
            { "No bibliography entry for the citation \"key1\"." } },
        { "math", "[WARNING] Could not convert TeX math \\foo, rendering as TeX:\n  \\foo\n",
            { "An equation couldn't be converted, so it's kept as LaTeX source." } },
        { "noise dropped",
            "[WARNING] This document format requires a nonempty <title> element.\n"
            "[WARNING] Could not deduce format from file extension .xyz\n"
            "[WARNING] Deprecated: --self-contained\n",
            {} },
        { "other kept, continuation joined with one space",
            "[WARNING] Duplicate note reference '1'\n\t  at line 4  \n\n   \n  and line 9\n",
            { "Duplicate note reference '1' at line 4 and line 9" } },
        { "indented line before any warning ignored", "  orphan\n[WARNING] Something\n", { "Something" } },
        { "no space after the tag opens nothing", "[WARNING]\n  joined to nothing\n[WARNING]Text\n  more\n", {} },
        { "not indented: not a continuation", "[WARNING] First\nplain line\n", { "First" } },
        { "two warnings, one sentence",
            "[WARNING] Citeproc: citation k1 not found\n[WARNING] Citeproc: citation k1 not found again\n",
            { "No bibliography entry for the citation \"k1\"." } },
        { "carriage returns", "[WARNING] Windows line\r\n  next\r\n", { "Windows line next" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pandoc_warnings(c.err), c.want);
    }
}

} // namespace
} // namespace quorval::exporting
