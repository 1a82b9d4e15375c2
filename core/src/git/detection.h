// Whether a universe is a git repository of its own, on which branch, with
// which remotes and whether the branch tracks an upstream. Detecting also does
// the upkeep every later sync step relies on: the universe .gitignore block
// and the move of the account's own git host remotes to the URL form the host
// uses now. Nothing here fails its caller: what cannot be learnt stays at its
// default.
#pragma once

#include "base/json.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::git {

class GitContext;
class RepoFacts;

struct GitRemoteEntry {
    std::string name;
    std::string url;
    friend bool operator==(GitRemoteEntry const&, GitRemoteEntry const&) = default;
};

/// One line of "git remote -v": the name is the first field, the kind the
/// last ("(fetch)", "(push)"), and the URL everything between them, so a
/// local path with spaces stays whole.
struct GitRemoteLine {
    std::string name;
    std::string url;
    std::string kind;
    friend bool operator==(GitRemoteLine const&, GitRemoteLine const&) = default;
};

/// The lines of "git remote -v" output (line feeds, a carriage return before
/// one dropped). A line without at least a name, a URL and a kind is skipped.
[[nodiscard]] std::vector<GitRemoteLine> parse_git_remote_lines(std::string_view text);

/// One entry per remote in the order names first appear: the URL of its first
/// line, replaced by a later line whose kind is exactly "(push)", so a remote
/// with its own push URL is listed with that.
[[nodiscard]] std::vector<GitRemoteEntry> collect_git_remotes(std::vector<GitRemoteLine> const& lines);

/// The remotes of the repository at `root` ("remote -v", 5 s); empty when git
/// fails or exits non-zero.
[[nodiscard]] std::vector<GitRemoteEntry> list_git_remotes(GitContext& context, std::filesystem::path const& root);

/// The checked-out branch's short name; nullopt for a detached HEAD or when
/// git cannot answer.
[[nodiscard]] std::optional<std::string> current_branch(GitContext& context, std::filesystem::path const& root);

struct UniverseGitDetection {
    bool is_git_repo = false;
    bool has_remote = false;
    bool has_upstream = false;
    std::string branch;      ///< Empty for a detached or unknown HEAD.
    std::string remote_name; ///< The first remote's, empty without one.
    std::string remote_url;  ///< The first remote's, possibly empty.
    std::vector<GitRemoteEntry> remotes;
    friend bool operator==(UniverseGitDetection const&, UniverseGitDetection const&) = default;
};

/// The record as the front end reads it: "isGitRepo", "hasRemote",
/// "hasUpstream", "branch", "remoteName", "remoteUrl", "remotes" [{"name",
/// "url"}], in this order, with credentials removed from every URL.
[[nodiscard]] Json detection_to_json(UniverseGitDetection const& detection);

/// A remote's name and URL as the user typed them, trimmed of white space at
/// both ends. Either is refused when empty, when it starts with "-" (git
/// would read it as an option) or when it holds white space or a control
/// character; the name is checked first. The errors are "Invalid remote
/// name." and "Invalid remote URL.".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> validate_remote(
    std::string_view name, std::string_view url);

/// The parts of the upkeep that belong to other steps of the sync, supplied
/// by the caller; either left empty takes the sync's own step.
struct DetectionUpkeep {
    /// Takes out of the index the files the newly appended .gitignore lines
    /// cover, given those lines' pathspecs; empty: `git rm --cached` of them
    /// (untrack_newly_ignored).
    std::function<void(std::filesystem::path const& root, std::vector<std::string> const& pathspecs)> untrack;
    /// The URL a remote should be moved to, or nullopt to leave it; empty:
    /// the own host's remotes lose their owner segment (strip_git_url_owner).
    std::function<std::optional<std::string>(std::string_view url)> moved_remote_url;
};

/// Detects the universe at `root`. A root that cannot be read or is not the
/// top folder of its own work tree answers the default record without
/// upkeep. A universe whose parent folder is a repo node (the clone inside
/// another universe) keeps its .gitignore as it is.
[[nodiscard]] UniverseGitDetection detect_universe_git(
    GitContext& context, std::filesystem::path const& root, DetectionUpkeep const& upkeep);

/// The same from what `facts` (of the same root) knows or asks git, for a
/// caller that keeps the answers from one detection to the next.
[[nodiscard]] UniverseGitDetection detect_universe_git(
    GitContext& context, RepoFacts& facts, DetectionUpkeep const& upkeep);

} // namespace quorval::git
