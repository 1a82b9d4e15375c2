#include "voice/utterance_detector.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorval::voice {

namespace {

constexpr std::uint32_t kUtteranceFrameMs = 32;
constexpr float kUtteranceEndThreshold = 0.35F;
constexpr float kUtteranceVoicedThreshold = 0.5F;
constexpr std::size_t kUtterancePreRollSamples = 4800;    // 300 ms before the voiced run.
constexpr std::size_t kUtteranceClosingSamples = 3200;    // 200 ms kept after the last voiced frame.
constexpr std::uint64_t kUtterancePartialEveryMs = 700;
constexpr std::uint32_t kBargeInConfirmMs = 400;
constexpr std::uint32_t kBargeInConfirmVoicedMs = 288;
constexpr std::uint32_t kBargeInRejectSilenceMs = 480;
constexpr std::uint32_t kBargeInRejectMs = 1500;
constexpr float kUtteranceNearSpeechFloorDb = -55.0F;
constexpr float kUtteranceDoubleTalkMarginDb = 8.0F;

// A level that is not a number (from samples that are not) counts as
// silence, so it can never reach the echo history and its sort.
float utterance_level_db(float rms)
{
    return rms > 0.000001F ? 20.0F * std::log10(rms) : -120.0F;
}

float utterance_rms(std::span<float const> samples)
{
    float sum = 0.0F;
    for (float sample : samples)
        sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(std::max<std::size_t>(samples.size(), 1)));
}

} // namespace

UtteranceSettings UtteranceSettings::for_session(VoiceSessionMode mode, std::uint32_t hangover_ms, bool barge_in)
{
    bool const wake = mode == VoiceSessionMode::Wake;
    return UtteranceSettings {
        .mode = mode,
        .hangover_ms = wake ? 500U : hangover_ms,
        .max_utterance_ms = wake ? 5000U : 30000U,
        .barge_in = barge_in,
    };
}

UtteranceDetector::UtteranceDetector(UtteranceSettings settings, std::unique_ptr<VoiceActivityDetector> vad)
    : m_settings(settings)
    , m_vad(std::move(vad))
    , m_pre_roll(kPreRollCapacity, 0.0F)
{
    m_accumulator.reserve(kFrameSamples + 160);
}

void UtteranceDetector::push_pre_roll(std::span<float const> block)
{
    for (float sample : block) {
        m_pre_roll[m_pre_roll_head] = sample;
        m_pre_roll_head = (m_pre_roll_head + 1) % kPreRollCapacity;
    }
    m_pre_roll_size = std::min(kPreRollCapacity, m_pre_roll_size + block.size());
}

void UtteranceDetector::feed_block(std::span<float const> block, bool echo_expected,
                                   UtteranceDetectorInputs const& inputs, std::vector<SessionAction>& actions)
{
    push_pre_roll(block);
    if (m_utterance)
        m_utterance->samples.insert(m_utterance->samples.end(), block.begin(), block.end());
    m_accumulator.insert(m_accumulator.end(), block.begin(), block.end());
    m_frame_echo = m_frame_echo || echo_expected;
    while (m_accumulator.size() >= kFrameSamples) {
        std::copy_n(m_accumulator.begin(), kFrameSamples, m_frame.begin());
        m_accumulator.erase(m_accumulator.begin(), m_accumulator.begin() + kFrameSamples);
        bool const echo = std::exchange(m_frame_echo, false);
        run_frame(echo, inputs, actions);
    }
}

