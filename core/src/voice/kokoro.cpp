/*
 * Turns text into speech samples with a Kokoro ONNX model: the text becomes phonemes, then token
 * ids, and these go through the model with one row of the voice's style table and a speed. The
 * loaded model, its voice and the time of its last use sit in the engine under `loaded_mutex`,
 * which a synthesis holds until its run is over. The phonemizer has its own mutex, released before
 * the other is taken. Sessions counted by hold_engine and release_engine keep the idle sweep from
 * unloading the model. Without the ONNX Runtime headers, opening and running a model return
 * errors.
 */
#include "voice/kokoro.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/runtime.h"
#include "platform/app_dirs.h"
#include "voice/model_caches.h"
#include "voice/idle_sweeper.h"
#include "voice/kokoro_phonemizer.h"
#include "voice/model_files.h"
#include "voice/onnx_runtime.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#if __has_include(<onnxruntime_c_api.h>)
#include <onnxruntime_c_api.h>
#define QV_KOKORO_HAVE_ONNX 1
#else
#define QV_KOKORO_HAVE_ONNX 0
#endif

namespace quorval {

namespace fs = std::filesystem;

/// An inference session of one model file, with what its runs need.
struct KokoroSession {
    // Only pointers to the ONNX types are kept, so plain declarations of them are enough when the
    // headers are absent.
    OrtApi const* api = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    /// The name of the model's first output: the samples.
    std::string output_name;

    KokoroSession() = default;
    // The destructor releases raw handles, so a copy would release them twice.
    KokoroSession(KokoroSession const&) = delete;
    KokoroSession& operator=(KokoroSession const&) = delete;
    // Either handle can still be null when kokoro_open_session gave up half-way, so each is tested
    // on its own.
    ~KokoroSession()
    {
#if QV_KOKORO_HAVE_ONNX
        if (memory)
            api->ReleaseMemoryInfo(memory);
        if (session)
            api->ReleaseSession(session);
#endif
    }
};

namespace {

// With a sweep every 60 seconds, an unheld model goes roughly 300 to 360 seconds after its last
// use.
constexpr auto kKokoroIdleLimit = std::chrono::seconds(300);
constexpr auto kKokoroSweepPeriod = std::chrono::seconds(60);
// No synthesis waits for the model without bound: a run stuck elsewhere
// makes the next caller fail with a sentence instead.
constexpr auto kKokoroLoadedWait = std::chrono::seconds(60);

constexpr std::string_view kKokoroBusy = "The voice engine is busy; try again in a moment.";
constexpr std::string_view kKokoroModelMissing
    = "The Kokoro voice model isn't downloaded yet. Get it in Settings \u2192 Voice & audio.";

// Every `last_used` stamp and the idle test here read this one clock, so their times can be
// compared. The system clock is made on first need and shared by the engines that bring none.
rt::Clock& kokoro_clock(TtsEngine& engine)
{
    static auto const real = rt::system_clock();
    return engine.clock ? *engine.clock : *real;
}

// The lock comes back unowned when the wait runs out, so a caller must test owns_lock() before it
// touches `engine.loaded`.
std::unique_lock<std::timed_mutex> kokoro_lock_loaded(TtsEngine& engine)
{
    std::unique_lock lock(engine.loaded_mutex, std::defer_lock);
    (void)lock.try_lock_for(kKokoroLoadedWait);
    return lock;
}

#if QV_KOKORO_HAVE_ONNX

using KokoroSessionOptions = voice::OnnxOwned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using KokoroValue = voice::OnnxOwned<OrtValue, &OrtApi::ReleaseValue>;
using KokoroShape = voice::OnnxOwned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// An early return leaks nothing made so far: the options go with their owner, and the session
// handles with the KokoroSession destructor.
Result<std::shared_ptr<KokoroSession>> kokoro_open_session(fs::path const& path, std::string const& model)
{
    auto runtime = voice::onnx_runtime();
    if (!runtime)
        return std::unexpected("ONNX init failed: " + runtime.error());
    OrtApi const& api = *(*runtime)->api;
    auto fail = [&](std::string const& prefix, OrtStatus* status) -> Result<std::shared_ptr<KokoroSession>> {
        return std::unexpected(prefix + voice::onnx_status_text(api, status));
    };
    KokoroSessionOptions options(api);
    if (OrtStatus* status = api.CreateSessionOptions(options.out()))
        return fail("ONNX init failed: ", status);
    // Level 2 is ONNX Runtime's warning level, so informational messages are left out.
    if (OrtStatus* status = api.SetSessionLogSeverityLevel(options.get(), 2))
        return fail("ONNX log level setup failed: ", status);
    if (OrtStatus* status = api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT))
        return fail("ONNX optimization setup failed: ", status);

