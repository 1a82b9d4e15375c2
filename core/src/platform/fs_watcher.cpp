#include "platform/fs_watcher.h"

#include "base/log.h"
#include "base/thread_name.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace quorval::platform {

namespace fs = std::filesystem;
using Clock = FsDebouncer::Clock;

static constexpr std::string_view kFsWatcherLogTarget = "orvantis_lib::fs_watcher";

// ---------------------------------------------------------------------------
// Grouping

FsDebouncer::FsDebouncer(Clock::duration timeout)
    : m_timeout(timeout)
{
}

// A rename is kept under its new path, where later events of the same file land.
static fs::path const& debounce_key(FsEvent const& event)
{
    static fs::path const kNoPath;
    return event.paths.empty() ? kNoPath : event.paths.back();
}

void FsDebouncer::add(FsEvent event, Clock::time_point now)
{
    auto& pending = m_paths[debounce_key(event)];
    pending.last = now;
    // One write raises several identical notifications; one of them is enough.
    if (!pending.events.empty() && pending.events.back().second == event)
        return;
    pending.events.emplace_back(m_next_sequence++, std::move(event));
}

void FsDebouncer::add_error(FsWatchError error)
{
    m_errors.push_back(std::move(error));
}

std::optional<FsEventBatch> FsDebouncer::take_ready(Clock::time_point now)
{
    if (!m_errors.empty()) {
        auto errors = std::move(m_errors);
        m_errors.clear();
        return FsEventBatch(std::unexpect, std::move(errors));
    }
    std::optional<Clock::time_point> first_settled;
    bool all_settled = true;
    for (auto const& [path, pending] : m_paths) {
        auto const settled_at = pending.last + m_timeout;
        if (settled_at > now) {
            all_settled = false;
            continue;
        }
        if (!first_settled || settled_at < *first_settled)
            first_settled = settled_at;
    }
    if (!first_settled)
        return std::nullopt;
    if (!all_settled && now < *first_settled + m_timeout)
        return std::nullopt;

    std::vector<std::pair<std::uint64_t, FsEvent>> taken;
    for (auto it = m_paths.begin(); it != m_paths.end();) {
        if (it->second.last + m_timeout > now) {
            ++it;
            continue;
        }
        for (auto& event : it->second.events)
            taken.push_back(std::move(event));
        it = m_paths.erase(it);
    }
    std::sort(taken.begin(), taken.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<FsEvent> events;
    events.reserve(taken.size());
    for (auto& entry : taken)
        events.push_back(std::move(entry.second));
    return FsEventBatch(std::move(events));
}

// ---------------------------------------------------------------------------
// One watcher: its queue and its thread

class WatcherCore {
public:
    WatcherCore(Clock::duration timeout, Clock::duration check_interval, FsEventHandler handler)
        : m_check_interval(check_interval)
        , m_handler(std::move(handler))
        , m_debouncer(timeout)
    {
    }

    void push(FsEvent event)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return;
            m_debouncer.add(std::move(event), Clock::now());
        }
        m_cv.notify_one();
    }

    void push_error(FsWatchError error)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return;
            m_debouncer.add_error(std::move(error));
        }
        m_cv.notify_one();
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_cv.notify_one();
    }

    void run();

    // The roots given to watch(), kept for the rescan after an overflow.
    // Guarded by the hub's mutex.
    std::vector<std::pair<fs::path, Recursive>> roots;

private:
    Clock::duration m_check_interval;
    FsEventHandler m_handler;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopped = false;
    FsDebouncer m_debouncer;
};

// The watchers' threads. Dropping a watcher must not wait for a handler that
// runs (the handler may be waiting for whoever drops it), so the threads are
// owned here rather than by their watchers: a thread that ends moves its handle
// to the finished list, which the next start and join_ended() join.
class WatcherThreads {
public:
    static WatcherThreads& instance()
    {
        static WatcherThreads threads;
        return threads;
    }

