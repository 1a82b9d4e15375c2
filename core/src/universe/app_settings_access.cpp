#include "universe/app_settings_access.h"

#include "settings/app_settings.h"

namespace quorval {

std::optional<std::string> read_last_root()
{
    // Only the file: a lookup for import links must not wait on the keyring.
    auto last = settings::peek_app_settings().lastRoot;
    if (!last || last->empty())
        return std::nullopt;
    return last;
}

} // namespace quorval
