/*
 * Turns error numbers into text; the errno form with the number wraps its argument in an
 * error_code and reuses the general one.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace quorval {

std::string os_error_text(std::error_code const& code)
{
    return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string os_errno_text(int error_number)
{
    return os_error_text(std::error_code(error_number, std::system_category()));
}

std::string errno_message(int error_number)
{
    return std::error_code(error_number, std::generic_category()).message();
}

} // namespace quorval
