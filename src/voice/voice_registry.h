// The registry of running voice sessions (`VoiceEngine`): which sessions a
// new conversation replaces, the stop of a window's sessions when the window
// goes, and the entry a session leaves behind until its `stopped` event.
// The lock is held for map work and for posting stops only.
#pragma once

#include "base/error.h"
#include "state/app_state.h"
#include "voice/voice_events.h"
#include "voice/voice_session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorval {

/// A random version-4 UUID in lower case, or why the random source failed.
[[nodiscard]] Result<std::string> new_voice_session_id();

/// A new reference to the registered session, or none.
[[nodiscard]] std::shared_ptr<VoiceSession> voice_session_lookup(VoiceEngine& engine, std::string const& id);

/// Counts the window's destruction and tells its sessions "closed".
void drop_window_voice_sessions(VoiceEngine& engine, std::string const& label);

/// With the lock held: tells every registered session not in meter mode
/// "replaced" and returns them.
[[nodiscard]] std::vector<std::shared_ptr<VoiceSession>> replace_running_sessions(VoiceEngine& engine);

/// Tells every registered session `reason`; for the exit.
void stop_all_voice_sessions(VoiceEngine& engine, std::string const& reason);

/// The session's channel: each event goes out as its JSON text; `stopped`
/// also takes the session out of the registry.
[[nodiscard]] VoiceEventSink voice_event_sink(std::shared_ptr<VoiceEngine> engine, std::string session_id,
    std::function<void(VoiceEvent const&)> channel);

/// The steps of a start that the registry does not do itself.
struct VoiceStartSteps {
    /// A fresh session id, or why none could be made.
    std::function<Result<std::string>()> make_id;
    /// The configuration for the id, or a failure sentence.
    std::function<Result<VoiceSessionConfig>(std::string const& id)> prepare;
    /// Starts the prepared session with its sink.
    std::function<Result<std::shared_ptr<VoiceSession>>(VoiceSessionConfig, VoiceEventSink)> start;
    /// Sends one event on the call's channel.
    std::function<void(VoiceEvent const&)> channel;
};

/// How long a start waits for each replaced session to let the microphone go.
inline constexpr std::chrono::seconds kMicrophoneHandOverLimit { 2 };

/// The whole of `voice_start` for the calling window: replacing, preparing,
/// the microphone hand-over, starting and registering. Blocking.
[[nodiscard]] Result<VoiceSessionInfo> run_voice_start(std::shared_ptr<VoiceEngine> const& engine,
    std::string const& window_label, voice::VoiceSessionMode mode, VoiceStartSteps const& steps);

} // namespace quorval
