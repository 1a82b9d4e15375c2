/*
 * Builds one LaTeX main file by running latexmk in that file's folder, and turns each ending into
 * a result whose log can be shown. The build first checks that its paths exist, claims the folder
 * under its canonical path, chooses the options, and notes the PDF's time before latexmk starts.
 * The first run ends the build unless it failed with signs of stale state; then a second run with
 * "-gg" replaces its log. Both runs go through the same process wrapper, which fixes the search
 * path, TeX's file access settings and the time limit. The guard for relative main files is a
 * separate call that the build itself does not make.
 */
#include "latex/latex_build.h"

#include "base/keyed_lock.h"
#include "base/process_runner.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace quorval::latex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLatexmkHint
    = "Is latexmk installed? On Linux install latexmk and a TeX distribution (TeX Live).";
constexpr std::string_view kStaleRebuildNote
    = "[auto-recovery] stale build state detected (truncated .aux or latexmk short-circuit) - cleaned generated "
      "files and rebuilt from scratch.\n\n";
constexpr std::string_view kBuildStillRunning = "Another build of this project is still running.";

// A limit the runner can add to the clock without overflowing; no build needs
// longer than this.
constexpr std::uint64_t kLatexmkLongestLimitMs = 30ull * 24 * 60 * 60 * 1000;

// The match is exact and case-sensitive, so "XeLaTeX" or an absent engine gives "-pdf". The result
// is one of three fixed strings, so the caller's engine text does not reach the command line.
std::string_view latex_engine_flag(std::optional<std::string> const& engine)
{
    if (engine == "lualatex")
        return "-lualatex";
    if (engine == "xelatex")
        return "-xelatex";
    return "-pdf";
}

// For display in the result: arguments are joined with plain spaces and not quoted. The process
// itself gets the argument vector, so a file name with a space is still one argument there.
std::string latexmk_command_line(std::vector<std::string> const& args)
{
    std::string line = "latexmk";
    for (auto const& arg : args) {
        line += ' ';
        line += arg;
    }
    return line;
}

std::string latexmk_failure_message(std::string_view system_text)
{
    return std::string(system_text) + "\n\n" + std::string(kLatexmkHint);
}

std::string path_text(fs::path const& path)
{
    return utf8_lossy(path.native());
}

// Resolving links gives two spellings of one folder, such as "/p/a/../b" and "/p/b", the same lock
// key. A folder that cannot be resolved falls back to its absolute path, tidied as text.
std::string build_folder_key(fs::path const& folder)
{
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error) {
        canonical = fs::absolute(folder, error).lexically_normal();
    }
    return canonical.native();
}

bool folder_is_paper_source(fs::path const& folder)
{
    // Climbs towards the root. For "/p/source/ch", "ch" does not match, then "source" does and
    // "/p/metadata.yaml" is looked for. A "source" folder without that neighbour does not stop the
    // climb.
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        if (at.filename() == "source") {
            std::error_code error;
            if (fs::exists(at.parent_path() / "metadata.yaml", error))
                return true;
        }
        // The root is its own parent, so without this break an absolute path would loop forever; a
        // relative path ends by becoming empty.
        if (at == at.parent_path())
            break;
    }
    return false;
}

bool holds_latexmk_rc(fs::path const& folder)
{
    std::error_code error;
    for (char const* name : { "latexmkrc", ".latexmkrc" }) {
        if (fs::exists(folder / name, error))
            return true;
    }
    return false;
}

struct PdfState {
    std::optional<std::string> path;
    bool fresh = false;
};

// Compares the PDF's time with the one taken before the build. With no earlier PDF `before` is
// nullopt, which differs from any real time, so a new PDF counts as fresh; an untouched one has an
// equal time and does not.
PdfState pdf_state_after(fs::path const& pdf, std::optional<fs::file_time_type> const& before)
{
    if (!metadata_readable(pdf))
        return {};
    return { path_text(pdf), modified_time(pdf) != before };
}

} // namespace

