#include "csl/reference.h"

#include <nlohmann/json.hpp>

namespace quorval::csl {

std::string const* Reference::variable(std::string_view name) const
{
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : &found->second;
}

std::vector<PersonName> const* Reference::name_list(std::string_view name) const
{
    auto found = names.find(name);
    return found == names.end() ? nullptr : &found->second;
}

DateValue const* Reference::date(std::string_view name) const
{
    auto found = dates.find(name);
    return found == dates.end() ? nullptr : &found->second;
}

Result<Reference> reference_from_json(nlohmann::json const&)
{
    return std::unexpected(std::string("CSL items cannot be read yet"));
}

} // namespace quorval::csl
