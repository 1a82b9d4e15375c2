#include "support/json_printer.h"

#include <ostream>

NLOHMANN_JSON_NAMESPACE_BEGIN

// A value that holds invalid UTF-8 still prints, with the bad bytes replaced,
// rather than throwing from inside a failure message.
void PrintTo(basic_json<> const& value, std::ostream* out)
{
    *out << value.dump(-1, ' ', false, detail::error_handler_t::replace);
}

void PrintTo(basic_json<ordered_map> const& value, std::ostream* out)
{
    *out << value.dump(-1, ' ', false, detail::error_handler_t::replace);
}

NLOHMANN_JSON_NAMESPACE_END
