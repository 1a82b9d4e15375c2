#include "voice/vad.h"

#include "base/log.h"
#include "voice/onnx_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#if __has_include(<onnxruntime_c_api.h>)
#include <onnxruntime_c_api.h>
#define QV_VAD_HAVE_ONNX 1
#else
#define QV_VAD_HAVE_ONNX 0
#endif

namespace quorval::voice {

namespace {

constexpr char kVadLogTarget[] = "voice";

float vad_smoothstep(float v)
{
    return v * v * (3.0F - 2.0F * v);
}

// ["a", "b"]: the names a model has, for the interface failure.
std::string vad_name_list(std::vector<std::string> const& names)
{
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    out += ']';
    return out;
}

bool vad_has_all(std::vector<std::string> const& names, std::initializer_list<std::string_view> wanted)
{
    return std::ranges::all_of(wanted, [&](std::string_view name) { return std::ranges::find(names, name) != names.end(); });
}

} // namespace

std::string_view vad_kind_name(VadKind kind)
{
    return kind == VadKind::silero ? "silero" : "energy";
}

VoiceActivityDetector::~VoiceActivityDetector() = default;

// Energy detector

float EnergyVad::process(std::span<float const> frame)
{
    // Eight independent partial sums: the frame's energy without a chain of
    // 512 dependent additions, and the same figure on every machine.
    std::size_t const count = frame.size();
    float lanes[8] = {};
    float energy = 0.0F;
    if (count > 0) {
        float const first = frame[0] - 0.95F * m_prev_sample;
        energy = first * first;
        std::size_t n = 1;
        for (; n + 8 <= count; n += 8) {
            for (std::size_t lane = 0; lane < 8; ++lane) {
                float const emphasised = frame[n + lane] - 0.95F * frame[n + lane - 1];
                lanes[lane] += emphasised * emphasised;
            }
        }
        for (; n < count; ++n) {
            float const emphasised = frame[n] - 0.95F * frame[n - 1];
            energy += emphasised * emphasised;
        }
        m_prev_sample = frame.back();
    }
    for (float lane : lanes)
        energy += lane;
    // A sample that is not a number would leave the floor not a number for
    // the rest of the session: such a frame counts as silence. Samples far
    // beyond full scale may overflow the sum: the loudest finite level.
    if (std::isnan(energy))
        energy = 0.0F;
    else if (std::isinf(energy))
        energy = std::numeric_limits<float>::max();

    float const rms = std::sqrt(energy / static_cast<float>(std::max<std::size_t>(frame.size(), 1)));
    float const level = rms <= 0.000001F ? -120.0F : 20.0F * std::log10(rms);

    if (!m_initialized) {
        m_noise_floor_db = std::max(level, -70.0F);
        m_initialized = true;
    } else if (m_noise_floor_db > level) {
        // Falls at once, rises slowly: speech must not lift the floor under itself.
        m_noise_floor_db = std::max(level, -70.0F);
    } else {
        m_noise_floor_db += std::min(level - m_noise_floor_db, 0.05F);
    }

    float const loudness = std::clamp((level + 62.0F) / 12.0F, 0.0F, 1.0F);
    float const above_floor = std::clamp((level - m_noise_floor_db - 5.0F) * 0.125F, 0.0F, 1.0F);
    return vad_smoothstep(loudness) * vad_smoothstep(above_floor);
}

// Silero detector

#if QV_VAD_HAVE_ONNX

struct SileroVad::Session {
    OrtApi const* api = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;

    ~Session()
    {
        if (memory)
            api->ReleaseMemoryInfo(memory);
        if (session)
            api->ReleaseSession(session);
    }
};

namespace {

using SileroOptions = OnnxOwned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using SileroValue = OnnxOwned<OrtValue, &OrtApi::ReleaseValue>;
using SileroShape = OnnxOwned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// The names of the session's inputs (or outputs), in the model's order.
Result<std::vector<std::string>> silero_names(OrtApi const& api, OrtSession* session, bool inputs)
{
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* status = api.GetAllocatorWithDefaultOptions(&allocator))
        return std::unexpected(onnx_status_text(api, status));
    std::size_t count = 0;
    OrtStatus* status = inputs ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count);
    if (status)
        return std::unexpected(onnx_status_text(api, status));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        status = inputs ? api.SessionGetInputName(session, i, allocator, &name)
                        : api.SessionGetOutputName(session, i, allocator, &name);
        if (status)
            return std::unexpected(onnx_status_text(api, status));
        names.emplace_back(name ? name : "");
        (void)onnx_status_text(api, api.AllocatorFree(allocator, name));
    }
    return names;
}

