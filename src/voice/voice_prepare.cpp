/*
 * Builds the configuration of a voice session from its start arguments. Devices are chosen first,
 * then the recognition model is checked against the installed files, and the parts the mode needs
 * are added. Recognition is not loaded here: the configuration carries a function that loads it
 * when called. Missing recognition models refuse the session, whereas missing speech-detection or
 * synthesis files only leave their fields unset.
 */
#include "voice/voice_prepare.h"

#include "audio/audio_host.h"
#include "platform/app_dirs.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "voice/kokoro.h"
#include "voice/audio_devices.h"
#include "voice/model_caches.h"
#include "voice/model_files.h"
#include "voice/whisper_cache.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorval {

// Callers join the name to a folder, so it must denote a direct child. Both slashes are refused on
// every platform.
bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\\') == std::string_view::npos;
}

std::string choose_recognition_model(voice::VoiceStartArgs const& args, std::vector<voice::InstalledModel> const& listed)
{
    auto const is_listed = [&](std::string_view name) {
        return std::ranges::any_of(listed, [&](voice::InstalledModel const& m) { return m.file == name; });
    };
    // Wake mode tries the requested model, then the first installed one in preference order, then
    // the general model. That last one is returned without a check against the list, so the caller
    // has to make it.
    if (args.mode == voice::VoiceSessionMode::Wake) {
        if (args.wake_model && is_listed(*args.wake_model))
            return *args.wake_model;
        for (std::string_view const preferred : kWakeModelPreference)
            if (is_listed(preferred))
                return std::string(preferred);
    }
    return args.stt_model;
}

VoiceFolders voice_model_folders(shell::Shell& app)
{
    std::string const identifier = app.context().identifier;
    // Each function owns a copy of the identifier and holds no reference to the shell, so it may
    // outlive it. The directories are looked up anew at each call.
    return VoiceFolders {
        [identifier] { return voice::whisper_models_dir(platform::AppDirs::current(), identifier); },
        [identifier] { return voice::voice_models_dir(platform::AppDirs::current(), identifier); },
        [identifier] { return kokoro_dir(platform::AppDirs::current(), identifier); },
    };
}

bool is_plain_regular_file(std::filesystem::path const& path)
{
    std::error_code error;
    // symlink_status does not follow links, so a link to a regular file is refused. A missing or
    // unreadable path gives another type rather than an exception, hence false.
    return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::regular;
}

// Returns the model name to load, which differs from the argument when that was blank or padded;
// none means synthesis is unavailable.
std::optional<std::string> check_voice_synthesis_files(std::filesystem::path const& kokoro_folder,
    std::string_view tts_model, std::string_view voice)
{
    std::string model(trim_device_name(tts_model));
    if (model.empty())
        model = "model.onnx";
    if (!is_plain_file_name(model) || !is_plain_file_name(voice))
        return std::nullopt;
    if (!is_plain_regular_file(kokoro_folder / model))
        return std::nullopt;
    std::error_code error;
    // A lookup error counts as an absent voice, since this overload returns false instead of
    // throwing.
    if (!std::filesystem::exists(kokoro_folder / (std::string(voice) + ".bin"), error))
        return std::nullopt;
    return model;
}

Result<VoiceSessionConfig> prepare_voice_session(VoicePreparationContext const& context,
    std::string const& session_id, voice::VoiceStartArgs const& args)
{
    SessionDeviceWishes const wishes {
        .input_device = args.input_device,
        .output_device = args.output_device,
        .prefer_built_in_mic = args.prefer_built_in_mic,
        .echo_mode = args.echo_mode,
        .mode = args.mode,
    };
    auto devices = QV_TRY(choose_session_devices(*context.host, wishes));
    auto const whisper = QV_TRY(context.whisper_folder());
    auto const listed = voice::list_model_files(whisper, "bin");

    VoiceSessionConfig config;
    config.sessionId = session_id;
    config.mode = args.mode;
    // A meter session needs no recogniser, so it starts even with no model installed.
    if (args.mode != voice::VoiceSessionMode::Meter) {
        std::string model = choose_recognition_model(args, listed);
        // Checked now because loading is deferred: otherwise a missing model would surface only
        // when the loader runs.
        bool const installed = std::ranges::any_of(listed, [&](voice::InstalledModel const& m) { return m.file == model; });
        if (!installed)
            return std::unexpected("Speech recognition isn't set up yet: the voice model '" + model
                + "' isn't downloaded.");
        std::optional<std::string> language;
        if (!args.language.empty())
            language = args.language;
        // The loader may run after this function has returned, so it captures its own copies of
        // the folder, model and language instead of referring to the arguments.
        config.recognizer = RecognizerLoader(
            [stt = context.stt, whisper, model = std::move(model), language = std::move(language)]()
                -> std::expected<std::unique_ptr<SpeechRecognizer>, std::string> {
                auto recognizer = load_whisper_recognizer(*stt, whisper, model, language);
                if (!recognizer)
                    return std::unexpected(std::move(recognizer).error());
                return std::unique_ptr<SpeechRecognizer>(std::move(*recognizer));
            });
    }

    auto const voice_models = QV_TRY(context.voice_models_folder());
    // The path is set only when the file is there; otherwise it keeps its default and preparation
    // goes on.
    if (auto const vad = voice_models / "silero_vad.onnx"; is_plain_regular_file(vad))
        config.vadModelPath = vad;

    switch (args.mode) {
    case voice::VoiceSessionMode::Wake:
        // An empty list is treated like an absent one, so wake mode always has at least one phrase
        // to listen for.
        if (args.wake_phrases && !args.wake_phrases->empty())
            config.wakePhrases = *args.wake_phrases;
        else
            config.wakePhrases = std::vector<std::string> { "quorval" };
        break;
    case voice::VoiceSessionMode::Conversation: {
        auto const kokoro = QV_TRY(context.kokoro_folder());
        // Without usable files the synthesizer stays null and the conversation is still prepared.
        // The checked name is passed on, not the raw argument, so a blank model becomes
        // "model.onnx" here.
        if (auto model = check_voice_synthesis_files(kokoro, args.tts_model, args.voice))
            config.synthesizer = std::make_unique<VoiceSynth>(context.tts, kokoro, args.voice, args.speed, *model);
        break;
    }
    case voice::VoiceSessionMode::Meter:
        break;
    }

    config.input = std::move(devices.input);
    config.output = std::move(devices.output);
    config.speakers = devices.echo == EchoResolution::Speakers;
    config.vocabulary = args.vocabulary.value_or(std::string());
    // Repeats the device choice with the same wishes whenever it is called, so the result can
    // differ from the devices stored above. It shares ownership of the host, and a failed choice
    // becomes none, without its error text.
    config.resolve_devices = [host = context.host, wishes]() -> std::optional<SessionDevices> {
        auto chosen = choose_session_devices(*host, wishes);
        if (!chosen)
            return std::nullopt;
        return std::move(*chosen);
    };
    // The loop holds wake mode to its own closing silence.
    config.hangoverMs = voice::voice_closing_silence_ms(voice::VoiceSessionMode::Conversation, args.responsiveness);
    config.bargeIn = args.barge_in;
    config.cues = args.cues;
    return config;
}

} // namespace quorval
