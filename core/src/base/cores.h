// How many cores this process may run on, for sizing its thread pools.
#pragma once

namespace quorval {

/// The cores of this process's affinity mask, not those of the machine: a
/// process pinned to two cores (taskset, a container's cpuset) would
/// otherwise start threads that only take turns with each other. At least 1.
[[nodiscard]] unsigned usable_cores();

} // namespace quorval
