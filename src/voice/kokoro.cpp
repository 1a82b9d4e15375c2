/*
 * Turns text into speech samples with a Kokoro model run through ONNX Runtime. kokoro_synthesize
 * lowers shouted words, converts the text to phonemes and then token ids, loads the model and
 * voice if needed, and runs one inference. The engine keeps at most one model with one voice,
 * guarded by a timed mutex that is held from loading to the end of the run. The phonemizer has its
 * own mutex, released before the model's is taken. Each use stamps the model, and a timer chain
 * unloads it once it has been idle long enough and no session holds the engine.
 */
#include "voice/kokoro.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "platform/app_dirs.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "voice/kokoro_phonemizer.h"
#include "voice/model_files.h"
#include "voice/onnx_runtime.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cerrno>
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
    // Must be set before either handle below, since the destructor releases them through it.
    OrtApi const* api = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    /// The name of the model's first output: the samples.
    std::string output_name;

    KokoroSession() = default;
    KokoroSession(KokoroSession const&) = delete;
    KokoroSession& operator=(KokoroSession const&) = delete;
    // Checks each handle on its own, so a session whose opening failed halfway is cleaned up too.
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

// Works with the sweep period below: an unused model goes at the first check at or after 300
// seconds. If last used 10 seconds after the sweeper started, it is 290 seconds idle at the
// 300-second check and stays, then goes at about 360.
constexpr auto kKokoroIdleLimit = std::chrono::seconds(300);
constexpr auto kKokoroSweepPeriod = std::chrono::seconds(60);
// No synthesis waits for the model without bound: a run stuck elsewhere
// makes the next caller fail with a sentence instead.
constexpr auto kKokoroLoadedWait = std::chrono::seconds(60);
// Bytes in one style row: kKokoroStyleSize floats of four bytes each.
constexpr std::size_t kKokoroVoiceRowBytes = kKokoroStyleSize * 4;
constexpr std::size_t kKokoroShoutedLetters = 5;

constexpr std::string_view kKokoroBusy = "The voice engine is busy; try again in a moment.";
constexpr std::string_view kKokoroModelMissing
    = "The Kokoro voice model isn't downloaded yet. Get it in Settings \u2192 Voice & audio.";

// An engine with a clock of its own uses that one, so time can be controlled from outside. The
// others share one system clock, created on the first call.
rt::Clock& kokoro_clock(TtsEngine& engine)
{
    static auto const real = rt::system_clock();
    return engine.clock ? *engine.clock : *real;
}

// May return a lock that is not owned, when the wait ran out. Every caller has to test owns_lock()
// before it touches engine.loaded.
std::unique_lock<std::timed_mutex> kokoro_lock_loaded(TtsEngine& engine)
{
    std::unique_lock lock(engine.loaded_mutex, std::defer_lock);
    (void)lock.try_lock_for(kKokoroLoadedWait);
    return lock;
}

// The phoneme symbols the model has ids for.
struct KokoroVocabularyEntry {
    char32_t symbol;
    std::int64_t id;
};

