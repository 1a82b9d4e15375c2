// Error propagation for functions that return std::expected. Errors crossing a
// module boundary are values; the text of a user-facing error is a sentence
// shown to the user unchanged.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace quorval {

/// The usual result of a core function: a value, or a sentence for the user.
template <class T>
using Result = std::expected<T, std::string>;

/// A system error as the user sees it: the system's message, then
/// " (os error N)" ("No such file or directory (os error 2)").
std::string os_error_text(std::error_code const& code);
/// os_error_text of an errno value.
std::string os_errno_text(int error_number);
/// The system's message for an errno value alone ("No such file or directory").
std::string errno_message(int error_number);

} // namespace quorval

// Yields the value of `expr` (a std::expected), or returns its error from the
// enclosing function. Uses a GNU statement expression (g++ and clang accept it).
#define QV_TRY(expr)                                                  \
    ({                                                                \
        auto&& qv_try_result = (expr);                                \
        if (!qv_try_result.has_value()) [[unlikely]]                  \
            return std::unexpected(std::move(qv_try_result).error()); \
        std::move(qv_try_result).value();                             \
    })
