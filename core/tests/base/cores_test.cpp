/*
 * Compares usable_cores() with the scheduler's affinity mask, first on the test's own thread and
 * then on short-lived threads pinned to one, two or three CPUs. Each pinned thread also reads
 * read_ahead_workers(), and the results are checked after the join.
 */
#include "base/cores.h"
#include "base/ordered_read_ahead.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace {

// The mask belongs to a thread, so each case pins a thread of its own and
// leaves the test program's other threads as they were.
TEST(UsableCores, CountsTheCoresOfTheMaskNotThoseOfTheMachine)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // The allowed CPUs need not be numbered from 0, so the pinning below picks from this list.
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    EXPECT_EQ(quorval::usable_cores(), cpus.size());

    struct Case {
        std::size_t pinned;
        std::size_t read_ahead;
    };
    for (Case const c : { Case { 1, 1 }, Case { 2, 1 }, Case { 3, 2 } }) {
        // The cases grow, so the first one that needs too many CPUs ends the loop.
        if (c.pinned > cpus.size())
            break;
        SCOPED_TRACE(c.pinned);
        int pinned_result = -1;
        unsigned cores = 0;
        std::size_t read_ahead = 0;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < c.pinned; ++i)
                CPU_SET(cpus[i], &set);
            pinned_result = ::sched_setaffinity(0, sizeof set, &set);
            cores = quorval::usable_cores();
            read_ahead = quorval::read_ahead_workers();
        }).join();
        // Asserted out here because a failed ASSERT inside the lambda would leave only the lambda.
        ASSERT_EQ(pinned_result, 0);
        EXPECT_EQ(cores, c.pinned);
        EXPECT_EQ(read_ahead, c.read_ahead);
    }
}

} // namespace