// Listed by id, with gaps. The array size must equal the number of entries: a larger size would
// leave zeroed entries at the end, which would give U+0000 the id 0.
constexpr std::array<KokoroVocabularyEntry, 112> kKokoroVocabulary { {
    { U';', 1 }, { U':', 2 }, { U',', 3 }, { U'.', 4 }, { U'!', 5 }, { U'?', 6 }, { U'\u2014', 9 },
    { U'\u2026', 10 }, { U'"', 11 }, { U'\u201C', 14 }, { U'\u201D', 15 }, { U' ', 16 }, { U'\u0303', 17 },
    { U'\u02A3', 18 }, { U'\u02A5', 19 }, { U'\u02A6', 20 }, { U'\u02A8', 21 }, { U'\u1D5D', 22 },
    { U'\uAB67', 23 }, { U'A', 24 }, { U'I', 25 }, { U'O', 31 }, { U'Q', 33 }, { U'S', 35 }, { U'T', 36 },
    { U'W', 39 }, { U'Y', 41 }, { U'\u1D4A', 42 }, { U'a', 43 }, { U'b', 44 }, { U'c', 45 }, { U'd', 46 },
    { U'e', 47 }, { U'f', 48 }, { U'h', 50 }, { U'i', 51 }, { U'j', 52 }, { U'k', 53 }, { U'l', 54 },
    { U'm', 55 }, { U'n', 56 }, { U'o', 57 }, { U'p', 58 }, { U'q', 59 }, { U'r', 60 }, { U's', 61 },
    { U't', 62 }, { U'u', 63 }, { U'v', 64 }, { U'w', 65 }, { U'x', 66 }, { U'y', 67 }, { U'z', 68 },
    { U'\u0251', 69 }, { U'\u0250', 70 }, { U'\u0252', 71 }, { U'\u00E6', 72 }, { U'\u03B2', 75 },
    { U'\u0254', 76 }, { U'\u0255', 77 }, { U'\u00E7', 78 }, { U'\u0256', 80 }, { U'\u00F0', 81 },
    { U'\u02A4', 82 }, { U'\u0259', 83 }, { U'\u025A', 85 }, { U'\u025B', 86 }, { U'\u025C', 87 },
    { U'\u025F', 90 }, { U'\u0261', 92 }, { U'\u0265', 99 }, { U'\u0268', 101 }, { U'\u026A', 102 },
    { U'\u029D', 103 }, { U'\u026F', 110 }, { U'\u0270', 111 }, { U'\u014B', 112 }, { U'\u0273', 113 },
    { U'\u0272', 114 }, { U'\u0274', 115 }, { U'\u00F8', 116 }, { U'\u0278', 118 }, { U'\u03B8', 119 },
    { U'\u0153', 120 }, { U'\u0279', 123 }, { U'\u027E', 125 }, { U'\u027B', 126 }, { U'\u0281', 128 },
    { U'\u027D', 129 }, { U'\u0282', 130 }, { U'\u0283', 131 }, { U'\u0288', 132 }, { U'\u02A7', 133 },
    { U'\u028A', 135 }, { U'\u028B', 136 }, { U'\u028C', 138 }, { U'\u0263', 139 }, { U'\u0264', 140 },
    { U'\u03C7', 142 }, { U'\u028E', 143 }, { U'\u0292', 147 }, { U'\u0294', 148 }, { U'\u02C8', 156 },
    { U'\u02CC', 157 }, { U'\u02D0', 158 }, { U'\u02B0', 162 }, { U'\u02B2', 164 }, { U'\u2193', 169 },
    { U'\u2192', 171 }, { U'\u2197', 172 }, { U'\u2198', 173 }, { U'\u1D7B', 177 },
} };

// Sorted by symbol at compile time, because the binary search in kokoro_token_id needs that order
// and the table above is in id order.
constexpr auto kKokoroVocabularySorted = [] {
    auto sorted = kKokoroVocabulary;
    std::ranges::sort(sorted, {}, &KokoroVocabularyEntry::symbol);
    return sorted;
}();

std::optional<std::int64_t> kokoro_token_id(char32_t symbol)
{
    // lower_bound finds the first symbol not less than the one asked for, so equality still has to
    // be tested. A plain 'g' has no entry: the search lands on 'h', the symbols differ and the
    // result is nullopt.
    auto const found = std::ranges::lower_bound(kKokoroVocabularySorted, symbol, {}, &KokoroVocabularyEntry::symbol);
    if (found == kKokoroVocabularySorted.end() || found->symbol != symbol)
        return std::nullopt;
    return found->id;
}

// True for a word with at least five letters, all upper case. Characters that are not letters are
// skipped: "HELLO!" has five letters and counts, "DON'T" has four and does not. A letter without
// case, as in Chinese, makes the word not shouted.
bool kokoro_is_shouted(std::string_view word)
{
    std::size_t letters = 0;
    std::size_t i = 0;
    while (i < word.size()) {
        auto const c = static_cast<UChar32>(next_code_point(word, i));
        if (!u_isUAlphabetic(c))
            continue;
        if (!u_isUUppercase(c))
            return false;
        ++letters;
    }
    return letters >= kKokoroShoutedLetters;
}