    // Start-up stops the watchers before the program's statics go; this is
    // for a program that did not. A thread whose handler never returns
    // cannot be joined, and destroying its handle would end the process, so
    // such handles are left to the exit.
    ~WatcherThreads()
    {
        if (join_ended(kExitJoinLimit))
            return;
        log::warn(kFsWatcherLogTarget, "file watcher threads still running at exit were left to end with the process");
        std::lock_guard lock(m_mutex);
        (void)new std::list<std::thread>(std::move(m_running));
    }

    void start(std::function<void()> body)
    {
        std::list<std::thread> finished;
        {
            std::lock_guard lock(m_mutex);
            finished.swap(m_finished);
            auto const slot = m_running.emplace(m_running.end());
            // The thread takes the lock before it touches its slot, after the handle is in place.
            *slot = std::thread([this, slot, body = std::move(body)]() mutable {
                body();
                body = nullptr;
                std::lock_guard lock(m_mutex);
                m_finished.splice(m_finished.end(), m_running, slot);
                m_ended.notify_all();
            });
        }
        for (auto& thread : finished)
            thread.join();
    }

    bool join_ended(std::chrono::milliseconds limit)
    {
        std::list<std::thread> finished;
        bool all = false;
        {
            std::unique_lock lock(m_mutex);
            all = m_ended.wait_for(lock, limit, [&] { return m_running.empty(); });
            finished.swap(m_finished);
        }
        for (auto& thread : finished)
            thread.join();
        return all;
    }

private:
    static constexpr std::chrono::milliseconds kExitJoinLimit { 2000 };

    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::list<std::thread> m_running;
    std::list<std::thread> m_finished;
};

void WatcherCore::run()
{
    std::unique_lock lock(m_mutex);
    auto next_check = Clock::now() + m_check_interval;
    while (!m_stopped) {
        if (m_debouncer.empty()) {
            // Nothing pending: sleep until an event comes instead of ticking.
            m_cv.wait(lock, [&] { return m_stopped || !m_debouncer.empty(); });
            next_check = Clock::now() + m_check_interval;
            continue;
        }
        if (m_cv.wait_until(lock, next_check, [&] { return m_stopped; }))
            break;
        auto const now = Clock::now();
        next_check += m_check_interval;
        if (next_check <= now)
            next_check = now + m_check_interval;
        // Errors and events due at the same check go out as separate batches.
        while (!m_stopped) {
            auto batch = m_debouncer.take_ready(now);
            if (!batch)
                break;
            lock.unlock();
            try {
                m_handler(*batch);
            } catch (std::exception const& e) {
                log::error(kFsWatcherLogTarget, "file watch handler failed", { { "error", e.what() } });
            } catch (...) {
                log::error(kFsWatcherLogTarget, "file watch handler failed");
            }
            lock.lock();
        }
    }
}

// ---------------------------------------------------------------------------
// The process's inotify instance

static std::string watch_error_text(int error)
{
    switch (error) {
    case ENOSPC:
        return "The system's limit on watched folders is reached (fs.inotify.max_user_watches): "
            + os_error_text(std::error_code(error, std::generic_category()));
    case EMFILE:
        return "The system's limit on file watchers is reached (fs.inotify.max_user_instances): "
            + os_error_text(std::error_code(error, std::generic_category()));
    default:
        return os_error_text(std::error_code(error, std::generic_category()));
    }
}

// Errors that only mean the folder went away or is not for us; the watch of
// the rest goes on without it.
static bool is_skippable_watch_error(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == ELOOP;
}

static bool is_same_or_below(fs::path const& path, fs::path const& prefix)
{
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q) {
        if (q->empty())
            continue;
        while (p != path.end() && p->empty())
            ++p;
        if (p == path.end() || *p != *q)
            return false;
        ++p;
    }
    return true;
}

static fs::path joined(fs::path const& folder, std::string const& name)
{
    return name.empty() ? folder : folder / name;
}

static constexpr std::uint32_t kWatchMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY
    | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

class InotifyHub {
public:
    [[nodiscard]] static Result<InotifyHub*> instance();
    /// The hub if one was made, without starting its reader.
    [[nodiscard]] static InotifyHub* existing();
    /// Wakes the reader thread and joins it; the next instance() starts it again.
    static void stop();