// The 32-bit float values of a tensor output.
Result<std::span<float const>> silero_floats(OrtApi const& api, OrtValue* value, char const* name)
{
    SileroShape shape(api);
    if (OrtStatus* status = api.GetTensorTypeAndShape(value, shape.out()))
        return std::unexpected(onnx_status_text(api, status));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (OrtStatus* status = api.GetTensorElementType(shape.get(), &type))
        return std::unexpected(onnx_status_text(api, status));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return std::unexpected(fmt::format("the output \"{}\" does not hold 32-bit floats", name));
    std::size_t count = 0;
    if (OrtStatus* status = api.GetTensorShapeElementCount(shape.get(), &count))
        return std::unexpected(onnx_status_text(api, status));
    void* data = nullptr;
    if (count > 0) {
        if (OrtStatus* status = api.GetTensorMutableData(value, &data))
            return std::unexpected(onnx_status_text(api, status));
    }
    return std::span<float const>(static_cast<float const*>(data), count);
}

} // namespace

Result<std::unique_ptr<SileroVad>> load_silero_vad(std::filesystem::path const& model)
{
    auto runtime = onnx_runtime();
    if (!runtime)
        return std::unexpected("ONNX init failed: " + runtime.error());
    OrtApi const& api = *(*runtime)->api;
    auto fail = [&](char const* prefix, OrtStatus* status) -> Result<std::unique_ptr<SileroVad>> {
        return std::unexpected(prefix + onnx_status_text(api, status));
    };

    SileroOptions options(api);
    if (OrtStatus* status = api.CreateSessionOptions(options.out()))
        return fail("ONNX init failed: ", status);
    if (OrtStatus* status = api.SetSessionLogSeverityLevel(options.get(), 2))
        return fail("ONNX log level setup failed: ", status);
    if (OrtStatus* status = api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT))
        return fail("ONNX optimization setup failed: ", status);
    // One thread each and no busy-waiting: one small run per 32 ms must not
    // keep a core spinning next to recognition and synthesis.
    if (OrtStatus* status = api.SetIntraOpNumThreads(options.get(), 1))
        return fail("ONNX thread setup failed: ", status);
    if (OrtStatus* status = api.SetInterOpNumThreads(options.get(), 1))
        return fail("ONNX thread setup failed: ", status);
    if (OrtStatus* status = api.AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"))
        return fail("ONNX thread setup failed: ", status);
    if (OrtStatus* status = api.AddSessionConfigEntry(options.get(), "session.inter_op.allow_spinning", "0"))
        return fail("ONNX thread setup failed: ", status);

    auto session = std::make_unique<SileroVad::Session>();
    session->api = &api;
    if (OrtStatus* status = api.CreateSession((*runtime)->env, model.c_str(), options.get(), &session->session))
        return fail("Couldn't load the speech detection model: ", status);

    auto inputs = silero_names(api, session->session, true);
    if (!inputs)
        return std::unexpected("Couldn't load the speech detection model: " + inputs.error());
    if (!vad_has_all(*inputs, { "input", "state", "sr" }))
        return std::unexpected(fmt::format("The speech detection model has an unexpected interface (inputs {}).",
                                           vad_name_list(*inputs)));
    auto outputs = silero_names(api, session->session, false);
    if (!outputs)
        return std::unexpected("Couldn't load the speech detection model: " + outputs.error());
    if (!vad_has_all(*outputs, { "output", "stateN" }))
        return std::unexpected(fmt::format("The speech detection model has an unexpected interface (outputs {}).",
                                           vad_name_list(*outputs)));

    if (OrtStatus* status = api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &session->memory))
        return fail("ONNX init failed: ", status);
    return std::unique_ptr<SileroVad>(new SileroVad(std::move(session)));
}

