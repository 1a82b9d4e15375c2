/*
 * Builds the AppServices value that the rest of the program works with, in an order set by what
 * each service needs from another. The lock table and the credential store are shared between
 * several services, so they exist first; the OpenReview context reads the finished value and comes
 * last. The universe locks are the exception: only a callable is stored, and the locks are made
 * when it is first called.
 */
#include "app_services.h"

#include "base/clock.h"
#include "base/env.h"
#include "openreview/openreview_api.h"
#include "net/service_urls.h"
#include "git/autocommit_loops.h"
#include "git/git_runner.h"
#include "platform/app_dirs.h"
#include "platform/credential_store.h"
#include "services/platform_facts.h"
#include "tasks/task_registry.h"
#include "universe/lock_table.h"
#include "universe/readme_refresher.h"
#include "universe/universe_lock.h"
#include "workspace/actor_table.h"
#include "workspace/universe_session.h"

#include <mutex>

namespace quorval {

AppServices make_app_services(rt::Runtime& runtime)
{
    return make_app_services(runtime, platform::make_credential_store(runtime));
}

AppServices make_app_services(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> credentials)
{
    auto lock_table = std::make_shared<universe::LockTable>();
    auto refreshers = std::make_shared<universe::ReadmeRefreshers>(runtime, credentials);

    // Kept behind a shared_ptr because a once_flag can't be copied or moved: every copy of the
    // callable then shares one flag and one set of locks.
    struct LazyLocks {
        std::once_flag made;
        std::unique_ptr<universe::UniverseLocks> locks;
    };
    auto lazy = std::make_shared<LazyLocks>();
    // The lock table is held by a shared pointer but the runtime only by reference, so the runtime
    // must outlive every use of this callable. If making the locks throws, call_once leaves the
    // flag unset and the next call tries again.
    auto locks = [lazy, &runtime, table = lock_table]() -> universe::UniverseLocks& {
        std::call_once(lazy->made, [&] {
            lazy->locks = std::make_unique<universe::UniverseLocks>(
                universe::UniverseLocks::for_this_process(runtime, *table));
        });
        return *lazy->locks;
    };

    // The credential store is moved from here, which is why the README refreshers took their copy
    // earlier.
    auto services = AppServices {
        .runtime = &runtime,
        .clock = rt::system_clock(),
        .tasks = std::make_shared<tasks::TaskRegistry>(),
        .credentials = std::move(credentials),
        .platform = linux_platform_facts(),
        .service_urls = std::make_shared<net::ServiceUrls>(process_environment()),
        .lock_table = lock_table,
        .locks = std::move(locks),
        .readme_refreshers = refreshers,
        .actors = std::make_shared<workspace::ActorTable>(),
        .autocommit = std::make_shared<AutocommitLoops>(runtime),
        .sessions = std::make_shared<workspace::UniverseSessions>(),
        .git = std::make_shared<git::GitContext>(),
    };
    // Uses the same clock and address table as the other services, so it can only be made once
    // those fields are filled.
    services.openreview = std::make_shared<openreview::OpenReviewContext>(*services.service_urls,
        openreview::OpenReviewContextOptions { .clock = services.clock, .waiting = {}, .http = {} });
    return services;
}

} // namespace quorval
