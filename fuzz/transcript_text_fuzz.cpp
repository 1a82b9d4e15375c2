// A transcript as whisper.cpp returns it (or a language or vocabulary from
// the front end) through every text routine: each gives UTF-8 with single
// spaces and no space at either end, annotations never survive cleaning,
// dictation's filter keeps only what has words, and the no-speech mean stays
// a probability.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "voice/transcript_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check_collapsed(std::string_view text, std::string_view what)
{
    using quorval::fuzz::check;
    check(quorval::is_valid_utf8(text), what);
    check(text.find("  ") == std::string_view::npos, what);
    check(quorval::trim_unicode_white_space(text).size() == text.size(), what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto const cleaned = voice::clean_transcript(text);
    check_collapsed(cleaned, "a cleaned transcript is UTF-8 with single spaces");
    for (std::string_view const mark : { "(", ")", "[", "]", "*", "\u266A", "\u266B" })
        check(cleaned.find(mark) == std::string::npos, "no annotation mark survives cleaning");

    auto const words = voice::normalize_words(text);
    check_collapsed(words, "the word form is UTF-8 with single spaces");
    check(words.find('\'') == std::string::npos, "the word form has no apostrophe");

    for (float const no_speech : { 0.0F, 0.61F, 1.0F }) {
        auto const reported = voice::filter_dictation_text(text, no_speech);
        if (reported) {
            check(!reported->empty(), "a reported transcript is not empty");
            check(!voice::normalize_words(voice::clean_transcript(*reported)).empty(), "a reported transcript has words");
        }
        (void)voice::looks_like_no_speech(text, no_speech);
    }

    std::vector<voice::RecognizedSegment> segments;
    for (std::size_t at = 0; at < size; at += 7)
        segments.push_back({ at % 2 == 0 ? std::optional<std::string>(text.substr(at, 7)) : std::nullopt,
            static_cast<float>(data[at]) / 255.0F });
    float const mean = voice::mean_no_speech(segments);
    check(mean >= 0.0F && mean <= 1.0F + 1e-6F, "the no-speech mean stays between 0 and 1");

    (void)voice::check_recognition_language(text);
    (void)voice::check_vocabulary(text);
    return 0;
}
