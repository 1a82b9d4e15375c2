// Speech synthesis as the shell's commands run it: the engine the voice area
// registered, in the `kokoro-tts` folder of the program's data folder.
#pragma once

#include "base/error.h"

#include <vector>

namespace quorval {

namespace shell {
class Shell;
}
struct TtsSynthArgs;

/// kokoro_synthesize with the shell's engine in its `kokoro-tts` folder.
/// "The voice engine is not running." before the voice area registered it.
[[nodiscard]] Result<std::vector<float>> synthesize_with_app(shell::Shell& app, TtsSynthArgs const& request);

} // namespace quorval
