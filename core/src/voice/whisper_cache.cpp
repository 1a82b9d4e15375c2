/*
 * Keeps at most one loaded whisper.cpp context in the engine and lends it out as a shared pointer,
 * so replacing, forgetting or sweeping it takes away the cache's reference while a running
 * recognition keeps its own. Loads queue on load_lock and hold it throughout; loaded_model_mutex
 * guards the cached entry and is taken for moments, inside load_lock when both are held. Voice
 * sessions, dictation and warm-ups each create their own whisper_state on the shared context.
 * Leases and the dictating flag hold off the sweeper, and lookups and touches renew the use time
 * it compares.
 */
#include "voice/whisper_cache.h"

#include "base/clock.h"
#include "base/cores.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "voice/asr.h"
#include "voice/idle_sweeper.h"
#include "voice/model_files.h"
#include "voice/transcript_text.h"
#include "voice/whisper_model_check.h"
#include "voice/whisper_params.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {

namespace {

constexpr auto kWhisperIdleLimit = std::chrono::seconds(300);
constexpr auto kWhisperSweepPeriod = std::chrono::seconds(60);

// The real clock is static, so the reference returned stays valid after the call.
rt::Clock& whisper_cache_clock(SttEngine& engine)
{
    static auto const real = rt::system_clock();
    return engine.clock ? *engine.clock : *real;
}

// whisper.cpp talks a lot on stderr; only its errors are worth a record.
void whisper_cache_log(ggml_log_level level, char const* text, void*)
{
    if (level == GGML_LOG_LEVEL_ERROR && text != nullptr)
        log::warn("stt", std::string("whisper.cpp: ") + text);
}

void whisper_cache_quiet_library()
{
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(whisper_cache_log, nullptr); });
}

constexpr char const* kWhisperNoContext = "Failed to create a new whisper context.";

} // namespace

std::expected<void, std::string> check_whisper_model_name(std::string const& model)
{
    if (auto valid = voice::validate_model_filename(model); !valid)
        return valid;
    // The listing shows ".bin" files: nothing else is a model to load. Names
    // holding control characters are refused too: whisper.cpp reads the path
    // up to its first NUL.
    bool const listed = model.size() > 4 && model.ends_with(".bin") && model.front() != '.';
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there, less
    // than 0x20, and a name such as "é.bin" would be refused.
    bool const control = std::ranges::any_of(model, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!listed || control)
        return std::unexpected(std::string("Invalid model filename."));
    return {};
}

std::shared_ptr<whisper_context> find_loaded_model(SttEngine& engine, std::string const& model)
{
    std::lock_guard lock(engine.loaded_model_mutex);
    if (!engine.loaded_model || engine.loaded_model->model_file != model)
        return nullptr;
    // Renewed under the lock that the sweeper's age check takes, so a model just handed out is not
    // idle at the next check.
    engine.loaded_model->last_used = whisper_cache_clock(engine).now();
    return engine.loaded_model->context;
}

std::expected<WhisperModelLoad, std::string> load_whisper_model(SttEngine& engine,
    std::filesystem::path const& folder, std::string const& model)
{
    if (auto named = check_whisper_model_name(model); !named)
        return std::unexpected(std::move(named).error());
    // Looked up before load_lock is taken, so a hit does not wait for another model's load.
    if (auto hit = find_loaded_model(engine, model))
        return WhisperModelLoad { std::move(hit), false };

    std::lock_guard load(engine.load_lock);
    // Another thread may have loaded the model while this one waited for the lock; without this
    // second look it would be loaded twice.
    if (auto hit = find_loaded_model(engine, model))
        return WhisperModelLoad { std::move(hit), false };

    auto const path = folder / model;
    std::error_code error;
    // With an error code, a folder that can't be read gives false instead of an exception, and so
    // the same message as a missing file.
    if (!std::filesystem::is_regular_file(path, error))
        return std::unexpected(
            "Voice model '" + model + "' isn't downloaded. Get it in Settings \u2192 Voice & audio.");
    auto const path_text = path.string();
    if (!is_valid_utf8(path_text))
        return std::unexpected(std::string("Voice model path is not valid UTF-8."));
    // c_str() below would end at the NUL and name another file. The model name has passed its
    // check, so only the folder could bring one in.
    if (path_text.find('\0') != std::string::npos)
        return std::unexpected(std::string("Voice model path holds a NUL character."));

    // whisper.cpp trusts the file it reads: a bad header or vocabulary stops
    // or exhausts the whole process. Such a file fails here as one that does
    // not load.
    if (auto checked = voice::check_whisper_model_file(path_text); !checked) {
        log::warn("stt", "refused a voice model file", { { "model", model }, { "reason", checked.error() } });
        return std::unexpected("Failed to load voice model '" + model + "': " + kWhisperNoContext);
    }
    whisper_cache_quiet_library();
    auto params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = true;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_aheads = { 0, nullptr };
    params.dtw_mem_size = std::size_t { 128 } * 1024 * 1024;
    // Without a state the context holds the model alone, and its users can run side by side, each
    // on a state of its own.
    whisper_context* raw = whisper_init_from_file_with_params_no_state(path_text.c_str(), params);
    if (raw == nullptr)
        return std::unexpected("Failed to load voice model '" + model + "': " + kWhisperNoContext);
    std::shared_ptr<whisper_context> context(raw, whisper_free);

    {
        // Taken after the load, so lookups, touches and sweeps did not wait for it. The use time
        // is also read now, so a slow load does not count as idle time.
        std::lock_guard lock(engine.loaded_model_mutex);
        engine.loaded_model = LoadedWhisperModel { model, whisper_cache_clock(engine).now(), context };
    }
    return WhisperModelLoad { std::move(context), true };
}

