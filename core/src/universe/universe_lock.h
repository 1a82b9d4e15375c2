// The universe lock: the file `.orvantis/lock` that tells other instances of
// the program, here or on another machine that sees the folder, who has a
// universe open. No operating-system lock is involved: the decision rests on
// the record, the age of its heartbeat and, for a holder on this machine, on
// whether its process still runs.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "platform/app_dirs.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::rt {
class Runtime;
}

namespace quorval::universe {

class LockTable;

/// A lock whose heartbeat is this old or older may be taken over.
inline constexpr std::int64_t kStaleAfterMs = 120000;
inline constexpr std::chrono::seconds kHeartbeatInterval { 30 };

/// The holder as the front end sees it.
struct LockFile {
    std::uint32_t pid = 0;
    std::string hostname;
    std::string app_version;
    std::uint64_t acquired_at_ms = 0;
    std::uint64_t heartbeat_at_ms = 0;

    friend bool operator==(LockFile const&, LockFile const&) = default;
};

/// The whole record, as the take-over decision reads it.
struct LockInfo : LockFile {
    std::optional<std::string> machine_id;
    std::optional<std::uint64_t> process_started_at_ms;

    friend bool operator==(LockInfo const&, LockInfo const&) = default;
};

/// The answer of an acquisition: `holder` and `heartbeat_age_ms` are set
/// exactly when another holder kept the lock.
struct LockStatus {
    bool acquired = false;
    std::optional<LockFile> holder;
    std::optional<std::int64_t> heartbeat_age_ms;
};

/// `{"acquired":..,"holder":..,"heartbeatAgeMs":..}`, every key present.
[[nodiscard]] Json lock_status_json(LockStatus const& status);

/// A record from the text of a lock file; nullopt when the text is not one
/// JSON object with the five required keys (other keys are ignored).
[[nodiscard]] std::optional<LockInfo> parse_lock_file(std::string_view text);
/// As parse_lock_file, from a file; a missing or unreadable file is no lock.
[[nodiscard]] std::optional<LockInfo> read_lock_file(std::filesystem::path const& path);
/// The file's text: two-space indent, keys in declared order, absent optional
/// keys left out, no line break at the end.
[[nodiscard]] std::string lock_file_text(LockInfo const& info);

/// What this process writes into its locks and recognises as its own.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::string hostname;
    std::string app_version;
    std::optional<std::string> machine_id;
    std::optional<std::uint64_t> started_at_ms;

    /// This process, worked out on first use and then kept.
    static ProcessIdentity const& current();
};

/// gethostname(), or "unknown-host" when it fails or is not UTF-8.
[[nodiscard]] std::string host_name();

/// The identifier in `machine-id` of the program folder, trimmed; when the
/// file is missing or blank, a new random UUID written there. Nullopt when
/// local application data is unresolved or the file cannot be written.
[[nodiscard]] std::optional<std::string> load_machine_id(platform::AppDirs const& dirs);

/// What can be seen of another process.
struct ProcessStatus {
    enum class State {
        Missing, ///< No process has the id.
        Ended,   ///< It has exited but is not reaped yet.
        Running,
        Unknown, ///< Its record could not be read; treated as running.
    };
    State state = State::Unknown;
    std::optional<std::uint64_t> started_at_ms; ///< Unix milliseconds, when known.
};
using ProcessLookup = std::function<ProcessStatus(std::uint32_t pid)>;

/// From /proc/<pid>/stat: the state and the start time (field 22, clock ticks
/// after the boot time `btime` of /proc/stat).
[[nodiscard]] ProcessStatus look_up_process(std::uint32_t pid);

enum class ForceTakeOver : bool { No, Yes };

/// The locks of one process: its identity, its table of held roots, the
/// runtime whose clock stamps the records and runs the heartbeats.
class UniverseLocks {
public:
    struct Options {
        rt::Runtime* runtime = nullptr;
        LockTable* table = nullptr;
        ProcessIdentity self;
        ProcessLookup lookup;
    };

    explicit UniverseLocks(Options options);
    ~UniverseLocks();
    UniverseLocks(UniverseLocks const&) = delete;
    UniverseLocks& operator=(UniverseLocks const&) = delete;

    /// This process's identity, looked up in /proc, holding its locks in `table`.
    static Options for_this_process(rt::Runtime& runtime, LockTable& table);

    /// Takes the lock of `root` unless a live holder with a fresh heartbeat
    /// keeps it (then the answer names that holder). Fails only when the
    /// record cannot be written or is gone right after the write.
    [[nodiscard]] Result<LockStatus> acquire(std::string const& root, ForceTakeOver force);

    /// Stops the heartbeat of `root` and deletes its lock file while that
    /// still names this process. Does nothing for a root this process does not hold.
    void release(std::string const& root);

    /// Same pid and host name, and the same machine identifier when the record has one.
    [[nodiscard]] bool is_ours(LockInfo const& lock) const;
    /// True only for a holder on this machine whose process has ended or
    /// whose pid now belongs to a later process.
    [[nodiscard]] bool holder_is_gone(LockInfo const& lock) const;
    /// A record of this process stamped now.
    [[nodiscard]] LockInfo new_lock_info() const;
    /// Writes `lock` with this process's machine identifier and start time,
    /// creating the folder; the error is the system's message.
    [[nodiscard]] Result<void> write_lock_file(std::filesystem::path const& path, LockFile const& lock) const;
    /// Unix milliseconds of the runtime's clock; 0 before the epoch.
    [[nodiscard]] std::uint64_t now_ms() const;
    /// The runtime that stamps the records and runs the heartbeats; its
    /// blocking pool also takes the background work of opening a universe.
    [[nodiscard]] rt::Runtime& runtime() const;

private:
    struct State;
    struct Heartbeat;
    std::shared_ptr<State> m_state;
};

} // namespace quorval::universe
