// How a test failure shows a JSON value: as its JSON text. gtest would
// otherwise print a value as a container of values, recursively, and every
// test source comparing JSON values would compile that printer again (about
// a second of each batch's compile). The declarations sit in the JSON
// library's own namespace so that gtest's unqualified call finds them by
// argument-dependent lookup before its generic printer.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>

NLOHMANN_JSON_NAMESPACE_BEGIN

void PrintTo(basic_json<> const& value, std::ostream* out);
void PrintTo(basic_json<ordered_map> const& value, std::ostream* out);

NLOHMANN_JSON_NAMESPACE_END