    [[nodiscard]] Result<void> watch(std::shared_ptr<WatcherCore> const& core, fs::path const& path, Recursive recursive);
    void forget(WatcherCore const* core);

    ~InotifyHub()
    {
        ::close(m_fd);
        ::close(m_wake_fd);
    }

private:
    InotifyHub(int fd, int wake_fd)
        : m_fd(fd)
        , m_wake_fd(wake_fd)
    {
    }
    static std::mutex& instance_mutex();
    friend struct HubOwner;

    struct Subscription {
        std::shared_ptr<WatcherCore> core;
        fs::path path;
        Recursive recursive;
        bool is_root;
    };
    struct PendingMove {
        std::uint32_t cookie;
        int wd;
        std::string name;
        bool is_dir;
    };
    enum class Announce : bool { No, Yes };

    void run();
    void handle(inotify_event const& event);
    void flush_pending_move();
    void deliver(int wd, std::string const& name, FsEvent const& shape, bool roots_only = false);
    /// The error is the errno value.
    [[nodiscard]] std::expected<void, int> subscribe(std::shared_ptr<WatcherCore> const& core, fs::path const& path,
        Recursive recursive, bool is_root);
    void add_subtree(std::shared_ptr<WatcherCore> const& core, fs::path const& folder, Announce announce,
        std::vector<fs::path>* created, std::optional<std::string>* fatal);
    void add_new_folder(Subscription const& parent, std::string const& name, Announce contents);
    void drop_subtree(WatcherCore const* core, fs::path const& folder);
    void relocate_folder(std::vector<Subscription> const& from_side, std::string const& from_name,
        std::vector<Subscription> const& to_side, std::string const& to_name);
    [[nodiscard]] std::vector<Subscription> subscriptions_of(int wd) const;
    void unsubscribe_if(std::function<bool(Subscription const&)> const& which);

    int m_fd;
    int m_wake_fd; // An eventfd; readable once stop() asks the reader to end.
    std::thread m_reader; // Guarded by instance_mutex().
    std::mutex m_mutex;
    std::unordered_map<int, std::vector<Subscription>> m_subscriptions;
    std::optional<PendingMove> m_pending_move; // Reader thread only.
};

std::mutex& InotifyHub::instance_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by instance_mutex(). A watcher dropped after the hub has gone at
// exit finds none and has nothing to forget.
static InotifyHub* g_hub = nullptr;

// Stops the reader and closes the hub when the program's statics go.
struct HubOwner {
    ~HubOwner()
    {
        InotifyHub::stop();
        std::lock_guard lock(InotifyHub::instance_mutex());
        delete std::exchange(g_hub, nullptr);
    }
};

Result<InotifyHub*> InotifyHub::instance()
{
    std::lock_guard lock(instance_mutex());
    if (g_hub == nullptr) {
        int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return std::unexpected(watch_error_text(errno));
        int const wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0) {
            int const error = errno;
            ::close(fd);
            return std::unexpected(watch_error_text(error));
        }
        static HubOwner const owner;
        g_hub = new InotifyHub(fd, wake_fd);
    }
    if (!g_hub->m_reader.joinable())
        g_hub->m_reader = std::thread([hub = g_hub] { hub->run(); });
    return g_hub;
}

InotifyHub* InotifyHub::existing()
{
    std::lock_guard lock(instance_mutex());
    return g_hub;
}

void InotifyHub::stop()
{
    std::lock_guard lock(instance_mutex());
    if (g_hub == nullptr || !g_hub->m_reader.joinable())
        return;
    std::uint64_t const one = 1;
    (void)!::write(g_hub->m_wake_fd, &one, sizeof one);
    g_hub->m_reader.join();
    std::uint64_t taken = 0;
    (void)!::read(g_hub->m_wake_fd, &taken, sizeof taken);
}

