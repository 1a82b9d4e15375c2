// The fuzz targets that the replay program holds, each under its name (the
// name of its source file without "_fuzz.cpp").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorval::fuzz {

struct ReplayTarget {
    std::string_view name;
    int (*run)(std::uint8_t const* data, std::size_t size);
};

/// Every target of this build, in name order.
std::span<ReplayTarget const> replay_targets();

} // namespace quorval::fuzz
