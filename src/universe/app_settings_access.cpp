/*
 * Looks up one string, `lastRoot`, in the settings JSON under the roaming data folder. A missing
 * folder or file, unparsable text and an absent, non-string or empty value all end in nullopt, so
 * callers cannot tell them apart.
 */
#include "universe/app_settings_access.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json_record.h"
#include "platform/app_dirs.h"

namespace quorval {

std::optional<std::string> read_last_root()
{
    auto const dirs = platform::AppDirs::current();
    if (!dirs.roaming_data)
        return std::nullopt;
    std::ifstream in(*dirs.roaming_data / "orvantis" / "settings.json", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto settings = json::parse(text);
    if (!settings.has_value())
        return std::nullopt;
    auto const* last = json::find_member(*settings, "lastRoot");
    // The type test comes first because get<std::string> throws on other JSON types.
    if (last == nullptr || !last->is_string() || last->get<std::string>().empty())
        return std::nullopt;
    return last->get<std::string>();
}

} // namespace quorval
