// What every fuzz target has: libFuzzer's entry point, which scripts/fuzz
// drives and the sanitizer build's replay driver calls once per corpus file,
// and the way a target fails when a property of the code under test does not
// hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

/// Runs the target on one input. Always returns 0: a fault aborts.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace quorval::fuzz {

/// Names the property on stderr and aborts when it does not hold; libFuzzer
/// (and the replay) report that as a crash with the input that caused it.
inline void check(bool holds, std::string_view property)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(property.size()), property.data());
    std::abort();
}

} // namespace quorval::fuzz
