#include "git/repo_facts.h"

#include "base/text.h"
#include "git/commit.h"
#include "git/git_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace quorval::git {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kFactQueryLimit { 5 };
constexpr std::chrono::seconds kIndexQueryLimit { 20 };
// Ref folders are few (one per remote, one per slash level of branch
// names); past this many the rest go unstamped rather than cost a cycle.
constexpr std::size_t kRefFolderLimit = 256;

FileIdentity identity_of(fs::path const& path)
{
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0)
        return {};
    return FileIdentity {
        .exists = true,
        .device = static_cast<std::uint64_t>(seen.st_dev),
        .inode = static_cast<std::uint64_t>(seen.st_ino),
        .size = static_cast<std::int64_t>(seen.st_size),
        .modified_ns = static_cast<std::int64_t>(seen.st_mtim.tv_sec) * 1'000'000'000 + seen.st_mtim.tv_nsec,
        .changed_ns = static_cast<std::int64_t>(seen.st_ctim.tv_sec) * 1'000'000'000 + seen.st_ctim.tv_nsec,
    };
}

// The lines of an answer, a carriage return before a line feed dropped.
std::vector<std::string_view> answer_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

std::string absolute_from(std::string_view printed, fs::path const& cwd)
{
    fs::path path { std::string(printed) };
    if (path.is_relative())
        path = cwd / path;
    return path.lexically_normal().string();
}

// The user's own configuration files as git finds them from the child's
// environment: remotes and their URL rewrites may be set there too. The
// system-wide file is left out, since where it lives is git's build choice.
std::vector<fs::path> user_config_files(GitContext const& context)
{
    auto const env = child_environment_lookup(context);
    if (auto const global = env("GIT_CONFIG_GLOBAL"))
        return { fs::path(*global) };
    std::vector<fs::path> files;
    auto const home = env("HOME");
    if (auto const xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        files.push_back(fs::path(*xdg) / "git" / "config");
    else if (home && !home->empty())
        files.push_back(fs::path(*home) / ".config" / "git" / "config");
    if (home && !home->empty())
        files.push_back(fs::path(*home) / ".gitconfig");
    return files;
}

} // namespace

FileStamp stamp_files(std::vector<fs::path> const& paths)
{
    FileStamp stamp;
    stamp.reserve(paths.size());
    for (auto const& path : paths)
        stamp.push_back(identity_of(path));
    return stamp;
}

void stamp_folder_tree(fs::path const& folder, std::size_t limit, FileStamp& stamp)
{
    std::vector<fs::path> pending { folder };
    std::size_t stamped = 0;
    while (!pending.empty() && stamped < limit) {
        auto const current = std::move(pending.back());
        pending.pop_back();
        auto const identity = identity_of(current);
        stamp.push_back(identity);
        ++stamped;
        if (!identity.exists)
            continue;
        std::error_code error;
        std::vector<fs::path> below;
        for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error)) {
            std::error_code kind_error;
            if (it->is_directory(kind_error) && !it->is_symlink(kind_error))
                below.push_back(it->path());
        }
        // Listing order is the file system's; sorted, two stamps of the same
        // folders line up.
        std::ranges::sort(below, std::greater<>());
        pending.insert(pending.end(), below.begin(), below.end());
    }
}

std::vector<std::string> repo_head_args()
{
    // "--" makes a question git cannot answer end the run, rather than be
    // taken for a file name; a file named HEAD in the work tree changes nothing.
    return { "rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir", "--symbolic-full-name", "HEAD",
        "@{upstream}", "--" };
}

