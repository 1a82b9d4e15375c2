#include "workspace/universe_session.h"

#include "base/log.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <ranges>
#include <utility>

namespace quorval::workspace {

static constexpr std::string_view kSessionLogTarget = "orvantis_lib::universe";

// A part that throws is logged and skipped: one broken part must not keep
// the others of an open universe from starting, nor those of a closing one
// from stopping.
static void run_participant_step(std::string_view step, SessionParticipant& participant, std::string const& root,
    std::function<void()> const& action)
{
    try {
        action();
    } catch (std::exception const& e) {
        log::error(kSessionLogTarget, "universe session participant failed",
            { { "participant", participant.name() }, { "step", step }, { "root", root }, { "error", e.what() } });
    } catch (...) {
        log::error(kSessionLogTarget, "universe session participant failed",
            { { "participant", participant.name() }, { "step", step }, { "root", root } });
    }
}

static void join_one(SessionParticipant& participant, UniverseSession const& session)
{
    run_participant_step("join", participant, session.root(), [&] { participant.join(session); });
}

static void leave_one(SessionParticipant& participant, UniverseSession const& session)
{
    run_participant_step("leave", participant, session.root(), [&] { participant.leave(session); });
}

// Keeps a list in join order: by stage, and within a stage in the order added.
static void insert_by_stage(std::vector<std::shared_ptr<SessionParticipant>>& participants,
    std::shared_ptr<SessionParticipant> participant)
{
    auto const stage = participant->stage();
    auto const after = std::ranges::find_if(participants, [&](auto const& held) { return held->stage() > stage; });
    participants.insert(after, std::move(participant));
}

SessionParticipant::~SessionParticipant() = default;

void SessionParticipant::leave_all_at_exit(std::span<std::shared_ptr<UniverseSession> const> sessions)
{
    for (auto const& session : sessions)
        leave_one(*this, *session);
}

UniverseSession::UniverseSession(shell::Shell& app, std::string root, std::vector<std::shared_ptr<SessionParticipant>> participants)
    : m_app(app)
    , m_root(std::move(root))
{
    for (auto& participant : participants)
        insert_by_stage(m_participants, std::move(participant));
}

void UniverseSession::start()
{
    std::lock_guard lock(m_mutex);
    if (auto previous = std::exchange(m_previous, nullptr))
        previous->close();
    if (m_phase != Phase::Opened)
        return;
    m_phase = Phase::Started;
    for (auto const& participant : m_participants)
        join_one(*participant, *this);
}

bool UniverseSession::join(std::shared_ptr<SessionParticipant> participant)
{
    std::lock_guard lock(m_mutex);
    if (m_phase == Phase::Closed)
        return false;
    if (m_phase == Phase::Started)
        join_one(*participant, *this);
    insert_by_stage(m_participants, std::move(participant));
    return true;
}

bool UniverseSession::started() const
{
    std::lock_guard lock(m_mutex);
    return m_phase == Phase::Started;
}

bool UniverseSession::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_phase == Phase::Closed;
}

void UniverseSession::close()
{
    std::lock_guard lock(m_mutex);
    if (auto previous = std::exchange(m_previous, nullptr))
        previous->close();
    if (m_phase == Phase::Closed)
        return;
    m_phase = Phase::Closed;
    for (auto const& participant : m_participants | std::views::reverse)
        leave_one(*participant, *this);
}

std::vector<std::shared_ptr<SessionParticipant>> UniverseSession::close_for_exit()
{
    std::lock_guard lock(m_mutex);
    if (m_phase == Phase::Closed)
        return {};
    m_phase = Phase::Closed;
    return m_participants;
}

bool UniverseSessions::add_participant(std::shared_ptr<SessionParticipant> participant)
{
    std::lock_guard lock(m_mutex);
    auto const name = participant->name();
    if (std::ranges::any_of(m_standing, [&](auto const& held) { return held->name() == name; }))
        return false;
    m_standing.push_back(std::move(participant));
    return true;
}

std::vector<std::shared_ptr<SessionParticipant>> UniverseSessions::standing() const
{
    std::lock_guard lock(m_mutex);
    return m_standing;
}

std::shared_ptr<UniverseSession> UniverseSessions::open(shell::Shell& app, std::string const& root)
{
    std::lock_guard lock(m_mutex);
    if (m_ended) {
        // A window's activation that was still queued when the program began
        // to end: it must not start loops behind the exit's back.
        auto late = std::make_shared<UniverseSession>(app, root, std::vector<std::shared_ptr<SessionParticipant>> {});
        late->m_phase = UniverseSession::Phase::Closed;
        return late;
    }
    auto found = std::ranges::find(m_sessions, root, &UniverseSession::root);
    if (found != m_sessions.end())
        return *found;
    auto session = std::make_shared<UniverseSession>(app, root, m_standing);
    auto closing = std::ranges::find(m_closing, root, &UniverseSession::root);
    if (closing != m_closing.end())
        session->m_previous = *closing;
    m_sessions.push_back(session);
    return session;
}

std::shared_ptr<UniverseSession> UniverseSessions::find(std::string_view root) const
{
    std::lock_guard lock(m_mutex);
    auto found = std::ranges::find(m_sessions, root, &UniverseSession::root);
    return found == m_sessions.end() ? nullptr : *found;
}

void UniverseSessions::close(shell::Shell& app, std::string const& root)
{
    std::shared_ptr<UniverseSession> session;
    {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_sessions, root, &UniverseSession::root);
        if (found != m_sessions.end()) {
            session = std::move(*found);
            m_sessions.erase(found);
        } else {
            session = std::make_shared<UniverseSession>(app, root, m_standing);
        }
        m_closing.push_back(session);
    }
    // Outside the table's lock: leaving may wait for a workspace flush, and
    // other universes open and close meanwhile. A session that reopens the
    // root in that time finds this one in m_closing and waits for it.
    session->close();
    std::lock_guard lock(m_mutex);
    std::erase(m_closing, session);
}

void UniverseSessions::end_all()
{
    std::vector<std::shared_ptr<UniverseSession>> sessions;
    std::vector<std::shared_ptr<SessionParticipant>> standing;
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        sessions = std::exchange(m_sessions, {});
        standing = m_standing;
    }

    // Each participant with the sessions it is in: the standing ones first,
    // in the order added, then those a single session took on.
    struct Leaver {
        std::shared_ptr<SessionParticipant> participant;
        std::vector<std::shared_ptr<UniverseSession>> sessions;
    };
    std::vector<Leaver> leavers;
    for (auto& participant : standing)
        leavers.push_back(Leaver { std::move(participant), {} });
    for (auto const& session : sessions) {
        for (auto& participant : session->close_for_exit()) {
            auto known = std::ranges::find(leavers, participant, &Leaver::participant);
            if (known == leavers.end()) {
                leavers.push_back(Leaver { std::move(participant), {} });
                known = std::prev(leavers.end());
            }
            known->sessions.push_back(session);
        }
    }
    std::ranges::stable_sort(leavers, {}, [](Leaver const& leaver) { return leaver.participant->stage(); });
    // The reverse of join order, as at a close, but stage by stage across all
    // universes: every loop has stopped before any workspace is flushed.
    for (auto const& leaver : leavers | std::views::reverse) {
        run_participant_step("leave at exit", *leaver.participant, "",
            [&] { leaver.participant->leave_all_at_exit(leaver.sessions); });
    }
}

} // namespace quorval::workspace
