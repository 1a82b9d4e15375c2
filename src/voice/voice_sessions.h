// What the rest of the program needs of the voice and speech engines before
// they exist: the idle sweepers and ending a window's sessions.
#pragma once

#include <string>

namespace quorval {

namespace shell {
class Shell;
}

/// Raises the label's generation and asks every voice session of that window
/// to end with the reason "closed".
void drop_window_voice_session(shell::Shell& app, std::string const& label);

/// Every 60 seconds, releases the dictation / speech-synthesis model when it
/// has been idle for 300 seconds.
void start_stt_idle_sweeper(shell::Shell& app);
void start_tts_idle_sweeper(shell::Shell& app);

} // namespace quorval
