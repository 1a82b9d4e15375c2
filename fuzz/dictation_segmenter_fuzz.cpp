// Pushed audio as the front end sends it (any 32-bit floats, NaN and
// infinities included, in blocks of any length at one of the input rates)
// through the dictation segmenter with recognition stubbed: it never
// transcribes an empty segment, sends `speech` at most once per segment and
// a `final` only as the last message of one, and while waiting keeps no more
// than the pre-roll and the onset frames.
#include "fuzz_target.h"

#include "voice/dictation_segmenter.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace {

class FuzzTranscriber final : public quorval::voice::DictationTranscriber {
public:
    quorval::voice::DictationRecognition transcribe(std::span<float const> samples) override
    {
        quorval::fuzz::check(!samples.empty(), "an empty segment is never transcribed");
        ++calls;
        // Always a text the filter keeps, so every segment that ends sends its final.
        return { "Some words were said here", 0.1F };
    }
    std::size_t calls = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    using quorval::fuzz::check;
    if (size < 2)
        return 0;
    constexpr std::array<std::uint32_t, 5> kRates { 16000, 44100, 48000, 8000, 22050 };
    std::uint32_t const rate = kRates[data[0] % kRates.size()];
    bool const mute_some = (data[1] & 1) != 0;

    auto queue = voice::DictationAudioQueue::for_rate(rate);
    std::size_t at = 2;
    std::size_t block_index = 0;
    while (at < size) {
        // A length byte, then that many samples, repeated so that a block is long enough to speak.
        std::size_t const wanted = data[at];
        ++at;
        std::size_t const floats = std::min(wanted, (size - at) / 4);
        std::vector<float> block;
        for (std::size_t i = 0; i < floats; ++i) {
            float value;
            std::memcpy(&value, data + at + 4 * i, 4);
            block.push_back(value);
        }
        at += 4 * floats;
        std::vector<float> repeated;
        for (int r = 0; r < 40; ++r)
            repeated.insert(repeated.end(), block.begin(), block.end());
        (void)queue.sender.send(std::move(repeated));
        ++block_index;
    }
    { auto gone = std::move(queue.sender); }

    std::atomic<bool> const stop { false };
    std::atomic<bool> const muted { mute_some && block_index % 2 == 0 };
    FuzzTranscriber transcriber;
    bool speech_in_segment = false;
    voice::SttEventSink const sink = [&](voice::SttEvent const& event) {
        if (std::holds_alternative<voice::SttEvent::Speech>(event.kind)) {
            check(!speech_in_segment, "one speech message per segment");
            speech_in_segment = true;
        } else if (std::holds_alternative<voice::SttEvent::Final>(event.kind)) {
            speech_in_segment = false;
        } else {
            check(std::holds_alternative<voice::SttEvent::Partial>(event.kind), "the segmenter sends only its kinds");
        }
        (void)voice::stt_event_text(event);
    };
    auto const segment = voice::process_dictation_audio(sink, queue.receiver, rate, transcriber, stop, muted);
    if (!segment.in_speech)
        check(segment.samples.size() <= segment.loud_frames * 320 + 4800, "waiting keeps the pre-roll only");
    voice::flush_dictation_segment(sink, transcriber, segment);
    return 0;
}
