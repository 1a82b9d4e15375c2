// Pushed and captured audio on hostile samples (NaN, infinities, huge values)
// through the energy detector and the utterance detector: probabilities stay
// in 0..1, utterances stay within their length and carry a finite mean
// probability, and ids count up.
//
// Input: one byte of settings (mode, barge-in, echo canceller, hangover),
// then little-endian 32-bit float samples, repeated as one 160-sample block
// stream long enough to reach the length cut; the bytes in turn also steer
// the echo flag, listening and the occasional discard.
#include "fuzz_target.h"

#include "voice/utterance_detector.h"
#include "voice/vad.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    if (size < 5)
        return 0;
    std::uint8_t const control = data[0];
    auto const mode = static_cast<voice::VoiceSessionMode>((control & 1) ? 1 : 0);
    std::uint32_t const hangovers[] = { 450, 700, 1100, 448 };
    auto const settings = voice::UtteranceSettings::for_session(mode, hangovers[(control >> 1) & 3], (control & 8) != 0);
    bool const aec = (control & 16) != 0;

    std::vector<float> samples((size - 1) / 4);
    std::memcpy(samples.data(), data + 1, samples.size() * 4);

    voice::EnergyVad energy;
    for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
        float const p = energy.process(std::span(samples).subspan(at, 512));
        fuzz::check(p >= 0.0F && p <= 1.0F, "an energy probability is within 0..1");
    }

    voice::UtteranceDetector detector(settings, std::make_unique<voice::EnergyVad>());
    std::vector<float> const far { 0.05F, 0.2F };
    voice::UtteranceDetectorInputs inputs { .listening = true, .aec_active = aec, .far_levels = far };
    std::vector<voice::SessionAction> actions;
    std::vector<float> block(160);
    std::uint64_t last_id = 0; // Of the latest utterance; dropped ones use ids too.
    std::size_t const max_samples
        = voice::UtteranceDetector::kPreRollCapacity + (settings.max_utterance_ms / 32 + 2) * voice::UtteranceDetector::kFrameSamples;
    // 6000 blocks = 60 s: past the 30 s cut.
    for (std::size_t b = 0; b < 6000; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = samples[(b * block.size() + i) % samples.size()];
        std::uint8_t const steer = data[1 + b % (size - 1)];
        if ((steer & 0xF0) == 0xF0)
            inputs.listening = !inputs.listening;
        if (steer == 0x5A)
            (void)detector.discard_utterance(actions);
        detector.feed_block(block, (steer & 1) != 0, inputs, actions);
        for (auto const& action : actions) {
            if (auto const* u = std::get_if<voice::UtteranceAction>(&action)) {
                fuzz::check(u->utterance_id > last_id, "utterance ids count up");
                last_id = u->utterance_id;
                fuzz::check(u->samples.size() <= max_samples, "an utterance stays within its length");
                fuzz::check(std::isfinite(u->mean_probability) && u->mean_probability >= 0.0F
                                && u->mean_probability <= 1.0F + 1e-4F,
                            "the mean probability is within 0..1");
            } else if (auto const* p = std::get_if<voice::PartialAction>(&action)) {
                fuzz::check(p->utterance_id > last_id, "a partial belongs to the utterance being captured");
            } else if (std::holds_alternative<voice::SpeechStartAction>(action)) {
                fuzz::check(mode == voice::VoiceSessionMode::Conversation, "wake mode announces nothing");
            }
        }
        actions.clear();
        fuzz::check(!detector.in_speech() || detector.capturing(), "speech always has its utterance");
        fuzz::check(!std::isnan(detector.residual_echo()), "the residual echo is a number");
    }
    return 0;
}
