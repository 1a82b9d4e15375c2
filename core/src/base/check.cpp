/*
 * Turns a failed QV_CHECK into a panic that gives the reason before the condition.
 */
#include "base/check.h"

#include "base/crash.h"

#include <fmt/format.h>

namespace quorval::detail {

void check_failed(char const* condition, char const* why, std::source_location location)
{
    panic(fmt::format("check failed: {} ({})", why, condition), location);
}

} // namespace quorval::detail
