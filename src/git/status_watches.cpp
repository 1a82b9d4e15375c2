#include "git/status_watches.h"

#include "base/runtime.h"
#include "git/git_runner.h"
#include "git/status.h"
#include "shell/ipc.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quorval {

namespace {

struct StatusWatch {
    std::optional<git::GitStatusMessage> last;
    std::map<std::uint64_t, shell::ChannelSender> subscribers;
    bool stopped = false;
    /// The poller ended after reporting that the folder cannot be polled.
    bool settled = false;
    /// The poller that serves this watch. A poller looks its watch up by
    /// folder text, and a folder left and watched again gets a new watch:
    /// without this, a quick unsubscribe and subscribe would let the old
    /// poller carry on beside the new one.
    std::uint64_t generation = 0;
};

std::vector<shell::ChannelSender> status_watch_channels(StatusWatch const& watch)
{
    std::vector<shell::ChannelSender> channels;
    channels.reserve(watch.subscribers.size());
    for (auto const& [id, channel] : watch.subscribers)
        channels.push_back(channel);
    return channels;
}

void send_status_to(std::vector<shell::ChannelSender> const& channels, git::GitStatusMessage const& message)
{
    if (channels.empty())
        return;
    auto const json = git::git_status_message_to_json(message);
    // A page that went away misses the message; it stays subscribed until
    // it is cancelled or its window ends.
    for (auto const& channel : channels)
        (void)channel.send(json);
}

} // namespace

// Three tables, each behind its own lock; no code holds two at once, and no
// lock is held while git runs or a message is sent.
struct GitStatusWatches::Impl : std::enable_shared_from_this<Impl> {
    Impl(rt::Runtime& runtime, std::shared_ptr<git::GitContext> git, std::chrono::steady_clock::duration period,
        git::MayTrustFolder may_trust)
        : runtime(runtime)
        , git(std::move(git))
        , period(period)
        , may_trust(std::move(may_trust))
    {
    }

    rt::Runtime& runtime;
    std::shared_ptr<git::GitContext> git;
    std::chrono::steady_clock::duration period;
    git::MayTrustFolder const may_trust;

    std::atomic<std::uint64_t> next_id { 1 };
    std::atomic<std::uint64_t> next_generation { 1 };
    std::atomic<std::size_t> running { 0 };

    std::mutex watches_mutex;
    std::map<std::string, StatusWatch> watches;
    std::mutex folders_mutex;
    std::map<std::uint64_t, std::string> folders;
    std::mutex windows_mutex;
    std::map<std::uint64_t, std::string> windows;

    /// The watch of `cwd` while `generation` serves it; callers hold watches_mutex.
    StatusWatch* current(std::string const& cwd, std::uint64_t generation)
    {
        auto const found = watches.find(cwd);
        if (found == watches.end() || found->second.stopped || found->second.generation != generation)
            return nullptr;
        return &found->second;
    }

    void start_poller(std::string const& cwd, std::uint64_t generation)
    {
        running.fetch_add(1);
        runtime.spawn_blocking([self = shared_from_this(), cwd, generation] { self->check_folder(cwd, generation); });
    }

    void end_poller() { running.fetch_sub(1); }

    void check_folder(std::string const& cwd, std::uint64_t generation)
    {
        {
            std::lock_guard lock(watches_mutex);
            if (current(cwd, generation) == nullptr)
                return end_poller();
        }
        auto refusal = git::check_status_folder(*git, cwd, may_trust);
        if (!refusal)
            return poll(cwd, generation);

        std::vector<shell::ChannelSender> channels;
        {
            std::lock_guard lock(watches_mutex);
            if (auto* watch = current(cwd, generation)) {
                watch->settled = true;
                watch->last = *refusal;
                channels = status_watch_channels(*watch);
            }
        }
        send_status_to(channels, *refusal);
        end_poller();
    }

    void poll(std::string const& cwd, std::uint64_t generation)
    {
        {
            std::lock_guard lock(watches_mutex);
            auto* watch = current(cwd, generation);
            if (watch == nullptr || watch->settled)
                return end_poller();
        }
        auto const message = git::run_git_status(*git, cwd, may_trust);

        std::vector<shell::ChannelSender> channels;
        bool go_on = false;
        {
            std::lock_guard lock(watches_mutex);
            if (auto* watch = current(cwd, generation)) {
                watch->last = message;
                channels = status_watch_channels(*watch);
                go_on = !watch->settled && !watch->subscribers.empty();
            }
        }
        send_status_to(channels, message);
        if (!go_on)
            return end_poller();

        // The wait holds only a weak reference: a table that is gone (the
        // program is ending) ends its pollers at their next wake-up.
        runtime.call_after(period, [weak = weak_from_this(), cwd, generation] {
            if (auto self = weak.lock())
                self->runtime.spawn_blocking([self, cwd, generation] { self->poll(cwd, generation); });
        });
    }

