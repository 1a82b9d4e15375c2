// The Kokoro engine's readers of outside bytes: a voice file's bytes are
// accepted exactly when they are a non-zero multiple of 1024 and then encode
// back to themselves; the same bytes read as a phoneme text give at most 510
// ids, each one the model has; as a request text, shouted words are lowered
// without touching the white space between them.
//
// Input: any bytes, used whole for each of the three.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "voice/kokoro.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

std::size_t kokoro_fuzz_white_space(std::string_view text)
{
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (quorval::is_unicode_white_space(quorval::next_code_point(text, i)))
            ++count;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    auto const voice = quorval::decode_voice_file("fuzz", { data, size });
    if (voice) {
        quorval::fuzz::check(size != 0 && size % 1024 == 0, "an accepted voice is whole rows");
        quorval::fuzz::check(voice->size() * 4 == size, "four bytes a float");
        quorval::fuzz::check(quorval::samples_to_le_bytes(*voice) == input, "the floats encode back to the bytes");
    } else {
        quorval::fuzz::check(size == 0 || size % 1024 != 0, "only a broken length is refused");
        quorval::fuzz::check(voice.error() == "Voice file 'fuzz' looks corrupt.", "the refusal is the corrupt sentence");
    }

    auto const ids = quorval::kokoro_token_ids(input);
    quorval::fuzz::check(ids.size() <= quorval::kKokoroMaxTokens, "at most 510 ids");
    quorval::fuzz::check(ids.size() <= size, "no more ids than bytes");
    for (std::int64_t const id : ids)
        quorval::fuzz::check(id >= 1 && id <= 177, "every id is one of the model's");

    if (quorval::is_valid_utf8(input)) {
        auto const lowered = quorval::lowercase_shouted_words(input);
        quorval::fuzz::check(quorval::is_valid_utf8(lowered), "the lowered text is UTF-8");
        quorval::fuzz::check(kokoro_fuzz_white_space(lowered) == kokoro_fuzz_white_space(input),
            "white space is kept");
    }
    return 0;
}