std::expected<void, int> InotifyHub::subscribe(std::shared_ptr<WatcherCore> const& core, fs::path const& path,
    Recursive recursive, bool is_root)
{
    // Folders below a root are never reached through a link, so that a
    // folder swapped for a link meanwhile cannot pull in another tree.
    std::uint32_t const flags = is_root ? kWatchMask : kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW;
    int const wd = ::inotify_add_watch(m_fd, path.c_str(), flags);
    if (wd < 0)
        return std::unexpected(errno);
    auto& subscriptions = m_subscriptions[wd];
    auto known = std::find_if(subscriptions.begin(), subscriptions.end(),
        [&](Subscription const& s) { return s.core == core && s.path == path; });
    if (known == subscriptions.end()) {
        subscriptions.push_back(Subscription { core, path, recursive, is_root });
        return {};
    }
    // Watched again by the same watcher: the wider watch wins.
    if (recursive == Recursive::Yes)
        known->recursive = Recursive::Yes;
    known->is_root = known->is_root || is_root;
    return {};
}

// Watches the folders below `folder` (already watched), depth first. Entries
// found are listed in `created` when asked, since they may have been made
// before their folder's watch existed.
void InotifyHub::add_subtree(std::shared_ptr<WatcherCore> const& core, fs::path const& folder, Announce announce,
    std::vector<fs::path>* created, std::optional<std::string>* fatal)
{
    std::vector<fs::path> stack { folder };
    while (!stack.empty()) {
        auto current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec)
            continue; // Gone or unreadable: its own removal is reported by its parent.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            auto const& entry = it->path();
            if (created != nullptr)
                created->push_back(entry);
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
                continue;
            auto added = subscribe(core, entry, Recursive::Yes, false);
            if (!added) {
                int const error = added.error();
                if (is_skippable_watch_error(error))
                    continue;
                auto text = watch_error_text(error);
                if (fatal != nullptr && !*fatal)
                    *fatal = text;
                if (announce == Announce::Yes)
                    core->push_error(FsWatchError { text, entry });
                continue;
            }
            stack.push_back(entry);
        }
    }
}

// A folder that appeared below a recursive watch: it and the folders below
// it are watched from now on. A folder just made may already hold entries
// made before its watch existed, so those are reported as created; a folder
// moved in is reported by its rename alone.
void InotifyHub::add_new_folder(Subscription const& parent, std::string const& name, Announce contents)
{
    auto const folder = joined(parent.path, name);
    auto added = subscribe(parent.core, folder, Recursive::Yes, false);
    if (!added) {
        if (!is_skippable_watch_error(added.error()))
            parent.core->push_error(FsWatchError { watch_error_text(added.error()), folder });
        return;
    }
    std::vector<fs::path> created;
    add_subtree(parent.core, folder, Announce::Yes, contents == Announce::Yes ? &created : nullptr, nullptr);
    for (auto& path : created)
        parent.core->push(FsEvent { FsEventKind::Create, FsModifyKind::Any, FsRenameMode::Both, { std::move(path) }, false });
}

Result<void> InotifyHub::watch(std::shared_ptr<WatcherCore> const& core, fs::path const& path, Recursive recursive)
{
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    if (ec)
        return std::unexpected(os_error_text(ec));
    std::lock_guard lock(m_mutex);
    auto added = subscribe(core, absolute, recursive, true);
    if (!added)
        return std::unexpected(watch_error_text(added.error()));
    core->roots.emplace_back(absolute, recursive);
    if (recursive == Recursive::Yes && fs::is_directory(absolute, ec)) {
        std::optional<std::string> fatal;
        add_subtree(core, absolute, Announce::No, nullptr, &fatal);
        // A watch that silently misses part of the tree would be worse than none.
        if (fatal)
            return std::unexpected(*fatal);
    }
    return {};
}

void InotifyHub::unsubscribe_if(std::function<bool(Subscription const&)> const& which)
{
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        auto& subscriptions = it->second;
        std::erase_if(subscriptions, which);
        if (subscriptions.empty()) {
            ::inotify_rm_watch(m_fd, it->first);
            it = m_subscriptions.erase(it);
        } else {
            ++it;
        }
    }
}

