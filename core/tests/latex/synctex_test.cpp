// SyncTeX navigation: the two readers of synctex's answers, the path forms
// handed back to the editor, and the edit and view lookups against a fake
// synctex (a shell script first on PATH that records how it was called) for
// arguments, candidates, failures and time-outs. One round trip with the real
// latexmk, pdflatex and synctex when installed.
#include "latex/synctex.h"

#include "base/keyed_lock.h"
#include "latex/latex_build.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::latex;
namespace fs = std::filesystem;

namespace {

// Swaps PATH for the life of one object and puts the earlier value back in the destructor, so a
// failed ASSERT that leaves the test early still restores it. PATH belongs to the whole process:
// overlapping guards must be nested, and no other thread may read or change the environment
// meanwhile.
class SynctexScopedPath {
public:
    explicit SynctexScopedPath(std::string const& value)
    {
        // The old value has to be copied into a string before setenv, because the pointer from
        // getenv may no longer be valid once the variable changes.
        if (char const* old = std::getenv("PATH"))
            m_saved = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~SynctexScopedPath()
    {
        // A PATH that was set but empty comes back as empty; one that was absent is removed again.
        // The two differ for program lookup.
        if (m_saved)
            ::setenv("PATH", m_saved->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    // A copy would restore PATH a second time, possibly after a later guard had set its own value.
    SynctexScopedPath(SynctexScopedPath const&) = delete;
    SynctexScopedPath& operator=(SynctexScopedPath const&) = delete;

private:
    std::optional<std::string> m_saved;
};

// A build folder holding main.pdf and a fake synctex. Each run appends
// "run:<folder>" and one "arg:<argument>" line per argument to `calls`, then
// runs `body`; `$n` is the number of the run, from 1.
class FakeSynctex {
public:
    // The script logs its call before it counts, so the first run finds one "run:" line and sees
    // n=1. Arguments are logged behind "arg:", so none of them can match '^run:'. The body comes
    // last, which makes its final command decide the exit status. `calls` sits between single
    // quotes in the script, so the temp path must not contain one.
    explicit FakeSynctex(std::string const& body)
    {
        fs::create_directories(root() / "bin");
        test::write_text(build() / "main.pdf", "%PDF");
        auto const script = root() / "bin" / "synctex";
        test::write_text(script,
            "#!/bin/sh\n{ echo \"run:$PWD\"; for a in \"$@\"; do echo \"arg:$a\"; done; } >> '" + calls().string()
                + "'\nn=$(grep -c '^run:' '" + calls().string() + "')\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
    }

    fs::path root() const { return m_folder.path(); }
    fs::path build() const { return root() / "build"; }
    std::string pdf() const { return (build() / "main.pdf").string(); }
    fs::path calls() const { return root() / "calls.txt"; }
    std::string calls_text() const { return test::read_text(calls()); }
    // The fake's folder comes first so that it hides a real synctex in /usr/bin; the system
    // folders stay because the script and its bodies need grep, cat, dirname and sleep.
    std::string path() const { return (root() / "bin").string() + ":/usr/bin:/bin"; }

private:
    test::TempFolder m_folder { "synctex" };
};

// "@" stands for the canonical build folder, "~" for a link to it.
std::string synctex_place(std::string text, FakeSynctex const& fake)
{
    // canonical throws for a missing folder, so the build folder must exist by now. The link is
    // only spelled out, so the text can be made before the link is.
    auto const build = fs::canonical(fake.build()).string();
    auto const link = (fake.root() / "link").string();
    // The search resumes behind the inserted path, so an "@" or "~" inside the temp path is never
    // replaced in turn. With the link at /t/link, "7:4:~/ch.tex" has its mark at 4, becomes
    // "7:4:/t/link/ch.tex", and the search goes on at 4 + 7 = 11.
    for (auto at = text.find_first_of("@~"); at != std::string::npos; at = text.find_first_of("@~", at)) {
        auto const& by = text[at] == '@' ? build : link;
        text.replace(at, 1, by);
        at += by.size();
    }
    return text;
}

// Must give exactly the text the fake script logs. Tests compare it as a whole, so the folder, the
// order and number of arguments and the number of runs are all checked at once.
std::string synctex_run_lines(std::string const& folder, std::vector<std::string> const& args)
{
    std::string text = "run:" + folder + "\n";
    for (auto const& arg : args)
        text += "arg:" + arg + "\n";
    return text;
}

TEST(ParseSynctexEdit, TakesTheFirstInputAndTheLineAndColumnAfterIt)
{
    struct Case {
        char const* name;
        char const* out;
        // An empty optional means the field was never set, which the rows keep apart from real
        // values such as column 0 or -1.
        std::optional<std::string> file;
        std::optional<std::uint32_t> line;
        std::optional<std::int32_t> column;
    };
    // The limits sit at the edges of the field types: 4294967296 is one above the largest 32-bit
    // unsigned line and 2147483648 one above the largest 32-bit signed column, so both are
    // skipped, while -2147483648 just fits and is taken. Skipping leaves the field open, which is
    // why Line:9 still counts after five bad lines.
    Case const cases[] = {
        { "full answer", "SyncTeX result begin\nOutput:main.pdf\nInput:./main.tex\nLine:12\nColumn:-1\nOffset:0\n",
            "./main.tex", 12, -1 },
        { "CRLF and spaces", "Input:  /p/a b.tex \r\nLine: +7\r\nColumn: +3\r\n", "/p/a b.tex", 7, 3 },
        { "values before Input ignored", "Line:1\nColumn:2\nInput:a.tex\nLine:5\n", "a.tex", 5, std::nullopt },
        { "no Line", "Input:a.tex\nColumn:0\n", "a.tex", std::nullopt, 0 },
        { "second Input ignored", "Input:a.tex\nInput:b.tex\nLine:3\n", "a.tex", 3, std::nullopt },
        { "empty Input skipped", "Input:\nInput:  \nInput:b.tex\nLine:3\n", "b.tex", 3, std::nullopt },
        { "bad values leave the field for a later line",
            "Input:a.tex\nLine:\nLine:+\nLine:x1\nLine:-2\nLine:4294967296\nLine:9\nColumn:-\nColumn:2147483648\n"
            "Column:-2147483648\n",
            "a.tex", 9, -2147483648 },
        { "reading stops once all three are set", "Input:a.tex\nLine:1\nColumn:1\nInput:b.tex\n", "a.tex", 1, 1 },
        { "the first set values stay", "Input:a.tex\nLine:1\nLine:2\nColumn:5\nColumn:6\n", "a.tex", 1, 5 },
        { "nothing", "", std::nullopt, std::nullopt, std::nullopt },
        { "no trailing line feed", "Input:a.tex\nLine:4", "a.tex", 4, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const hit = parse_synctex_edit(c.out);
        EXPECT_EQ(hit.file, c.file);
        EXPECT_EQ(hit.line, c.line);
        EXPECT_EQ(hit.column, c.column);
    }
}

TEST(ParseSynctexView, TakesTheFirstRecordWithAPage)
{
    using N = std::optional<double>;
    struct Case {
        char const* name;
        char const* out;
        std::optional<SynctexViewRecord> want;
    };
    // Within a record a later line replaces an earlier one, unlike in the edit reader: x:1
    // followed by x:abc ends with no x. Number forms such as 2e1 (20) and .5 (0.5) are accepted,
    // inf and nan are not. Values count only once a valid page has opened the record, so in
    // "Page:x, x:1, Page:5, y:2" the x is lost and y is kept.
    Case const cases[] = {
        { "full record",
            "SyncTeX result begin\nOutput:main.pdf\nPage:1\nx:133.768356\ny:134.764618\nh:133.768356\nv:136.457764\n"
            "W:343.711060\nH:9.464708\nbefore:\noffset:0\nmiddle:\nafter:\nSyncTeX result end\n",
            SynctexViewRecord { 1, 133.768356, 134.764618, 133.768356, 136.457764, 343.711060, 9.464708 } },
        { "two records: the first counts", "Page:2\nx:1\nPage:3\nx:9\n", SynctexViewRecord { 2, 1.0, N(), N(), N(), N(), N() } },
        { "no x line", "Page:1\ny:2e1\n", SynctexViewRecord { 1, N(), 20.0, N(), N(), N(), N() } },
        { "values before the first page ignored", "x:5\nPage: +4 \n h:-1.5 \n", SynctexViewRecord { 4, N(), N(), -1.5, N(), N(), N() } },
        { "page that does not parse: values wait for a valid one", "Page:x\nx:1\nPage:5\ny:2\n",
            SynctexViewRecord { 5, N(), 2.0, N(), N(), N(), N() } },
        { "bad number unsets the value", "Page:1\nx:1\nx:abc\nW:inf\nH:nan\nv:.5\n",
            SynctexViewRecord { 1, N(), N(), N(), 0.5, N(), N() } },
        { "lower-case w is not a width", "Page:1\nw:3\nX:4\n", SynctexViewRecord { 1, N(), N(), N(), N(), N(), N() } },
        { "no record", "SyncTeX result begin\nSyncTeX result end\n", std::nullopt },
        { "only a bad page", "Page:-1\nx:1\n", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = parse_synctex_view(c.out);
        // ASSERT rather than EXPECT, because the lines below dereference both optionals. When both
        // are empty the row has passed and the loop moves on.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->page, c.want->page);
        EXPECT_EQ(got->x, c.want->x);
        EXPECT_EQ(got->y, c.want->y);
        EXPECT_EQ(got->h, c.want->h);
        EXPECT_EQ(got->v, c.want->v);
        EXPECT_EQ(got->width, c.want->width);
        EXPECT_EQ(got->height, c.want->height);
    }
}

TEST(MapIntoProject, ComparesWholeFolderNames)
{
    struct Case {
        char const* file;
        char const* as_passed;
        char const* canonical;
        char const* want;
    };
    // The third row is the trap: "/real/paper2" starts with the characters of "/real/paper" but is
    // another folder, so the path comes back unchanged. The second row has trailing slashes on
    // both folders and must not yield a doubled one.
    Case const cases[] = {
        { "/real/paper/sec/a.tex", "/home/u/paper", "/real/paper", "/home/u/paper/sec/a.tex" },
        { "/real/paper/a.tex", "/home/u/paper/", "/real/paper/", "/home/u/paper/a.tex" },
        { "/real/paper2/a.tex", "/home/u/paper", "/real/paper", "/real/paper2/a.tex" },
        { "/elsewhere/a.tex", "/home/u/paper", "/real/paper", "/elsewhere/a.tex" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(map_into_project(c.file, c.as_passed, c.canonical), c.want);
    }
}

TEST(DisplayPath, ResolvesLinksAndKeepsWhatDoesNotExist)
{
    test::TempFolder dir("synctex-display");
    // The temp folder may itself be reached through a link, so the expected paths are built from
    // its canonical form.
    auto const real = fs::canonical(dir.path());
    fs::create_directories(real / "a");
    test::write_text(real / "a" / "x.tex", "x");
    fs::create_symlink(real / "a", real / "link");
    // Resolved step by step: link leads to a, ".." goes up to the temp folder, then a/x.tex.
    EXPECT_EQ(display_path(real / "link" / ".." / "a" / "x.tex"), (real / "a" / "x.tex").string());
    EXPECT_EQ(display_path(real / "link" / "x.tex"), (real / "a" / "x.tex").string());
    // A missing relative path stays relative; it is not joined to the working directory.
    EXPECT_EQ(display_path("relative/missing.tex"), "relative/missing.tex");
}

TEST(SynctexEdit, RunsInThePdfsFolderAndAnswersTheSourceUnderTheProjectAsNamed)
{
    struct Case {
        char const* name;
        std::uint32_t page;
        double x;
        double y;
        char const* where; // The argument after "-o".
        char const* out;   // What the fake prints.
        bool use_link;     // projectDir is given through the link.
        bool ok;
        char const* file; // nullptr: none.
        std::optional<std::uint32_t> line;
        std::optional<std::int32_t> column;
    };
    // `ok` needs both a file and a line: the row without Line still hands back its file and column
    // but fails. A column is optional, and -1 is passed on as it is. Coordinates are rounded to
    // two decimals, so 20.004 is sent as 20.00. With no project given, the file comes back in
    // canonical form.
    Case const cases[] = {
        { "relative Input, resolved against the PDF's folder", 3, 72, 144.5, "3:72.00:144.50:main.pdf",
            "Input:./sub/../ch.tex\nLine:12\nColumn:-1\n", false, true, "@/ch.tex", 12, -1 },
        { "coordinates with two decimals", 1, 10, 20.004, "1:10.00:20.00:main.pdf", "Input:@/ch.tex\nLine:2\n", false,
            true, "@/ch.tex", 2, std::nullopt },
        { "project named through a link", 1, 0, 0, "1:0.00:0.00:main.pdf", "Input:@/ch.tex\nLine:2\nColumn:0\n", true,
            true, "~/ch.tex", 2, 0 },
        { "file outside the project: canonical form", 1, 0, 0, "1:0.00:0.00:main.pdf",
            "Input:/usr/../etc/hostname\nLine:1\n", true, true, "/etc/hostname", 1, std::nullopt },
        { "Input without Line", 1, 0, 0, "1:0.00:0.00:main.pdf", "Input:@/ch.tex\nColumn:3\n", false, false,
            "@/ch.tex", std::nullopt, 3 },
        { "no answer", 1, 0, 0, "1:0.00:0.00:main.pdf", "", false, false, nullptr, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is read from a file next to bin because it may contain the build folder's
        // path, known only after the fake exists. It is found through $0, since the script runs in
        // the build folder. "diag" goes to stderr to show that the log takes in both streams.
        FakeSynctex fake("cat \"$(dirname \"$0\")/../answer.txt\"; echo diag >&2");
        test::write_text(fake.build() / "ch.tex", "x");
        fs::create_symlink(fake.build(), fake.root() / "link");
        // "./sub/../ch.tex" resolves on disk only when sub exists.
        fs::create_directories(fake.build() / "sub");
        test::write_text(fake.root() / "answer.txt", synctex_place(c.out, fake));

        SynctexScopedPath const path(fake.path());
        std::optional<std::string> project;
        if (c.use_link)
            project = (fake.root() / "link").string();
        auto const result = synctex_edit({ fake.pdf(), c.page, c.x, c.y, project });

        EXPECT_EQ(fake.calls_text(), synctex_run_lines(fake.build().string(), { "edit", "-o", c.where }));
        EXPECT_EQ(result.ok, c.ok);
        // A null `file` must become an empty optional before it reaches synctex_place, which takes
        // a std::string.
        EXPECT_EQ(result.file, c.file ? std::optional(synctex_place(c.file, fake)) : std::nullopt);
        EXPECT_EQ(result.line, c.line);
        EXPECT_EQ(result.column, c.column);
        // The log holds stdout and then stderr, on success and failure alike; with no answer it is
        // just "diag\n".
        EXPECT_EQ(result.log, synctex_place(c.out, fake) + "diag\n");
    }
}

TEST(SynctexView, TriesTheSourceAsGivenThenCanonicalThenRelativeToThePdf)
{
    struct Case {
        char const* name;
        char const* tex_file; // "@" the build folder, "~" a link to it.
        std::optional<std::uint32_t> column;
        char const* body;
        std::vector<std::string> inputs; // The -i argument of each run.
        bool ok;
        std::string log;
    };
    // An absent column is sent as 0. In the second row run 1 finds nothing and run 2 prints a
    // page, so "ch.tex" is never tried and the log holds run 2 alone. A missing source has no
    // canonical form to try, and one outside the PDF's folder gets no relative form, which leaves
    // a single run for /nowhere/gone.tex.
    Case const cases[] = {
        { "no record anywhere: all three forms, last log kept", "~/ch.tex", 4, "echo \"none $n\"",
            { "7:4:~/ch.tex", "7:4:@/ch.tex", "7:4:ch.tex" }, false, "none 3\n" },
        { "record on the canonical form ends the search", "~/ch.tex", std::nullopt,
            "if [ $n = 2 ]; then printf 'Page:2\\nx:1.5\\n'; fi; echo e >&2", { "7:0:~/ch.tex", "7:0:@/ch.tex" }, true,
            "Page:2\nx:1.5\ne\n" },
        { "missing source: as given and relative only", "@/gone.tex", std::nullopt, "echo none",
            { "7:0:@/gone.tex", "7:0:gone.tex" }, false, "none\n" },
        { "missing source outside the folder: as given only", "/nowhere/gone.tex", std::nullopt, "echo none",
            { "7:0:/nowhere/gone.tex" }, false, "none\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSynctex fake(c.body);
        test::write_text(fake.build() / "ch.tex", "x");
        fs::create_symlink(fake.build(), fake.root() / "link");
        auto const place = [&](std::string const& text) { return synctex_place(text, fake); };
        SynctexScopedPath const path(fake.path());
        auto const result = synctex_view({ fake.pdf(), place(c.tex_file), 7, c.column });

        std::string want;
        for (auto const& input : c.inputs)
            want += synctex_run_lines(fake.build().string(), { "view", "-i", place(input), "-o", "main.pdf" });
        EXPECT_EQ(fake.calls_text(), want);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.record.has_value(), c.ok);
        EXPECT_EQ(result.log, c.log);
        if (c.ok) {
            EXPECT_EQ(result.record->page, 2u);
            EXPECT_EQ(result.record->x, 1.5);
            EXPECT_EQ(result.record->y, std::nullopt);
        }
    }
}

TEST(Synctex, ReportsAMissingPdfAProgramThatCannotStartAndATimeOut)
{
    FakeSynctex fake("sleep 5");
    test::write_text(fake.build() / "ch.tex", "x");
    auto const missing_pdf = (fake.build() / "gone.pdf").string();
    auto const tex = (fake.build() / "ch.tex").string();
    std::string const not_found = "No such file or directory\n\nIs the synctex CLI installed? It ships with TeX Live / MacTeX.";
    struct Case {
        char const* name;
        std::string pdf;
        std::string path;
        std::string log;
    };
    // The missing PDF is paired with a working fake on purpose: had synctex been started anyway,
    // the count of runs at the end would show it.
    Case const cases[] = {
        { "missing PDF", missing_pdf, fake.path(), "compiled PDF does not exist: " + missing_pdf },
        { "no synctex", fake.pdf(), (fake.root() / "nothing-here").string(), not_found },
        { "time-out", fake.pdf(), fake.path(), "[synctex timed out after 200ms]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SynctexScopedPath const path(c.path);
        auto const started = std::chrono::steady_clock::now();
        auto const edit = synctex_edit({ c.pdf, 1, 1, 1, std::nullopt }, std::chrono::milliseconds(200));
        auto const view = synctex_view({ c.pdf, tex, 1, std::nullopt }, std::chrono::milliseconds(200));
        // Two time-outs of 200ms take about 0.4s, while waiting for even one sleep would take 5s.
        // The 3s bound therefore proves that the calls do not wait for the program to finish, with
        // room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        EXPECT_FALSE(edit.ok);
        EXPECT_EQ(edit.file, std::nullopt);
        EXPECT_EQ(edit.line, std::nullopt);
        EXPECT_EQ(edit.column, std::nullopt);
        EXPECT_EQ(edit.log, c.log);
        EXPECT_FALSE(view.ok);
        EXPECT_EQ(view.record, std::nullopt);
        EXPECT_EQ(view.log, c.log);
    }
    // Only the time-out reached the fake, once for the edit and once for the
    // view: a failure ends the view before the source's other forms.
    auto const calls = fake.calls_text();
    std::size_t runs = 0;
    // The fake logs its call before it sleeps, so a run cut short by the time-out is still
    // counted.
    for (auto at = calls.find("run:"); at != std::string::npos; at = calls.find("run:", at + 1))
        ++runs;
    EXPECT_EQ(runs, 2u) << calls;
}

TEST(Synctex, RoundTripsThroughARealBuild)
{
    rt::KeyedLocks builds;
    // The skip leaves the test here, before anything is built.
    if (!fs::exists("/usr/bin/latexmk") || !fs::exists("/usr/bin/pdflatex") || !fs::exists("/usr/bin/synctex"))
        GTEST_SKIP() << "latexmk, pdflatex or synctex is not installed";
    test::TempFolder dir("synctex-real");
    // The canonical form makes the project folder and the path expected from the edit agree in
    // spelling.
    auto const project = fs::canonical(dir.path());
    test::write_text(project / "doc.tex",
        "\\documentclass{article}\n\\begin{document}\nFirst paragraph of the document.\n\n"
        "Second paragraph, on line five.\n\\end{document}\n");
    auto const built = compile_latex({ project.string(), "doc.tex", std::nullopt, 60'000 }, builds);
    // Has to stop the test on failure, as pdf_path is dereferenced next.
    ASSERT_TRUE(built.ok) << built.log;

    auto const view = synctex_view({ *built.pdf_path, (project / "doc.tex").string(), 5, std::nullopt });
    ASSERT_TRUE(view.ok) << view.log;
    EXPECT_EQ(view.record->page, 1u);
    ASSERT_TRUE(view.record->h && view.record->v) << view.log;

    auto const edit = synctex_edit({ *built.pdf_path, view.record->page, *view.record->h + 1, *view.record->v,
        project.string() });
    ASSERT_TRUE(edit.ok) << edit.log;
    EXPECT_EQ(edit.file, (project / "doc.tex").string());
    EXPECT_EQ(edit.line, 5u);
}

} // namespace
