// QV_CHECK: a check of something only a bug can break (a moved-from guard, an
// index past the end, a table that disagrees with itself), kept in every
// build. Unlike assert it does not depend on NDEBUG, and a failure goes
// through the crash hook: logged with its reason and recorded in panic.log,
// then the process aborts. Never for outside input, which takes the
// recoverable path with a sentence for the user.
//
//     QV_CHECK(index < rows.size(), "row index past the end");
#pragma once

#include <source_location>

namespace quorval::detail {

/// Reports "check failed: <why> (<condition>)" as a panic and aborts.
[[noreturn]] void check_failed(char const* condition, char const* why, std::source_location location);

} // namespace quorval::detail

#define QV_CHECK(condition, why)                                                                    \
    do {                                                                                            \
        if (!(condition)) [[unlikely]]                                                              \
            ::quorval::detail::check_failed(#condition, (why), std::source_location::current());  \
    } while (false)
