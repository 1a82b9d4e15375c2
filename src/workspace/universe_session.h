// The open universes as sessions. A universe the front end opens is one
// session; the background parts of an open universe (its lock, its workspace
// owner, the README refresher, the git autocommit loop, and whatever timer or
// keeper an area adds) are participants that join the session when it starts
// and leave it when it closes or the program ends. An area hooks its work into
// open and close by adding a participant, never by editing start-up or the
// close paths: where the area is bound to the services,
//     (void)services.sessions->add_participant(std::make_shared<SyncTimerPart>(...));
// and a part that only one open universe needs joins that session alone:
//     if (auto session = services.sessions->find(root))
//         session->join(part);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::shell {
class Shell;
}

namespace quorval::workspace {

class UniverseSession;

/// Where a participant stands in a session. Participants join from the
/// lowest stage up and leave from the highest down, so a part always stops
/// before the parts it relies on: loops stop writing before the workspace
/// state is flushed, and the lock goes last.
enum class SessionStage : std::uint8_t {
    /// The universe lock. Taken by the lock command before the session
    /// starts; released last.
    Lock,
    /// The workspace owner, started on demand by the workspace commands;
    /// flushed once nothing above it writes any more.
    Workspace,
    /// The README index refresher.
    Index,
    /// Timers and loops that act on the universe: the git autocommit loop,
    /// sync timers, session keepers.
    Loop,
};

/// One part of an open universe's background work.
class SessionParticipant {
public:
    virtual ~SessionParticipant();

    /// Names the part in log lines; a table holds one standing participant
    /// per name.
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual SessionStage stage() const = 0;

    /// Starts the part for the session's universe. Runs on the runtime's
    /// blocking pool, never on the event loop, so it may read the universe's
    /// files; it must not call back into the session.
    virtual void join(UniverseSession const& session) = 0;

    /// Stops the part for the session's universe. Must do nothing for a root
    /// it does not run for: closing a universe whose session never started
    /// (a close that came before the start, a lock taken without a window)
    /// still asks every participant to leave, because parts can be started
    /// outside a session (the settings command starts the autocommit loop).
    virtual void leave(UniverseSession const& session) = 0;

    /// At program exit, called once, after every participant of a higher
    /// stage has left: stops the part for all of `sessions` (possibly none).
    /// The default leaves each session in turn; a part that must bound its
    /// work or also covers roots outside any session overrides it.
    virtual void leave_all_at_exit(std::span<std::shared_ptr<UniverseSession> const> sessions);
};

/// One open universe: its root text exactly as the front end gave it (two
/// spellings of one folder are two sessions) and its participants, kept in
/// the order they join.
class UniverseSession {
public:
    UniverseSession(shell::Shell& app, std::string root, std::vector<std::shared_ptr<SessionParticipant>> participants);
    UniverseSession(UniverseSession const&) = delete;
    UniverseSession& operator=(UniverseSession const&) = delete;

    [[nodiscard]] std::string const& root() const { return m_root; }
    /// The shell the session was opened in, for parts that talk to windows.
    [[nodiscard]] shell::Shell& app() const { return m_app; }

    /// Joins the participants in stage order unless the session has started
    /// already or has closed. Blocking; a second caller waits for the first.
    /// When the root was reopened while its previous session was still
    /// closing, that close finishes first, so no part is stopped after its
    /// new start.
    void start();

    /// Adds a participant to this session only: joined at once when the
    /// session has started (later by start() otherwise), left at close before
    /// the others of its stage. Refused (false) once the session has closed.
    bool join(std::shared_ptr<SessionParticipant> participant);

    /// True once start() has joined the participants (it waits while they join).
    [[nodiscard]] bool started() const;
    [[nodiscard]] bool closed() const;

private:
    friend class UniverseSessions;
    enum class Phase : std::uint8_t { Opened, Started, Closed };

    /// Every participant leaves, from the last to join down. Blocking.
    void close();
    /// Marks the session closed and hands its participants over, in join
    /// order, for the exit to make them leave stage by stage.
    std::vector<std::shared_ptr<SessionParticipant>> close_for_exit();

    shell::Shell& m_app;
    std::string const m_root;
    /// The root's previous session when it was still closing at this one's
    /// opening; set before the session is shared, dropped by start().
    std::shared_ptr<UniverseSession> m_previous;
    // Held while participants join or leave, so a close that comes during
    // the start waits for it and then stops everything the start began.
    mutable std::mutex m_mutex;
    Phase m_phase = Phase::Opened;
    std::vector<std::shared_ptr<SessionParticipant>> m_participants;
};

/// The sessions of this process, one per root text, and the standing
/// participants every new session joins.
class UniverseSessions {
public:
    UniverseSessions() = default;
    UniverseSessions(UniverseSessions const&) = delete;
    UniverseSessions& operator=(UniverseSessions const&) = delete;

    /// Adds a participant that every session opened from now on joins,
    /// unless one of the same name is already standing (false then). Areas
    /// add theirs when they are bound to the services, before any universe
    /// opens; sessions open already do not take it.
    bool add_participant(std::shared_ptr<SessionParticipant> participant);

    /// The root's session; a new one, not yet started, when none is open.
    /// Cheap: the caller starts it where blocking is allowed. After
    /// end_all() the session given is closed and joins nothing.
    [[nodiscard]] std::shared_ptr<UniverseSession> open(shell::Shell& app, std::string const& root);

    /// The root's open session, or null.
    [[nodiscard]] std::shared_ptr<UniverseSession> find(std::string_view root) const;

    /// Takes the root's session out of the table and makes its participants
    /// leave, from the highest stage down. With no session open, the standing
    /// participants leave all the same. Blocking.
    void close(shell::Shell& app, std::string const& root);

    /// The program's exit: closes every session, then, stage by stage from
    /// the highest down, each participant leaves all the sessions it is in
    /// at once (leave_all_at_exit); the standing participants are asked even
    /// when no session is open. Blocking; called once.
    void end_all();

private:
    std::vector<std::shared_ptr<SessionParticipant>> standing() const;

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SessionParticipant>> m_standing;
    std::vector<std::shared_ptr<UniverseSession>> m_sessions;
    /// Out of the table, their participants still leaving.
    std::vector<std::shared_ptr<UniverseSession>> m_closing;
    bool m_ended = false;
};

} // namespace quorval::workspace
