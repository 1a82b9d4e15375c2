// The latexmk build: the search path, the stale-state tests, the LaTeX log
// section, the refusals before anything runs, and whole builds against a fake
// latexmk (a shell script first on PATH that records how it was called) for
// exit codes, the rebuild from scratch, time-outs, a missing program, the
// freshness of the PDF, rc files of downloaded sources and one build per folder
// at a time. One build with the real latexmk and pdflatex when installed.
#include "latex/latex_build.h"

#include "base/keyed_lock.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::latex;
namespace fs = std::filesystem;

namespace {

// The exact list and order that tex_search_path must put in front, newest TeX Live first. There is
// no colon at the end, so the expected values below add their own before further folders.
constexpr std::string_view kLatexBuildTexFolders
    = "/usr/local/texlive/2025/bin/x86_64-linux:/usr/local/texlive/2024/bin/x86_64-linux:"
      "/usr/local/texlive/2023/bin/x86_64-linux:/usr/local/bin";

// Sets this process's PATH while it lives; the TeX programs' PATH ends with it.
class LatexBuildScopedPath {
public:
    explicit LatexBuildScopedPath(std::string const& value)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid afterwards. An unset PATH stays nullopt, which is different from a PATH
        // set to "".
        if (char const* old = std::getenv("PATH"))
            m_saved = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~LatexBuildScopedPath()
    {
        // Restoring an unset variable as "" would change what later tests see, so the two cases
        // are handled apart.
        if (m_saved)
            ::setenv("PATH", m_saved->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    // Not copyable: a second object would restore the old value a second time, possibly while the
    // first is still meant to be in force.
    LatexBuildScopedPath(LatexBuildScopedPath const&) = delete;
    LatexBuildScopedPath& operator=(LatexBuildScopedPath const&) = delete;

private:
    std::optional<std::string> m_saved;
};

// Sets one variable of this process's environment while it lives.
class LatexBuildScopedVariable {
public:
    // The environment belongs to the whole process and setenv is not safe beside threads that read
    // it, so create these objects before starting any thread.
    LatexBuildScopedVariable(char const* name, char const* value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_saved = old;
        ::setenv(name, value, 1);
    }
    ~LatexBuildScopedVariable()
    {
        if (m_saved)
            ::setenv(m_name, m_saved->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    LatexBuildScopedVariable(LatexBuildScopedVariable const&) = delete;
    LatexBuildScopedVariable& operator=(LatexBuildScopedVariable const&) = delete;

private:
    // Kept as a pointer and used again in the destructor, so the name has to outlive the object;
    // the tests pass literals.
    char const* m_name;
    std::optional<std::string> m_saved;
};

// A project folder and a fake latexmk. Every run appends "run:<folder>" and
// one "arg:<argument>" line per argument to `calls`, then runs `body` in the
// build folder; `$n` in the body is the number of the run, from 1.
class FakeLatexmk {
public:
    explicit FakeLatexmk(std::string const& body)
    {
        fs::create_directories(bin());
        fs::create_directories(project());
        auto const script = bin() / "latexmk";
        // The call is recorded before the body runs, so a run killed at its time limit still
        // counts, and `n`, which counts the "run:" lines, is 1 in the first run. Paths stand in
        // single quotes in the script, so they must not contain one.
        test::write_text(script,
            "#!/bin/sh\n{ echo \"run:$PWD\"; for a in \"$@\"; do echo \"arg:$a\"; done; } >> '" + calls().string()
                + "'\nn=$(grep -c '^run:' '" + calls().string() + "')\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
    }

    fs::path root() const { return m_folder.path(); }
    fs::path bin() const { return root() / "bin"; }
    fs::path project() const { return root() / "project"; }
    fs::path calls() const { return root() / "calls.txt"; }
    std::string calls_text() const { return test::read_text(calls()); }
    // Also called when no run has created calls.txt; the refusal test expects 0 then.
    std::size_t run_count() const
    {
        auto const text = calls_text();
        std::size_t count = 0;
        // Counts the text "run:" wherever it stands, so folders, file names and arguments in these
        // tests must not contain it.
        for (auto at = text.find("run:"); at != std::string::npos; at = text.find("run:", at + 1))
            ++count;
        return count;
    }

    LatexCompileResult compile(LatexCompileOpts opts) const
    {
        // The fake's folder comes first, so the name latexmk finds the script. /usr/bin and /bin
        // supply sh, grep, touch and sleep. The old PATH returns when compile_latex is done.
        LatexBuildScopedPath const path(bin().string() + ":/usr/bin:/bin");
        // Lets a row leave the project empty and mean this fixture's own. `opts` is a copy, so the
        // caller's options do not change.
        if (opts.project_dir.empty())
            opts.project_dir = project().string();
        return compile_latex(opts, m_builds);
    }

private:
    test::TempFolder m_folder { "latex-build" };
    // Mutable because compile() is const while a build has to take its lock. Each fixture has its
    // own set, so builds of different fixtures cannot refuse one another.
    mutable rt::KeyedLocks m_builds;
};

// Mirrors the format the script writes to calls.txt; change the two together.
std::string latex_build_run_lines(std::string const& folder, std::vector<std::string> const& args)
{
    std::string text = "run:" + folder + "\n";
    for (auto const& arg : args)
        text += "arg:" + arg + "\n";
    return text;
}

TEST(TexSearchPath, PutsTheTexFoldersFirstAndDropsEmptyAndRelativeEntries)
{
    struct Case {
        char const* name;
        std::optional<std::string> path;
        std::string want;
    };
    std::string const folders(kLatexBuildTexFolders);
    // An empty or relative entry would be looked up in the current folder of the process, which
    // for a build is the folder of the document. ":/a::/b:" splits into "", "/a", "", "/b" and "",
    // of which the two absolute ones stay. A PATH that is not valid UTF-8 is dropped whole,
    // including its readable "/bin".
    Case const cases[] = {
        { "no PATH", std::nullopt, folders },
        { "empty PATH", "", folders },
        { "PATH appended", "/opt/tex:/usr/bin", folders + ":/opt/tex:/usr/bin" },
        { "empty entries left out", ":/a::/b:", folders + ":/a:/b" },
        { "relative entries left out", ".:/a:bin:/b", folders + ":/a:/b" },
        { "PATH that is not UTF-8", "/bin:/\xff", folders },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The function takes its environment as a parameter, so the cases run without changing
        // this process's PATH.
        auto const env = [&](std::string_view name) -> std::optional<std::string> {
            return name == "PATH" ? c.path : std::nullopt;
        };
        EXPECT_EQ(tex_search_path(env), c.want);
    }
}

TEST(IsStaleBuild, LooksForLatexmkShortCircuitsAndTruncatedAuxFiles)
{
    struct Case {
        char const* out;
        char const* tex_log;
        bool stale;
    };
    // One marker is enough: a short-circuit message in latexmk's output, or a truncated aux file
    // in the TeX log. An ordinary TeX error must not count, or each document with a mistake would
    // be built twice. In the C++ literals "\\@" stands for a single backslash, as TeX prints it.
    Case const cases[] = {
        { "Latexmk: Nothing to do for 'main.tex'.", "", true },
        { "All targets (main.pdf) are up-to-date", "", true },
        { "Latexmk: Errors, in previous invocation of latex", "", true },
        { "", "Runaway argument?\n! File ended while scanning use of \\@writefile.", true },
        { "", "! File ended while scanning use of \\@newl@bel.", true },
        { "nothing to do", "", false },                                 // The tests are case-sensitive.
        { "", "File ended while scanning use of \\\\@writefile", false }, // Two backslashes.
        { "! Undefined control sequence.", "! Undefined control sequence.", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " | " + c.tex_log);
        EXPECT_EQ(is_stale_build(c.out, c.tex_log), c.stale);
    }
}

TEST(AppendTexLog, AddsAHeadedSectionUnlessTheLogIsBlank)
{
    struct Case {
        char const* tex_log;
        char const* want;
    };
    // The job name is used whole, so "paper.final" heads its section with "paper.final.log". The
    // log goes in unchanged, with its leading blank lines and final newline; blankness only
    // decides whether there is a section at all.
    Case const cases[] = {
        { "", "build" },
        { " \n\t\r\n", "build" },
        { "\u00a0\u3000\n", "build" }, // Unicode white space counts as blank too.
        { "! Missing $ inserted.\n", "build\n\n===== paper.final.log =====\n! Missing $ inserted.\n" },
        { "\n  x  \n", "build\n\n===== paper.final.log =====\n\n  x  \n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tex_log);
        std::string log = "build";
        append_tex_log(log, "paper.final", c.tex_log);
        EXPECT_EQ(log, c.want);
    }
}

TEST(ReadTexLog, DecodesLossilyAndGivesNothingForWhatIsNoFile)
{
    test::TempFolder dir("latex-log");
    test::write_text(dir.path() / "main.log", "ok \xff\xfe end");
    // Opening a pipe for reading blocks until someone opens it for writing, so a reader that does
    // not check the file type first would hang this test.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.log").c_str(), 0600), 0);
    fs::create_directories(dir.path() / "folder.log");

    // Each undecodable byte becomes its own U+FFFD: two bytes in, two characters out. The job name
    // is passed without ".log".
    EXPECT_EQ(read_tex_log(dir.path(), "main"), "ok \uFFFD\uFFFD end");
    EXPECT_EQ(read_tex_log(dir.path(), "missing"), "");
    EXPECT_EQ(read_tex_log(dir.path(), "pipe"), ""); // Not opened, so nothing waits for a writer.
    EXPECT_EQ(read_tex_log(dir.path(), "folder"), "");
}

TEST(GuardMainFile, RefusesARelativeMainFileThatClimbsIntoProtectedPlaces)
{
    test::TempFolder dir("latex-guard");
    auto const home = dir.path() / "home";
    test::write_text(home / ".ssh" / "id_rsa", "PRIVATE KEY");
    test::write_text(dir.path() / "proj" / "main.tex", "x");
    // HOME points into the temp folder, so the protected .ssh of this test is the one made above
    // and not that of the user running it.
    auto const env = fixed_environment({ { "HOME", home.string() } });
    struct Case {
        std::string project;
        char const* main_file;
        bool refused;
    };
    // The path has to be resolved before it is judged: "../home/./.ssh/../.ssh/id_rsa" below proj
    // ends at home/.ssh/id_rsa. The "/" row shows that looking for ".." is not enough, since
    // "proc/self/environ" climbs nowhere and still lands in a protected place.
    Case const cases[] = {
        { (dir.path() / "proj").string(), "main.tex", false },
        { (dir.path() / "proj").string(), "../home/.ssh/id_rsa", true },
        { (dir.path() / "proj").string(), "../home/./.ssh/../.ssh/id_rsa", true },
        { "/", "proc/self/environ", true },
        // An absolute main file is checked as written before the command runs.
        { (dir.path() / "proj").string(), "/elsewhere/main.tex", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.main_file);
        EXPECT_EQ(guard_main_file(c.project, c.main_file, env).has_value(), !c.refused);
    }
}

TEST(CompileLatex, RefusesAMissingProjectOrMainFileBeforeRunning)
{
    FakeLatexmk fake("exit 0");
    test::write_text(fake.project() / "main.tex", "x");
    test::write_text(fake.root() / "plain-file", "x");
    struct Case {
        std::string project_dir;
        std::string main_file;
        std::optional<std::string> engine;
        std::string log;
        std::string command;
    };
    auto const project = fake.project().string();
    auto const file = (fake.root() / "plain-file").string();
    // A refused build shows a short command, just the engine flag and the main file as given, as
    // nothing was run. The path in the message is joined but not tidied ("/./missing.tex"), and an
    // absolute main file replaces the project folder.
    Case const cases[] = {
        { project + "/gone", "main.tex", std::nullopt, "project directory does not exist: " + project + "/gone",
            "latexmk -pdf main.tex" },
        { project, "./missing.tex", "xelatex", "main file does not exist: " + project + "/./missing.tex",
            "latexmk -xelatex ./missing.tex" },
        { project, "/nowhere/main.tex", "lualatex", "main file does not exist: /nowhere/main.tex",
            "latexmk -lualatex /nowhere/main.tex" },
        // A file where the folder should be passes the first test; the main
        // file is then looked for below it.
        { file, "main.tex", std::nullopt, "main file does not exist: " + file + "/main.tex", "latexmk -pdf main.tex" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.log);
        // The options are, in order, project folder, main file, engine and time limit in
        // milliseconds.
        auto const result = fake.compile({ c.project_dir, c.main_file, c.engine, std::nullopt });
        EXPECT_FALSE(result.ok);
        // -1 stands for "no exit status": refusals, a failed start and a first run that times out
        // all report it.
        EXPECT_EQ(result.exit_code, -1);
        EXPECT_EQ(result.pdf_path, std::nullopt);
        EXPECT_FALSE(result.pdf_fresh);
        EXPECT_EQ(result.duration_ms, 0u);
        EXPECT_EQ(result.log, c.log);
        EXPECT_EQ(result.command, c.command);
    }
    // The refusals have to come before the program starts, not from its failure.
    EXPECT_EQ(fake.run_count(), 0u);
}

TEST(CompileLatex, RunsLatexmkInTheMainFilesFolderWithTheEngineFlag)
{
    struct Case {
        char const* main_file;
        std::optional<std::string> engine;
        char const* folder; // Below the project.
        char const* flag;
        char const* file_argument;
        char const* pdf; // Below the project.
    };
    // Engine names match exactly, so "XeLaTeX" and "latex" fall back to -pdf like no engine at
    // all. A file name that starts with a dash gets "./" in front, which keeps "-shell-escape.tex"
    // from being taken as an option. A name without an extension is passed on as it is.
    Case const cases[] = {
        { "main.tex", std::nullopt, "", "-pdf", "main.tex", "main.pdf" },
        { "main.tex", "pdflatex", "", "-pdf", "main.tex", "main.pdf" },
        { "main.tex", "xelatex", "", "-xelatex", "main.tex", "main.pdf" },
        { "main.tex", "XeLaTeX", "", "-pdf", "main.tex", "main.pdf" },
        { "main.tex", "latex", "", "-pdf", "main.tex", "main.pdf" },
        { "main.tex", "lualatex", "", "-lualatex", "main.tex", "main.pdf" },
        { "chapters/intro.tex", std::nullopt, "/chapters", "-pdf", "intro.tex", "chapters/intro.pdf" },
        { "thesis", std::nullopt, "", "-pdf", "thesis", "thesis.pdf" },
        { "paper.final.tex", std::nullopt, "", "-pdf", "paper.final.tex", "paper.final.pdf" },
        // A name that latexmk would read as an option.
        { "-shell-escape.tex", std::nullopt, "", "-pdf", "./-shell-escape.tex", "-shell-escape.pdf" },
    };
    // How the fake finds the PDF name: the empty loop leaves the last argument in `last`,
    // "./-shell-escape.tex"; cutting the folder gives "-shell-escape.tex", cutting the last
    // extension "-shell-escape". The "--" then stops touch from reading that as an option.
    // "paper.final.tex" loses only ".tex".
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.main_file) + " " + c.engine.value_or("(none)"));
        // The fake writes the PDF the build is expected to give, by the stem
        // of its last argument.
        FakeLatexmk fake("for last; do :; done; name=${last##*/}; touch -- \"${name%.*}.pdf\"; echo built; echo warn >&2");
        test::write_text(fake.project() / c.main_file, "x");
        auto const result = fake.compile({ "", c.main_file, c.engine, std::nullopt });

        std::vector<std::string> const args = { c.flag, "-interaction=nonstopmode", "-halt-on-error",
            "-file-line-error", "-synctex=1", c.file_argument };
        // Comparing the whole file checks three things at once: a single run, the working folder,
        // and the exact arguments in their order.
        EXPECT_EQ(fake.calls_text(), latex_build_run_lines(fake.project().string() + c.folder, args));
        std::string command = "latexmk";
        for (auto const& arg : args)
            command += " " + arg;
        EXPECT_EQ(result.command, command);
        EXPECT_TRUE(result.ok) << result.log;
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.pdf_path, (fake.project() / c.pdf).string());
        EXPECT_TRUE(result.pdf_fresh);
        // Standard output comes first and standard error after it, each complete, not mixed by
        // time.
        EXPECT_EQ(result.log, "built\nwarn\n");
    }
}

TEST(CompileLatex, ReportsFailuresAndRebuildsOnceFromScratchAfterStaleState)
{
    // Stands in front of the log of a rebuilt run. The output of the first run is discarded, so
    // this note is how the reader learns that there were two.
    std::string const note = "[auto-recovery] stale build state detected (truncated .aux or latexmk short-circuit) - "
                             "cleaned generated files and rebuilt from scratch.\n\n";
    std::string const first_args = "-pdf -interaction=nonstopmode -halt-on-error -file-line-error -synctex=1";
    struct Case {
        char const* name;
        std::string body;
        std::optional<std::uint64_t> timeout_ms;
        bool ok;
        int exit_code;
        bool pdf; // The PDF exists at the end (and was written by the build).
        std::size_t runs;
        std::string log;
        bool rebuilt; // The command holds "-gg".
    };
    // The heading adds two newlines of its own, so output ending in a newline is followed by two
    // blank lines, while the time-out message, which has none, gets one. In the aux row the shell
    // sees two backslashes and printf turns them into the one that the stale test looks for. In
    // the last row main.log still holds the first run's text when the rebuild is killed, and that
    // run's exit code 7 is kept.
    Case const cases[] = {
        { "plain LaTeX error with its log", "echo out; echo err >&2; printf '! Undefined control sequence.\\n' > main.log; exit 12",
            std::nullopt, false, 12, false, 1, "out\nerr\n\n\n===== main.log =====\n! Undefined control sequence.\n",
            false },
        { "blank log adds no section", "echo out; printf '\\n\\n  \\n' > main.log; exit 1", std::nullopt, false, 1, false,
            1, "out\n", false },
        { "exit 0 without a PDF", "echo out", std::nullopt, false, 0, false, 1, "out\n", false },
        { "short-circuit then a good rebuild",
            "if [ $n = 1 ]; then echo 'Latexmk: Nothing to do'; exit 1; fi; touch main.pdf; echo rebuilt; echo e2 >&2",
            std::nullopt, true, 0, true, 2, note + "rebuilt\ne2\n", true },
        { "truncated aux file in the log only",
            "if [ $n = 1 ]; then printf '! File ended while scanning use of \\\\@writefile.\\n' > main.log; exit 1; fi; "
            "echo again; rm -f main.log; exit 3",
            std::nullopt, false, 3, false, 2, note + "again\n", true },
        { "rebuild fails with a log",
            "if [ $n = 1 ]; then echo 'up-to-date'; exit 1; fi; echo second; echo '! Emergency stop.' > main.log; exit 2",
            std::nullopt, false, 2, false, 2, note + "second\n\n\n===== main.log =====\n! Emergency stop.\n", true },
        { "time-out", "sleep 5", 300, false, -1, false, 1, "[latexmk timed out after 300ms]", false },
        { "rebuild times out: first run's exit code kept",
            "if [ $n = 1 ]; then echo 'Nothing to do'; echo '! Log.' > main.log; exit 7; fi; sleep 5", 300, false, 7,
            false, 2, note + "[latexmk timed out after 300ms]\n\n===== main.log =====\n! Log.\n", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLatexmk fake(c.body);
        test::write_text(fake.project() / "main.tex", "x");
        auto const started = std::chrono::steady_clock::now();
        auto const result = fake.compile({ "", "main.tex", std::nullopt, c.timeout_ms });
        // The slow bodies sleep for 5 seconds, so a build that waited for them instead of killing
        // them at 300 ms would miss this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)); // Killed at the limit.
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.exit_code, c.exit_code);
        // One flag serves both checks because no PDF exists before these builds: whatever is there
        // at the end was written by them.
        EXPECT_EQ(result.pdf_path.has_value(), c.pdf);
        EXPECT_EQ(result.pdf_fresh, c.pdf);
        EXPECT_EQ(result.log, c.log);
        EXPECT_EQ(fake.run_count(), c.runs);
        // "-gg" stands just before the main file, and the command shown is that of the rebuild
        // when there was one.
        EXPECT_EQ(result.command, "latexmk " + first_args + (c.rebuilt ? " -gg" : "") + " main.tex");
    }
}

TEST(CompileLatex, SaysHowToInstallLatexmkWhenItCannotStart)
{
    rt::KeyedLocks builds;
    test::TempFolder dir("latex-missing");
    test::write_text(dir.path() / "main.tex", "x");
    fs::create_directories(dir.path() / "empty-bin");
    // PATH holds an empty folder and nothing else, so looking up latexmk fails even on a machine
    // that has it.
    LatexBuildScopedPath const path((dir.path() / "empty-bin").string());
    auto const result = compile_latex({ dir.path().string(), "main.tex", std::nullopt, std::nullopt }, builds);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.exit_code, -1);
    // The system's message for a file that is not found, followed by the install hint.
    EXPECT_EQ(result.log,
        "No such file or directory\n\nIs latexmk installed? On Linux install latexmk and a TeX distribution (TeX "
        "Live).");
    // The full command this time, unlike a refusal, because a start was attempted.
    EXPECT_EQ(result.command, "latexmk -pdf -interaction=nonstopmode -halt-on-error -file-line-error -synctex=1 main.tex");
}

TEST(CompileLatex, PdfIsFreshOnlyWhenTheBuildWroteIt)
{
    struct Case {
        char const* name;
        bool existed_before;
        char const* body;
        std::optional<bool> fresh; // nullopt: no PDF at the end.
        bool ok;
    };
    // Success and freshness are separate answers: a build can exit with 0 and leave the old PDF
    // untouched (ok, not fresh), or fail beside an older PDF that is still reported (not ok, not
    // fresh).
    Case const cases[] = {
        { "new PDF", false, "touch main.pdf", true, true },
        { "rewritten PDF", true, "touch -d '2030-01-01' main.pdf", true, true },
        // Success ends the build: the marker of a short-circuit only matters
        // after a failure.
        { "PDF left from before", true, "echo 'Latexmk: Nothing to do for main.tex'", false, true },
        { "earlier PDF survives a failed build", true, "exit 1", false, false },
        { "no PDF at all", false, "exit 1", std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLatexmk fake(c.body);
        test::write_text(fake.project() / "main.tex", "x");
        if (c.existed_before) {
            test::write_text(fake.project() / "main.pdf", "%PDF");
            // Dated an hour back, so that a PDF written by the build differs clearly in time even
            // where file times are coarse.
            fs::last_write_time(fake.project() / "main.pdf", fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        auto const result = fake.compile({ "", "main.tex", std::nullopt, std::nullopt });
        EXPECT_EQ(result.pdf_path.has_value(), c.fresh.has_value());
        EXPECT_EQ(result.pdf_fresh, c.fresh.value_or(false));
        EXPECT_EQ(result.ok, c.ok);
        // The row that prints "Nothing to do" exits with 0, so it must not set off the rebuild.
        EXPECT_EQ(fake.run_count(), 1u);
    }
}

TEST(CompileLatex, ReadsNoRcFileThatCameWithAPapersSource)
{
    struct Case {
        char const* name;
        bool metadata; // The paper folder holds metadata.yaml.
        char const* rc; // The rc file in the build folder, if any.
        char const* build; // Below the paper folder.
        bool norc;
    };
    // Three things have to hold together before the rc file is shut out: metadata.yaml in the
    // paper folder, a build folder at or below its "source", and an rc file in the build folder.
    // The last three rows each take one of them away.
    Case const cases[] = {
        { "rc in a paper's source", true, "latexmkrc", "source", true },
        { "hidden rc deeper in the source", true, ".latexmkrc", "source/tex/sub", true },
        { "no rc file", true, nullptr, "source", false },
        { "no metadata beside source", false, "latexmkrc", "source", false },
        { "the user's own project", true, "latexmkrc", "thesis", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLatexmk fake("touch main.pdf");
        auto const paper = fake.project() / "paper";
        if (c.metadata)
            test::write_text(paper / "metadata.yaml", "title: x\n");
        test::write_text(paper / c.build / "main.tex", "x");
        // An rc file is Perl that latexmk executes, so reading one from a downloaded paper would
        // run its commands. The fake does not read it; the test looks at the options passed.
        if (c.rc)
            test::write_text(paper / c.build / c.rc, "system('touch owned');\n");
        auto const result = fake.compile({ paper.string(), std::string(c.build) + "/main.tex", std::nullopt, std::nullopt });
        std::string const expected = c.norc ? "latexmk -pdf -norc -no-shell-escape -interaction=nonstopmode"
                                            : "latexmk -pdf -interaction=nonstopmode";
        // The space after the prefix makes sure that "-interaction=nonstopmode" ends there as a
        // whole argument.
        EXPECT_TRUE(result.command.starts_with(expected + " ")) << result.command;
        // The text "-shell-escape" is also the tail of "-no-shell-escape", so it is found exactly
        // when that option was added.
        EXPECT_EQ(result.command.find("-shell-escape") != std::string::npos, c.norc);
        EXPECT_TRUE(result.ok);
    }
}

TEST(CompileLatex, PutsTexInParanoidModeWhateverThisProcessSays)
{
    // "a" lets TeX open any file and "p" is its paranoid setting. With "a" set here, the output
    // shows whether the build overrides the inherited values or merely fills in unset ones.
    LatexBuildScopedVariable const in("openin_any", "a");
    LatexBuildScopedVariable const out("openout_any", "a");
    FakeLatexmk fake("echo \"in=$openin_any out=$openout_any\"; touch main.pdf");
    test::write_text(fake.project() / "main.tex", "x");
    auto const result = fake.compile({ "", "main.tex", std::nullopt, std::nullopt });
    EXPECT_TRUE(result.ok) << result.log;
    EXPECT_EQ(result.log, "in=p out=p\n");
}

TEST(CompileLatex, RefusesASecondBuildOfTheSameFolderWhileOneRuns)
{
    // Both builds must share this set of locks; with one each, neither would know of the other.
    rt::KeyedLocks builds;
    // The first run signals that it started, then waits for the release.
    FakeLatexmk fake("touch started; while [ ! -e release ]; do sleep 0.02; done; touch main.pdf");
    test::write_text(fake.project() / "main.tex", "x");
    fs::create_symlink(fake.project(), fake.root() / "link");
    // Set once, before the thread starts, and kept for all the builds below. FakeLatexmk::compile
    // would change PATH during its call, while the other thread may be reading it.
    LatexBuildScopedPath const path(fake.bin().string() + ":/usr/bin:/bin");

    LatexCompileResult first;
    // The time limit ends this build even if the release is not written, so join() cannot wait for
    // ever. `first` belongs to the thread until then.
    std::thread running([&] { first = compile_latex({ fake.project().string(), "main.tex", std::nullopt, 20'000 }, builds); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the file proves that the first build holds its folder; without it the second
    // call could win the race and be the one that runs.
    while (!fs::exists(fake.project() / "started") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The same folder reached through a link is the same build.
    auto const second = compile_latex({ (fake.root() / "link").string(), "main.tex", "xelatex", std::nullopt }, builds);
    // Release and join come before any check on `second`: a std::thread destroyed while still
    // joinable ends the whole program.
    test::write_text(fake.project() / "release", "");
    running.join();

    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.exit_code, -1);
    EXPECT_EQ(second.log, "Another build of this project is still running.");
    // The short command of a refusal: the second build is turned away at once and does not queue
    // behind the first.
    EXPECT_EQ(second.command, "latexmk -xelatex main.tex");
    EXPECT_EQ(second.duration_ms, 0u);
    EXPECT_TRUE(first.ok) << first.log;

    // Finished, failed or timed out, a build releases its folder.
    fs::remove(fake.project() / "release");
    // With the release file gone the fake loops until it is killed at 200 ms.
    auto const timed_out = compile_latex({ fake.project().string(), "main.tex", std::nullopt, 200 }, builds);
    EXPECT_EQ(timed_out.log, "[latexmk timed out after 200ms]");
    test::write_text(fake.project() / "release", "");
    // Success here shows that the build that timed out gave its folder back; otherwise this call
    // would be refused like `second`.
    auto const after = compile_latex({ fake.project().string(), "main.tex", std::nullopt, std::nullopt }, builds);
    EXPECT_TRUE(after.ok) << after.log;
}

TEST(CompileLatex, BuildsATinyDocumentWithTheRealLatexmk)
{
    rt::KeyedLocks builds;
    // Skips rather than fails, as a machine without TeX can still run the tests that use the fake.
    if (!fs::exists("/usr/bin/latexmk") || !fs::exists("/usr/bin/pdflatex"))
        GTEST_SKIP() << "latexmk and pdflatex are not installed";
    test::TempFolder dir("latex-real");
    test::write_text(dir.path() / "doc.tex",
        "\\documentclass{article}\n\\begin{document}\nHello \\LaTeX.\n\\end{document}\n");
    auto const result = compile_latex({ dir.path().string(), "doc.tex", std::nullopt, 60'000 }, builds);
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.pdf_path, (dir.path() / "doc.pdf").string());
    EXPECT_TRUE(result.pdf_fresh);
    // Written because of -synctex=1, which shows that the option reached the real pdflatex.
    EXPECT_TRUE(fs::exists(dir.path() / "doc.synctex.gz"));
    EXPECT_NE(result.log.find("pdflatex"), std::string::npos) << result.log;

    // Nothing changed: latexmk declines, the build still succeeds, the PDF is
    // not fresh and no rebuild happens.
    auto const again = compile_latex({ dir.path().string(), "doc.tex", std::nullopt, 60'000 }, builds);
    EXPECT_TRUE(again.ok) << again.log;
    EXPECT_FALSE(again.pdf_fresh);
    EXPECT_EQ(again.command.find("-gg"), std::string::npos);
}

// A project that came with a paper may ask TeX for any file the user can
// read; whatever TeX reads lands in the log and the PDF, which are pushed.
TEST(CompileLatex, RealTexReadsAndWritesOnlyBelowTheBuildFolder)
{
    rt::KeyedLocks builds;
    if (!fs::exists("/usr/bin/latexmk") || !fs::exists("/usr/bin/pdflatex"))
        GTEST_SKIP() << "latexmk and pdflatex are not installed";
    // Comes first, because the planted key below lies under its root.
    test::TempHome home;
    // A user who loosened TeX for their own documents.
    LatexBuildScopedVariable const in("openin_any", "a");
    LatexBuildScopedVariable const out("openout_any", "a");
    auto const secret = home.root() / "home" / ".ssh" / "id_rsa.tex";
    auto const project = home.root() / "papers" / "paper" / "source";
    auto const written = home.root() / "home" / "written.tex";
    // \typeout prints its text to the terminal and the log, so a marker in result.log means that
    // TeX did read that file. The key is named .tex so that \input opens it without guessing an
    // extension.
    test::write_text(secret, "\\typeout{LEAKED-SECRET}\n");
    test::write_text(project.parent_path() / "outside.tex", "\\typeout{LEAKED-PARENT}\n");
    test::write_text(project / ".hidden.tex", "\\typeout{LEAKED-DOTFILE}\n");
    test::write_text(project / "chapters" / "one.tex", "\\typeout{READ-CHAPTER}\n");

    struct Case {
        char const* name;
        std::string body;
        char const* refusal; // Kpathsea's complaint; nullptr: the build works.
        // Empty where the row writes nothing; the last check of the loop is then left out.
        fs::path outside; // A file the build must not write.
    };
    // \immediate opens and writes at once instead of waiting for a page to be shipped out, and the
    // space after the file name ends it. "../written.tex" is relative to the build folder, source,
    // so the file would appear in the paper folder above it.
    Case const cases[] = {
        { "absolute path", "\\input{" + secret.string() + "}", "Not reading from", {} },
        { "parent folder", "\\input{../outside.tex}", "Not reading from", {} },
        { "dot file", "\\input{.hidden.tex}", "Not reading from", {} },
        { "write to the parent folder", "\\immediate\\openout5=../written.tex \\immediate\\write5{x}",
            "Not writing to", project.parent_path() / "written.tex" },
        { "write to an absolute path", "\\immediate\\openout5=" + written.string() + " \\immediate\\write5{x}",
            "Not writing to", written },
        { "a file of the project", "\\input{chapters/one.tex}", nullptr, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one project folder. Writing a new main.tex for each gives latexmk a
        // changed source, so it runs TeX again instead of reporting that nothing is to do.
        test::write_text(project / "main.tex",
            "\\documentclass{article}\n\\begin{document}\nHello.\n" + c.body + "\n\\end{document}\n");
        auto const result = compile_latex({ project.string(), "main.tex", std::nullopt, 60'000 }, builds);
        // Checked for every row, whatever its result: a build that fails after reading a file
        // would still have put its text into the log.
        EXPECT_EQ(result.log.find("LEAKED"), std::string::npos) << result.log;
        if (c.refusal) {
            EXPECT_FALSE(result.ok);
            EXPECT_NE(result.log.find(c.refusal), std::string::npos) << result.log;
        } else {
            EXPECT_TRUE(result.ok) << result.log;
            // The counterpart to the refusals: a file in a folder below the project still has to
            // be readable, or the other rows would also pass with all input blocked.
            EXPECT_NE(result.log.find("READ-CHAPTER"), std::string::npos) << result.log;
            // The restriction on writing must not cost the build its own output files.
            EXPECT_TRUE(fs::exists(project / "main.synctex.gz"));
        }
        if (!c.outside.empty()) {
            EXPECT_FALSE(fs::exists(c.outside));
        }
    }
}

} // namespace
