// The application services a command test starts from: the program's, with
// an in-memory credential store so no test reaches the desktop's keyring.
// A test replaces whatever else it fakes.
#pragma once

#include "git/git_runner.h"
#include "platform/credential_store.h"
#include "app_services.h"
#include "services/app_services.h"
#include "support/test_git.h"
#include "universe/lock_table.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quorval::test {

inline AppServices make_test_services(rt::Runtime& runtime,
    std::shared_ptr<platform::CredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>())
{
    return make_app_services(runtime, std::move(credentials));
}

/// Counts `root` as a universe this process holds open, as a lock acquired
/// through the commands would, without a lock file or heartbeat.
inline void hold_universe_open(AppServices const& services, std::string root)
{
    services.lock_table->insert(universe::HeldLock(std::move(root), [] { }));
}

/// Makes the git children of `services` read a configuration of their own
/// in `home` (a committer, the branch "main"), never the user's or the
/// system's.
inline void use_private_git_config(AppServices& services, std::filesystem::path const& home)
{
    write_test_git_config(home / "gitconfig", "[user]\n\tname = T\n\temail = t@example.org\n[init]\n\tdefaultBranch = main\n");
    services.git->child_env = { { "GIT_CONFIG_GLOBAL", (home / "gitconfig").string() }, { "GIT_CONFIG_NOSYSTEM", "1" },
        { "HOME", home.string() } };
}

} // namespace quorval::test