Result<float> SileroVad::run(std::size_t frame_size)
{
    OrtApi const& api = *m_session->api;
    auto failed = [&](OrtStatus* status) -> Result<float> { return std::unexpected(onnx_status_text(api, status)); };

    std::int64_t const input_shape[] = { 1, static_cast<std::int64_t>(kContextSize + frame_size) };
    std::int64_t const state_shape[] = { 2, 1, 128 };
    std::int64_t const rate_shape[] = { 1 };
    // The run reads the state from a copy, so a failed or odd answer leaves
    // the detector's own state as it was.
    m_state_in = m_state;

    SileroValue input(api), state(api), rate(api);
    if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(m_session->memory, m_input.data(),
                                                               m_input.size() * sizeof(float), input_shape, 2,
                                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, input.out()))
        return failed(status);
    if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(m_session->memory, m_state_in.data(),
                                                               m_state_in.size() * sizeof(float), state_shape, 3,
                                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, state.out()))
        return failed(status);
    if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(m_session->memory, &m_sample_rate, sizeof(m_sample_rate),
                                                               rate_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                               rate.out()))
        return failed(status);

    char const* const input_names[] = { "input", "state", "sr" };
    OrtValue const* const input_values[] = { input.get(), state.get(), rate.get() };
    char const* const output_names[] = { "output", "stateN" };
    OrtValue* output_values[] = { nullptr, nullptr };
    OrtStatus* status = api.Run(m_session->session, nullptr, input_names, input_values, 3, output_names, 2, output_values);
    SileroValue probability(api), next_state(api);
    *probability.out() = output_values[0];
    *next_state.out() = output_values[1];
    if (status)
        return failed(status);

    auto state_values = silero_floats(api, next_state.get(), "stateN");
    if (!state_values)
        return std::unexpected(state_values.error());
    // Any other size is the model's oddity, not a failure: the old state stays.
    if (state_values->size() == kStateSize)
        std::ranges::copy(*state_values, m_state.begin());
    auto output = silero_floats(api, probability.get(), "output");
    if (!output)
        return std::unexpected(output.error());
    return output->empty() ? 0.0F : output->front();
}

#else

struct SileroVad::Session { };

Result<std::unique_ptr<SileroVad>> load_silero_vad(std::filesystem::path const&)
{
    return std::unexpected(std::string("ONNX init failed: this build has no ONNX Runtime headers"));
}

Result<float> SileroVad::run(std::size_t)
{
    return std::unexpected(std::string("this build has no ONNX Runtime headers"));
}

#endif

SileroVad::SileroVad(std::unique_ptr<Session> session)
    : m_session(std::move(session))
{
    m_input.reserve(kInputCapacity);
}

SileroVad::~SileroVad() = default;

float SileroVad::process(std::span<float const> frame)
{
    m_input.clear();
    m_input.insert(m_input.end(), m_context.begin(), m_context.end());
    m_input.insert(m_input.end(), frame.begin(), frame.end());

    float probability = 0.0F;
    if (auto result = run(frame.size())) {
        probability = std::isfinite(*result) ? std::clamp(*result, 0.0F, 1.0F) : 0.0F;
    } else {
        log::warn(kVadLogTarget, "speech detection failed: " + result.error());
    }

    // The next frame sees the end of this one, whatever the run answered.
    // A frame shorter than the context shifts it on by that many samples.
    if (frame.size() >= kContextSize) {
        std::ranges::copy(frame.last(kContextSize), m_context.begin());
    } else {
        std::shift_left(m_context.begin(), m_context.end(), static_cast<std::ptrdiff_t>(frame.size()));
        std::ranges::copy(frame, m_context.end() - static_cast<std::ptrdiff_t>(frame.size()));
    }
    return probability;
}

void SileroVad::reset()
{
    m_state.fill(0.0F);
    m_context.fill(0.0F);
}

std::unique_ptr<VoiceActivityDetector> create_voice_activity_detector(std::optional<std::filesystem::path> const& model)
{
    if (!model)
        return std::make_unique<EnergyVad>();
    auto silero = load_silero_vad(*model);
    if (!silero) {
        log::warn(kVadLogTarget, "Silero VAD unavailable (" + silero.error() + "); using the energy detector");
        return std::make_unique<EnergyVad>();
    }
    return std::move(*silero);
}

} // namespace quorval::voice