#if QV_KOKORO_HAVE_ONNX

// Owns one runtime object of the kind `Release` frees.
template <class T, auto Release>
class KokoroOwned {
public:
    explicit KokoroOwned(OrtApi const& api)
        : m_api(&api)
    {
    }
    ~KokoroOwned()
    {
        if (m_value)
            (m_api->*Release)(m_value);
    }
    KokoroOwned(KokoroOwned const&) = delete;
    KokoroOwned& operator=(KokoroOwned const&) = delete;
    // For the runtime's create calls, which write the new object here. Fill it once per owner, as
    // a second write would lose the first object without releasing it.
    T** out() { return &m_value; }
    T* get() const { return m_value; }

private:
    // Release functions are members of the runtime's function table, so the owner needs the table
    // to free its value.
    OrtApi const* m_api;
    T* m_value = nullptr;
};

using KokoroSessionOptions = KokoroOwned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using KokoroValue = KokoroOwned<OrtValue, &OrtApi::ReleaseValue>;
using KokoroShape = KokoroOwned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// Opens a model file and gathers what later runs need. Each failure returns a sentence with the
// runtime's own text, and whatever was created up to then is freed by its owner.
Result<std::shared_ptr<KokoroSession>> kokoro_open_session(fs::path const& path, std::string const& model)
{
    auto runtime = onnx_runtime();
    if (!runtime)
        return std::unexpected("ONNX init failed: " + runtime.error());
    OrtApi const& api = *(*runtime)->api;
    auto fail = [&](std::string const& prefix, OrtStatus* status) -> Result<std::shared_ptr<KokoroSession>> {
        return std::unexpected(prefix + onnx_status_text(api, status));
    };
    KokoroSessionOptions options(api);
    if (OrtStatus* status = api.CreateSessionOptions(options.out()))
        return fail("ONNX init failed: ", status);
    if (OrtStatus* status = api.SetSessionLogSeverityLevel(options.get(), 2))
        return fail("ONNX log level setup failed: ", status);
    if (OrtStatus* status = api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT))
        return fail("ONNX optimization setup failed: ", status);

    std::string const load_failure = "Failed to load the Kokoro model '" + model + "': ";
    // Created before the runtime calls, so an early return below releases the handles already
    // filled in.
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
    // Copied before the allocator takes the C string back. A failure to free that string is
    // ignored, as the session is usable without it.
    session->output_name = name ? name : "";
    (void)onnx_status_text(api, api.AllocatorFree(allocator, name));
    return session;
}

// Runs the model once and returns a copy of its samples. The tensors only wrap the caller's ids
// and the local style and speed, so this memory has to stay alive and unmoved until Run returns.
Result<std::vector<float>> kokoro_run(KokoroSession& session, std::vector<std::int64_t>& ids,
    std::span<float const> style_row, float speed, KokoroRunOptions const* run_options)
{
    OrtApi const& api = *session.api;
    auto fail = [&](char const* prefix, OrtStatus* status) -> Result<std::vector<float>> {
        return std::unexpected(prefix + onnx_status_text(api, status));
    };
    std::array<float, kKokoroStyleSize> style {};
    // Copied because the tensor call wants writable memory and the row is const. The row must not
    // be longer than kKokoroStyleSize, or the copy would run past the array; kokoro_synthesize
    // passes exactly that many.
    std::ranges::copy(style_row, style.begin());
    // A batch of one: five tokens with a 0 at each end give the shape {1, 7}.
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

    // Names and values are matched by position, so both arrays must keep the same order.
    std::array<char const*, 3> const input_names { "input_ids", "style", "speed" };
    std::array<OrtValue const*, 3> const inputs { ids_value.get(), style_value.get(), speed_value.get() };
    char const* output_name = session.output_name.c_str();
    KokoroValue output(api);
    // The output starts as null, which makes the runtime allocate it. With run options given,
    // terminate() called from another thread makes this return a failure status.
    if (OrtStatus* status = api.Run(session.session, run_options ? run_options->get() : nullptr,
            input_names.data(), inputs.data(), inputs.size(), &output_name, 1, output.out()))
        return fail("Kokoro inference failed: ", status);

    KokoroShape shape(api);
    if (OrtStatus* status = api.GetTensorTypeAndShape(output.get(), shape.out()))
        return fail("Reading audio output failed: ", status);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (OrtStatus* status = api.GetTensorElementType(shape.get(), &type))
        return fail("Reading audio output failed: ", status);
    // Checked before the cast below, which would otherwise read another element type as floats.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return std::unexpected(std::string("Reading audio output failed: the output does not hold 32-bit floats"));
    std::size_t count = 0;
    if (OrtStatus* status = api.GetTensorShapeElementCount(shape.get(), &count))
        return fail("Reading audio output failed: ", status);
    // An empty output is a valid, silent result, and no data pointer is asked for.
    if (count == 0)
        return std::vector<float> {};
    void* data = nullptr;
    if (OrtStatus* status = api.GetTensorMutableData(output.get(), &data))
        return fail("Reading audio output failed: ", status);
    auto const* samples = static_cast<float const*>(data);
    // Copied out, since the buffer belongs to `output` and is freed on return.
    return std::vector<float>(samples, samples + count);
}

