// The whole output of OpenClaw, of which a turn takes the reply of the one
// JSON answer: any bytes give a reply or none, never a failure, and the
// reply is made of texts found in the output.
#include "fuzz_target.h"

#include "ai/openclaw_chat.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::ai;
    std::string_view const output(reinterpret_cast<char const*>(data), size);
    auto const reply = openclaw_output_reply(output);
    // Every text in a reply comes from the output; only the line feeds
    // between payload texts are added, one fewer than the texts.
    quorval::fuzz::check(reply.size() <= output.size() + output.size() / 2, "a reply is no longer than its sources");
    return 0;
}
