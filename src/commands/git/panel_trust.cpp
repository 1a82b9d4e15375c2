/*
 * Builds the test that tells a git run whether a folder lies inside an open universe.
 */
#include "commands/git/panel_trust.h"

#include "platform/app_dirs.h"
#include "universe/lock_table.h"
#include "universe/path_scope.h"

#include <string_view>
#include <utility>

namespace quorval {

git::MayTrustFolder trust_inside_open_universes(std::shared_ptr<universe::LockTable> open_roots)
{
    // A null table counts no root as open. The environment is read once here and reused by each
    // later check.
    universe::PathScopeContext scopes {
        .is_open_root = [table = std::move(open_roots)](std::string_view root) { return table && table->contains(root); },
        .env = platform::user_environment(),
    };
    return [scopes = std::move(scopes)](std::string const& folder) {
        return universe::check_path_scope("cwd", folder, universe::PathScope::InOpenUniverse, scopes).has_value();
    };
}

} // namespace quorval
