// The windows' git status subscriptions. While a git panel shows a folder its
// page subscribes and gets the folder's status on its channel every few
// seconds. However many windows watch one folder, one poller runs git for it
// and a late subscriber gets the last status at once; the poller ends when
// the folder's last subscriber leaves, and stops early for a folder that is
// no repository's top folder (a later subscription or refresh checks again).
#pragma once

#include "git/git_runner.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorval {

namespace git {
class GitContext;
}
namespace rt {
class Runtime;
}
namespace shell {
class ChannelSender;
}

class GitStatusWatches {
public:
    /// Time between the end of one status run and the start of the next.
    static constexpr std::chrono::milliseconds kPollPeriod { 2500 };

    /// Pollers run git on `runtime`'s blocking pool and wait on its clock. A
    /// folder git refuses for its owner is trusted for a run only where
    /// `may_trust` accepts it.
    GitStatusWatches(rt::Runtime& runtime, std::shared_ptr<git::GitContext> git,
        std::chrono::steady_clock::duration period = kPollPeriod, git::MayTrustFolder may_trust = {});
    ~GitStatusWatches();
    GitStatusWatches(GitStatusWatches const&) = delete;
    GitStatusWatches& operator=(GitStatusWatches const&) = delete;

    /// Adds a subscriber to the folder `cwd` (the text as the page gave it,
    /// never normalised) for the window `window_label`; ids count from 1.
    std::uint64_t subscribe(std::string const& cwd, std::string const& window_label, shell::ChannelSender channel);

    /// Ends one subscription; an unknown or already cancelled id does nothing.
    void cancel(std::uint64_t id);

    /// Ends every subscription the window `window_label` made.
    void drop_window(std::string const& window_label);

    /// Runs one status for a watched folder now and sends it to its
    /// subscribers; a folder found unpollable before is checked again
    /// instead. A folder nobody watches is left alone. Blocks while git runs.
    void refresh(std::string const& cwd);

    /// Pollers that have started and not yet ended.
    [[nodiscard]] std::size_t running_pollers() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

/// What a window's end does to its git panel: every subscription it made ends.
void drop_window_git_subscriptions(GitStatusWatches& watches, std::string const& window_label);

} // namespace quorval
