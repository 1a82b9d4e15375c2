#include "commands/universe/session_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/crash.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/thread_name.h"
#include "db/index_db.h"
#include "services/app_services.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_loops.h"
#include "menu/app_menu.h"
#include "universe/lock_table.h"
#include "universe/readme_refresher.h"
#include "universe/universe_lock.h"
#include "universe/universe_settings.h"
#include "workspace/actor_table.h"
#include "workspace/universe_session.h"

#include <system_error>
#include <thread>

namespace quorval::universe {

namespace {

struct SettingsGetArgs {
    std::string rootPath;
};

struct SettingsSetArgs {
    std::string rootPath;
    UniverseSettings settings;
};

Result<SettingsGetArgs> decode_get_args(Json const& value)
{
    return json::decode_struct<SettingsGetArgs>(value, "UniverseSettingsGetArgs",
        json::StructOptions(json::ArrayForm::Allowed), json::field("rootPath", &SettingsGetArgs::rootPath));
}

Result<SettingsSetArgs> decode_set_args(Json const& value)
{
    return json::decode_struct<SettingsSetArgs>(value, "UniverseSettingsSetArgs",
        json::StructOptions(json::ArrayForm::Allowed), json::field("rootPath", &SettingsSetArgs::rootPath),
        json::field("settings", &SettingsSetArgs::settings, json::WhenAbsent::Fail,
            [](Json const& settings) { return universe_settings_from_json(settings); }));
}

Reply settings_get(AppServices const& services, CommandCall& call)
{
    auto args = QV_TRY(call.arg_read_by("args", decode_get_args));
    return universe_settings_to_json(load_universe_settings_blocking(*services.credentials, args.rootPath));
}

Reply settings_set(AppServices const& services, CommandCall& call)
{
    auto args = QV_TRY(call.arg_read_by("args", decode_set_args));
    QV_TRY(save_universe_settings_blocking(*services.credentials, args.rootPath, args.settings));

    if (auto refresher = services.readme_refreshers->for_root(args.rootPath)) {
        // One exchange, so of two calls that switch the index on only one wakes it.
        bool const was_enabled = refresher->enabled.exchange(args.settings.readme_index);
        if (!was_enabled && args.settings.readme_index)
            wake_readme_refresher(*refresher);
    }
    services.autocommit->start(call.app(), args.rootPath, args.settings.git_autocommit);
    return Json(nullptr);
}

Reply universe_close(AppServices const& services, CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    close_universe(call.app(), services, call.window_label(), root);
    return Json(nullptr);
}

using workspace::SessionStage;
using workspace::UniverseSession;

// The lock is taken by `universe_lock_acquire`, which needs the caller's
// force flag and answers with the lock's status, before any window
// subscribes; the session only gives it back.
class UniverseLockPart final : public workspace::SessionParticipant {
public:
    UniverseLockPart(std::function<UniverseLocks&()> locks, std::shared_ptr<LockTable> table)
        : m_locks(std::move(locks))
        , m_table(std::move(table))
    {
    }
    std::string_view name() const override { return "universe lock"; }
    SessionStage stage() const override { return SessionStage::Lock; }
    void join(UniverseSession const&) override { }
    void leave(UniverseSession const& session) override { m_locks().release(session.root()); }
    // Every lock of this process goes, also one taken by a window that never
    // subscribed; the table's own release neither logs nor makes the lock
    // machinery for a run that never opened a universe.
    void leave_all_at_exit(std::span<std::shared_ptr<UniverseSession> const>) override
    {
        release_all_universe_locks(*m_table);
    }

private:
    std::function<UniverseLocks&()> m_locks;
    std::shared_ptr<LockTable> m_table;
};

// The owner is started on demand by the workspace commands; the session
// only makes sure its state is on disk before the lock goes.
class WorkspaceFlushPart final : public workspace::SessionParticipant {
public:
    WorkspaceFlushPart(rt::Runtime& runtime, std::shared_ptr<workspace::ActorTable> actors)
        : m_runtime(runtime)
        , m_actors(std::move(actors))
    {
    }
    std::string_view name() const override { return "workspace owner"; }
    SessionStage stage() const override { return SessionStage::Workspace; }
    void join(UniverseSession const&) override { }
    void leave(UniverseSession const& session) override
    {
        if (auto actor = workspace::find_workspace_actor(*m_actors, session.root())) {
            // The lock goes even when the flush fails: a dead actor has
            // nothing left to write.
            (void)workspace::workspace_state_flush(*actor);
        }
    }
    // Every owner is flushed, for at most the exit's limit in all, on a
    // thread of its own so a stuck owner cannot hold the event-loop thread
    // past the limit; the locks go only after it has ended or given up.
    void leave_all_at_exit(std::span<std::shared_ptr<UniverseSession> const>) override
    {
        std::thread flusher;
        try {
            flusher = std::thread([this] {
                set_current_thread_name("exit-flush");
                (void)workspace::flush_all_workspace_states_within(m_runtime, *m_actors, workspace::kExitFlushLimit);
            });
        } catch (std::system_error const&) {
            QV_PANIC("failed to spawn thread");
        }
        flusher.join();
        // Then every owner ends: one a workspace command started with no
        // session of its universe open would otherwise wait for messages
        // until the runtime's stop gave up on it, and hold the exit that long.
        m_actors->close_all();
    }

private:
    rt::Runtime& m_runtime;
    std::shared_ptr<workspace::ActorTable> m_actors;
};

// The universe's index connection (and its thread) closes with the session.
// It leaves after the loops and the README refresher, which use the index, and
// after the workspace owner's flush; a later open of the universe, or a
// command still running for it, opens the connection afresh.
class IndexConnectionPart final : public workspace::SessionParticipant {
public:
    std::string_view name() const override { return "index connection"; }
    SessionStage stage() const override { return SessionStage::Workspace; }
    void join(UniverseSession const&) override { }
    void leave(UniverseSession const& session) override { db::close_index_db(session.root()); }
    // Also the connections of universes opened outside any session (imports,
    // commands for a root no window has open).
    void leave_all_at_exit(std::span<std::shared_ptr<UniverseSession> const>) override
    {
        db::close_all_index_dbs();
    }
};

class ReadmeRefresherPart final : public workspace::SessionParticipant {
public:
    explicit ReadmeRefresherPart(std::shared_ptr<ReadmeRefreshers> refreshers)
        : m_refreshers(std::move(refreshers))
    {
    }
    std::string_view name() const override { return "README index refresher"; }
    SessionStage stage() const override { return SessionStage::Index; }
    // Starts one unless the root has one: reads the settings, blocking.
    void join(UniverseSession const& session) override { m_refreshers->start(session.root()); }
    void leave(UniverseSession const& session) override { m_refreshers->close(session.root()); }

private:
    std::shared_ptr<ReadmeRefreshers> m_refreshers;
};


} // namespace

void add_universe_session_parts(AppServices const& services)
{
    // Each part holds only the tables it works on, never the services: the
    // services hold the sessions, which hold the parts.
    auto& sessions = *services.sessions;
    (void)sessions.add_participant(std::make_shared<UniverseLockPart>(services.locks, services.lock_table));
    // Added before the workspace owner's part, so it leaves after that flush.
    (void)sessions.add_participant(std::make_shared<IndexConnectionPart>());
    (void)sessions.add_participant(std::make_shared<WorkspaceFlushPart>(*services.runtime, services.actors));
    (void)sessions.add_participant(std::make_shared<ReadmeRefresherPart>(services.readme_refreshers));
}

void spawn_universe_activation(shell::Shell& app, AppServices const& services, std::string root)
{
    // The session is in the table before this returns, so a close that comes
    // before the joins ran finds it and the joins then start nothing. The
    // joins read the settings file, so they run on the blocking pool.
    auto session = services.sessions->open(app, root);
    services.runtime->spawn_blocking([session] { session->start(); });
}

void close_universe(shell::Shell& app, AppServices const& services, std::string const& window_label,
    std::string const& root)
{
    if (root_in_use_by_other_window(app, window_label, root)) {
        log::info("orvantis_lib::universe", "universe close: root still in use by another window", { { "root", root } });
        return;
    }
    services.sessions->close(app, root);
}

void end_universe_sessions(AppServices const& services)
{
    // A program whose universe commands were never bound may still hold
    // locks and workspace owners; its exit flushes and releases them too.
    add_universe_session_parts(services);
    services.sessions->end_all();
}

void register_universe_session_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    add_universe_session_parts(services);
    setup.on_exit([services] { end_universe_sessions(services); });
    dispatcher.set_handler(CommandId::universe_close, with_services(services, universe_close));
    dispatcher.set_handler(CommandId::universe_settings_get, with_services(services, settings_get));
    dispatcher.set_handler(CommandId::universe_settings_set, with_services(services, settings_set));
}

} // namespace quorval::universe