#else

// Without the runtime's headers, loading and running fail with a sentence, so the callers below
// compile and behave the same in both builds.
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

// Follows symbolic links, so a link to a regular file counts. A path that cannot be examined is
// treated as not there.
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
    // Same model: at most the voice is swapped and the session is kept, which saves the costly
    // load.
    if (engine.loaded && engine.loaded->model == request.model) {
        if (engine.loaded->voice_id != request.voice) {
            // Loaded into a local first, so a missing or corrupt voice file leaves the old voice
            // and its id in place, still matching.
            auto voice = QV_TRY(load_voice_file(folder, request.voice));
            engine.loaded->voice = std::move(voice);
            engine.loaded->voice_id = request.voice;
        }
        return {};
    }
    // The old model goes before the new one is opened, so two are not in memory together. If a
    // step below fails, nothing stays loaded and the next request starts afresh.
    engine.loaded.reset();
    // Comes before the name becomes part of a path.
    QV_TRY(validate_model_filename(request.model));
    auto const path = folder / request.model;
    if (!kokoro_is_regular_file(path))
        return std::unexpected(std::string(kKokoroModelMissing));
    auto session = QV_TRY(kokoro_open_session(path, request.model));
    auto voice = QV_TRY(load_voice_file(folder, request.voice));
    // Stored only when both session and voice are ready, so engine.loaded is either complete or
    // empty.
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
    // Reports the runtime's error as it stands, without a prefix.
    auto runtime = onnx_runtime();
    if (!runtime)
        return std::unexpected(runtime.error());
    OrtApi const& api = *(*runtime)->api;
    OrtRunOptions* options = nullptr;
    if (OrtStatus* status = api.CreateRunOptions(&options))
        return std::unexpected(onnx_status_text(api, status));
    return std::shared_ptr<KokoroRunOptions>(new KokoroRunOptions(options));
#else
    return std::unexpected(std::string("this build has no ONNX Runtime headers"));
#endif
}

// Takes ownership: the destructor releases the options.
KokoroRunOptions::KokoroRunOptions(OrtRunOptions* options)
    : m_options(options)
{
}

KokoroRunOptions::~KokoroRunOptions()
{
#if QV_KOKORO_HAVE_ONNX
    // Only made once the runtime is bound, so this finds it.
    if (auto runtime = onnx_runtime(); runtime && m_options)
        (*runtime)->api->ReleaseRunOptions(m_options);
#endif
}

// Asks a run using these options to stop; it is meant to be called from another thread while
// kokoro_run is blocked in Run. The flag stays set, so a later run with the same options ends as
// well.
void KokoroRunOptions::terminate()
{
#if QV_KOKORO_HAVE_ONNX
    if (auto runtime = onnx_runtime(); runtime && m_options)
        (void)onnx_status_text(*(*runtime)->api, (*runtime)->api->RunOptionsSetTerminate(m_options));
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
    // A folder that already exists is not an error, so this can run on each call.
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected("Couldn't create kokoro dir: " + os_error_text(error));
    return folder;
}