std::string tex_search_path(EnvLookup const& env)
{
    std::vector<std::string> entries = {
        "/usr/local/texlive/2025/bin/x86_64-linux",
        "/usr/local/texlive/2024/bin/x86_64-linux",
        "/usr/local/texlive/2023/bin/x86_64-linux",
        "/usr/local/bin",
    };
    if (auto path = env("PATH"); path && is_valid_utf8(*path)) {
        // Splits at each colon. With none left, `substr(0, npos)` takes the whole remainder, so
        // the last piece is added before the loop ends. "/usr/bin::bin:/opt/t" gives "/usr/bin",
        // "", "bin" and "/opt/t", of which the filter below keeps the first and last.
        std::string_view rest = *path;
        while (true) {
            auto const colon = rest.find(':');
            entries.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    // An empty or relative entry would make the build folder, which may hold
    // files that came with a download, a place where programs are looked up.
    std::string joined;
    for (auto const& entry : entries) {
        if (!entry.starts_with('/'))
            continue;
        if (!joined.empty())
            joined += ':';
        joined += entry;
    }
    return joined;
}

Result<void> guard_main_file(std::string_view project_dir, std::string_view main_file, EnvLookup const& env)
{
    fs::path const main { std::string(main_file) };
    // An absolute path already shows its real target to checks that read it as written, so this
    // guard handles just what joining to the project folder can change.
    if (main.is_absolute())
        return {};
    auto const joined = fs::path(std::string(project_dir)) / main;
    QV_TRY(platform::guard_protected_path(joined, platform::FollowFinalLink::Yes, platform::GuardedUse::Open, env));
    return platform::refuse_pseudo_file_system(joined);
}

Result<void> guard_main_file(std::string_view project_dir, std::string_view main_file)
{
    return guard_main_file(project_dir, main_file, platform::user_environment());
}

LatexmkOutcome run_latexmk(fs::path const& build_dir, std::vector<std::string> const& args, std::uint64_t limit_ms)
{
    ProcessRequest request;
    request.argv.reserve(args.size() + 1);
    request.argv.emplace_back("latexmk");
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.working_dir = build_dir;
    request.env.emplace_back("PATH", tex_search_path());
    // A project may be a paper's downloaded source, and what TeX reads ends up
    // in the PDF and the log, which are committed and pushed. Kpathsea's
    // paranoid mode keeps every file TeX opens or writes below the build
    // folder: no absolute paths, no "..", no dot files. Set here, a user's
    // own environment or texmf.cnf cannot loosen it.
    request.env.emplace_back("openin_any", "p");
    request.env.emplace_back("openout_any", "p");
    request.limit = std::chrono::milliseconds(std::min(limit_ms, kLatexmkLongestLimitMs));
    auto ran = run_process(request);
    if (!ran) {
        // Silence and cancellation are reported as a time-out too. Start and wait failures carry
        // the install hint, since a missing latexmk is a likely cause.
        switch (ran.error().kind) {
        case ProcessFailureKind::TimedOut:
        case ProcessFailureKind::Silent:
        case ProcessFailureKind::Cancelled:
            return LatexmkTimedOut {};
        case ProcessFailureKind::Start:
        case ProcessFailureKind::Wait:
            return LatexmkFailed { latexmk_failure_message(ran.error().message) };
        }
        // A new failure kind needs its own case above, because reaching this line is undefined
        // behaviour.
        std::unreachable();
    }
    // A non-zero exit code still counts as finished; the caller decides whether the build
    // succeeded.
    return LatexmkFinished { utf8_lossy(ran->out), utf8_lossy(ran->err), ran->exit_code };
}

std::string read_tex_log(fs::path const& build_dir, std::string_view stem)
{
    // read_file refuses what is not a regular file, so a named pipe planted
    // under the log's name cannot hold the build up.
    auto read = files::read_file(build_dir / (std::string(stem) + ".log"));
    if (!read || !read->has_value())
        return {};
    return utf8_lossy(**read);
}

// Meant for a run that has already failed: a successful run with no work to do can print "Nothing
// to do" or "up-to-date" as well. The first markers are latexmk's own messages, the later ones TeX
// errors from its log.
bool is_stale_build(std::string_view first_stdout, std::string_view tex_log)
{
    for (std::string_view marker : { "previous invocation", "Nothing to do", "up-to-date" }) {
        if (first_stdout.find(marker) != std::string_view::npos)
            return true;
    }
    for (std::string_view marker :
        { "File ended while scanning use of \\@newl@bel", "File ended while scanning use of \\@writefile" }) {
        if (tex_log.find(marker) != std::string_view::npos)
            return true;
    }
    return false;
}

void append_tex_log(std::string& log, std::string_view stem, std::string_view tex_log)
{
    if (trim_unicode_white_space(tex_log).empty())
        return;
    log += "\n\n===== ";
    log += stem;
    log += ".log =====\n";
    log += tex_log;
}

bool metadata_readable(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::status(path, error);
    return !error && fs::exists(status);
}

std::optional<fs::file_time_type> modified_time(fs::path const& path)
{
    std::error_code error;
    auto const time = fs::last_write_time(path, error);
    if (error)
        return std::nullopt;
    return time;
}

// Tests the path as spelled and then with links resolved, and either match is enough. A link
// "/work/draft" to "/papers/x/source" is found by the second test; a "source" folder that is
// itself a link elsewhere is found by the first.
bool is_in_paper_source(fs::path const& build_dir)
{
    std::error_code error;
    auto const absolute = fs::absolute(build_dir, error).lexically_normal();
    if (!error && folder_is_paper_source(absolute))
        return true;
    auto const canonical = fs::canonical(build_dir, error);
    return !error && folder_is_paper_source(canonical);
}

LatexCompileResult compile_latex(LatexCompileOpts const& opts, rt::KeyedLocks& running_builds)
{
    auto const flag = latex_engine_flag(opts.engine);
    auto const started = std::chrono::steady_clock::now();
    // Applies to each run separately, so a build that needs the rebuild can take about twice as
    // long: up to roughly 180 seconds by default.
    std::uint64_t const timeout_ms = opts.timeout_ms.value_or(kDefaultLatexmkTimeoutMs);

    LatexCompileResult result;
    auto const refuse = [&](std::string log) {
        LatexCompileResult refused;
        refused.log = std::move(log);
        refused.command = "latexmk " + std::string(flag) + " " + opts.main_file;
        return refused;
    };

    fs::path const project_dir(opts.project_dir);
    if (!metadata_readable(project_dir))
        return refuse("project directory does not exist: " + opts.project_dir);

    fs::path main_path(opts.main_file);
    if (!main_path.is_absolute())
        main_path = project_dir / main_path;
    // "chapters/intro.tex/" names the same file; without the trailing slash
    // its name and folder come out right.
    while (main_path.has_relative_path() && !main_path.has_filename())
        main_path = main_path.parent_path();
    if (!metadata_readable(main_path))
        return refuse("main file does not exist: " + path_text(main_path));

    fs::path build_dir = main_path.parent_path();
    if (build_dir.empty())
        build_dir = project_dir;
    auto const file_name = main_path.filename();
    std::string const file_argument = non_option_path_argument(
        is_valid_utf8(file_name.native()) ? file_name.native() : opts.main_file);
    auto const stem_path = file_name.stem();
    std::string const stem = is_valid_utf8(stem_path.native()) ? stem_path.native() : "main";

    // Two latexmk runs in one folder overwrite each other's auxiliary files
    // and leave exactly the stale state the rebuild exists to clean up.
    rt::KeyedLock const claim(running_builds, build_folder_key(build_dir), std::try_to_lock);
    // The claim lives until the function returns, so it covers the rebuild as well as the first
    // run.
    if (!claim)
        return refuse(std::string(kBuildStillRunning));

    // Kept apart from the file argument so that the rebuild can reuse the same options and put
    // "-gg" before the file name.
    std::vector<std::string> options = { std::string(flag) };
    // An rc file is Perl that latexmk runs; one that came inside a paper's
    // downloaded source is not the user's to trust.
    if (holds_latexmk_rc(build_dir) && is_in_paper_source(build_dir)) {
        options.emplace_back("-norc");
        options.emplace_back("-no-shell-escape");
    }
    // Nonstop mode keeps TeX from waiting for an answer at a prompt, which would otherwise use up
    // the time limit.
    for (char const* fixed : { "-interaction=nonstopmode", "-halt-on-error", "-file-line-error", "-synctex=1" })
        options.emplace_back(fixed);
    auto args = options;
    args.push_back(file_argument);
    result.command = latexmk_command_line(args);

    fs::path const pdf = build_dir / (stem + ".pdf");
    // Must be read before the first run. Both runs are compared with this one time, so a PDF
    // written by either counts as fresh.
    auto const before = modified_time(pdf);

    // Moves the result out, so it has to be the last use of `result` on every path.
    auto const finish = [&]() {
        result.duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count());
        return std::move(result);
    };
    auto const timed_out_text = "[latexmk timed out after " + std::to_string(timeout_ms) + "ms]";

    auto first = run_latexmk(build_dir, args, timeout_ms);
    if (std::holds_alternative<LatexmkTimedOut>(first)) {
        result.log = timed_out_text;
        return finish();
    }
    if (auto const* failed = std::get_if<LatexmkFailed>(&first)) {
        result.log = failed->message;
        return finish();
    }
    auto const& finished = std::get<LatexmkFinished>(first);
    result.log = finished.out + finished.err;
    result.exit_code = finished.exit_code;
    auto pdf_now = pdf_state_after(pdf, before);
    result.pdf_path = pdf_now.path;
    result.pdf_fresh = pdf_now.fresh;
    // Freshness is not required: when nothing needed rebuilding, the old PDF is a success with
    // `pdf_fresh` false. Exit code 0 without a PDF goes on to the stale check.
    if (result.exit_code == 0 && result.pdf_path) {
        result.ok = true;
        return finish();
    }

    // Read before any rebuild, which would overwrite this log.
    auto tex_log = read_tex_log(build_dir, stem);
    if (!is_stale_build(finished.out, tex_log)) {
        append_tex_log(result.log, stem, tex_log);
        return finish();
    }

    // "-gg" makes latexmk remove what it generated before building again;
    // this program deletes nothing in the project itself.
    args = options;
    args.emplace_back("-gg");
    args.push_back(file_argument);
    result.command = latexmk_command_line(args);
    // Assigned, not appended: the first run's output is dropped in favour of the note and the
    // second run's output.
    result.log = std::string(kStaleRebuildNote);
    auto second = run_latexmk(build_dir, args, timeout_ms);
    // If the rebuild times out or cannot start, `exit_code` keeps the first run's value, for
    // example 12, and `ok` stays false.
    if (std::holds_alternative<LatexmkTimedOut>(second)) {
        result.log += timed_out_text;
    } else if (auto const* failed_again = std::get_if<LatexmkFailed>(&second)) {
        result.log += failed_again->message;
    } else {
        auto const& rebuilt = std::get<LatexmkFinished>(second);
        result.log += rebuilt.out;
        result.log += rebuilt.err;
        result.exit_code = rebuilt.exit_code;
        pdf_now = pdf_state_after(pdf, before);
        result.pdf_path = pdf_now.path;
        result.pdf_fresh = pdf_now.fresh;
        result.ok = result.exit_code == 0 && result.pdf_path.has_value();
    }
    // Reads the log again, because the rebuild may have written a new one; a successful rebuild
    // leaves it out.
    if (!result.ok)
        append_tex_log(result.log, stem, read_tex_log(build_dir, stem));
    return finish();
}

} // namespace quorval::latex