    std::string const load_failure = "Failed to load the Kokoro model '" + model + "': ";
    auto session = std::make_shared<KokoroSession>();
    session->api = &api;
    if (OrtStatus* status = api.CreateSession((*runtime)->env, path.c_str(), options.get(), &session->session))
        return fail(load_failure, status);
    if (OrtStatus* status = api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &session->memory))
        return fail(load_failure, status);
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* status = api.GetAllocatorWithDefaultOptions(&allocator))
        return fail(load_failure, status);
    char* name = nullptr;
    if (OrtStatus* status = api.SessionGetOutputName(session->session, 0, allocator, &name))
        return fail(load_failure, status);
    // The name was allocated by the runtime, so it is copied into the session before that memory
    // goes back to the same allocator.
    session->output_name = name ? name : "";
    (void)voice::onnx_status_text(api, api.AllocatorFree(allocator, name));
    return session;
}

// The input tensors are views of existing memory, not copies: `ids`, the local `style` and `speed`
// must all stay alive and unchanged until Run returns. ONNX Runtime asks for a mutable pointer,
// which is why `ids` is not const and the read-only style row is copied first.
Result<std::vector<float>> kokoro_run(KokoroSession& session, std::vector<std::int64_t>& ids,
    std::span<float const> style_row, float speed, KokoroRunOptions const* run_options)
{
    OrtApi const& api = *session.api;
    auto fail = [&](char const* prefix, OrtStatus* status) -> Result<std::vector<float>> {
        return std::unexpected(prefix + voice::onnx_status_text(api, status));
    };
    std::array<float, kKokoroStyleSize> style {};
    // The row may hold at most kKokoroStyleSize values, or the copy would run past the array;
    // kokoro_synthesize passes exactly that many.
    std::ranges::copy(style_row, style.begin());
    // The leading 1 is a batch of one: 12 ids give the shape {1, 12}.
    std::array<std::int64_t, 2> const ids_shape { 1, static_cast<std::int64_t>(ids.size()) };
    std::array<std::int64_t, 2> const style_shape { 1, static_cast<std::int64_t>(kKokoroStyleSize) };
    std::array<std::int64_t, 1> const speed_shape { 1 };

    KokoroValue ids_value(api);
    if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(session.memory, ids.data(),
            ids.size() * sizeof(std::int64_t), ids_shape.data(), ids_shape.size(),
            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ids_value.out()))
        return fail("input_ids tensor failed: ", status);
    KokoroValue style_value(api);
    if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(session.memory, style.data(),
            style.size() * sizeof(float), style_shape.data(), style_shape.size(),
            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, style_value.out()))
        return fail("style tensor failed: ", status);
    KokoroValue speed_value(api);
    if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(session.memory, &speed, sizeof(float),
            speed_shape.data(), speed_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, speed_value.out()))
        return fail("speed tensor failed: ", status);

    std::array<char const*, 3> const input_names { "input_ids", "style", "speed" };
    // Names and values are matched by position, so both arrays must keep the same order.
    std::array<OrtValue const*, 3> const inputs { ids_value.get(), style_value.get(), speed_value.get() };
    char const* output_name = session.output_name.c_str();
    // The number of samples isn't known before the run, so the runtime allocates the output itself
    // and this owner releases it.
    KokoroValue output(api);
    if (OrtStatus* status = api.Run(session.session, run_options ? run_options->get() : nullptr,
            input_names.data(), inputs.data(), inputs.size(), &output_name, 1, output.out()))
        return fail("Kokoro inference failed: ", status);

    KokoroShape shape(api);
    if (OrtStatus* status = api.GetTensorTypeAndShape(output.get(), shape.out()))
        return fail("Reading audio output failed: ", status);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (OrtStatus* status = api.GetTensorElementType(shape.get(), &type))
        return fail("Reading audio output failed: ", status);
    // The data pointer read below carries no type, so any other element type would be misread as
    // floats.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return std::unexpected(std::string("Reading audio output failed: the output does not hold 32-bit floats"));
    std::size_t count = 0;
    if (OrtStatus* status = api.GetTensorShapeElementCount(shape.get(), &count))
        return fail("Reading audio output failed: ", status);
    if (count == 0)
        return std::vector<float> {};
    void* data = nullptr;
    if (OrtStatus* status = api.GetTensorMutableData(output.get(), &data))
        return fail("Reading audio output failed: ", status);
    auto const* samples = static_cast<float const*>(data);
    // The samples are copied out because the tensor's memory goes with `output` on return.
    return std::vector<float>(samples, samples + count);
}

