// Counts the allocations of a thread while it asks for counting, so a test or
// a benchmark can show that a real-time path allocates nothing. It replaces
// the global operator new, so it is included by exactly one source file of a
// program, and a program that includes it is a program of its own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace quorval::testing {

inline thread_local bool counting_allocations = false;
inline thread_local std::size_t allocations_counted = 0;

} // namespace quorval::testing

// g++ takes the free() below for a mismatch once it sees both replaced
// functions inline; they are a matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size)
{
    if (quorval::testing::counting_allocations)
        ++quorval::testing::allocations_counted;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
