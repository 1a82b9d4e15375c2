#include "voice/voice_registry.h"

#include "base/log.h"
#include "base/uuid.h"

#include <exception>
#include <utility>

namespace quorval {

namespace {

constexpr char kRegistryLogTarget[] = "voice";

void stop_session(VoiceSession& session, std::string reason)
{
    send_session_command(*session.shared, VoiceSessionCommand { VoiceSessionCommand::Stop { std::move(reason) } });
}

std::uint64_t close_count(VoiceEngine const& engine, std::string const& label)
{
    auto const it = engine.window_close_counts.find(label);
    return it == engine.window_close_counts.end() ? 0 : it->second;
}

} // namespace

Result<std::string> new_voice_session_id()
{
    auto id = random_uuid_v4();
    if (!id)
        return std::unexpected(std::string("Couldn't make a voice session id: the system's random source failed."));
    return std::move(*id);
}

std::shared_ptr<VoiceSession> voice_session_lookup(VoiceEngine& engine, std::string const& id)
{
    std::lock_guard lock(engine.mutex);
    auto const it = engine.sessions.find(id);
    return it == engine.sessions.end() ? nullptr : it->second.session;
}

void drop_window_voice_sessions(VoiceEngine& engine, std::string const& label)
{
    std::lock_guard lock(engine.mutex);
    ++engine.window_close_counts[label];
    for (auto& [id, entry] : engine.sessions)
        if (entry.window_label == label)
            stop_session(*entry.session, "closed");
}

std::vector<std::shared_ptr<VoiceSession>> replace_running_sessions(VoiceEngine& engine)
{
    std::vector<std::shared_ptr<VoiceSession>> replaced;
    for (auto& [id, entry] : engine.sessions) {
        if (entry.session->mode == voice::VoiceSessionMode::Meter)
            continue;
        stop_session(*entry.session, "replaced");
        replaced.push_back(entry.session);
    }
    return replaced;
}

void stop_all_voice_sessions(VoiceEngine& engine, std::string const& reason)
{
    std::lock_guard lock(engine.mutex);
    for (auto& [id, entry] : engine.sessions)
        stop_session(*entry.session, reason);
}

VoiceEventSink voice_event_sink(std::shared_ptr<VoiceEngine> engine, std::string session_id,
    std::function<void(VoiceEvent const&)> channel)
{
    return [engine = std::move(engine), id = std::move(session_id), channel = std::move(channel)](VoiceEvent event) {
        try {
            channel(event);
        } catch (std::exception const&) {
            // A page that stopped listening loses the event; the session goes on.
        }
        if (std::holds_alternative<VoiceEvent::Stopped>(event.kind)) {
            std::lock_guard lock(engine->mutex);
            engine->sessions.erase(id);
        }
    };
}

Result<VoiceSessionInfo> run_voice_start(std::shared_ptr<VoiceEngine> const& engine, std::string const& window_label,
    voice::VoiceSessionMode mode, VoiceStartSteps const& steps)
{
    bool const conversation = mode == voice::VoiceSessionMode::Conversation;
    std::vector<std::shared_ptr<VoiceSession>> hand_over;
    std::uint64_t closes_seen = 0;
    {
        std::lock_guard lock(engine->mutex);
        std::erase_if(engine->sessions, [](auto const& item) { return session_finished(*item.second.session); });
        if (conversation)
            hand_over = replace_running_sessions(*engine);
        closes_seen = close_count(*engine, window_label);
    }

    auto const made_id = steps.make_id();
    if (!made_id)
        return std::unexpected(made_id.error());
    std::string const& id = *made_id;
    auto sink = voice_event_sink(engine, id, steps.channel);

    Result<std::shared_ptr<VoiceSession>> started = std::unexpected(std::string());
    try {
        auto config = steps.prepare(id);
        if (!config)
            return std::unexpected(std::move(config).error());
        for (auto const& replaced : hand_over) {
            if (!wait_microphone_released(*replaced->shared, kMicrophoneHandOverLimit))
                log::warn(kRegistryLogTarget, "a replaced voice session still has the microphone open");
        }
        hand_over.clear();
        started = steps.start(std::move(*config), sink);
    } catch (std::exception const& e) {
        return std::unexpected(std::string("The voice session failed to start: ") + e.what());
    }
    if (!started)
        return std::unexpected(std::move(started).error());

    auto session = std::move(*started);
    {
        std::lock_guard lock(engine->mutex);
        if (close_count(*engine, window_label) != closes_seen) {
            stop_session(*session, "closed");
            return std::unexpected(std::string("The voice session was closed before it started."));
        }
        if (conversation)
            (void)replace_running_sessions(*engine);
        engine->sessions.insert_or_assign(id, VoiceSessionEntry { window_label, session });
    }
    return voice_session_info(*session);
}

} // namespace quorval
