/*
 * Runs one worker loop that turns requests into clips. A piece waits until fewer than two clips
 * are pending, is synthesised, trimmed, resampled and padded, then pushed to the mixer's queue.
 * Another thread ends a run through the shared stop handle, and the mixer's generation number is
 * compared again between the slow steps, so a piece of an outdated reply is dropped at the next
 * check. The synthesizer holds the engine throughout, and a separate warm-up thread loads the
 * model early.
 */
#include "voice/synth.h"

#include "base/check.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "voice/kokoro.h"
#include "voice/model_caches.h"
#include "voice/resample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

namespace quorval {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void stop_synthesis(SynthStopHandle& handle)
{
    // The flag first: a run that has not begun yet sees it and is refused,
    // and one already going is cut short below.
    handle.cancelled.store(true);
    // The synthesis thread replaces `run_options` under this mutex, so the pointer cannot change
    // between the test and the call.
    std::lock_guard lock(handle.mutex);
    if (handle.run_options)
        handle.run_options->terminate();
}

static float clamp_reply_speed(float speed)
{
    // Tested first because comparisons with NaN are false, so std::clamp would hand NaN back.
    if (std::isnan(speed))
        return 1.0F;
    return std::clamp(speed, 0.5F, 2.0F);
}

static std::string model_tag_of(fs::path const& folder, std::string const& model)
{
    // The error-code overload does not throw. It returns the largest integer on failure, hence the
    // reset to 0 below. A 1200-byte "a.onnx" gives "a.onnx:1200".
    std::error_code error;
    auto size = fs::file_size(folder / model, error);
    if (error)
        size = 0;
    return model + ":" + std::to_string(size);
}

// The tag and the cache path read the members, since the parameters are already moved from. This
// relies on `m_folder` and `m_model` being declared before `m_model_tag` and `m_cache`.
VoiceSynth::VoiceSynth(std::shared_ptr<TtsEngine> engine, fs::path folder, std::string voice, float speed,
    std::string model)
    : m_engine(std::move(engine))
    , m_folder(std::move(folder))
    , m_voice(std::move(voice))
    , m_model(std::move(model))
    , m_model_tag(model_tag_of(m_folder, m_model))
    , m_speed(clamp_reply_speed(speed))
    , m_cache { m_folder / "phrases" }
{
    hold_engine(*m_engine);
}

// Balances the constructor's hold; copying is deleted, so each hold is released once. `m_engine`
// is still alive here, as members are destroyed after this body.
VoiceSynth::~VoiceSynth()
{
    release_engine(*m_engine);
}

Result<SynthAudio> synthesize_segment(VoiceSynth const& synth, std::string_view text, SynthStopHandle& stop)
{
    // Without a key the cache is neither read nor written, and the piece is simply synthesised.
    auto const key = voice::phrase_cache_key(synth.model_tag(), synth.voice(), synth.speed(), text);
    if (key) {
        if (auto cached = voice::phrase_cache_get(synth.phrase_cache(), *key))
            return SynthAudio { std::move(*cached), kKokoroSampleRate };
    }
    auto options = QV_TRY(KokoroRunOptions::create());
    {
        std::lock_guard lock(stop.mutex);
        stop.run_options = options;
    }
    // Must come after the options are stored. stop_synthesis sets the flag and then looks for
    // options, so a stop either finds the options above or has its flag seen here.
    if (stop.cancelled.load())
        return std::unexpected(std::string("cancelled"));
    TtsSynthArgs const request { std::string(text), synth.voice(), synth.speed(), synth.model() };
    auto samples = QV_TRY(kokoro_synthesize(synth.engine(), synth.folder(), request, options.get()));
    // A stopped run may have ended early without an error: never keep it.
    if (key && !stop.cancelled.load())
        voice::phrase_cache_put(synth.phrase_cache(), *key, samples);
    return SynthAudio { std::move(samples), kKokoroSampleRate };
}

std::function<Result<void>()> warm_voice_job(VoiceSynth const& synth)
{
    // Everything is captured by value, with the engine shared, so the job does not refer back to
    // `synth` while it runs on another thread.
    return [engine = synth.shared_engine(), folder = synth.folder(),
               request = TtsSynthArgs { "Hi.", synth.voice(), synth.speed(), synth.model() }]() -> Result<void> {
        // Runs without options, so stop_synthesis has nothing here to terminate.
        auto samples = kokoro_synthesize(*engine, folder, request);
        if (!samples)
            return std::unexpected(std::move(samples.error()));
        return {};
    };
}

// Returns a view into `samples`, not a copy, so the caller's buffer must outlive the result.
std::span<float const> trim_synth_silence(std::span<float const> samples, std::uint32_t rate)
{
    float peak = 0.0F;
    for (float const x : samples)
        peak = std::max(peak, std::abs(x));
    // The floor keeps faint noise from counting as sound: a peak of 0.5 gives 0.01, but a peak of
    // 0.01 would give 0.0002 and is raised to 0.001.
    float const threshold = std::max(0.02F * peak, 0.001F);
    auto const loud = [threshold](float x) { return std::abs(x) > threshold; };
    auto const first_it = std::ranges::find_if(samples, loud);
    // Covers empty input too. Past this point a loud sample exists, so the backward search must
    // find one.
    if (first_it == samples.end())
        return {};
    auto const last_it = std::ranges::find_if(samples.rbegin(), samples.rend(), loud);
    auto const first = static_cast<std::size_t>(first_it - samples.begin());
    // The distance from `last_it` to `rend()` counts the samples up to and including the loud one,
    // so its index is one less.
    auto const last = static_cast<std::size_t>(samples.rend() - last_it) - 1;
    std::size_t const lead = std::size_t(rate) * 30 / 1000;
    std::size_t const tail = std::size_t(rate) * 60 / 1000;
    // Taking the minimum first keeps the unsigned subtraction from wrapping. At 24000 Hz `lead` is
    // 720: a first loud sample at 500 starts at 0, one at 1000 starts at 280.
    std::size_t const start = first - std::min(first, lead);
    std::size_t const end = std::min(samples.size(), last + tail + 1);
    return samples.subspan(start, end - start);
}

// Decodes from the front, with next_code_point advancing `i`; gives 0 for empty text.
static char32_t last_scalar_value(std::string_view text)
{
    char32_t last = 0;
    for (std::size_t i = 0; i < text.size();)
        last = next_code_point(text, i);
    return last;
}

std::uint32_t pause_after_segment(std::string_view text)
{
    // Trimmed so that "Yes. " still ends in a full stop. A closing quotation mark after the stop
    // is the last character instead and gives 50.
    std::string_view const trimmed = trim_unicode_white_space(text);
    if (trimmed.empty())
        return 50;
    switch (last_scalar_value(trimmed)) {
    case U',':
    case U';':
    case U':':
    case U'\u2014':
        return 70;
    case U'.':
    case U'!':
    case U'?':
    case U'\u2026':
        return 160;
    default:
        return 50;
    }
}

namespace {

// Also bounds how long an idle worker takes to notice the stop flag.
constexpr auto kTtsReceiveWait = 50ms;
constexpr auto kTtsRetryStep = 10ms;

// The state of one "voice-tts" worker between its requests.
class VoiceTtsWorker {
public:
    // Keeps a reference to `inputs`, which must outlive the worker.
    explicit VoiceTtsWorker(VoiceTtsWorkerInputs& inputs)
        : m_in(inputs)
        , m_clock(inputs.clock ? inputs.clock : rt::system_clock())
    {
        QV_CHECK(m_in.mixer && m_in.clip_writer && m_in.stop_handle, "the voice-tts worker needs its shared handles");
        // A function supplied by the caller wins. The default one refers to `*m_in.synth`, so it
        // must not be called once that is reset.
        if (!m_in.synthesize && m_in.synth) {
            VoiceSynth const& synth = *m_in.synth;
            m_in.synthesize = [&synth](std::string_view text, SynthStopHandle& stop) {
                return synthesize_segment(synth, text, stop);
            };
        }
    }