void UtteranceDetector::run_frame(bool echo, UtteranceDetectorInputs const& inputs, std::vector<SessionAction>& actions)
{
    float const probability = m_vad->process(m_frame);

    float const rms = utterance_rms(m_frame);
    float const near_db = utterance_level_db(rms);
    // How far the microphone is above the speaker's own output: the echo
    // alone sits at a level the history learns; the user talking over it
    // rises above that.
    std::optional<float> ratio;
    if (inputs.aec_active && echo && !inputs.far_levels.empty()) {
        float const far_max = std::ranges::max(inputs.far_levels);
        if (far_max >= 1e-4F)
            ratio = std::clamp(near_db - utterance_level_db(far_max), -60.0F, 30.0F);
    }
    bool near_speech = rms > 0.000001F && near_db > kUtteranceNearSpeechFloorDb;
    if (ratio)
        near_speech = near_speech && m_history_count == kEchoHistorySize
            && *ratio > m_residual_echo + kUtteranceDoubleTalkMarginDb;

    // Returns from the frame after the echo learning that closes every frame.
    auto learn = [&] {
        if (ratio) {
            if (!near_speech)
                learn_echo_ratio(*ratio);
            else if (m_candidate)
                m_candidate_ratios.push_back(*ratio);
        } else {
            m_candidate_ratios.clear();
        }
    };
    if (!inputs.listening)
        return learn();

    // Without barge-in, the reply's echo (or the user over it) never starts an utterance.
    float const gated = (!m_settings.barge_in && echo && !m_in_speech) ? 0.0F : probability;

    if (m_utterance) {
        auto& utterance = *m_utterance;
        ++utterance.frames;
        utterance.prob_sum += gated;
        if (gated >= kUtteranceVoicedThreshold)
            ++utterance.voiced_frames;
        if (gated < kUtteranceEndThreshold) {
            ++utterance.tail_frames;
            utterance.tail_sum += gated;
        } else {
            utterance.tail_frames = 0;
            utterance.tail_sum = 0.0F;
        }
    }

    if (m_candidate) {
        m_candidate_ms += kUtteranceFrameMs;
        if (gated >= kUtteranceVoicedThreshold && near_speech) {
            m_candidate_voiced_ms += kUtteranceFrameMs;
            m_candidate_silence_ms = 0;
        } else {
            m_candidate_silence_ms += kUtteranceFrameMs;
        }
        if (m_candidate_ms >= kBargeInConfirmMs && m_candidate_voiced_ms >= kBargeInConfirmVoicedMs) {
            m_candidate = false;
            m_candidate_ratios.clear();
            actions.emplace_back(BargeInAction {});
        } else if (m_candidate_silence_ms >= kBargeInRejectSilenceMs || m_candidate_ms >= kBargeInRejectMs) {
            m_candidate = false;
            actions.emplace_back(DuckAction { .on = false });
            if (echo) {
                // Still hearing the reply: it was the echo after all. Leave no
                // trace but what its ratios teach about the echo.
                reset_speech_state();
                m_utterance.reset();
                for (float value : m_candidate_ratios)
                    learn_echo_ratio(value);
                m_candidate_ratios.clear();
                return learn();
            }
            // The reply has ended: the user goes on as ordinary speech.
            m_candidate_ratios.clear();
        }
    }

    bool const echo_start = inputs.aec_active && echo;
    float const start_threshold = echo_start ? 0.6F : 0.5F;
    std::uint32_t const min_voiced_ms = echo_start ? 192 : 160;

    if (m_in_speech) {
        m_speech_ms += kUtteranceFrameMs;
        m_gap = gated >= kUtteranceEndThreshold ? 0 : m_gap + kUtteranceFrameMs;
        std::optional<std::pair<std::size_t, bool>> end; // Trim in samples, truncated.
        if (m_gap >= m_settings.hangover_ms) {
            std::size_t const silence = static_cast<std::size_t>(m_gap / kUtteranceFrameMs) * kFrameSamples;
            end.emplace(silence > kUtteranceClosingSamples ? silence - kUtteranceClosingSamples : 0, false);
        } else if (m_speech_ms >= m_settings.max_utterance_ms) {
            end.emplace(0, true);
        }
        if (end) {
            reset_speech_state();
            m_candidate_ratios.clear();
            if (m_utterance) {
                Utterance utterance = std::move(*m_utterance);
                m_utterance.reset();
                auto const [trim, truncated] = *end;
                utterance.samples.resize(utterance.samples.size() > trim ? utterance.samples.size() - trim : 0);
                // The closing silence does not dilute the mean.
                float const mean = std::max(0.0F, utterance.prob_sum - utterance.tail_sum)
                    / static_cast<float>(std::max<std::uint32_t>(1, utterance.frames - utterance.tail_frames));
                actions.emplace_back(UtteranceAction {
                    .samples = std::move(utterance.samples),
                    .utterance_id = utterance.id,
                    .voiced_ms = utterance.voiced_frames * kUtteranceFrameMs,
                    .mean_probability = mean,
                    .truncated = truncated,
                });
            }
            return learn();
        }
    } else {
        if (gated >= start_threshold && near_speech) {
            ++m_start_run;
            m_speech_ms += kUtteranceFrameMs;
            m_gap = 0;
        } else if (m_start_run > 0) {
            // A start run survives one unvoiced frame, not two in a row.
            ++m_gap;
            if (m_gap == 1)
                ++m_start_run;
            else
                reset_speech_state();
        }
        if (m_speech_ms >= min_voiced_ms) {
            start_utterance(gated, echo, actions);
            return learn();
        }
    }

    if (m_settings.mode == VoiceSessionMode::Conversation && !m_candidate && m_utterance) {
        m_utterance->samples_since_partial += kFrameSamples;
        if (m_utterance->samples_since_partial * 1000 >= kUtterancePartialEveryMs * 16000) {
            m_utterance->samples_since_partial = 0;
            actions.emplace_back(PartialAction { .samples = m_utterance->samples, .utterance_id = m_utterance->id });
        }
    }
    learn();
}

