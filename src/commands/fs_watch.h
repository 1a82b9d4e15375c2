// Single-file watches for open editors, and the staging of dropped files.
#pragma once

#include <filesystem>

namespace quorval {

class Dispatcher;

/// Marks the file's state after one of the program's own writes, so the
/// watches of that file do not report the write back. Never fails.
void record_own_write(std::filesystem::path const& path);

} // namespace quorval