    void run()
    {
        while (!stopped()) {
            auto request = m_in.requests.recv_for(kTtsReceiveWait, *m_clock);
            if (!request) {
                if (request.error() == rt::RecvError::Closed)
                    return;
                // A timeout is no error; it only leads back to the stop check.
                continue;
            }
            std::visit([this](auto& kind) { handle(kind); }, request->kind);
        }
    }

private:
    [[nodiscard]] bool stopped() const { return m_in.stop && m_in.stop->load(); }
    [[nodiscard]] bool voided(std::uint32_t generation) const
    {
        return stopped() || m_in.mixer->generation.load() != generation;
    }

    void send(VoiceEvent::Kind kind)
    {
        if (m_in.sink)
            m_in.sink(VoiceEvent { std::move(kind) });
    }

    // Takes the same queue as the clips, so it lands behind those pushed earlier. It is not
    // counted in `pendingClips`.
    void handle(SynthRequest::EndOfReply const& end) { push(voice::MixerClip::end_marker(end.generation)); }

    void handle(SynthRequest::Speak const& speak)
    {
        std::uint32_t const generation = speak.generation;
        // At most two clips wait ahead of the next piece, so a stopped reply
        // wastes little synthesis.
        while (m_in.mixer->pendingClips.load() >= 2) {
            if (voided(generation))
                return;
            rt::sleep_on(*m_clock, kTtsRetryStep);
        }
        if (voided(generation))
            return;
        if (!m_in.synthesize) {
            if (!m_reported_no_voice) {
                m_reported_no_voice = true;
                send(VoiceEvent::Error { "No voice is installed. Get one in Settings → Voice & audio.", false });
            }
            return;
        }
        SynthStopHandle& stop = *m_in.stop_handle;
        // Clears what an earlier stop left behind; otherwise synthesize_segment would refuse this
        // piece as cancelled.
        stop.cancelled.store(false);
        {
            std::lock_guard lock(stop.mutex);
            stop.run_options.reset();
        }
        // The reset above may have wiped a stop that came just before it, so a reply voided by
        // then is caught here.
        if (voided(generation))
            return;

        auto audio = m_in.synthesize(speak.text, stop);
        if (!audio) {
            // A stopped or voided piece fails by design; only a real failure is news.
            if (!voided(generation) && !stop.cancelled.load())
                send(VoiceEvent::Error { std::move(audio.error()), false });
            return;
        }
        // Synthesis can take long, and the reply may have been voided meanwhile.
        if (voided(generation))
            return;
        // The rate is copied out so that the lock is not held during resampling. Without a writer
        // there is no speaker, and the piece is dropped.
        std::uint32_t rate = 0;
        {
            std::lock_guard lock(m_in.clip_writer->mutex);
            if (!m_in.clip_writer->writer)
                return;
            rate = m_in.clip_writer->rate;
        }
        if (audio->samples.empty())
            return;
        auto const kept = trim_synth_silence(audio->samples, audio->sampleRate);
        if (kept.empty())
            return;
        std::vector<float> samples = voice::resample_sinc(kept, audio->sampleRate, rate);
        // Appends the pause as zeros at the speaker's rate: 160 ms at 48000 Hz is 7680 samples.
        // Multiplying before dividing keeps the fraction, and std::size_t gives the product room.
        samples.resize(samples.size() + std::size_t(rate) * pause_after_segment(speak.text) / 1000, 0.0F);
        push(voice::MixerClip::clip(std::move(samples), speak.segmentId, generation));
    }

