// The JSON library's value types, compiled once. Every source that handles
// JSON would otherwise instantiate and compile the same few thousand member
// functions of both value types again (a fifth of a batch's compile time
// here): these declarations make each source use the one compiled copy in
// json_instances.cpp instead. The precompiled headers include this file, so
// most sources see it without naming it; one that does not still builds, with
// copies of its own that the linker merges.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::basic_json<>;
