#include "git/gitignore_untrack.h"

#include "git/git_runner.h"
#include "git/gitignore_block.h"

#include <chrono>

namespace quorval::git {

void untrack_newly_ignored(GitContext& context, std::filesystem::path const& root, GitignoreUpdate const& update)
{
    if (!update.untrack.empty()) {
        std::vector<std::string> args { "rm", "-r", "-q", "--cached", "--ignore-unmatch", "--" };
        args.insert(args.end(), update.untrack.begin(), update.untrack.end());
        (void)run_git(context, root, std::move(args), std::nullopt, std::chrono::seconds(20));
    }
    log_universe_gitignore_updated(update);
}

} // namespace quorval::git
