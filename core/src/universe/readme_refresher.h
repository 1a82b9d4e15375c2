// Keeps each open universe's README index block up to date without a build
// per file event: one build 5 s after the universe opens, then one per burst
// of wake-ups, 2 s after the last of them or at most 15 s after the first.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "base/runtime.h"
#include "universe/readme_index.h"

namespace quorval::platform {
class CredentialStore;
}

namespace quorval::universe {

using ReadmeBuild = std::function<Result<bool>(ReadmeIndexState& state, std::filesystem::path const& root)>;

inline constexpr std::chrono::seconds kReadmeFirstBuildDelay { 5 };
inline constexpr std::chrono::seconds kReadmeQuietPeriod { 2 };
inline constexpr std::chrono::seconds kReadmeBurstCap { 15 };

/// One universe's refresher: shared by the registry, its timers and builds,
/// and short-lived holders such as the universe watcher.
class ReadmeRefresher : public std::enable_shared_from_this<ReadmeRefresher> {
public:
    ReadmeRefresher(std::string root, rt::Runtime& runtime, ReadmeBuild build);

    /// The root exactly as given when the refresher was started.
    std::string const& root() const { return m_root; }

    /// Whether builds run; false until the universe's settings are read.
    std::atomic<bool> enabled { false };

    /// Gives the wake-up signal; never blocks.
    void wake();

    /// What the last finished build saw; null before the first build ended.
    [[nodiscard]] std::shared_ptr<ReadmeIndexSnapshot const> published_snapshot() const;

    /// Runs one build now on the blocking pool, waits for it and logs its
    /// outcome. Builds never overlap: this waits for a running one.
    void refresh_now();

    /// Begins the first wait. Called once, after `enabled` was set.
    void start_task();
    /// Ends the task at its next look: at once when it waits, after the
    /// build when it builds.
    void close();
    [[nodiscard]] bool closed() const { return m_closed.load(); }
    /// True once the task has ended.
    [[nodiscard]] bool task_ended() const;
    /// True while the task's build runs (or is about to).
    [[nodiscard]] bool building() const;

private:
    enum class Phase { NotStarted, FirstWait, Building, Waiting, Debouncing, Ended };

    void enter_loop(std::unique_lock<std::mutex>& lock);
    void enter_wait(std::unique_lock<std::mutex>& lock);
    void debounce(std::unique_lock<std::mutex>& lock);
    void end(std::unique_lock<std::mutex>& lock);
    void arm_timer(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration delay);
    void on_timer(std::uint64_t generation);
    void run_build();

    std::string const m_root;
    rt::Runtime& m_runtime;
    ReadmeBuild m_build;
    std::atomic<bool> m_closed { false };

    // The index state's lock is taken before the published slot's, never the
    // other way round.
    std::mutex m_index_mutex;
    std::shared_ptr<ReadmeIndexState> m_index_state;
    mutable std::mutex m_slot_mutex;
    std::shared_ptr<ReadmeIndexSnapshot const> m_published;

    mutable std::mutex m_task_mutex;
    Phase m_phase = Phase::NotStarted;
    bool m_signal = false;
    rt::SteadyTime m_deadline {};
    rt::TimerHandle m_timer;
    std::uint64_t m_timer_generation = 0;
};

/// The refreshers of this process, one per root text (compared byte for byte).
class ReadmeRefreshers {
public:
    /// The store is the one the universe settings read their credentials
    /// from; a refresher reads the settings when it starts.
    ReadmeRefreshers(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> store,
        ReadmeBuild build = build_readme_index);

    /// Creates, registers and starts the root's refresher unless one is
    /// registered. Reads the universe's settings: blocking.
    void start(std::string const& root);
    [[nodiscard]] std::shared_ptr<ReadmeRefresher> for_root(std::string_view root) const;
    /// The enabled refresher and its published snapshot (which may be null).
    [[nodiscard]] std::optional<std::pair<std::shared_ptr<ReadmeRefresher>, std::shared_ptr<ReadmeIndexSnapshot const>>>
    with_snapshot(std::string_view root) const;
    /// Wakes the root's refresher when one runs and is enabled; the workspace
    /// model calls it after each save or reload of the workspace file.
    void poke(std::string_view root) const;
    /// Builds at once and waits, when the root's refresher runs and is enabled.
    void refresh_now(std::string_view root) const;
    void close(std::string_view root);

private:
    rt::Runtime& m_runtime;
    std::shared_ptr<platform::CredentialStore> m_store;
    ReadmeBuild m_build;
    using Held = std::vector<std::shared_ptr<ReadmeRefresher>>;
    Guarded<Held> m_refreshers;
};

void wake_readme_refresher(ReadmeRefresher& refresher);

} // namespace quorval::universe
