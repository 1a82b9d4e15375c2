// The terminal sessions the front end opens: shells on pseudo-terminals that
// belong to the process, not to a window. Each session has a reader thread
// (the terminal's output into a channel) and a pump thread (the channel into
// "pty:data" events, the replay buffer, then the shell's end and "pty:exit").
// The table owns every thread it starts; stop() ends them all at exit.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "terminal/pty_pump.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

/// The `opts` of pty_create; every field may be absent or null.
struct PtyCreateOptions {
    std::optional<std::string> shell;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> cwd;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
    std::optional<std::map<std::string, std::string>> env;
};

template <>
struct json::Record<PtyCreateOptions> {
    static constexpr auto description = json::describe<PtyCreateOptions>("PtyCreateOpts", json::ArrayForm::Allowed,
        json::field("shell", &PtyCreateOptions::shell, json::WhenAbsent::KeepDefault),
        json::field("args", &PtyCreateOptions::args, json::WhenAbsent::KeepDefault),
        json::field("cwd", &PtyCreateOptions::cwd, json::WhenAbsent::KeepDefault),
        json::field("cols", &PtyCreateOptions::cols, json::WhenAbsent::KeepDefault),
        json::field("rows", &PtyCreateOptions::rows, json::WhenAbsent::KeepDefault),
        json::field("env", &PtyCreateOptions::env, json::WhenAbsent::KeepDefault));
};

/// What the system cannot pass to a program: a NUL in any text, an
/// environment name that is empty or holds "=". Checked before an id is taken.
[[nodiscard]] Result<void> check_pty_options(PtyCreateOptions const& options);

/// $SHELL when it is absolute, else the account's shell, else /bin/sh.
[[nodiscard]] std::string pty_default_shell();
/// $HOME, else the account's home folder, else ".".
[[nodiscard]] std::string pty_profile_folder();

/// What pty_attach answers.
struct PtySnapshot {
    std::string data;
    std::uint64_t seq = 0;
};

struct PtyLink;
struct PtyRun;

class TerminalSessions {
public:
    /// Sends an event to every web view; a failure is ignored by the caller.
    using Emit = std::function<void(std::string const& event, Json const& payload)>;

    /// `clock` stamps the coalescing deadlines and the shells' end; the
    /// session threads wait for them in real time, so it must move with real
    /// time (the manual clock serves the unit tables of pty_pump.h instead).
    explicit TerminalSessions(std::shared_ptr<rt::Clock> clock = rt::system_clock(), PtyEndTimes times = {});
    /// Stops whatever still runs.
    ~TerminalSessions();
    TerminalSessions(TerminalSessions const&) = delete;
    TerminalSessions& operator=(TerminalSessions const&) = delete;

    /// Starts a session and returns its id. The id is taken first, so a start
    /// that fails uses it up; the error is the terminal layer's.
    [[nodiscard]] Result<std::uint64_t> create(PtyCreateOptions const& options, Emit emit);
    /// The replay buffer and its seq; none for an unknown id.
    [[nodiscard]] std::optional<PtySnapshot> attach(std::uint64_t id);
    /// Writes all of `data` to the session's terminal. Waits only on that
    /// session (other sessions' writes go on), and a kill or the end of the
    /// session ends the wait. An unknown or ended id does nothing.
    [[nodiscard]] Result<void> write(std::uint64_t id, std::string_view data);
    /// Sizes 0 count as 1; failures and unknown ids are ignored.
    void resize(std::uint64_t id, std::uint16_t cols, std::uint16_t rows);
    /// Removes the session and ends its shell (SIGHUP, SIGKILL a second
    /// later) without a "pty:exit"; unknown ids are ignored.
    void kill(std::uint64_t id);
    /// kill() for every session.
    void kill_all();
    /// Records whether a terminal view of window `label` has keyboard focus.
    void set_key_focus(std::string const& label, bool focused);
    [[nodiscard]] std::set<std::string> focused_windows() const;

    /// Kills every session, cuts short the waits of shells whose output has
    /// ended, and joins every thread (within about the SIGHUP grace).
    /// Idempotent; create() refuses afterwards.
    void stop();

private:
    void sweep_finished_runs();
    void run_pump(std::shared_ptr<PtyLink> link, std::shared_ptr<PtyRun> run, Emit emit);

    std::shared_ptr<rt::Clock> m_clock;
    PtyEndTimes m_times;
    std::atomic<std::uint64_t> m_next_id { 1 };

    std::mutex m_table_mutex;
    std::map<std::uint64_t, std::shared_ptr<PtyLink>> m_table;

    std::mutex m_runs_mutex;
    std::vector<std::shared_ptr<PtyRun>> m_runs;
    bool m_stopped = false;
    std::atomic<bool> m_stopping { false };
    // Readable once stop() has begun: ends the waits of shells that linger.
    int m_stop_fd = -1;

    mutable std::mutex m_focus_mutex;
    std::set<std::string> m_focused;
};

/// Takes every session out of the table and kills it: what the destruction of
/// the `main` window does. No "pty:exit" follows.
void kill_all_terminals(TerminalSessions& sessions);

} // namespace quorval
