/*
 * Builds two sources of variables, the live process environment and a fixed map, behind one
 * callable type.
 */
#include "base/env.h"

#include <cstdlib>

namespace quorval {

EnvLookup process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        char const* value = std::getenv(std::string(name).c_str());
        // A variable set to empty text still counts as set.
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
}

EnvLookup fixed_environment(std::map<std::string, std::string> variables)
{
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto const it = variables.find(std::string(name));
        if (it == variables.end())
            return std::nullopt;
        return it->second;
    };
}

} // namespace quorval
