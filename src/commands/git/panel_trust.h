// Which folders a git run may trust when git refuses them for their owner:
// only those inside a universe this process holds open, so a page can never
// make git work in some other user's repository elsewhere on the disk.
// Inside a universe, trust_repo_directory still refuses a repository whose
// folder or ".git" another user owns.
#pragma once

#include "git/git_runner.h"

#include <memory>

namespace quorval {

namespace universe {
class LockTable;
}

[[nodiscard]] git::MayTrustFolder trust_inside_open_universes(std::shared_ptr<universe::LockTable> open_roots);

} // namespace quorval
