// The services the application's commands, windows and way out share: the
// runtime, the clock, the task registry, the credential store, the facts of
// the system, the outside services' addresses, and the process's tables of
// locks, watches, README refreshers and workspace actors. Start-up makes one
// with make_app_services() (app_services.h at the top of src, since it makes
// the command areas' tables) and hands it to everything it builds; a test
// makes its own and puts fakes in. Nothing here is reached any other way.
#pragma once

#include "base/keyed_lock.h"
#include "discovery/feed.h"
#include "fetch/arxiv_limiter.h"
#include "net/shared_http_client.h"
#include "pipeline/index_activity.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval {

class AutocommitLoops;
class PlatformFacts;

namespace git {
class GitContext;
}
namespace openreview {
class OpenReviewContext;
}
namespace platform {
class CredentialStore;
}
namespace rt {
class Clock;
class Runtime;
}
namespace tasks {
class TaskRegistry;
}
namespace universe {
class LockTable;
class ReadmeRefreshers;
class UniverseLocks;
}
namespace workspace {
class ActorTable;
class UniverseSessions;
}

struct AppServices {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<rt::Clock> clock;
    std::shared_ptr<tasks::TaskRegistry> tasks;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::shared_ptr<PlatformFacts> platform;
    std::shared_ptr<net::ServiceUrls> service_urls;
    /// The one 60-second client with the program's user agent that areas
    /// share for short requests; built on first use.
    std::shared_ptr<net::SharedHttpClient> http_client = std::make_shared<net::SharedHttpClient>();
    /// What every OpenReview request shares: the HTTP client, the signed-in
    /// session, the rate limiter and the renewal state.
    std::shared_ptr<openreview::OpenReviewContext> openreview;
    /// The one pace of every arXiv request of the program, whoever sends it.
    std::shared_ptr<fetch::ArxivRateLimiter> arxiv_limiter = std::make_shared<fetch::ArxivRateLimiter>();
    /// The feeds' last answers, shared by the discovery feeds and the
    /// alphaXiv lists; in memory only, empty at every start.
    std::shared_ptr<discovery::FeedCache> feed_cache = std::make_shared<discovery::FeedCache>();

    /// The paper folders whose sidecars someone is reading, changing and
    /// writing back right now (by canonical path). Every writer of a paper
    /// folder, importers, the pipeline, the library edits and the Zotero
    /// copies, takes its folder's lock in this one table.
    std::shared_ptr<rt::KeyedLocks> paper_folder_locks = std::make_shared<rt::KeyedLocks>();
    /// One load, change or save of the application settings file at a time,
    /// keyed by the file's path: every reader and writer of the settings is
    /// handed this table.
    std::shared_ptr<rt::KeyedLocks> settings_files = std::make_shared<rt::KeyedLocks>();
    /// Holds the papers' moves to UUID folders to one at a time.
    std::shared_ptr<rt::KeyedLocks> uuid_migrations = std::make_shared<rt::KeyedLocks>();
    /// The roots whose locks this process holds; released at exit.
    std::shared_ptr<universe::LockTable> lock_table;
    /// Which reconciles, reprocess batches and index resets run on which
    /// universe, for the library commands.
    std::shared_ptr<pipeline::IndexActivity> index_activity = std::make_shared<pipeline::IndexActivity>();
    /// Made at the first call, so a run that never opens a universe never
    /// reads or creates the machine-id file the locks need.
    std::function<universe::UniverseLocks&()> locks;
    std::shared_ptr<universe::ReadmeRefreshers> readme_refreshers;
    std::shared_ptr<workspace::ActorTable> actors;
    std::shared_ptr<AutocommitLoops> autocommit;
    /// The open universes: the parts above join a universe's session when it
    /// opens and leave it when it closes or the program ends.
    std::shared_ptr<workspace::UniverseSessions> sessions;

    /// Every git child's shared state: the account session and relay record
    /// that decide its configuration, and the once-per-run version probe.
    std::shared_ptr<git::GitContext> git;
};

/// A command body that takes the services first, bound to `services`: the form
/// every area registers its bodies in.
template <class Body>
[[nodiscard]] auto with_services(AppServices const& services, Body body)
{
    return [services, body](auto& call) { return body(services, call); };
}

/// The same for a body that also takes a piece of its area's state
/// (`setup.state<T>()`), which the binding keeps alive.
template <class State, class Body>
[[nodiscard]] auto with_services(AppServices const& services, std::shared_ptr<State> state, Body body)
{
    return [services, state = std::move(state), body](auto& call) { return body(services, *state, call); };
}

} // namespace quorval