    void cancel(std::uint64_t id)
    {
        {
            std::lock_guard lock(windows_mutex);
            windows.erase(id);
        }
        std::string cwd;
        {
            std::lock_guard lock(folders_mutex);
            auto const found = folders.find(id);
            if (found == folders.end())
                return;
            cwd = std::move(found->second);
            folders.erase(found);
        }
        std::lock_guard lock(watches_mutex);
        auto const found = watches.find(cwd);
        if (found == watches.end())
            return;
        found->second.subscribers.erase(id);
        if (found->second.subscribers.empty()) {
            found->second.stopped = true;
            watches.erase(found);
        }
    }
};

GitStatusWatches::GitStatusWatches(rt::Runtime& runtime, std::shared_ptr<git::GitContext> git,
    std::chrono::steady_clock::duration period, git::MayTrustFolder may_trust)
    : m_impl(std::make_shared<Impl>(runtime, std::move(git), period, std::move(may_trust)))
{
}

GitStatusWatches::~GitStatusWatches() = default;

std::uint64_t GitStatusWatches::subscribe(std::string const& cwd, std::string const& window_label,
    shell::ChannelSender channel)
{
    auto& impl = *m_impl;
    auto const id = impl.next_id.fetch_add(1);
    std::optional<std::uint64_t> start;
    std::optional<git::GitStatusMessage> last;
    {
        std::lock_guard lock(impl.watches_mutex);
        auto& watch = impl.watches[cwd];
        if (watch.settled) {
            watch.settled = false;
            watch.last.reset();
            start = impl.next_generation.fetch_add(1);
        } else if (watch.subscribers.empty() && !watch.last) {
            start = impl.next_generation.fetch_add(1);
        }
        if (start)
            watch.generation = *start;
        watch.subscribers.emplace(id, channel);
        last = watch.last;
    }
    {
        std::lock_guard lock(impl.folders_mutex);
        impl.folders.emplace(id, cwd);
    }
    {
        std::lock_guard lock(impl.windows_mutex);
        impl.windows.emplace(id, window_label);
    }
    if (start)
        impl.start_poller(cwd, *start);
    if (last)
        send_status_to({ channel }, *last);
    return id;
}

void GitStatusWatches::cancel(std::uint64_t id)
{
    m_impl->cancel(id);
}

void GitStatusWatches::drop_window(std::string const& window_label)
{
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(m_impl->windows_mutex);
        for (auto const& [id, label] : m_impl->windows)
            if (label == window_label)
                ids.push_back(id);
    }
    for (auto const id : ids)
        m_impl->cancel(id);
}

void GitStatusWatches::refresh(std::string const& cwd)
{
    auto& impl = *m_impl;
    std::optional<std::uint64_t> restart;
    {
        std::lock_guard lock(impl.watches_mutex);
        auto const found = impl.watches.find(cwd);
        if (found == impl.watches.end() || found->second.stopped)
            return;
        if (found->second.settled) {
            found->second.settled = false;
            found->second.last.reset();
            restart = impl.next_generation.fetch_add(1);
            found->second.generation = *restart;
        }
    }
    if (restart)
        return impl.start_poller(cwd, *restart);

    auto const message = git::run_git_status(*impl.git, cwd, impl.may_trust);
    std::vector<shell::ChannelSender> channels;
    {
        std::lock_guard lock(impl.watches_mutex);
        auto const found = impl.watches.find(cwd);
        if (found == impl.watches.end() || found->second.stopped || found->second.settled)
            return;
        found->second.last = message;
        channels = status_watch_channels(found->second);
    }
    send_status_to(channels, message);
}

std::size_t GitStatusWatches::running_pollers() const
{
    return m_impl->running.load();
}

void drop_window_git_subscriptions(GitStatusWatches& watches, std::string const& window_label)
{
    watches.drop_window(window_label);
}

} // namespace quorval
