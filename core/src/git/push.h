// Sending a universe's commits to its remote, and what the application calls
// the account's own git host: a remote whose address lies on the site of the
// account the user is signed in to. Pushes there travel through the loopback
// relay; the runner adds that configuration, so the push itself adds none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

class GitContext;
class SyncRecordSink;

struct GitRemote {
    std::string name;
    std::string url;
};

struct PushRequest {
    std::filesystem::path root; ///< The repository folder.
    std::string remote;         ///< The remote to push to (the one the pull used).
    std::string branch;         ///< The current branch.
    std::vector<GitRemote> remotes; ///< Every remote of the repository, in git's order.
};

struct PushReport {
    bool pushed = false;
    /// When not pushed: the runner's sentence or git's trimmed error, with
    /// credentials in addresses removed.
    std::string error;
};

/// Pushes the current branch. Without an upstream this is the first push: it
/// creates the remote branch of the same name and tracks it, and a branch
/// called master becomes main first when it goes to the account's own host
/// and that host has no master. Blocking.
[[nodiscard]] PushReport push_to_remote(GitContext& context, PushRequest const& request);

/// Records a push: the push error, or a cleared error and the push time.
void report_push(SyncRecordSink& sink, PushReport const& report);

/// A remote address reduced to what decides where it points: the host in
/// lower case without "user@", port or a leading "www.", and the path after
/// the host's "/".
struct NormalizedUrl {
    std::string host;
    std::string path;
    bool operator==(NormalizedUrl const&) const = default;
};

/// nullopt for addresses without "://", such as the scp-like "git@host:repo".
[[nodiscard]] std::optional<NormalizedUrl> normalize_remote_url(std::string_view url);

/// True when the remote lies on the signed-in account's host under its git
/// area ("git/..." or ".../git/..."); false when signed out.
[[nodiscard]] bool is_own_git_host(GitContext& context, std::string_view url);

/// "<site>/git/<owner>/<name>.git" in the one-segment form the host now uses,
/// "<site>/git/<name>.git"; nullopt for any address not of the owner form.
[[nodiscard]] std::optional<std::string> strip_git_url_owner(std::string_view url);

} // namespace quorval::git
