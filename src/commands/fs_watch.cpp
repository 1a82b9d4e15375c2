#include "commands/fs_watch.h"

namespace quorval {

// Placeholder until the watch registry lands.
void record_own_write(std::filesystem::path const&) { }

} // namespace quorval
