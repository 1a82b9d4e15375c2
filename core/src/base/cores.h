// How many cores this process may run on, for sizing its thread pools.
// Inline, so that the modules built apart from the core (the compressor's
// qpdf module) size theirs the same way.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorval {

/// The cores of this process's affinity mask, not those of the machine: a
/// process pinned to two cores (taskset, a container's cpuset) would
/// otherwise start threads that only take turns with each other. At least 1.
[[nodiscard]] inline unsigned usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (int const count = CPU_COUNT(&set); count > 0)
            return static_cast<unsigned>(count);
    }
    // A mask larger than cpu_set_t (over 1024 cores) or no mask at all.
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace quorval