std::expected<void, std::string> forget_whisper_model(SttEngine& engine, std::string const& model)
{
    if (auto named = check_whisper_model_name(model); !named)
        return named;
    std::shared_ptr<whisper_context> dropped; // Freed, if last, after the lock.
    // Locals go in reverse order: the lock is released first, then `dropped` frees the context,
    // which could otherwise hold up others waiting for the mutex.
    std::lock_guard lock(engine.loaded_model_mutex);
    if (engine.loaded_model && engine.loaded_model->model_file == model) {
        dropped = std::move(engine.loaded_model->context);
        engine.loaded_model.reset();
    }
    return {};
}

void touch_whisper_model(SttEngine& engine)
{
    std::lock_guard lock(engine.loaded_model_mutex);
    if (engine.loaded_model)
        engine.loaded_model->last_used = whisper_cache_clock(engine).now();
}

std::int32_t whisper_thread_count()
{
    return static_cast<std::int32_t>(std::min(usable_cores(), 8u));
}

WhisperModelLease::WhisperModelLease(SttEngine& engine)
    : m_engine(engine)
{
    // A count, not a flag, since leases may overlap: the sweeper waits until the last one has
    // gone.
    m_engine.voice_users.fetch_add(1);
}

WhisperModelLease::~WhisperModelLease()
{
    m_engine.voice_users.fetch_sub(1);
    touch_whisper_model(m_engine);
}

std::expected<std::unique_ptr<WhisperRecognizer>, std::string> load_whisper_recognizer(SttEngine& engine,
    std::filesystem::path const& folder, std::string const& model, std::optional<std::string> const& language)
{
    // Taken before the load, so the sweeper already holds off while the model loads and warms up;
    // a failed return below destroys the lease and gives the use back.
    auto lease = std::make_unique<WhisperModelLease>(engine);
    auto load = load_whisper_model(engine, folder, model);
    if (!load)
        return std::unexpected(std::move(load).error());
    // A raw pointer until the recogniser receives it, so a failure in between must free it by
    // hand.
    whisper_state* state = whisper_init_state(load->context.get());
    if (state == nullptr)
        return std::unexpected(std::string("Couldn't initialise the voice model: ") + kWhisperNoContext);

    // No value stands for detection: "auto" ends up so with a multilingual model, while a blank
    // text keeps "en" and " de " becomes "de".
    std::optional<std::string> chosen = std::string("en");
    if (language) {
        auto const trimmed = trim_unicode_white_space(*language);
        if (std::ranges::any_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
            whisper_free_state(state);
            return std::unexpected(std::string("The recognition language holds a control character."));
        }
        if (trimmed == "auto")
            chosen = whisper_is_multilingual(load->context.get()) != 0 ? std::nullopt : std::optional<std::string>("en");
        else if (!trimmed.empty())
            chosen = std::string(trimmed);
    }

    auto recognizer = std::make_unique<WhisperRecognizer>(std::move(chosen), std::move(load->context), state,
        std::move(lease), whisper_thread_count(), engine.clock);
    std::vector<float> const silence(kMinRecognitionSamples, 0.0F);
    std::atomic<bool> const cleared { false };
    (void)whisper_transcribe(*recognizer, silence, RecognitionMode::Partial, {}, cleared);
    (void)whisper_transcribe(*recognizer, silence, RecognitionMode::Utterance, {}, cleared);
    return recognizer;
}

std::string resolve_dictation_language(std::optional<std::string> const& language, bool multilingual)
{
    if (!language)
        return "en";
    auto const trimmed = trim_unicode_white_space(*language);
    if (trimmed.empty())
        return "en";
    if (trimmed == "auto")
        return multilingual ? "auto" : "en";
    return std::string(trimmed);
}

