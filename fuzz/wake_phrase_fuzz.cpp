// A transcript from the recogniser (the first line) against wake phrases
// from the front end (the other lines): a match's rest is the end of the
// transcript, starting at a letter or digit, without trailing white space;
// similarity stays between 0 and 1 and does not depend on the order.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "voice/transcript_text.h"
#include "voice/wake.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    using quorval::fuzz::check;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto const newline = input.find('\n');
    auto const transcript = input.substr(0, newline);
    std::vector<std::string> phrases;
    if (newline != std::string_view::npos) {
        input.remove_prefix(newline + 1);
        while (true) {
            auto const end = input.find('\n');
            phrases.emplace_back(input.substr(0, end));
            if (end == std::string_view::npos)
                break;
            input.remove_prefix(end + 1);
        }
    }

    if (auto const rest = voice::match_wake_phrase(transcript, phrases)) {
        auto const trimmed = trim_unicode_white_space(transcript);
        check(trimmed.ends_with(*rest), "the rest is the end of the transcript");
        if (!rest->empty()) {
            std::size_t i = 0;
            check(voice::is_transcript_letter_or_digit(next_code_point(*rest, i)), "the rest starts at a letter or digit");
        }
    }
    // Matching the default phrase as well changes nothing when a user phrase matched first.
    auto with_default = phrases;
    with_default.emplace_back(voice::kDefaultWakePhrase);
    auto const first = voice::match_wake_phrase(transcript, phrases);
    auto const second = voice::match_wake_phrase(transcript, with_default);
    check(!first || second, "adding a phrase never loses a match");

    if (!phrases.empty()) {
        float const forward = voice::word_similarity(transcript, phrases.front());
        float const backward = voice::word_similarity(phrases.front(), transcript);
        check(forward >= 0.0F && forward <= 1.0F, "similarity stays between 0 and 1");
        check(forward == backward, "similarity does not depend on the order");
    }
    (void)voice::check_wake_phrases(phrases);
    return 0;
}
