#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorval {

unsigned usable_cores()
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