void UtteranceDetector::start_utterance(float gated, bool echo, std::vector<SessionAction>& actions)
{
    m_in_speech = true;
    m_speech_ms = static_cast<std::uint32_t>(m_start_run * kUtteranceFrameMs);
    m_gap = 0;

    std::size_t const wanted = static_cast<std::size_t>(m_start_run) * kFrameSamples + kUtterancePreRollSamples;
    std::size_t const count = std::min(wanted, m_pre_roll_size);
    Utterance utterance;
    utterance.samples.reserve(count + static_cast<std::size_t>(m_settings.max_utterance_ms) * 16);
    std::size_t const first = (m_pre_roll_head + kPreRollCapacity - count) % kPreRollCapacity;
    for (std::size_t i = 0; i < count; ++i)
        utterance.samples.push_back(m_pre_roll[(first + i) % kPreRollCapacity]);
    utterance.id = m_next_utterance_id++;
    utterance.frames = static_cast<std::uint32_t>(m_start_run);
    utterance.voiced_frames = static_cast<std::uint32_t>(m_start_run);
    utterance.prob_sum = gated * static_cast<float>(m_start_run);
    m_utterance = std::move(utterance);

    if (m_settings.mode != VoiceSessionMode::Conversation)
        return;
    actions.emplace_back(SpeechStartAction { .during_playback = echo });
    if (echo && m_settings.barge_in) {
        actions.emplace_back(DuckAction { .on = true });
        m_candidate = true;
        m_candidate_ms = static_cast<std::uint32_t>(m_start_run * kUtteranceFrameMs);
        m_candidate_voiced_ms = m_candidate_ms;
        m_candidate_silence_ms = 0;
        m_candidate_ratios.clear();
    }
}

void UtteranceDetector::reset_speech_state()
{
    m_in_speech = false;
    m_speech_ms = 0;
    m_gap = 0;
    m_start_run = 0;
}

bool UtteranceDetector::discard_utterance(std::vector<SessionAction>& actions)
{
    if (m_candidate) {
        m_candidate = false;
        m_candidate_ratios.clear();
        actions.emplace_back(DuckAction { .on = false });
        reset_speech_state();
        m_utterance.reset();
        return false;
    }
    reset_speech_state();
    bool const had = m_utterance.has_value();
    m_utterance.reset();
    return had && m_settings.mode == VoiceSessionMode::Conversation;
}

void UtteranceDetector::reset_echo_history()
{
    m_history_start = 0;
    m_history_count = 0;
    m_candidate_ratios.clear();
    m_residual_echo = 0.0F;
}

void UtteranceDetector::learn_echo_ratio(float ratio)
{
    if (m_history_count < kEchoHistorySize) {
        m_history[(m_history_start + m_history_count) % kEchoHistorySize] = ratio;
        ++m_history_count;
    } else {
        m_history[m_history_start] = ratio;
        m_history_start = (m_history_start + 1) % kEchoHistorySize;
    }
    recompute_residual_echo();
}

void UtteranceDetector::recompute_residual_echo()
{
    std::size_t const n = m_history_count;
    if (n == 0)
        return;
    for (std::size_t i = 0; i < n; ++i)
        m_sorted[i] = m_history[(m_history_start + i) % kEchoHistorySize];
    std::sort(m_sorted.begin(), m_sorted.begin() + static_cast<std::ptrdiff_t>(n));
    m_residual_echo = m_sorted[std::min(n - 1, 3 * n / 4)];
}

} // namespace quorval::voice
