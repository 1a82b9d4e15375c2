#include "base/error.h"

#include <fmt/format.h>

namespace quorval {

std::string os_error_text(std::error_code const& code)
{
    return fmt::format("{} (os error {})", code.message(), code.value());
}

} // namespace quorval