#else

// Keeps the signature so that kokoro_prepare compiles unchanged; a bad file name or a missing
// model is still reported before this error.
Result<std::shared_ptr<KokoroSession>> kokoro_open_session(fs::path const&, std::string const&)
{
    return std::unexpected(std::string("ONNX init failed: this build has no ONNX Runtime headers"));
}

Result<std::vector<float>> kokoro_run(KokoroSession&, std::vector<std::int64_t>&, std::span<float const>, float,
    KokoroRunOptions const*)
{
    return std::unexpected(std::string("Kokoro inference failed: this build has no ONNX Runtime headers"));
}

#endif

// Links are followed, so a link to a regular file counts. A failed lookup gives false, and the
// callers then report the file as not downloaded.
bool kokoro_is_regular_file(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::status(path, error);
    return !error && fs::is_regular_file(status);
}

// The loaded model and voice for `request`, loading what is missing. The
// caller holds the loaded-model lock.
Result<void> kokoro_prepare(TtsEngine& engine, fs::path const& folder, TtsSynthArgs const& request)
{
    if (engine.loaded && engine.loaded->model == request.model) {
        if (engine.loaded->voice_id != request.voice) {
            // The new voice is read before the old one is replaced, so a failed read leaves the
            // previous voice and its id in place, still matching.
            auto voice = QV_TRY(load_voice_file(folder, request.voice));
            engine.loaded->voice = std::move(voice);
            engine.loaded->voice_id = request.voice;
        }
        return {};
    }
    // The old model is let go before the new one is opened, so the engine doesn't hold both. If a
    // later step fails, nothing is loaded and the next request starts from here again.
    engine.loaded.reset();
    // The name is checked before it becomes part of a path.
    QV_TRY(voice::validate_model_filename(request.model));
    auto const path = folder / request.model;
    if (!kokoro_is_regular_file(path))
        return std::unexpected(std::string(kKokoroModelMissing));
    auto session = QV_TRY(kokoro_open_session(path, request.model));
    auto voice = QV_TRY(load_voice_file(folder, request.voice));
    // Stored only once both the session and the voice are ready. The time stamp starts the idle
    // period at loading, so a model whose first run fails can still be swept.
    engine.loaded = LoadedVoiceModel { request.model, std::move(session), request.voice, std::move(voice),
        kokoro_clock(engine).now() };
    log::info("voice", "loaded the Kokoro model", { { "model", request.model }, { "voice", request.voice } });
    return {};
}

} // namespace

// Run options

Result<std::shared_ptr<KokoroRunOptions>> KokoroRunOptions::create()
{
#if QV_KOKORO_HAVE_ONNX
    auto runtime = voice::onnx_runtime();
    if (!runtime)
        return std::unexpected(runtime.error());
    OrtApi const& api = *(*runtime)->api;
    OrtRunOptions* options = nullptr;
    if (OrtStatus* status = api.CreateRunOptions(&options))
        return std::unexpected(voice::onnx_status_text(api, status));
    return std::shared_ptr<KokoroRunOptions>(new KokoroRunOptions(options));
#else
    return std::unexpected(std::string("this build has no ONNX Runtime headers"));
#endif
}

