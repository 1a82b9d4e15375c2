#include "services/analytics.h"

#include <utility>

#include "platform/app_dirs.h"

namespace quorval {

void Analytics::record_db_path_once(std::filesystem::path path)
{
    std::lock_guard lock(m_mutex);
    if (!m_db_path)
        m_db_path = std::move(path);
}

std::optional<std::filesystem::path> Analytics::db_path() const
{
    std::lock_guard lock(m_mutex);
    return m_db_path;
}

void init_analytics(Analytics& analytics)
{
    auto const folder = platform::AppDirs::current().shell_data_dir(platform::kShellIdentifier);
    if (!folder.has_value())
        return;
    analytics.record_db_path_once(*folder / "orvantis" / "analytics.db");
    // The event store and its 60-second flusher come with the analytics area.
}

void analytics_ship_batch(shell::Shell&) { }

} // namespace quorval
