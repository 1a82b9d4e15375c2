#include "universe/universe_lock.h"
#include "base/text.h"
#include "base/read_file.h"

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "universe/lock_table.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

namespace quorval::universe {

static constexpr std::string_view kUniverseLockLogTarget = "orvantis_lib::universe::lock";

Json lock_status_json(LockStatus const& status)
{
    Json out = Json::object();
    out["acquired"] = status.acquired;
    if (status.holder) {
        Json holder = Json::object();
        holder["pid"] = status.holder->pid;
        holder["hostname"] = status.holder->hostname;
        holder["appVersion"] = status.holder->app_version;
        holder["acquiredAtMs"] = status.holder->acquired_at_ms;
        holder["heartbeatAtMs"] = status.holder->heartbeat_at_ms;
        out["holder"] = std::move(holder);
    } else {
        out["holder"] = nullptr;
    }
    if (status.heartbeat_age_ms)
        out["heartbeatAgeMs"] = *status.heartbeat_age_ms;
    else
        out["heartbeatAgeMs"] = nullptr;
    return out;
}

std::optional<LockInfo> parse_lock_file(std::string_view text)
{
    auto const value = json::parse_strict(text);
    if (!value)
        return std::nullopt;
    using json::field;
    auto record = json::decode_struct<LockInfo>(*value, "LockInfo", json::ArrayForm::Allowed,
        field("pid", &LockInfo::pid), field("hostname", &LockInfo::hostname),
        field("appVersion", &LockInfo::app_version), field("acquiredAtMs", &LockInfo::acquired_at_ms),
        field("heartbeatAtMs", &LockInfo::heartbeat_at_ms),
        field("machineId", &LockInfo::machine_id, json::WhenAbsent::KeepDefault),
        field("processStartedAtMs", &LockInfo::process_started_at_ms, json::WhenAbsent::KeepDefault));
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

std::optional<LockInfo> read_lock_file(std::filesystem::path const& path)
{
    auto text = files::read_file(path);
    if (!text.has_value() || !text->has_value())
        return std::nullopt;
    return parse_lock_file(**text);
}

std::string lock_file_text(LockInfo const& info)
{
    Json out = Json::object();
    out["pid"] = info.pid;
    out["hostname"] = info.hostname;
    out["appVersion"] = info.app_version;
    out["acquiredAtMs"] = info.acquired_at_ms;
    out["heartbeatAtMs"] = info.heartbeat_at_ms;
    if (info.machine_id)
        out["machineId"] = *info.machine_id;
    if (info.process_started_at_ms)
        out["processStartedAtMs"] = *info.process_started_at_ms;
    return json::to_pretty(out);
}

std::string host_name()
{
    std::array<char, HOST_NAME_MAX + 1> name {};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return "unknown-host";
    std::string text(name.data());
    if (text.empty() || !is_valid_utf8(text))
        return "unknown-host";
    return text;
}

std::optional<std::string> load_machine_id(platform::AppDirs const& dirs)
{
    if (!dirs.local_data)
        return std::nullopt;
    auto const folder = dirs.program_dir();
    auto const file = folder / "machine-id";
    {
        auto const content = files::read_file(file);
        if (content.has_value() && content->has_value()) {
            auto const id = text::trim_ascii_space(**content);
            if (!id.empty())
                return std::string(id);
        }
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::nullopt;
    auto id = random_uuid_v4();
    if (!id || !files::atomic_write_blocking(file, std::string_view(*id)))
        return std::nullopt;
    return id;
}

static std::optional<std::uint64_t> boot_time_ms()
{
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("btime "))
            continue;
        try {
            return std::stoull(line.substr(6)) * 1000;
        } catch (std::exception const&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ProcessStatus look_up_process(std::uint32_t pid)
{
    auto const path = fmt::format("/proc/{}/stat", pid);
    std::ifstream in(path);
    if (!in) {
        std::error_code error;
        bool const exists = std::filesystem::exists(fmt::format("/proc/{}", pid), error);
        // Only a clear "no such process" counts as gone; a record we may not
        // read belongs to a process that may well be running.
        if (!exists && !error)
            return ProcessStatus { ProcessStatus::State::Missing, std::nullopt };
        return ProcessStatus {};
    }
    std::string text;
    std::getline(in, text);
    // The command name in field 2 may hold spaces and parentheses, so the
    // fields are counted from its last closing parenthesis.
    auto const close = text.rfind(')');
    if (close == std::string::npos)
        return ProcessStatus {};
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state; // Field 3.
    std::string value;
    for (int field = 4; field <= 22 && fields >> value; ++field) { }
    ProcessStatus status;
    status.state = (state == "Z" || state == "X" || state == "x") ? ProcessStatus::State::Ended
                                                                  : ProcessStatus::State::Running;
    auto const ticks_per_second = ::sysconf(_SC_CLK_TCK);
    auto const boot = boot_time_ms();
    if (fields && ticks_per_second > 0 && boot) {
        try {
            auto const ticks = std::stoull(value);
            status.started_at_ms = *boot + ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second);
        } catch (std::exception const&) {
        }
    }
    return status;
}

ProcessIdentity const& ProcessIdentity::current()
{
    static ProcessIdentity const self = [] {
        ProcessIdentity identity;
        identity.pid = static_cast<std::uint32_t>(::getpid());
        identity.hostname = host_name();
        identity.app_version = QV_VERSION;
        identity.machine_id = load_machine_id(platform::AppDirs::current());
        identity.started_at_ms = look_up_process(identity.pid).started_at_ms;
        return identity;
    }();
    return self;
}

// ---------------------------------------------------------------------------

struct UniverseLocks::State {
    rt::Runtime* runtime = nullptr;
    LockTable* table = nullptr;
    ProcessIdentity self;
    ProcessLookup lookup;
    std::atomic<std::uint64_t> next_heartbeat_id { 1 };

    bool is_ours(LockInfo const& lock) const
    {
        if (lock.pid != self.pid || lock.hostname != self.hostname)
            return false;
        return !lock.machine_id || lock.machine_id == self.machine_id;
    }

    std::uint64_t now_ms() const
    {
        auto const since_epoch = runtime->clock().system_now().time_since_epoch();
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }

    LockInfo new_lock_info() const
    {
        LockInfo info;
        info.pid = self.pid;
        info.hostname = self.hostname;
        info.app_version = self.app_version;
        info.acquired_at_ms = info.heartbeat_at_ms = now_ms();
        info.machine_id = self.machine_id;
        info.process_started_at_ms = self.started_at_ms;
        return info;
    }

    Result<void> write(std::filesystem::path const& path, LockFile const& lock) const
    {
        LockInfo info { lock, self.machine_id, self.started_at_ms };
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        auto written = files::atomic_write_blocking(path, std::string_view(lock_file_text(info)));
        if (written)
            return {};
        return std::unexpected(written.error().text());
    }
};

// The rewrite every 30 seconds. Its mutex is held across one beat's file
// work, so stop() returns only once no beat can write any more: a release
// that deletes the file right after cannot see it come back.
struct UniverseLocks::Heartbeat : std::enable_shared_from_this<Heartbeat> {
    std::shared_ptr<State> state;
    std::filesystem::path lock_path;
    std::string root;
    std::uint64_t acquired_at_ms = 0;
    std::uint64_t id = 0;

    std::mutex mutex;
    bool stopped = false;
    rt::TimerHandle timer;

    void schedule()
    {
        timer = state->runtime->call_after(kHeartbeatInterval, [self = shared_from_this()] { self->beat(); });
    }

    void stop()
    {
        rt::TimerHandle pending;
        {
            std::lock_guard guard(mutex);
            stopped = true;
            pending = std::exchange(timer, {});
        }
        pending.cancel();
    }

    void beat()
    {
        std::unique_lock guard(mutex);
        if (stopped)
            return;
        // A record of another holder means we lost the lock (a forced take-over,
        // or this machine slept past the stale limit): writing now would throw
        // the new holder out, so the heartbeat ends instead. A missing or
        // unreadable file names nobody else, so the beat writes ours back.
        auto const current = read_lock_file(lock_path);
        if (current && !state->is_ours(*current)) {
            stopped = true;
            guard.unlock();
            state->table->take_if_held_by(root, id);
            log::warn(kUniverseLockLogTarget, "universe lock taken over by another holder; heartbeat stopped",
                { { "root", root }, { "holderPid", current->pid }, { "holderHostname", current->hostname } });
            return;
        }
        auto info = state->new_lock_info();
        info.acquired_at_ms = acquired_at_ms;
        auto written = state->write(lock_path, info);
        if (!written)
            log::warn(kUniverseLockLogTarget, "universe lock heartbeat failed", { { "root", root }, { "error", written.error() } });
        schedule();
    }
};

UniverseLocks::UniverseLocks(Options options)
    : m_state(std::make_shared<State>())
{
    m_state->runtime = options.runtime;
    m_state->table = options.table;
    m_state->self = std::move(options.self);
    m_state->lookup = std::move(options.lookup);
}

UniverseLocks::~UniverseLocks() = default;

UniverseLocks::Options UniverseLocks::for_this_process(rt::Runtime& runtime, LockTable& table)
{
    return Options {
        .runtime = &runtime,
        .table = &table,
        .self = ProcessIdentity::current(),
        .lookup = look_up_process,
    };
}

bool UniverseLocks::is_ours(LockInfo const& lock) const
{
    return m_state->is_ours(lock);
}

bool UniverseLocks::holder_is_gone(LockInfo const& lock) const
{
    auto const& self = m_state->self;
    // A holder on another machine is never judged gone, only stale.
    if (!lock.machine_id || !self.machine_id || *lock.machine_id != *self.machine_id)
        return false;
    if (lock.pid == self.pid)
        return false;
    auto const process = m_state->lookup(lock.pid);
    switch (process.state) {
    case ProcessStatus::State::Missing:
    case ProcessStatus::State::Ended:
        return true;
    case ProcessStatus::State::Unknown:
        return false;
    case ProcessStatus::State::Running:
        break;
    }
    if (!lock.process_started_at_ms || !process.started_at_ms)
        return false;
    // The start time comes from clock ticks after a boot time that the kernel
    // reports in whole seconds and may shift by one as the clock is adjusted.
    auto const difference = static_cast<std::int64_t>(*process.started_at_ms - *lock.process_started_at_ms);
    return difference > 1000 || difference < -1000;
}

LockInfo UniverseLocks::new_lock_info() const
{
    return m_state->new_lock_info();
}

Result<void> UniverseLocks::write_lock_file(std::filesystem::path const& path, LockFile const& lock) const
{
    return m_state->write(path, lock);
}

std::uint64_t UniverseLocks::now_ms() const
{
    return m_state->now_ms();
}

rt::Runtime& UniverseLocks::runtime() const
{
    return *m_state->runtime;
}

static std::int64_t age_ms(std::uint64_t now, std::uint64_t heartbeat)
{
    return static_cast<std::int64_t>(now - heartbeat);
}

static LockStatus kept_by(LockInfo const& holder, std::int64_t age)
{
    return LockStatus { false, static_cast<LockFile const&>(holder), std::max<std::int64_t>(age, 0) };
}

Result<LockStatus> UniverseLocks::acquire(std::string const& root, ForceTakeOver force)
{
    auto& state = *m_state;
    LockStatus const acquired { true, std::nullopt, std::nullopt };
    if (state.table->contains(root))
        return acquired;

    auto const path = lock_file_path(root);
    if (auto const existing = read_lock_file(path)) {
        bool const gone = holder_is_gone(*existing);
        auto const age = age_ms(state.now_ms(), existing->heartbeat_at_ms);
        bool const take_over = state.is_ours(*existing) || gone || age >= kStaleAfterMs || force == ForceTakeOver::Yes;
        if (!take_over)
            return kept_by(*existing, age);
    }

    auto const fresh = state.new_lock_info();
    QV_TRY(state.write(path, fresh));

    // Another instance may have written between our read and our write; the
    // record that survived says who won.
    auto const back = read_lock_file(path);
    if (!back)
        return std::unexpected(std::string("universe lock vanished after write"));
    if (!state.is_ours(*back))
        return kept_by(*back, age_ms(state.now_ms(), back->heartbeat_at_ms));
    // Only now, with the lock ours: a temporary record beside it may belong
    // to a holder on another machine, whose pid means nothing here.
    files::remove_temp_leftovers_of(path);

    auto heartbeat = std::make_shared<Heartbeat>();
    heartbeat->state = m_state;
    heartbeat->lock_path = path;
    heartbeat->root = root;
    heartbeat->acquired_at_ms = fresh.acquired_at_ms;
    heartbeat->id = state.next_heartbeat_id.fetch_add(1);
    {
        std::lock_guard guard(heartbeat->mutex);
        heartbeat->schedule();
    }
    // Two acquisitions of one root in this process can both get here; the
    // first to insert keeps the root and the other ends its own heartbeat.
    if (!state.table->insert(HeldLock(root, [heartbeat] { heartbeat->stop(); }, heartbeat->id))) {
        heartbeat->stop();
        return acquired;
    }
    log::info(kUniverseLockLogTarget, "universe lock acquired", { { "root", root } });
    return acquired;
}

void UniverseLocks::release(std::string const& root)
{
    auto held = m_state->table->take(root);
    if (!held)
        return;
    if (held->stop_heartbeat)
        held->stop_heartbeat();
    auto const path = lock_file_path(root);
    if (auto const current = read_lock_file(path); current && m_state->is_ours(*current)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    log::info(kUniverseLockLogTarget, "universe lock released", { { "root", root } });
}

} // namespace quorval::universe