Result<std::vector<float>> decode_voice_file(std::string_view id, std::span<std::uint8_t const> bytes)
{
    // Accepts whole rows only, and at least one. kokoro_synthesize relies on this when it computes
    // rows - 1.
    if (bytes.empty() || bytes.size() % kKokoroVoiceRowBytes != 0)
        return std::unexpected("Voice file '" + std::string(id) + "' looks corrupt.");
    std::vector<float> floats(bytes.size() / 4);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        std::uint32_t bits = 0;
        // Builds each value from its lowest byte up, whatever the host's byte order. The bytes 00
        // 00 80 3F give 0x3F800000, which is 1.0.
        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
        floats[i] = std::bit_cast<float>(bits);
    }
    return floats;
}

Result<std::vector<float>> load_voice_file(fs::path const& folder, std::string_view id)
{
    // Refused before the id becomes part of a file name. The ".." test matches anywhere, so an id
    // such as "a..b" is refused too.
    if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos
        || id.find("..") != std::string_view::npos)
        return std::unexpected(std::string("Invalid voice id."));
    std::string const name(id);
    auto const path = folder / (name + ".bin");
    if (!kokoro_is_regular_file(path))
        return std::unexpected("Voice '" + name + "' isn't downloaded. Get it in Settings \u2192 Voice & audio.");
    auto const read_failure = [&](int code) {
        return "Couldn't read voice '" + name + "': " + os_error_text(std::error_code(code, std::generic_category()));
    };
    // Cleared so that an older error is not reported as this one's cause. If the stream fails
    // without setting errno, EIO is used instead.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(read_failure(errno != 0 ? errno : EIO));
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad())
        return std::unexpected(read_failure(errno != 0 ? errno : EIO));
    return decode_voice_file(id, bytes);
}

// Text

std::string lowercase_shouted_words(std::string_view text)
{
    // Rebuilds the text with shouted words in lower case and all white space unchanged: "PLEASE
    // stop NOW" becomes "please stop NOW", as NOW has only three letters. The root locale keeps
    // the result independent of the user's language settings.
    std::string out;
    out.reserve(text.size());
    auto const append_word = [&](std::string_view word) {
        if (kokoro_is_shouted(word))
            icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
                .toLower(icu::Locale::getRoot())
                .toUTF8String(out);
        else
            out += word;
    };
    // Pieces end just after each white-space character; the word of a piece
    // is what comes before that character.
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Remembered because next_code_point moves i past the character, which may take several
        // bytes.
        std::size_t const at = i;
        if (is_unicode_white_space(next_code_point(text, i))) {
            append_word(text.substr(word_start, at - word_start));
            out += text.substr(at, i - at);
            word_start = i;
        }
    }
    // The last word has no white space after it, so the loop does not reach it. For empty text
    // this appends nothing.
    append_word(text.substr(word_start));
    return out;
}

std::vector<std::int64_t> kokoro_token_ids(std::string_view phonemes)
{
    std::vector<std::int64_t> ids;
    std::size_t i = 0;
    // Symbols without an id are skipped and do not count towards the limit. Once kKokoroMaxTokens
    // ids are collected, the rest of the phonemes is dropped without an error.
    while (i < phonemes.size() && ids.size() < kKokoroMaxTokens) {
        if (auto const id = kokoro_token_id(next_code_point(phonemes, i)))
            ids.push_back(*id);
    }
    return ids;
}

std::string samples_to_le_bytes(std::span<float const> samples)
{
    std::string bytes;
    bytes.reserve(samples.size() * 4);
    for (float const sample : samples) {
        // The reverse of decode_voice_file: the lowest byte goes first, so 1.0 becomes 00 00 80 3F
        // on any host.
        auto const bits = std::bit_cast<std::uint32_t>(sample);
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFFU));
    }
    return bytes;
}

// Synthesis

