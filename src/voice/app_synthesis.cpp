/*
 * Joins the shell's registered engine with the folder resolved afresh on each call. A missing
 * engine or folder ends the call early; otherwise kokoro_synthesize's result passes through
 * unchanged.
 */
#include "voice/app_synthesis.h"

#include "platform/app_dirs.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "voice/kokoro.h"
#include "voice/model_caches.h"

namespace quorval {

Result<std::vector<float>> synthesize_with_app(shell::Shell& app, TtsSynthArgs const& request)
{
    auto* engine = app.try_state<TtsEngine>();
    if (engine == nullptr)
        return std::unexpected(std::string("The voice engine is not running."));
    auto folder = QV_TRY(kokoro_dir(platform::AppDirs::current(), app.context().identifier));
    return kokoro_synthesize(*engine, folder, request);
}

} // namespace quorval