KokoroRunOptions::KokoroRunOptions(OrtRunOptions* options)
    : m_options(options)
{
}

KokoroRunOptions::~KokoroRunOptions()
{
#if QV_KOKORO_HAVE_ONNX
    // Only made once the runtime is bound, so this finds it.
    if (auto runtime = voice::onnx_runtime(); runtime && m_options)
        (*runtime)->api->ReleaseRunOptions(m_options);
#endif
}

// Makes a run that uses these options end early with an error, which kokoro_synthesize returns as
// a failed inference. No engine lock is taken, so this can be called while a synthesis holds the
// model. Nothing here clears the flag again, so use fresh options for the next run.
void KokoroRunOptions::terminate()
{
#if QV_KOKORO_HAVE_ONNX
    if (auto runtime = voice::onnx_runtime(); runtime && m_options)
        (void)voice::onnx_status_text(*(*runtime)->api, (*runtime)->api->RunOptionsSetTerminate(m_options));
#endif
}

// Files

Result<fs::path> kokoro_dir(platform::AppDirs const& dirs, std::string_view identifier)
{
    auto data_dir = dirs.shell_data_dir(identifier);
    if (!data_dir)
        return std::unexpected("No app data dir: " + data_dir.error());
    auto folder = *data_dir / "kokoro-tts";
    std::error_code error;
    // A folder that already exists is not an error, so repeated calls are fine.
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected("Couldn't create kokoro dir: " + os_error_text(error));
    return folder;
}

// The id becomes a file name, so separators are refused, and so are two dots anywhere in it:
// "a..b" fails while "a.b" passes. The separator set is given its length, 3, because its last
// character is the NUL that would otherwise end it.
Result<std::vector<float>> load_voice_file(fs::path const& folder, std::string_view id)
{
    // A NUL would end the file name early, so it is refused with the rest.
    if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos
        || id.find("..") != std::string_view::npos)
        return std::unexpected(std::string("Invalid voice id."));
    std::string const name(id);
    auto const path = folder / (name + ".bin");
    if (!kokoro_is_regular_file(path))
        return std::unexpected("Voice '" + name + "' isn't downloaded. Get it in Settings \u2192 Voice & audio.");
    auto const read_failure = [&](int code) {
        return "Couldn't read voice '" + name + "': " + os_error_text(std::error_code(code, std::generic_category()));
    };
    // Opening a stream need not set errno, so an old value is cleared first; if it is still 0
    // after a failure, EIO is reported.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(read_failure(errno != 0 ? errno : EIO));
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad())
        return std::unexpected(read_failure(errno != 0 ? errno : EIO));
    return decode_voice_file(id, bytes);
}

// Synthesis

Result<std::vector<float>> kokoro_synthesize(TtsEngine& engine, fs::path const& folder, TtsSynthArgs const& request,
    KokoroRunOptions const* run_options)
{
    std::string const text = lowercase_shouted_words(request.text);
    std::string phonemes;
    {
        std::lock_guard lock(engine.phonemizer_mutex);
        // Built by the first synthesis and kept for later ones. A failed build stores nothing, so
        // the next call tries again.
        if (!engine.phonemizer) {
            auto built = voice::KokoroPhonemizer::create();
            if (!built)
                return std::unexpected("Phonemization failed: " + built.error());
            engine.phonemizer = std::move(*built);
        }
        auto converted = engine.phonemizer->phonemize(text);
        if (!converted)
            return std::unexpected("Phonemization failed: " + converted.error());
        phonemes = std::move(*converted);
    }
    auto const tokens = kokoro_token_ids(phonemes);
    // Text that yields no tokens is a success with no audio. It returns before the model is locked
    // or loaded, so a missing model isn't reported for it.
    if (tokens.empty())
        return std::vector<float> {};
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size() + 2);
    // The model gets a 0 at each end: tokens {50, 83} become {0, 50, 83, 0}, hence the two extra
    // places reserved.
    ids.push_back(0);
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    ids.push_back(0);

    // Held to the end of the function: `loaded`, `style` and the session all point into the
    // engine, and another synthesis, forget_model or the sweep could otherwise replace them during
    // the run.
    auto lock = kokoro_lock_loaded(engine);
    if (!lock.owns_lock())
        return std::unexpected(std::string(kKokoroBusy));
    QV_TRY(kokoro_prepare(engine, folder, request));
    auto& loaded = *engine.loaded;
    std::size_t const rows = loaded.voice.size() / kKokoroStyleSize;
    // The row is picked by the token count without the two added zeros. With 510 rows, 12 tokens
    // use row 12 and 600 tokens use the last, row 509. The voice must hold at least one full row,
    // since `rows - 1` is unsigned.
    std::size_t const row = std::min(rows - 1, tokens.size());
    std::span<float const> const style(loaded.voice.data() + row * kKokoroStyleSize, kKokoroStyleSize);
    // No speed means 1.0; a request for 3.0 runs at 2.0, and one for 0.1 at 0.5.
    float const speed = std::clamp(request.speed.value_or(1.0F), 0.5F, 2.0F);
    auto samples = QV_TRY(kokoro_run(*loaded.session, ids, style, speed, run_options));
    // Stamped after the run, so the synthesis itself doesn't count as idle time; a failed run
    // leaves the earlier stamp.
    loaded.last_used = kokoro_clock(engine).now();
    return samples;
}

