// Names of the program's threads, as they appear in log records and crash
// records. The name is kept by our own code, not read back from the OS: a new
// thread inherits its creator's OS name, so the OS cannot tell an unnamed
// thread from its parent.
#pragma once

#include <string>
#include <string_view>

namespace quorval {

/// Names the calling thread for log and crash records, and also gives the OS
/// (ps, gdb, /proc) the name cut to 15 bytes at a character boundary.
void set_current_thread_name(std::string_view name);

/// The name given by set_current_thread_name; otherwise "main" on the
/// process's first thread and "<unnamed>" on any other.
std::string current_thread_name();

} // namespace quorval
