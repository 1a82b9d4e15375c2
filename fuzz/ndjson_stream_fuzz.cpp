// The newline-delimited JSON reader on a hostile body cut into pieces at chosen points.
#include "stream_split.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    quorval::fuzz::check_reader_against_cuts<quorval::ai::NdjsonReader>(data, size);
    return 0;
}