voice::DictationRecognition transcribe_dictation(whisper_context* context, whisper_state* state,
    std::span<float const> samples, std::string const& language, std::int32_t n_threads)
{
    if (samples.empty())
        return {};
    // whisper.cpp reads the language up to its first NUL; the start of a
    // dictation refuses such a language, so this is only a last guard.
    if (language.find('\0') != std::string::npos)
        return {};

    auto params = voice::greedy_whisper_params(n_threads);
    // Null makes whisper.cpp detect the language. Otherwise the pointer leads into `language`,
    // which outlives the run.
    params.language = language == "auto" ? nullptr : language.c_str();

    int const code = whisper_full_with_state(context, state, params, samples.data(), static_cast<int>(samples.size()));
    if (code != 0)
        return {};

    voice::DictationRecognition result;
    std::vector<voice::RecognizedSegment> segments;
    // Results are read from the state, not from the context, so others working on the same context
    // do not mix with them.
    int const count = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < count; ++i) {
        voice::RecognizedSegment segment;
        segment.no_speech = whisper_full_get_segment_no_speech_prob_from_state(state, i);
        if (char const* raw = whisper_full_get_segment_text_from_state(state, i); raw != nullptr) {
            // whisper.cpp's tokens can split a character, so the bytes of a segment need not be
            // valid UTF-8.
            segment.text = utf8_lossy(raw);
            result.text += *segment.text;
        }
        segments.push_back(std::move(segment));
    }
    result.no_speech = voice::mean_no_speech(segments);
    return result;
}

WhisperDictationTranscriber::WhisperDictationTranscriber(std::shared_ptr<whisper_context> context,
    whisper_state* state, std::string language)
    : m_context(std::move(context))
    , m_state(state)
    , m_language(std::move(language))
    , m_n_threads(whisper_thread_count())
{
}

WhisperDictationTranscriber::~WhisperDictationTranscriber()
{
    if (m_state != nullptr)
        whisper_free_state(m_state);
}

std::expected<std::unique_ptr<WhisperDictationTranscriber>, std::string> WhisperDictationTranscriber::create(
    std::shared_ptr<whisper_context> context, std::optional<std::string> const& language)
{
    whisper_state* state = context ? whisper_init_state(context.get()) : nullptr;
    if (state == nullptr)
        return std::unexpected(std::string("Couldn't initialise the voice model: ") + kWhisperNoContext);
    // Must come before the context is moved into the new object.
    auto resolved = resolve_dictation_language(language, whisper_is_multilingual(context.get()) != 0);
    return std::unique_ptr<WhisperDictationTranscriber>(
        new WhisperDictationTranscriber(std::move(context), state, std::move(resolved)));
}

// Each call reuses the one state and overwrites its results, so calls on the same transcriber must
// not overlap.
voice::DictationRecognition WhisperDictationTranscriber::transcribe(std::span<float const> samples)
{
    return transcribe_dictation(m_context.get(), m_state, samples, m_language, m_n_threads);
}

void warm_whisper_model(SttEngine& engine, std::filesystem::path const& folder, std::string const& model)
{
    if (engine.dictating.load())
        return;
    auto load = load_whisper_model(engine, folder, model);
    if (!load || !load->loaded)
        return;
    whisper_state* state = whisper_init_state(load->context.get());
    if (state == nullptr)
        return;
    std::vector<float> const silence(kDictationWarmUpSamples, 0.0F);
    (void)transcribe_dictation(load->context.get(), state, silence, "en", whisper_thread_count());
    // `load` still holds the context, so the state goes first even if the cache has dropped the
    // model meanwhile.
    whisper_free_state(state);
}

bool sweep_idle_whisper_model(SttEngine& engine)
{
    if (engine.dictating.load())
        return false;
    // A lease may begin just after this check. Its lookup then either renews the use time before
    // the age test below, or finds the cache empty and loads anew.
    if (engine.voice_users.load() != 0)
        return false;
    std::shared_ptr<whisper_context> dropped; // Freed, if last, after the lock.
    std::lock_guard lock(engine.loaded_model_mutex);
    if (!engine.loaded_model)
        return false;
    // With a limit of 300 s, 299 s of idleness keeps the model and exactly 300 s drops it.
    auto const now = whisper_cache_clock(engine).now();
    // A last use in the future counts as not yet idle.
    if (now < engine.loaded_model->last_used || now - engine.loaded_model->last_used < kWhisperIdleLimit)
        return false;
    dropped = std::move(engine.loaded_model->context);
    engine.loaded_model.reset();
    log::info("stt", "unloaded the idle voice model");
    // True even while others still hold the context; its memory goes with their last reference.
    return true;
}

std::function<void()> start_whisper_idle_sweeper(rt::Runtime& runtime, SttEngine& engine)
{
    // A check takes a few locks held only for moments.
    return voice::start_idle_sweeper(runtime, kWhisperSweepPeriod, std::chrono::seconds(5), [&engine] { (void)sweep_idle_whisper_model(engine); });
}

} // namespace quorval
