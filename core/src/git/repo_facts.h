// What the sync steps ask git about a repository besides its files: where
// the work tree and git folder are, what HEAD is on and what it tracks, the
// remotes, the branch's remote, whether git knows a committer and whether
// private files are in the index.
// A RepoFacts keeps each answer with a stamp of the files git keeps that
// fact in, and asks git again only once one of them changed, so the
// autocommit loop, holding one per root from cycle to cycle, starts no git
// child for them while nothing changes and sees a change on its next cycle.
// Files that configuration includes and the system-wide configuration are
// not stamped: a change there shows with the next change of the stamped ones.
//
//     RepoFacts facts(git, root);
//     if (auto const* head = facts.head(); head && facts.is_top()) ... head->branch
#pragma once

#include "git/detection.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

class GitContext;

/// Enough of one file's identity to tell, without reading it, that it was
/// written, replaced, created or removed since: git writes each file stamped
/// here as a new file renamed over the old one, so a change moves the inode,
/// and the times and size catch an editor that writes in place.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

/// The identities of a list of files, in the order they were named.
using FileStamp = std::vector<FileIdentity>;

/// Stamps each path as lstat sees it; a missing one is stamped as missing.
[[nodiscard]] FileStamp stamp_files(std::vector<std::filesystem::path> const& paths);

/// Appends the stamps of `folder` and of every folder below it (links not
/// followed), at most `limit` in all, in a fixed order. A folder's times move
/// whenever an entry is created, renamed or removed in it: that is how a
/// loose ref appears or goes.
void stamp_folder_tree(std::filesystem::path const& folder, std::size_t limit, FileStamp& stamp);

enum class HeadState : std::uint8_t {
    Branch,   ///< On a branch that has commits.
    Detached, ///< HEAD names a commit, not a branch.
    Unborn,   ///< On a branch without commits yet.
};

/// One repository as one `rev-parse` describes it.
struct RepoHead {
    std::string top;        ///< The work tree's top folder, as git prints it.
    std::string git_dir;    ///< The git folder, absolute.
    std::string common_dir; ///< Where config and refs live (the main git folder of a linked work tree).
    HeadState head = HeadState::Unborn;
    std::string branch;   ///< The branch's short name when on a branch with commits; else empty.
    std::string upstream; ///< The full ref name "@{upstream}" resolves to; empty without one.
    friend bool operator==(RepoHead const&, RepoHead const&) = default;
};

/// The arguments that ask git for a RepoHead, without the program name.
[[nodiscard]] std::vector<std::string> repo_head_args();

/// Reads what `rev-parse` with repo_head_args() printed and how it exited;
/// relative folders are taken from `cwd`. rev-parse answers its questions in
/// order and stops at the first it cannot answer, so how far it got tells an
/// unborn branch (HEAD unanswered) and a missing upstream (only it
/// unanswered) apart. nullopt when even the folders are missing: outside a
/// repository, or an answer not of that shape.
[[nodiscard]] std::optional<RepoHead> parse_repo_head(
    std::string_view printed, int exit_code, std::filesystem::path const& cwd);

/// The answers of one repository. Not safe for concurrent use: the cycle
/// holds one per root under the root's sync lock.
class RepoFacts {
public:
    RepoFacts(GitContext& context, std::filesystem::path root);

    /// The root this holds the answers of.
    [[nodiscard]] std::filesystem::path const& root() const { return m_root; }

    /// The repository as rev-parse sees it from the root; nullptr outside a
    /// repository or when git fails (never kept: asked again next time).
    [[nodiscard]] RepoHead const* head();

    /// Whether the root is the top folder of its work tree (links resolved);
    /// a folder inside a larger work tree is not.
    [[nodiscard]] bool is_top();

    /// The lines of "git remote -v"; nullopt when git failed (not kept).
    [[nodiscard]] std::optional<std::vector<GitRemoteLine>> remote_lines();

    /// "branch.<branch>.remote", trimmed; nullopt when unset or git failed.
    [[nodiscard]] std::optional<std::string> branch_remote(std::string const& branch);

    /// Whether a file under the private folders (kPrivateFolderPathspec) is
    /// in the index; false when git could not tell (not kept).
    [[nodiscard]] bool private_files_tracked();

    /// Whether git knows a committer ("git var GIT_COMMITTER_IDENT" exits 0);
    /// false when git could not tell (not kept).
    [[nodiscard]] bool committer_known();

    /// Forgets the answers a step of the caller's own has just made stale,
    /// for a step that changed what git keeps before its file's stamp could
    /// show it to a reader racing with it.
    void forget_remotes();
    void forget_index();

private:
    template <typename T>
    struct Kept {
        /// Taken before git was asked, so a change while it answered shows.
        FileStamp stamp;
        T answer;
    };

    [[nodiscard]] FileStamp head_stamp(std::string const& git_dir, std::string const& common_dir) const;
    [[nodiscard]] FileStamp config_stamp(RepoHead const& head) const;
    [[nodiscard]] FileStamp index_stamp(RepoHead const& head) const;

    GitContext& m_context;
    std::filesystem::path m_root;
    std::optional<Kept<RepoHead>> m_head;
    std::optional<Kept<std::vector<GitRemoteLine>>> m_remotes;
    std::optional<Kept<std::pair<std::string, std::optional<std::string>>>> m_branch_remote;
    std::optional<Kept<bool>> m_private_tracked;
    std::optional<Kept<bool>> m_committer_known;
};

/// One RepoFacts per root, for a caller that comes back to the same roots.
class RepoFactsTable {
public:
    /// The root's facts, made on first use. The caller holds the root's sync
    /// lock for as long as it uses them; the table only guards its own map.
    [[nodiscard]] RepoFacts& for_root(GitContext& context, std::string const& root);

private:
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<RepoFacts>, std::less<>> m_roots;
};

} // namespace quorval::git
