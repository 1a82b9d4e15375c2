#include "commands/voice/voice_area.h"

#include "dispatch/dispatcher.h"

#include <variant>

namespace quorval {

// Audio comes as the call's raw bytes; speech recognition is not built, so
// the command says so once it has seen the bytes it expects.
static Reply stt_push_audio(CommandCall& call)
{
    if (!std::holds_alternative<shell::Bytes>(call.payload()))
        return std::unexpected(Json("stt_push_audio expects raw audio bytes"));
    return std::unexpected(Json("Command stt_push_audio is not available in this build yet."));
}

void register_voice_area(Dispatcher& dispatcher)
{
    dispatcher.set_handler(CommandId::stt_push_audio, stt_push_audio);
}

} // namespace quorval
