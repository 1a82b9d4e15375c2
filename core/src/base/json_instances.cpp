/*
 * Instantiates both JSON value types, matching the header's extern declarations.
 */
#include "base/json_instances.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::basic_json<>;