void InotifyHub::forget(WatcherCore const* core)
{
    std::lock_guard lock(m_mutex);
    unsubscribe_if([core](Subscription const& s) { return s.core.get() == core; });
}

void InotifyHub::drop_subtree(WatcherCore const* core, fs::path const& folder)
{
    unsubscribe_if([&](Subscription const& s) {
        return s.core.get() == core && !s.is_root && is_same_or_below(s.path, folder);
    });
}

std::vector<InotifyHub::Subscription> InotifyHub::subscriptions_of(int wd) const
{
    auto found = m_subscriptions.find(wd);
    return found == m_subscriptions.end() ? std::vector<Subscription> {} : found->second;
}

// `path` with its leading `from` replaced by `to`.
static fs::path rebased(fs::path const& path, fs::path const& from, fs::path const& to)
{
    auto rest = path.begin();
    for (auto const& part : from) {
        if (part.empty())
            continue;
        while (rest != path.end() && rest->empty())
            ++rest;
        ++rest;
    }
    fs::path out = to;
    for (; rest != path.end(); ++rest) {
        if (!rest->empty())
            out /= *rest;
    }
    return out;
}

// A folder renamed: the kernel keeps the watches of the folders inside it,
// so a watcher that saw both sides only respells their paths, and events
// that happened after the rename land under the new name. A watcher that
// sees only the new side gets the folder watched afresh; one that sees only
// the old side lets it go.
void InotifyHub::relocate_folder(std::vector<Subscription> const& from_side, std::string const& from_name,
    std::vector<Subscription> const& to_side, std::string const& to_name)
{
    std::set<WatcherCore const*> kept;
    for (auto const& target : to_side) {
        if (target.recursive == Recursive::No)
            continue;
        auto const new_path = joined(target.path, to_name);
        auto const source = std::find_if(from_side.begin(), from_side.end(), [&](Subscription const& s) {
            return s.core == target.core && s.recursive == Recursive::Yes;
        });
        if (source != from_side.end()) {
            auto const old_path = joined(source->path, from_name);
            for (auto& [wd, subscriptions] : m_subscriptions) {
                for (auto& s : subscriptions) {
                    if (s.core == target.core && !s.is_root && is_same_or_below(s.path, old_path))
                        s.path = rebased(s.path, old_path, new_path);
                }
            }
            kept.insert(target.core.get());
        }
        // Also picks up folders the respelt watches do not cover yet.
        add_new_folder(target, to_name, source != from_side.end() ? Announce::No : Announce::Yes);
    }
    for (auto const& source : from_side) {
        if (source.recursive == Recursive::Yes && !kept.contains(source.core.get()))
            drop_subtree(source.core.get(), joined(source.path, from_name));
    }
}

void InotifyHub::deliver(int wd, std::string const& name, FsEvent const& shape, bool roots_only)
{
    auto found = m_subscriptions.find(wd);
    if (found == m_subscriptions.end())
        return;
    for (auto const& subscription : found->second) {
        if (roots_only && !subscription.is_root)
            continue;
        auto event = shape;
        event.paths = { joined(subscription.path, name) };
        subscription.core->push(std::move(event));
    }
}

// The old half of a rename whose new half never came: moved out of every
// watched folder.
void InotifyHub::flush_pending_move()
{
    if (!m_pending_move)
        return;
    auto const move = std::move(*m_pending_move);
    m_pending_move.reset();
    deliver(move.wd, move.name,
        FsEvent { FsEventKind::Modify, FsModifyKind::Rename, FsRenameMode::From, {}, false });
    if (move.is_dir)
        relocate_folder(subscriptions_of(move.wd), move.name, {}, {});
}

