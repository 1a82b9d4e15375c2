// The processes of this system, read from /proc: what a memory figure for a
// process tree and a terminal's hang-up of its session need to know.
#pragma once

#include <cstdint>
#include <vector>

namespace quorval {

/// One process of a snapshot.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::uint64_t working_set = 0; ///< Resident memory in bytes.
    std::uint32_t session = 0;     ///< The id of its session (its leader's pid).
};

} // namespace quorval

namespace quorval::platform {

/// Every process that exists while /proc is listed; one that ends meanwhile
/// is left out.
[[nodiscard]] std::vector<ProcessEntry> list_processes();

} // namespace quorval::platform
