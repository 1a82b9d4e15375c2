// What start-up and shut-down need of the application services: analytics.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorval {

namespace shell {
class Shell;
}

/// The analytics of one run: where its event database lives. Managed state
/// of the application, kept by the system area; any thread may ask.
class Analytics {
public:
    static constexpr std::string_view kStateName = "Analytics";

    /// Records `path` unless a path is recorded already.
    void record_db_path_once(std::filesystem::path path);
    /// The path recorded first; nullopt before that.
    [[nodiscard]] std::optional<std::filesystem::path> db_path() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::filesystem::path> m_db_path;
};

/// Records the analytics database path ("orvantis/analytics.db" in the
/// shell's data folder) in `analytics` once; never fails.
void init_analytics(Analytics& analytics);
/// Ships stored analytics events in batches; nothing is stored in this build.
void analytics_ship_batch(shell::Shell& app);

} // namespace quorval
