// What start-up and shut-down need of the application services: analytics
// and the routines wake thread.
#pragma once

#include <filesystem>
#include <optional>

namespace quorval {

namespace shell {
class Shell;
}

/// Records the analytics database path ("orvantis/analytics.db" in the
/// shell's data folder) once per process; never fails.
void init_analytics(shell::Shell& app);
/// The path recorded by init_analytics.
std::optional<std::filesystem::path> analytics_db_path();
/// Ships stored analytics events in batches; nothing is stored in this build.
void analytics_ship_batch(shell::Shell& app);
/// Starts the "routines-wake" thread.
void spawn_routines_wake_thread(shell::Shell& app);

} // namespace quorval