std::optional<RepoHead> parse_repo_head(std::string_view printed, int exit_code, fs::path const& cwd)
{
    auto lines = answer_lines(printed);
    if (exit_code == 0) {
        // Every question answered: the five answers, then the "--" echoed.
        if (lines.size() != 6 || lines[5] != "--")
            return std::nullopt;
        lines.pop_back();
    } else if (lines.size() != 3 && lines.size() != 4) {
        return std::nullopt;
    }
    if (std::ranges::any_of(lines, [](std::string_view line) { return line.empty(); }))
        return std::nullopt;
    RepoHead head;
    head.top = std::string(lines[0]);
    head.git_dir = absolute_from(lines[1], cwd);
    head.common_dir = absolute_from(lines[2], cwd);
    // HEAD unanswered: a branch without a commit to resolve to.
    if (lines.size() == 3)
        return head;
    auto const name = lines[3];
    if (name == "HEAD") {
        head.head = HeadState::Detached;
        // A detached HEAD has no upstream; anything printed for it is not one.
        return lines.size() == 4 ? std::optional(head) : std::nullopt;
    }
    head.head = HeadState::Branch;
    constexpr std::string_view kBranches = "refs/heads/";
    head.branch = std::string(name.starts_with(kBranches) ? name.substr(kBranches.size()) : name);
    if (head.branch.empty())
        return std::nullopt;
    if (lines.size() == 5)
        head.upstream = std::string(lines[4]);
    return head;
}

RepoFacts::RepoFacts(GitContext& context, fs::path root)
    : m_context(context)
    , m_root(std::move(root))
{
}

FileStamp RepoFacts::head_stamp(std::string const& git_dir, std::string const& common_dir) const
{
    fs::path const git { git_dir };
    fs::path const common { common_dir };
    auto stamp = stamp_files({ m_root / ".git", git / "HEAD", common / "config", git / "config.worktree",
        common / "packed-refs", common / "reftable" / "tables.list" });
    // A .git folder's times move with every index or ref write; only its
    // being replaced matters here. A .git file (a linked work tree's) counts whole.
    if (auto& dot_git = stamp.front(); dot_git.exists && fs::is_directory(m_root / ".git")) {
        dot_git.size = 0;
        dot_git.modified_ns = 0;
        dot_git.changed_ns = 0;
    }
    stamp_folder_tree(common / "refs" / "heads", kRefFolderLimit, stamp);
    stamp_folder_tree(common / "refs" / "remotes", kRefFolderLimit, stamp);
    return stamp;
}

FileStamp RepoFacts::config_stamp(RepoHead const& head) const
{
    auto files = user_config_files(m_context);
    files.push_back(fs::path(head.common_dir) / "config");
    files.push_back(fs::path(head.git_dir) / "config.worktree");
    return stamp_files(files);
}

FileStamp RepoFacts::index_stamp(RepoHead const& head) const
{
    return stamp_files({ fs::path(head.git_dir) / "index" });
}

RepoHead const* RepoFacts::head()
{
    // Before the first answer the usual layout is the guess; a kept answer
    // says where its git folder is.
    auto const guessed_git_dir = (m_root / ".git").lexically_normal().string();
    auto const& git_dir = m_head ? m_head->answer.git_dir : guessed_git_dir;
    auto const& common_dir = m_head ? m_head->answer.common_dir : guessed_git_dir;
    auto stamp = head_stamp(git_dir, common_dir);
    if (m_head && m_head->stamp == stamp)
        return &m_head->answer;

    auto ran = run_git(m_context, m_root, repo_head_args(), std::nullopt, kFactQueryLimit);
    std::optional<RepoHead> answer;
    if (ran)
        answer = parse_repo_head(ran->out, ran->exit_code, m_root);
    if (!answer) {
        m_head.reset();
        return nullptr;
    }
    // A stamp of other folders than the answer's says nothing about it: it
    // is kept unmatched, and the next call stamps the right ones first.
    if (answer->git_dir != git_dir || answer->common_dir != common_dir)
        stamp.clear();
    m_head = Kept<RepoHead> { std::move(stamp), std::move(*answer) };
    return &m_head->answer;
}