void InotifyHub::handle(inotify_event const& raw)
{
    std::string const name = raw.len > 0 ? std::string(raw.name) : std::string();
    bool const is_dir = (raw.mask & IN_ISDIR) != 0;

    if ((raw.mask & IN_MOVED_TO) != 0 && m_pending_move && m_pending_move->cookie == raw.cookie) {
        // Both halves of one rename become one event per watcher that sees
        // either side; a watcher that sees only one side gets that half.
        auto const move = std::move(*m_pending_move);
        m_pending_move.reset();
        std::map<WatcherCore*, std::pair<std::vector<fs::path>, std::vector<fs::path>>> sides;
        std::map<WatcherCore*, std::shared_ptr<WatcherCore>> owners;
        if (auto from = m_subscriptions.find(move.wd); from != m_subscriptions.end()) {
            for (auto const& s : from->second) {
                sides[s.core.get()].first.push_back(joined(s.path, move.name));
                owners[s.core.get()] = s.core;
            }
        }
        std::vector<Subscription> targets;
        if (auto to = m_subscriptions.find(raw.wd); to != m_subscriptions.end()) {
            targets = to->second;
            for (auto const& s : targets) {
                sides[s.core.get()].second.push_back(joined(s.path, name));
                owners[s.core.get()] = s.core;
            }
        }
        for (auto& [core, paths] : sides) {
            auto& [from, to] = paths;
            FsEvent event { FsEventKind::Modify, FsModifyKind::Rename, FsRenameMode::Both, {}, false };
            if (!from.empty() && !to.empty())
                event.paths = { from.front(), to.front() };
            else if (!from.empty())
                event = FsEvent { FsEventKind::Modify, FsModifyKind::Rename, FsRenameMode::From, { from.front() }, false };
            else
                event = FsEvent { FsEventKind::Modify, FsModifyKind::Rename, FsRenameMode::To, { to.front() }, false };
            owners[core]->push(std::move(event));
        }
        if (is_dir)
            relocate_folder(subscriptions_of(move.wd), move.name, targets, name);
        return;
    }

    // Anything else ends a rename that is still waiting for its second half.
    flush_pending_move();

    if ((raw.mask & IN_Q_OVERFLOW) != 0) {
        std::map<WatcherCore*, std::shared_ptr<WatcherCore>> cores;
        for (auto const& [wd, subscriptions] : m_subscriptions) {
            for (auto const& s : subscriptions)
                cores[s.core.get()] = s.core;
        }
        for (auto const& [raw_core, core] : cores) {
            core->push(FsEvent { FsEventKind::Other, FsModifyKind::Any, FsRenameMode::Both, {}, true });
            // Folders made while events were lost have no watch yet.
            for (auto const& [root, recursive] : std::vector(core->roots)) {
                if (recursive == Recursive::Yes)
                    add_subtree(core, root, Announce::Yes, nullptr, nullptr);
            }
        }
        return;
    }
    if ((raw.mask & IN_IGNORED) != 0) {
        m_subscriptions.erase(raw.wd);
        return;
    }
    if ((raw.mask & IN_MOVED_FROM) != 0) {
        m_pending_move = PendingMove { raw.cookie, raw.wd, name, is_dir };
        return;
    }
    if ((raw.mask & IN_MOVED_TO) != 0) {
        deliver(raw.wd, name, FsEvent { FsEventKind::Modify, FsModifyKind::Rename, FsRenameMode::To, {}, false });
        if (is_dir)
            relocate_folder({}, {}, subscriptions_of(raw.wd), name);
        return;
    }
    if ((raw.mask & IN_CREATE) != 0) {
        deliver(raw.wd, name, FsEvent { FsEventKind::Create, FsModifyKind::Any, FsRenameMode::Both, {}, false });
        if (is_dir) {
            for (auto const& s : subscriptions_of(raw.wd)) {
                if (s.recursive == Recursive::Yes)
                    add_new_folder(s, name, Announce::Yes);
            }
        }
        return;
    }
    if ((raw.mask & IN_DELETE) != 0) {
        deliver(raw.wd, name, FsEvent { FsEventKind::Remove, FsModifyKind::Any, FsRenameMode::Both, {}, false });
        return;
    }
    if ((raw.mask & IN_MODIFY) != 0) {
        deliver(raw.wd, name, FsEvent { FsEventKind::Modify, FsModifyKind::Data, FsRenameMode::Both, {}, false });
        return;
    }
    if ((raw.mask & IN_ATTRIB) != 0) {
        deliver(raw.wd, name, FsEvent { FsEventKind::Modify, FsModifyKind::Metadata, FsRenameMode::Both, {}, false });
        return;
    }
    if ((raw.mask & IN_CLOSE_WRITE) != 0) {
        deliver(raw.wd, name, FsEvent { FsEventKind::Access, FsModifyKind::Any, FsRenameMode::Both, {}, false });
        return;
    }
    // A folder below a root is reported by its parent; only a root has
    // nobody else to report it.
    if ((raw.mask & IN_DELETE_SELF) != 0) {
        deliver(raw.wd, {}, FsEvent { FsEventKind::Remove, FsModifyKind::Any, FsRenameMode::Both, {}, false }, true);
        return;
    }
    if ((raw.mask & IN_MOVE_SELF) != 0) {
        deliver(raw.wd, {}, FsEvent { FsEventKind::Modify, FsModifyKind::Rename, FsRenameMode::From, {}, false }, true);
        return;
    }
}

