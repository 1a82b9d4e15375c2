// What the rest of the program needs of the voice and speech engines before
// they exist: the idle sweepers and ending a window's sessions.
#pragma once

#include <functional>
#include <string>

namespace quorval {

namespace rt {
class Runtime;
}

namespace shell {
class Shell;
}

/// Counts the window's destruction and asks every voice session it started
/// to end with the reason "closed".
void drop_window_voice_session(shell::Shell& app, std::string const& label);

/// Every 60 seconds, releases the dictation / speech-synthesis model when it
/// has been idle for 300 seconds. Each sweeper is a timer on `runtime`; the
/// returned function stops it, and its caller hands that to the area's
/// set-up, which calls it at exit.
[[nodiscard]] std::function<void()> start_stt_idle_sweeper(shell::Shell& app, rt::Runtime& runtime);
[[nodiscard]] std::function<void()> start_tts_idle_sweeper(shell::Shell& app, rt::Runtime& runtime);

} // namespace quorval
