// Small git queries several sync steps share. None fails its caller: a query
// that cannot run, runs out of time or exits non-zero answers nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::git {

class GitContext;

/// The repository's git folder as an absolute path ("rev-parse
/// --absolute-git-dir", 5 s), trimmed; nothing outside a repository.
[[nodiscard]] std::optional<std::string> absolute_git_dir(GitContext& context, std::filesystem::path const& root);

/// The full commit id a revision names ("rev-parse --verify --quiet", 5 s);
/// nothing when it does not resolve ("HEAD" before the first commit,
/// "@{upstream}" without an upstream).
[[nodiscard]] std::optional<std::string> resolve_rev(GitContext& context, std::filesystem::path const& root,
    std::string_view revision);

} // namespace quorval::git