// Lifetime

void forget_model(TtsEngine& engine, std::string_view model)
{
    // Locals are destroyed in reverse order, so declaring this before the lock frees the session
    // only after the mutex is open again, and other callers don't wait for that.
    std::shared_ptr<KokoroSession> dropped; // Released after the lock.
    auto lock = kokoro_lock_loaded(engine);
    if (!lock.owns_lock()) {
        log::warn("voice", "the Kokoro model stayed loaded: a synthesis held it too long",
            { { "model", std::string(model) } });
        return;
    }
    // A different loaded model is left alone.
    if (engine.loaded && engine.loaded->model == model) {
        dropped = std::move(engine.loaded->session);
        engine.loaded.reset();
    }
}

// Needs exactly one release_engine to match it. A hold only stops the idle sweep: forget_model or
// a request for another model can still replace what is loaded.
void hold_engine(TtsEngine& engine)
{
    engine.activeSessions.fetch_add(1);
}

void release_engine(TtsEngine& engine)
{
    // The count drops even if the lock can't be had; only the new time stamp is skipped then.
    engine.activeSessions.fetch_sub(1);
    auto lock = kokoro_lock_loaded(engine);
    if (lock.owns_lock() && engine.loaded)
        engine.loaded->last_used = kokoro_clock(engine).now();
}

bool sweep_idle_kokoro_model(TtsEngine& engine)
{
    // Tested before the lock, so a sweep during a session returns at once instead of waiting up to
    // 60 seconds for a synthesis.
    if (engine.activeSessions.load() != 0)
        return false;
    std::shared_ptr<KokoroSession> dropped; // Released after the lock.
    auto lock = kokoro_lock_loaded(engine);
    if (!lock.owns_lock() || !engine.loaded)
        return false;
    // With a last use at 1000 seconds, a sweep at 1299 keeps the model and one at 1300 unloads it.
    auto const now = kokoro_clock(engine).now();
    // A last use in the future counts as not yet idle.
    if (now < engine.loaded->last_used || now - engine.loaded->last_used < kKokoroIdleLimit)
        return false;
    dropped = std::move(engine.loaded->session);
    engine.loaded.reset();
    log::info("voice", "unloaded the idle Kokoro model");
    return true;
}

// The check refers to `engine` directly, so the returned function must be called before the engine
// is destroyed. That call can take up to 65 seconds: 60 for a check still waiting for the lock,
// and 5 for the rest of its work.
std::function<void()> start_kokoro_idle_sweeper(rt::Runtime& runtime, TtsEngine& engine)
{
    // A check waits at most as long as a synthesis may hold the model.
    return voice::start_idle_sweeper(runtime, kKokoroSweepPeriod, kKokoroLoadedWait + std::chrono::seconds(5), [&engine] { (void)sweep_idle_kokoro_model(engine); });
}

} // namespace quorval
