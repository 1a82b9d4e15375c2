#include "services/analytics.h"

#include <mutex>

#include "platform/app_dirs.h"

namespace quorval {

static std::mutex g_analytics_mutex;
static std::optional<std::filesystem::path> g_analytics_db;

void init_analytics(shell::Shell&)
{
    auto const folder = platform::AppDirs::current().shell_data_dir(platform::kShellIdentifier);
    if (!folder.has_value())
        return;
    std::lock_guard lock(g_analytics_mutex);
    if (!g_analytics_db)
        g_analytics_db = *folder / "orvantis" / "analytics.db";
    // The event store and its 60-second flusher come with the analytics area.
}

std::optional<std::filesystem::path> analytics_db_path()
{
    std::lock_guard lock(g_analytics_mutex);
    return g_analytics_db;
}

void analytics_ship_batch(shell::Shell&) { }

// Routines (wake timers) are not built yet, so there is nothing to wake for
// and no thread is started.
void spawn_routines_wake_thread(shell::Shell&) { }

} // namespace quorval