void InotifyHub::run()
{
    set_current_thread_name("qv-inotify");
    // Aligned as the kernel's records are; big enough for many at once.
    alignas(inotify_event) static char buffer[64 * 1024];
    for (;;) {
        pollfd ready[2] = { { m_fd, POLLIN, 0 }, { m_wake_fd, POLLIN, 0 } };
        // The second half of a rename follows the first at once; a short wait
        // covers the case where a read ended between them.
        int const timeout_ms = m_pending_move ? 10 : -1;
        int const polled = ::poll(ready, 2, timeout_ms);
        if (polled > 0 && (ready[1].revents & POLLIN) != 0) {
            std::lock_guard lock(m_mutex);
            flush_pending_move();
            return;
        }
        if (polled == 0) {
            std::lock_guard lock(m_mutex);
            flush_pending_move();
            continue;
        }
        if (polled < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ssize_t const length = ::read(m_fd, buffer, sizeof buffer);
        if (length < 0) {
            int const error = errno;
            if (error == EINTR || error == EAGAIN)
                continue;
            std::lock_guard lock(m_mutex);
            std::set<WatcherCore*> told;
            for (auto const& [wd, subscriptions] : m_subscriptions) {
                for (auto const& s : subscriptions) {
                    if (told.insert(s.core.get()).second)
                        s.core->push_error(FsWatchError { watch_error_text(error), {} });
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::lock_guard lock(m_mutex);
        for (ssize_t offset = 0; offset < length;) {
            auto const* event = reinterpret_cast<inotify_event const*>(buffer + offset);
            handle(*event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// ---------------------------------------------------------------------------
// The watcher

DebouncedWatcher::DebouncedWatcher(std::shared_ptr<WatcherCore> core)
    : m_core(std::move(core))
{
}

Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(Clock::duration timeout,
    Clock::duration check_interval, FsEventHandler handler)
{
    QV_TRY(InotifyHub::instance());
    auto core = std::make_shared<WatcherCore>(timeout, check_interval, std::move(handler));
    WatcherThreads::instance().start([core]() mutable {
        set_current_thread_name("qv-fs-watcher");
        core->run();
        core.reset();
    });
    return std::unique_ptr<DebouncedWatcher>(new DebouncedWatcher(std::move(core)));
}

DebouncedWatcher::~DebouncedWatcher()
{
    if (auto* hub = InotifyHub::existing())
        hub->forget(m_core.get());
    m_core->stop();
}

Result<void> DebouncedWatcher::watch(fs::path const& path, Recursive recursive)
{
    auto* hub = QV_TRY(InotifyHub::instance());
    return hub->watch(m_core, path, recursive);
}

bool wait_for_watcher_threads(std::chrono::milliseconds limit)
{
    return WatcherThreads::instance().join_ended(limit);
}

bool stop_watcher_threads(std::chrono::milliseconds limit)
{
    InotifyHub::stop();
    return WatcherThreads::instance().join_ended(limit);
}

} // namespace quorval::platform