    // Waits in short steps while the queue is full and the reply current;
    // the slot's lock is held only for one look or one write.
    void push(voice::MixerClip entry)
    {
        if (stopped())
            return;
        // Read before the loop, because a successful push moves `entry` away.
        bool const is_clip = !entry.is_end_marker();
        while (m_in.mixer->generation.load() == entry.generation) {
            {
                std::lock_guard lock(m_in.clip_writer->mutex);
                auto& writer = m_in.clip_writer->writer;
                if (!writer)
                    return;
                // Counted before it is visible, so the mixer never takes one off first.
                if (is_clip)
                    m_in.mixer->pendingClips.fetch_add(1);
                // A refused push leaves `entry` untouched, so the next round can offer it again;
                // only the count has to be undone.
                if (writer->try_push(std::move(entry)))
                    return;
                if (is_clip)
                    m_in.mixer->pendingClips.fetch_sub(1);
            }
            // Sleeps outside the lock, so others can reach the slot meanwhile.
            rt::sleep_on(*m_clock, kTtsRetryStep);
            if (stopped())
                return;
        }
    }

    VoiceTtsWorkerInputs& m_in;
    std::shared_ptr<rt::Clock> m_clock;
    bool m_reported_no_voice = false;
};

} // namespace

static void run_voice_warm(std::function<Result<void>()> const& job, rt::Clock& clock)
{
    auto const started = clock.now();
    auto const outcome = job();
    (void)outcome; // Only a head start: the first piece reports a real failure.
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
    log::info("voice", "voice ready in " + std::to_string(ms.count()) + " ms");
}

void voice_tts_worker(VoiceTtsWorkerInputs inputs)
{
    std::thread warm;
    if (inputs.synth) {
        auto clock = inputs.clock ? inputs.clock : rt::system_clock();
        try {
            warm = std::thread([job = warm_voice_job(*inputs.synth), clock] {
                set_current_thread_name("voice-warm");
                run_voice_warm(job, *clock);
            });
        } catch (std::system_error const&) {
            // Without the head start the first piece loads the model itself.
        }
    }
    {
        // The scope ends the worker before the inputs it refers to are cleared.
        VoiceTtsWorker worker(inputs);
        worker.run();
    }
    // Destroying a joinable std::thread would terminate the process. The warm-up is not
    // interruptible, so this may wait for it to finish.
    if (warm.joinable())
        warm.join();
    // The synthesizer goes last: dropping it lets the idle sweeper have the engine.
    inputs.synthesize = nullptr;
    inputs.synth.reset();
}

Result<std::thread> start_voice_tts_worker(VoiceTtsWorkerInputs inputs)
{
    try {
        // `mutable` lets the body move the inputs on; they hold a unique_ptr and cannot be copied.
        return std::thread([inputs = std::move(inputs)]() mutable {
            set_current_thread_name("voice-tts");
            voice_tts_worker(std::move(inputs));
        });
    } catch (std::system_error const& error) {
        return std::unexpected(error.code().message());
    }
}

} // namespace quorval
