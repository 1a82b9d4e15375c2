/*
 * Vets the git command lines a page asks for, and runs clones, repository discovery, init and
 * whole-tree commits through trust_repo_directory. The vetting is pure text work:
 * check_git_exec_args finds the first argument in a static table and judges the later ones by that
 * entry, while the URL checks return a refusal sentence or nothing. The running functions do not
 * consult the table, because they put their own command lines together. A clone passes its name,
 * target and URL checks, fills a staging folder beside the target, is finished there, and is then
 * renamed into place. This file keeps no mutable state between calls.
 */
#include "git/panel.h"

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "git/commit.h"
#include "git/git_config.h"
#include "git/remote_url.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <system_error>
#include <utility>

namespace quorval::git {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

static constexpr std::string_view kPanelLogTarget = "orvantis_lib::commands::git";

namespace {

// What one subcommand accepts. Long options are matched whole, "--name" or
// "--name=value"; short options as a cluster of the letters in `flags`, where
// a letter of `valued` takes the rest of the argument (or the next one) as
// its value. Anything else that begins with "-" is refused: a list of what is
// forbidden would miss git's abbreviations and whatever a later git adds.
struct SubcommandOptions {
    std::string_view name;
    // Letters that take no value and so may be followed by more letters in the same cluster, as in
    // "-sb" for status.
    std::string_view flags;
    // Letters that end the checking of a cluster, because what follows them is free text. Moving a
    // letter from here to `flags` would make its attached value be read as more option letters.
    std::string_view valued;
    // Names without the leading dashes and without a value, since panel_option_allowed cuts the
    // argument at "=" before it compares.
    std::initializer_list<std::string_view> long_options;
    bool digit_count = false; ///< "-<n>" limits the commits shown.
    bool paths_inside = false; ///< Path arguments stay inside the work tree.
};

// The diff output options the read-only subcommands share; --output (writes
// a file), --ext-diff and --textconv (run programs) are not among them.
#define QV_PANEL_DIFF_OPTIONS                                                                                        \
    "patch", "no-patch", "stat", "numstat", "shortstat", "name-only", "name-status", "summary", "raw", "no-color",   \
        "color", "color=never", "color=always", "unified", "no-renames", "find-renames", "ignore-all-space",         \
        "ignore-space-change", "ignore-blank-lines", "word-diff", "diff-filter", "no-ext-diff", "no-textconv",      \
        "minimal", "histogram", "patience", "full-index", "abbrev", "binary", "check", "relative", "no-relative"

// Each entry lists name, plain letters, valued letters and long names, then the two switches by
// position: log's single trailing true is digit_count, and diff's "false, true" turns on
// paths_inside alone. A subcommand without an entry is refused outright, so adding a row here is
// what opens one to pages.
SubcommandOptions const kPanelSubcommands[] = {
    { "add", "AuvnNf", "", { "all", "no-all", "update", "verbose", "dry-run", "intent-to-add", "force",
                               "ignore-removal", "renormalize", "ignore-errors", "sparse" } },
    { "commit", "aqvsnez", "mC", { "message", "all", "amend", "no-edit", "edit", "allow-empty",
                                      "allow-empty-message", "quiet", "verbose", "signoff", "no-verify", "author",
                                      "date", "only", "include", "fixup", "squash", "reuse-message", "cleanup",
                                      "dry-run", "short", "porcelain", "branch", "no-gpg-sign", "reset-author",
                                      "no-status", "status", "null" } },
    { "diff", "pswbRz", "UM", { QV_PANEL_DIFF_OPTIONS, "cached", "staged", "merge-base", "exit-code", "quiet",
                                   "ignore-submodules" },
        false, true },
    { "for-each-ref", "", "", { "format", "sort", "count", "points-at", "merged", "no-merged", "contains",
                                  "no-contains", "ignore-case", "shell", "perl", "python", "tcl" } },
    { "log", "pszi", "n", { QV_PANEL_DIFF_OPTIONS, "oneline", "graph", "decorate", "no-decorate", "all", "branches",
                              "tags", "remotes", "format", "pretty", "max-count", "skip", "since", "until", "after",
                              "before", "author", "committer", "grep", "regexp-ignore-case", "no-merges", "merges",
                              "first-parent", "reverse", "date", "abbrev-commit", "no-abbrev-commit", "follow",
                              "topo-order", "date-order", "left-right", "cherry-pick", "boundary", "parents",
                              "children", "source", "all-match", "invert-grep", "fixed-strings" },
        true },
    { "pull", "qvrp", "", { "rebase", "no-rebase", "ff-only", "ff", "no-ff", "autostash", "no-autostash", "quiet",
                              "verbose", "prune", "tags", "no-tags", "depth", "unshallow", "all", "progress",
                              "no-progress", "no-edit", "edit", "squash", "no-squash", "set-upstream",
                              "no-recurse-submodules", "no-verify", "allow-unrelated-histories" } },
    { "push", "udfnqv", "o", { "set-upstream", "force-with-lease", "force", "tags", "follow-tags", "all",
                                 "branches", "delete", "dry-run", "quiet", "verbose", "porcelain", "no-verify",
                                 "prune", "progress", "no-progress", "atomic", "push-option", "no-force-with-lease",
                                 "no-recurse-submodules" } },
    { "reset", "q", "", { "soft", "mixed", "hard", "keep", "merge", "quiet", "no-refresh" } },
    { "rev-parse", "q", "", { "abbrev-ref", "short", "verify", "quiet", "show-toplevel", "show-prefix",
                                "show-cdup", "git-dir", "absolute-git-dir", "git-common-dir",
                                "is-inside-work-tree", "is-inside-git-dir", "is-bare-repository",
                                "is-shallow-repository", "symbolic-full-name", "symbolic", "all", "branches",
                                "tags", "remotes" } },
    { "show", "psz", "", { QV_PANEL_DIFF_OPTIONS, "format", "pretty", "oneline", "abbrev-commit",
                             "no-abbrev-commit", "date", "quiet" } },
    { "status", "sbzv", "u", { "porcelain", "short", "branch", "untracked-files", "ignored", "long", "verbose",
                                 "show-stash", "ahead-behind", "no-ahead-behind", "renames", "no-renames", "null",
                                 "ignore-submodules" } },
    { "switch", "dfmqt", "C", { "create", "force-create", "detach", "discard-changes", "force", "merge", "quiet",
                                   "guess", "no-guess", "track", "no-track", "orphan", "progress", "no-progress" } },
};

#undef QV_PANEL_DIFF_OPTIONS

} // namespace

// Exact, case-sensitive lookup. The pointer leads into the static table, so it stays valid after
// the call; null means the subcommand is not permitted.
static SubcommandOptions const* panel_subcommand(std::string_view name)
{
    for (auto const& entry : kPanelSubcommands) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// Expects an argument that begins with "-", which check_git_exec_args makes sure of; the cluster
// part below drops the first character without looking at it.
static bool panel_option_allowed(SubcommandOptions const& options, std::string_view arg)
{
    // "--" has to be let through before the long-option branch, where it would give an empty name
    // and be refused.
    if (arg == "--" || arg == "-")
        return true;
    if (arg.starts_with("--")) {
        // Takes the text between the dashes and the first "=": for "--format=%H" the "=" is at 8,
        // so six characters from position 2 give "format". The value itself is not judged here.
        // "--form" gives "form", which matches nothing, even though git would accept the
        // abbreviation.
        auto const name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                  : arg.find('=') - 2);
        return std::ranges::find(options.long_options, name) != options.long_options.end();
    }
    auto const cluster = arg.substr(1);
    // For log, "-5" passes here. "-5p" is not all digits, so it goes on to the loop and is refused
    // at "5", which is in neither letter list.
    if (options.digit_count && std::ranges::all_of(cluster, [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    // With commit's letters, "-am" passes: "a" is a flag, then "m" takes a value and ends the
    // check. "-ax" is refused at "x".
    for (char const letter : cluster) {
        if (options.valued.find(letter) != std::string_view::npos)
            return true; // The rest is the option's value.
        if (options.flags.find(letter) == std::string_view::npos)
            return false;
    }
    return true;
}

// A path that leads out of the work tree makes diff compare any two files of
// the disk, as --no-index does.
static bool panel_path_leaves_tree(std::string_view arg)
{
    // Absolute paths are refused even when they point into the work tree, because the check knows
    // only the text and not where the repository lies.
    if (arg.starts_with('/') || arg.starts_with('~'))
        return true;
    // Looks at the pieces between slashes and refuses one that is exactly "..". "a/../b" is
    // refused although it leads back inside, while a revision range such as "HEAD..main" is a
    // single piece and passes.
    std::size_t start = 0;
    while (start <= arg.size()) {
        // Without a further slash, find gives npos and the minimum makes the end of the text the
        // end of the last piece; the next start is then past the size and the loop stops.
        auto const end = std::min(arg.find('/', start), arg.size());
        if (arg.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Judges text only and runs nothing. The first argument that breaks a rule decides the sentence,
// and nullopt means the whole list may run.
std::optional<std::string> check_git_exec_args(std::vector<std::string> const& args)
{
    if (args.empty())
        return "git_exec: empty argument list";
    // The subcommand must come first, so git's global options, which stand before it, have no way
    // in: a list starting with "-C" fails this lookup.
    auto const* options = panel_subcommand(args.front());
    if (options == nullptr)
        return "git_exec: subcommand '" + args.front() + "' is not permitted";
    // The loop does not stop at "--" and does not know which argument is a preceding option's
    // value. A file called "-x" after "--" is judged as an option, and so is the separate message
    // in "commit", "-m", "- item", which is refused for the blank after its dash.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view const raw = args[i];
        auto const trimmed = text::trim_ascii_space(raw);
        // git sees the text as given; a leading blank makes it no option for
        // git, but it is judged as one all the same.
        bool const looks_like_option = trimmed.starts_with('-') || raw.starts_with('-');
        // Both forms must pass when the raw text begins with "-": "--all " trims to a permitted
        // name, but its raw name "all " is not in the list, so it is refused.
        if (looks_like_option
            && (trimmed == "-c" || !panel_option_allowed(*options, trimmed)
                || (raw.starts_with('-') && !panel_option_allowed(*options, raw))))
            return "git_exec: option '" + std::string(trimmed) + "' is not permitted";
        // Searched for anywhere in the argument and in any ASCII case, option values and commit
        // messages included; a message containing "next::" is refused too, since it contains
        // "ext::".
        if (text::ascii_lower(raw).find("ext::") != std::string::npos
            || text::ascii_lower(raw).find("fd::") != std::string::npos)
            return std::string("git_exec: ext::/fd:: transports are not permitted");
        // Revisions come through here as well as paths. "HEAD~1" passes because only a leading "~"
        // counts.
        if (options->paths_inside && !looks_like_option && panel_path_leaves_tree(trimmed))
            return "git_exec: path '" + std::string(trimmed) + "' is outside the repository";
    }
    return std::nullopt;
}

std::chrono::milliseconds git_exec_time_limit(std::vector<std::string> const& args,
    std::optional<std::uint64_t> timeout_ms)
{
    // The cap keeps a huge request from turning negative in a signed millisecond count. 2^40 ms is
    // about 1.1e18 ns, which also still fits a signed 64-bit count of nanoseconds.
    constexpr std::uint64_t kLongest = std::uint64_t { 1 } << 40; // About 35 years.
    std::chrono::milliseconds limit = timeout_ms ? std::chrono::milliseconds(std::min(*timeout_ms, kLongest)) : 20s;
    // This raises a short limit and never lowers a long one: a push asked for with 5000 ms gets
    // 1800000 ms, one asked for with two hours keeps them.
    if (!args.empty() && (args.front() == "push" || args.front() == "pull"))
        limit = std::max<std::chrono::milliseconds>(limit, 30min);
    return limit;
}

// Works on the text alone: "git@host:team/app.git/" loses its last slash, is cut after "team/" to
// "app.git", and gives "app".
std::optional<std::string> clone_folder_from_url(std::string_view url)
{
    auto text = text::trim_ascii_space(url);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    auto const cut = text.find_last_of("/:");
    if (cut != std::string_view::npos)
        text = text.substr(cut + 1);
    if (text.ends_with(".git"))
        text.remove_suffix(4);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

// The shared sentence of both URL checks. The URL may carry a user name and password, so it goes
// through redact_url_credentials before it is put into a message.
static std::string clone_url_refusal(std::string_view url)
{
    return "only https, ssh, git and file repository URLs can be cloned: " + redact_url_credentials(url);
}

std::optional<std::string> check_remote_helper_url(std::string_view url)
{
    // "<helper>::<address>" hands the address to a remote helper program.
    if (url.find("::") != std::string_view::npos && url.find("::") < url.find('['))
        return clone_url_refusal(url);
    return std::nullopt;
}

std::optional<std::string> check_clone_url(std::string_view url)
{
    auto const refusal = [&] { return clone_url_refusal(url); };
    // A leading "-" could be read as an option. The explicit length 3 is needed because the set
    // begins with NUL: built from the bare literal, the view would be empty and match nothing.
    if (url.empty() || url.starts_with('-') || url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return refusal();
    // Must run before the tests below, which would otherwise take "ext::cmd" for the short ssh
    // form with "ext" as its host.
    if (auto refused = check_remote_helper_url(url))
        return refused;
    auto const scheme_end = url.find("://");
    std::string_view host;
    if (scheme_end != std::string_view::npos) {
        auto const scheme = url.substr(0, scheme_end);
        constexpr std::array<std::string_view, 6> kSchemes { "https", "ssh", "git", "file", "git+ssh", "ssh+git" };
        if (std::ranges::find(kSchemes, scheme) == kSchemes.end())
            return refusal();
        host = url.substr(scheme_end + 3);
    } else if (url.starts_with('/')) {
        // An absolute local path has no host, so the host test at the end does not concern it.
        return std::nullopt;
    } else {
        // The short ssh form, [user@]host:path; git reads a colon after a
        // slash as a local path, which is not one of the allowed forms.
        auto const colon = url.find(':');
        // "host:path" passes; "folder" has no colon, "./a:b" has its slash before the colon, and
        // ":path" has an empty host, so these three are refused.
        if (colon == std::string_view::npos || url.find('/') < colon || colon == 0)
            return refusal();
        host = url.substr(0, colon);
    }
    // Drops the user part so that the host itself is tested: "git@-x" becomes "-x" and is refused
    // below. An "@" after the first slash belongs to the path and is left alone.
    if (auto const at = host.find('@'); at != std::string_view::npos && at < host.find('/'))
        host = host.substr(at + 1);
    // ssh reads a host that begins with "-" as one of its own options.
    if (host.starts_with('-'))
        return refusal();
    return std::nullopt;
}

// Keeps git's order and does not remove duplicates; check_out_a_branch falls back on the first
// name, so that order matters.
std::vector<std::string> remote_branch_names(std::string_view text)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto const line = text::trim_ascii_space(text.substr(start, end - start));
        // "HEAD" is the remote's symbolic pointer, which is listed under refs/remotes/origin
        // beside the branches.
        if (!line.empty() && line != "HEAD")
            names.emplace_back(line);
        start = end + 1;
    }
    return names;
}

// A clone that git failed also arrives here, with a non-zero "exitCode" and a "targetPath" where
// this run put nothing, so the reader has to look at the code before using the path.
Json clone_outcome_to_json(CloneOutcome const& outcome)
{
    Json out = Json::object();
    out["stdout"] = outcome.run.out;
    out["stderr"] = outcome.run.err;
    out["exitCode"] = outcome.run.exit_code;
    out["targetPath"] = outcome.target_path;
    return out;
}

// Whether git, or a file system that folds case or drops trailing dots and
// blanks, would take `name` for a repository's own ".git" folder: a clone
// there would make its files another repository's configuration and hooks.
static bool names_git_folder(std::string_view name)
{
    // Strips dots and blanks in any mix: ".GIT. ." becomes ".GIT" and matches. A name made of dots
    // alone becomes empty and does not match, so clone_repository tests "." and ".." itself.
    while (name.ends_with('.') || name.ends_with(' '))
        name.remove_suffix(1);
    return text::ascii_lower(name) == ".git";
}

// A fresh, empty folder beside `target` that only this run knows of.
static Result<fs::path> make_clone_staging(fs::path const& dest, std::string const& name)
{
    // A new id is drawn on each attempt, and only a name that is already taken leads to another
    // one; other errors end the search at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto const id = random_uuid_v4();
        if (!id)
            return std::unexpected(std::string("could not read the system's random source"));
        // "paper" gives something like ".paper.clone-1a2b3c4d". Cutting the name at 64 bytes keeps
        // the result at 80 bytes or fewer, within the usual 255-byte limit. Lying in `dest` itself
        // keeps the final rename within one folder.
        auto const staging = dest / ("." + name.substr(0, 64) + ".clone-" + id->substr(0, 8));
        std::error_code error;
        // create_directory returns true only when it made the folder. False without an error means
        // it was there already, so it is not this run's to fill or delete.
        if (fs::create_directory(staging, error))
            return staging;
        if (error)
            return std::unexpected("could not create a folder in " + dest.string() + ": " + error.message());
    }
    return std::unexpected("could not create a folder in " + dest.string());
}

static void replace_all_in(std::string& text, std::string_view from, std::string_view to)
{
    // An empty `from` would match at each position, and the loop below could run forever.
    if (from.empty())
        return;
    // The search goes on after the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Checks out main, else master, else the first remote branch when the clone
// left nothing checked out (the remote HEAD named a branch it does not have).
static void check_out_a_branch(GitContext& context, std::string const& repo, MayTrustFolder const& may_trust)
{
    // Succeeds when HEAD resolves to a commit, which means the clone already has a branch or
    // commit checked out.
    auto const head = trust_repo_directory(context, repo, { "rev-parse", "--verify", "--quiet", "HEAD" },
        std::nullopt, 5s, may_trust);
    if (head.exit_code == 0)
        return;
    // strip=3 removes "refs", "remotes" and "origin", so a branch with slashes keeps them:
    // "refs/remotes/origin/feature/x" becomes "feature/x".
    auto const listed = trust_repo_directory(context, repo,
        { "for-each-ref", "--format=%(refname:strip=3)", "refs/remotes/origin" }, std::nullopt, 5s, may_trust);
    if (listed.exit_code != 0)
        return;
    auto const names = remote_branch_names(listed.out);
    // An empty remote has no branches; the clone then stays without a checkout and still counts as
    // a success.
    if (names.empty())
        return;
    std::string branch = names.front();
    if (std::ranges::find(names, "main") != names.end())
        branch = "main";
    else if (std::ranges::find(names, "master") != names.end())
        branch = "master";
    // -B makes the local branch, or resets one of that name, and --track ties it to origin so that
    // later pulls and pushes have an upstream.
    auto const checkout = trust_repo_directory(context, repo,
        { "checkout", "-q", "-B", branch, "--track", "origin/" + branch }, std::nullopt, 120s, may_trust);
    // Only logged: the history has arrived, and the caller still gets the clone's own outcome.
    if (checkout.exit_code != 0) {
        log::warn(kPanelLogTarget, "clone: could not check out origin/" + branch,
            { { "stderr", std::string(text::trim_ascii_space(checkout.err)) } });
    }
}

// From the moment the staging folder exists, each return below either has renamed it to the target
// or has tried to remove it; a new early return has to do the same.
Result<CloneOutcome> clone_repository(GitContext& context, CloneRequest const& request,
    MayTrustFolder const& may_trust)
{
    bool const files_only = request.kind == CloneKind::FilesOnly;
    auto const url = std::string(text::trim_ascii_space(request.url));
    std::string name;
    if (files_only) {
        // A paper folder's copy keeps the name exactly as the page gave it.
        name = request.folder_name.value_or("repository");
    } else {
        // Tested early here because the name may have to be derived from the URL. A files-only
        // copy never derives its name, and its empty URL is refused further down, after the target
        // tests.
        if (url.empty())
            return std::unexpected(std::string("repo URL is empty"));
        // The view points into the request's own string, which outlives it. A name of blanks
        // counts as not given and falls back to the URL.
        auto const given = request.folder_name ? text::trim_ascii_space(*request.folder_name) : std::string_view();
        if (!given.empty()) {
            name = std::string(given);
        } else {
            auto derived = clone_folder_from_url(url);
            if (!derived)
                return std::unexpected(std::string("could not derive folder name from URL"));
            name = std::move(*derived);
        }
    }
    // Runs after the name has been settled, so given, default and derived names all pass through
    // it. The name must be a single path component, or `dest / name` could lead out of the chosen
    // folder.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos
        || name.starts_with('-') || name.find('\0') != std::string::npos || names_git_folder(name))
        return std::unexpected("invalid folder name: " + name);

    std::error_code error;
    auto const dest = fs::path(request.dest_dir);
    // Looks at each component, not just the last: "/work/app/.git/hooks" is refused because of its
    // third one.
    if (std::ranges::any_of(dest, [](fs::path const& part) { return names_git_folder(part.native()); }))
        return std::unexpected("destination is inside a .git folder: " + request.dest_dir);
    // A regular file passes this test; it is refused a little later, when make_clone_staging
    // cannot create a folder in it.
    if (fs::status(dest, error).type() == fs::file_type::not_found || error)
        return std::unexpected("destination does not exist: " + request.dest_dir);
    auto const target = dest / name;
    // The repository picks the name, so the folder it makes is checked as a
    // whole: no clone fills "~/.ssh" or "~/.config/autostart".
    if (request.check_target)
        QV_TRY(request.check_target(target));
    auto const exists_message = files_only ? "'" + name + "' already exists in this paper folder"
                                           : "'" + name + "' already exists in the chosen folder";
    // symlink_status does not follow links, so a dangling link also counts as existing. This test
    // spares a useless download; what protects the target is the rename at the end, since
    // something may appear there meanwhile.
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found && !error)
        return std::unexpected(exists_message);
    if (files_only && url.empty())
        return std::unexpected(std::string("repo URL is empty"));
    if (auto refused = check_clone_url(url))
        return std::unexpected(std::move(*refused));

    auto const staging = QV_TRY(make_clone_staging(dest, name));
    auto const staging_name = staging.filename().string();
    // The "-c" pairs are options of git itself and have to stand before "clone".
    std::vector<std::string> args = request.config_args;
    // Without --progress git reports progress only to a terminal; the lines are taken out of the
    // result again below.
    args.insert(args.end(), { "clone", "--progress" });
    // A files-only copy throws its history away, so fetching one commit is enough.
    if (request.shallow || files_only)
        args.insert(args.end(), { "--depth", "1" });
    // "--" ends the options. The staging folder is given by name alone, relative to the
    // destination the run is started in.
    args.insert(args.end(), { "--", url, staging_name });

    CloneOutcome outcome;
    // Set before the run, so a failed clone also tells where it would have gone.
    outcome.target_path = target.string();
    outcome.run = trust_repo_directory(context, request.dest_dir, args, 300s, 4h, may_trust);
    outcome.run.err = strip_git_progress(outcome.run.err);
    // git speaks of the folder it was given; the user knows the final one.
    replace_all_in(outcome.run.out, staging_name, name);
    // "Cloning into '.paper.clone-1a2b3c4d'..." reads "Cloning into 'paper'..." afterwards.
    replace_all_in(outcome.run.err, staging_name, name);

    // git leaves a folder in place that existed before it ran, so the staging folder has to be
    // removed here. The failure is returned as an outcome and not as an error, which keeps git's
    // own messages for the caller.
    if (outcome.run.exit_code != 0) {
        fs::remove_all(staging, error);
        return outcome;
    }
    if (files_only) {
        auto const git_folder = staging / ".git";
        // Done while the copy is still in staging, so the target never appears with a ".git" in
        // it. symlink_status also catches a ".git" that is a link.
        if (fs::symlink_status(git_folder, error).type() != fs::file_type::not_found && !error) {
            fs::remove_all(git_folder, error);
            if (error) {
                fs::remove_all(staging, error);
                return std::unexpected("clone succeeded but failed to remove .git from " + target.string() + ": "
                    + error.message());
            }
        }
    } else {
        check_out_a_branch(context, staging.string(), may_trust);
    }
    // Never over a folder that appeared meanwhile: that one is not ours.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved first, because remove_all makes system calls of its own that may change errno.
        int const failure = errno;
        fs::remove_all(staging, error);
        // Something took the name during the clone; the user gets the same sentence as from the
        // early test.
        if (failure == EEXIST)
            return std::unexpected(exists_message);
        // A file system that does not support RENAME_NOREPLACE also ends here, with EINVAL. A
        // plain rename is no substitute, because it would replace an empty folder that someone
        // else had made.
        return std::unexpected("could not move the clone to " + target.string() + ": " + std::strerror(failure));
    }
    return outcome;
}

Json repo_discovery_to_json(RepoDiscovery const& discovery)
{
    Json out = Json::object();
    out["isRepo"] = discovery.is_repo;
    out["prefix"] = discovery.prefix;
    out["gitMissing"] = discovery.git_missing;
    return out;
}

RepoDiscovery discover_repository(GitContext& context, std::string const& cwd, MayTrustFolder const& may_trust)
{
    // At the top of the work tree git prints an empty line, and in "sub" it prints "sub/";
    // trimming takes off the line end.
    auto const ran = trust_repo_directory(context, cwd, { "rev-parse", "--show-prefix" }, std::nullopt, 5s, may_trust);
    RepoDiscovery found;
    found.git_missing = ran.git_missing;
    // Any failed run leaves is_repo false, so "not a repository" is told apart from a missing git
    // only by git_missing.
    if (ran.exit_code == 0 && !ran.git_missing) {
        found.is_repo = true;
        found.prefix = std::string(text::trim_ascii_space(ran.out));
    }
    return found;
}

Result<void> init_repository(GitContext& context, std::string const& cwd, MayTrustFolder const& may_trust)
{
    // git init on an existing repository keeps its commits and branches, so calling this twice
    // does no harm.
    auto const init = trust_repo_directory(context, cwd, { "init" }, std::nullopt, 20s, may_trust);
    if (init.git_missing)
        return std::unexpected(std::string("git binary not found"));
    if (init.exit_code != 0) {
        // git's own words are preferred; the sentence with the exit code is for a failure that
        // printed nothing to stderr.
        auto const said = text::trim_ascii_space(init.err);
        if (!said.empty())
            return std::unexpected(std::string(said));
        return std::unexpected("git init exited with code " + std::to_string(init.exit_code));
    }
    // Fails while HEAD names a branch without a commit. A repository that has commits resolves
    // HEAD and keeps its current branch.
    auto const head = trust_repo_directory(context, cwd, { "rev-parse", "--verify", "--quiet", "HEAD" },
        std::nullopt, 5s, may_trust);
    if (head.exit_code != 0) {
        // Whatever the user's default branch, a new repository starts on main.
        (void)trust_repo_directory(context, cwd, { "symbolic-ref", "HEAD", "refs/heads/main" }, std::nullopt, 5s,
            may_trust);
    }
    return {};
}

GitExecResult commit_all(GitContext& context, std::string const& cwd, std::string const& message,
    MayTrustFolder const& may_trust)
{
    // The whole work tree as "add -A" alone would stage it, but never a
    // universe's private folder: its lock and index files in a commit break
    // every other clone of the universe. What is tracked there already stays
    // tracked; the universe's autocommit takes it out.
    auto added = trust_repo_directory(context, cwd, { "add", "-A", "--", ":/", std::string(kPrivateFolderExclusion) },
        std::nullopt, 30s, may_trust);
    // Stops before the commit, which would otherwise record whatever happened to be in the index
    // already.
    if (added.exit_code != 0 || added.git_missing)
        return added;
    // The message is one argument and the value of -m, so a leading "-" or a line break in it is
    // taken as text. With nothing to commit git exits non-zero, and that result goes back to the
    // caller as it is.
    return trust_repo_directory(context, cwd, { "commit", "-m", message }, std::nullopt, 30s, may_trust);
}

} // namespace quorval::git
