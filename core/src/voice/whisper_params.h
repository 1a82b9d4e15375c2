// The whisper.cpp settings every recognition of ours starts from: greedy
// decoding of one candidate, no text carried over from an earlier run, no
// timestamps, nothing printed, blank starts suppressed. Included only by the
// files that call whisper.cpp, so its header stays out of the rest.
#pragma once

#include <whisper.h>

#include <cstdint>

namespace quorval::voice {

inline whisper_full_params greedy_whisper_params(std::int32_t n_threads)
{
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = n_threads;
    params.translate = false;
    params.no_context = true;
    params.no_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    return params;
}

} // namespace quorval::voice