bool RepoFacts::is_top()
{
    auto const* found = head();
    if (found == nullptr || found->top.empty())
        return false;
    std::error_code error;
    auto const canonical_top = fs::canonical(fs::path(found->top), error);
    if (error)
        return false;
    auto const canonical_root = fs::canonical(m_root, error);
    return !error && canonical_top == canonical_root;
}

std::optional<std::vector<GitRemoteLine>> RepoFacts::remote_lines()
{
    auto const* found = head();
    if (found == nullptr)
        return std::nullopt;
    auto stamp = config_stamp(*found);
    if (m_remotes && m_remotes->stamp == stamp)
        return m_remotes->answer;
    m_remotes.reset();
    auto listed = run_git(m_context, m_root, { "remote", "-v" }, std::nullopt, kFactQueryLimit);
    if (!listed || listed->exit_code != 0)
        return std::nullopt;
    m_remotes = Kept<std::vector<GitRemoteLine>> { std::move(stamp), parse_git_remote_lines(listed->out) };
    return m_remotes->answer;
}

std::optional<std::string> RepoFacts::branch_remote(std::string const& branch)
{
    auto const* found = head();
    if (found == nullptr || branch.empty())
        return std::nullopt;
    auto stamp = config_stamp(*found);
    if (m_branch_remote && m_branch_remote->answer.first == branch && m_branch_remote->stamp == stamp)
        return m_branch_remote->answer.second;
    m_branch_remote.reset();
    auto const configured = run_git(
        m_context, m_root, { "config", "--get", "branch." + branch + ".remote" }, std::nullopt, kFactQueryLimit);
    // Exit 1 is git's "not set", an answer; anything else is a failure.
    if (!configured || (configured->exit_code != 0 && configured->exit_code != 1))
        return std::nullopt;
    std::optional<std::string> name;
    if (configured->exit_code == 0)
        name = std::string(text::trim_ascii_space(configured->out));
    m_branch_remote = Kept<std::pair<std::string, std::optional<std::string>>> { std::move(stamp), { branch, name } };
    return name;
}

bool RepoFacts::private_files_tracked()
{
    auto const* found = head();
    if (found == nullptr)
        return false;
    auto stamp = index_stamp(*found);
    if (m_private_tracked && m_private_tracked->stamp == stamp)
        return m_private_tracked->answer;
    m_private_tracked.reset();
    auto listed = run_git(m_context, m_root,
        { "ls-files", "-z", "--cached", "--", std::string(kPrivateFolderPathspec) }, std::nullopt, kIndexQueryLimit);
    if (!listed || listed->exit_code != 0)
        return false;
    m_private_tracked = Kept<bool> { std::move(stamp), !listed->out.empty() };
    return m_private_tracked->answer;
}

bool RepoFacts::committer_known()
{
    // Beyond the configuration git takes the committer from the
    // environment, fixed for the run, and the system's user and host names.
    // Outside a repository git still answers, from the user's files alone.
    auto const* found = head();
    std::optional<FileStamp> stamp;
    if (found != nullptr)
        stamp = config_stamp(*found);
    if (stamp && m_committer_known && m_committer_known->stamp == *stamp)
        return m_committer_known->answer;
    m_committer_known.reset();
    auto ran = run_git(m_context, m_root, { "var", "GIT_COMMITTER_IDENT" }, std::nullopt, kFactQueryLimit);
    if (!ran)
        return false;
    if (stamp)
        m_committer_known = Kept<bool> { std::move(*stamp), ran->exit_code == 0 };
    return ran->exit_code == 0;
}

void RepoFacts::forget_remotes()
{
    m_remotes.reset();
    m_branch_remote.reset();
}

void RepoFacts::forget_index()
{
    m_private_tracked.reset();
}

RepoFacts& RepoFactsTable::for_root(GitContext& context, std::string const& root)
{
    std::lock_guard held(m_mutex);
    auto& slot = m_roots[root];
    if (!slot)
        slot = std::make_unique<RepoFacts>(context, fs::path(root));
    return *slot;
}

} // namespace quorval::git
