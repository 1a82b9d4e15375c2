#include "git/repo_queries.h"

#include "base/text.h"
#include "git/git_runner.h"

#include <chrono>

namespace quorval::git {

namespace {

constexpr auto kRepoQueryLimit = std::chrono::seconds(5);

std::optional<std::string> repo_query_answer(GitContext& context, std::filesystem::path const& root,
    std::vector<std::string> args)
{
    auto ran = run_git(context, root, std::move(args), std::nullopt, kRepoQueryLimit);
    if (!ran || ran->exit_code != 0)
        return std::nullopt;
    auto const trimmed = text::trim_ascii_space(ran->out);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace

std::optional<std::string> absolute_git_dir(GitContext& context, std::filesystem::path const& root)
{
    return repo_query_answer(context, root, { "rev-parse", "--absolute-git-dir" });
}

std::optional<std::string> resolve_rev(GitContext& context, std::filesystem::path const& root,
    std::string_view revision)
{
    // rev-parse reads a word that starts with "-" as one of its options; no
    // revision or ref name starts that way.
    if (revision.empty() || revision.starts_with('-'))
        return std::nullopt;
    return repo_query_answer(context, root, { "rev-parse", "--verify", "--quiet", std::string(revision) });
}

} // namespace quorval::git