Result<std::vector<float>> kokoro_synthesize(TtsEngine& engine, fs::path const& folder, TtsSynthArgs const& request,
    KokoroRunOptions const* run_options)
{
    std::string const text = lowercase_shouted_words(request.text);
    std::string phonemes;
    {
        // Held for the conversion only, so another request can convert its text while this one
        // waits for the model or runs it.
        std::lock_guard lock(engine.phonemizer_mutex);
        // Built on first use. A failure stores nothing, so the next request tries again.
        if (!engine.phonemizer) {
            auto built = KokoroPhonemizer::create();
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
    // Text with nothing to pronounce gives empty audio, and this comes before any model or voice
    // file is looked at.
    if (tokens.empty())
        return std::vector<float> {};
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size() + 2);
    // A 0 frames the sequence at both ends, so ids is two longer than tokens. The style row below
    // is chosen by the unframed count.
    ids.push_back(0);
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    ids.push_back(0);

    // Held until the samples are returned, so neither forget_model nor the sweeper can drop the
    // session during the run, and runs on one engine follow one another.
    auto lock = kokoro_lock_loaded(engine);
    if (!lock.owns_lock())
        return std::unexpected(std::string(kKokoroBusy));
    QV_TRY(kokoro_prepare(engine, folder, request));
    auto& loaded = *engine.loaded;
    std::size_t const rows = loaded.voice.size() / kKokoroStyleSize;
    // The style row follows the token count and stops at the last row. With 3 rows, 1 token takes
    // row 1 and 10 tokens take row 2. The subtraction cannot wrap, as a decoded voice has at least
    // one row.
    std::size_t const row = std::min(rows - 1, tokens.size());
    std::span<float const> const style(loaded.voice.data() + row * kKokoroStyleSize, kKokoroStyleSize);
    // No speed means 1.0, and a request for 3.0 runs at 2.0.
    float const speed = std::clamp(request.speed.value_or(1.0F), 0.5F, 2.0F);
    auto samples = QV_TRY(kokoro_run(*loaded.session, ids, style, speed, run_options));
    // Stamped after the run, so the idle time counts from its end and not from its start. A failed
    // run leaves the older stamp.
    loaded.last_used = kokoro_clock(engine).now();
    return samples;
}

Result<std::vector<float>> synthesize_with_app(shell::Shell& app, TtsSynthArgs const& request)
{
    auto* engine = app.try_state<TtsEngine>();
    if (engine == nullptr)
        return std::unexpected(std::string("The voice engine is not running."));
    auto folder = QV_TRY(kokoro_dir(platform::AppDirs::current(), app.context().identifier));
    return kokoro_synthesize(*engine, folder, request);
}

// Lifetime

void forget_model(TtsEngine& engine, std::string_view model)
{
    std::shared_ptr<KokoroSession> dropped; // Released after the lock.
    auto lock = kokoro_lock_loaded(engine);
    // Giving up leaves the model in memory and its file possibly in use; the caller gets no
    // result, only the log tells.
    if (!lock.owns_lock()) {
        log::warn("voice", "the Kokoro model stayed loaded: a synthesis held it too long",
            { { "model", std::string(model) } });
        return;
    }
    if (engine.loaded && engine.loaded->model == model) {
        // Moved out first, so that reset() under the lock frees only the voice and the names, and
        // the session itself goes with `dropped`.
        dropped = std::move(engine.loaded->session);
        engine.loaded.reset();
    }
}

// Keeps the sweeper from unloading the model. Each call needs a matching release_engine, or the
// count never returns to 0.
void hold_engine(TtsEngine& engine)
{
    engine.activeSessions.fetch_add(1);
}

void release_engine(TtsEngine& engine)
{
    // Counted down before the wait for the lock, so the hold ends even when that wait runs out.
    engine.activeSessions.fetch_sub(1);
    auto lock = kokoro_lock_loaded(engine);
    // Restarts the idle time, so a model stays for the full limit after a long session that made
    // no synthesis.
    if (lock.owns_lock() && engine.loaded)
        engine.loaded->last_used = kokoro_clock(engine).now();
}

// Returns true only when a model was really unloaded. A held engine is answered before the lock is
// tried, so a check during a session does not wait.
bool sweep_idle_kokoro_model(TtsEngine& engine)
{
    if (engine.activeSessions.load() != 0)
        return false;
    std::shared_ptr<KokoroSession> dropped; // Released after the lock.
    auto lock = kokoro_lock_loaded(engine);
    if (!lock.owns_lock() || !engine.loaded)
        return false;
    // A model idle for 299 seconds stays; at 300 it goes.
    auto const now = kokoro_clock(engine).now();
    // A last use in the future counts as not yet idle.
    if (now < engine.loaded->last_used || now - engine.loaded->last_used < kKokoroIdleLimit)
        return false;
    dropped = std::move(engine.loaded->session);
    engine.loaded.reset();
    log::info("voice", "unloaded the idle Kokoro model");
    return true;
}

namespace {

// The sweeper's timer chain: each check arms the next one, until stopped.
// stop() also waits for a check that is under way, so nothing of it runs
// once its owner has stopped it.
struct KokoroSweeper : std::enable_shared_from_this<KokoroSweeper> {
    // References, not owners: the runtime and the engine must outlive the sweeper until stop() has
    // returned.
    rt::Runtime& runtime;
    TtsEngine& engine;
    std::mutex mutex;
    std::condition_variable idle;
    bool stopped = false;
    // True while a sweep runs outside the mutex; stop() waits for it to become false.
    bool checking = false;
    rt::TimerHandle timer;

    KokoroSweeper(rt::Runtime& r, TtsEngine& e)
        : runtime(r)
        , engine(e)
    {
    }

    void arm()
    {
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        // The timer holds only a weak pointer, so it does not keep the sweeper alive. If the stop
        // function is dropped without being called, the timer finds nothing and the chain ends.
        timer = runtime.call_after(kKokoroSweepPeriod, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->check();
        });
    }

    void check()
    {
        {
            // Released before the sweep, which can wait a full minute for the model's lock, so
            // stop() can set its flag meanwhile.
            std::lock_guard lock(mutex);
            if (stopped)
                return;
            checking = true;
        }
        (void)sweep_idle_kokoro_model(engine);
        {
            std::lock_guard lock(mutex);
            checking = false;
        }
        idle.notify_all();
        // Tests `stopped` again under the mutex, so a stop that came during the sweep prevents the
        // next timer.
        arm();
    }

    void stop()
    {
        // The flag is set before the cancel, so a timer that is already firing sees it and does
        // nothing. The wait gives the mutex back while it sleeps, which lets check() clear
        // `checking`; it lasts 65 seconds at most.
        std::unique_lock lock(mutex);
        stopped = true;
        timer.cancel();
        // A check waits at most as long as a synthesis may hold the model.
        idle.wait_for(lock, kKokoroLoadedWait + std::chrono::seconds(5), [this] { return !checking; });
    }
};

} // namespace

std::function<void()> start_kokoro_idle_sweeper(rt::Runtime& runtime, TtsEngine& engine)
{
    // The shared owner must exist before arm(), because weak_from_this gives an empty pointer
    // without one. That is why the constructor does not arm the timer.
    auto sweeper = std::make_shared<KokoroSweeper>(runtime, engine);
    sweeper->arm();
    // The returned function keeps the sweeper alive, so the caller has to hold on to it for as
    // long as sweeping should go on.
    return [sweeper] { sweeper->stop(); };
}

} // namespace quorval

namespace quorval::json {

template <>
struct Record<TtsSynthArgs> {
    // Speed is the one field marked to keep its default when absent; kokoro_synthesize reads an
    // empty speed as 1.0.
    static constexpr auto description = describe<TtsSynthArgs>("TtsSynthArgs", ArrayForm::Allowed,
        field("text", &TtsSynthArgs::text), field("voice", &TtsSynthArgs::voice),
        field("speed", &TtsSynthArgs::speed, WhenAbsent::KeepDefault), field("model", &TtsSynthArgs::model));
};

Result<TtsSynthArgs> Decoder<TtsSynthArgs>::decode(Json const& value)
{
    return decode_record<TtsSynthArgs>(value);
}

} // namespace quorval::json
