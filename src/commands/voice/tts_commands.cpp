#include "commands/voice/tts_commands.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "voice/app_synthesis.h"
#include "voice/kokoro.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace quorval {

namespace {

// Runs on the blocking pool (a Task row). The reply is the samples' bytes,
// not JSON; a fault inside the synthesis ends this call with a sentence.
Reply tts_synth_body(CommandCall& call)
{
    auto const args = QV_TRY(call.arg<TtsSynthArgs>("args"));
    try {
        auto samples = synthesize_with_app(call.app(), args);
        if (!samples)
            return std::unexpected(Json(std::move(samples).error()));
        std::string const bytes = samples_to_le_bytes(*samples);
        return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } catch (std::exception const& e) {
        return std::unexpected(Json(std::string("TTS worker failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(Json(std::string("TTS worker failed: unknown error")));
    }
}

} // namespace

void register_tts_commands(AreaSetup& setup)
{
    setup.dispatcher().set_handler(CommandId::tts_synth, [](CommandCall& call) { return tts_synth_body(call); });
}

} // namespace quorval
