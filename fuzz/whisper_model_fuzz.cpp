// The Whisper model check on hostile bytes, read as a model file: it never
// reads outside the file, and it accepts a file only when the file starts
// with the ggml magic and holds at least its header, mel filters and one
// word count.
//
// Input: the file's bytes.
#include "fuzz_target.h"

#include "voice/whisper_model_check.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    quorval::voice::WhisperModelBytes const bytes {
        .size = size,
        .read = [data, size](std::uint64_t offset, std::span<unsigned char> out) {
            quorval::fuzz::check(offset <= size && out.size() <= size - offset, "reads stay inside the file");
            std::memcpy(out.data(), data + offset, out.size());
            return true;
        },
    };
    if (quorval::voice::check_whisper_model(bytes)) {
        quorval::fuzz::check(size >= 4 && std::memcmp(data, "lmgg", 4) == 0, "an accepted file is a ggml file");
        quorval::fuzz::check(size >= 48 + 8 + 80 * 201 * 4 + 4, "an accepted file holds its mel filters");
    }
    return 0;
}
