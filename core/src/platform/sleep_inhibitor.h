// Keeping the machine awake: logind's Manager.Inhibit on the system bus,
// through GDBus. logind answers with a file descriptor; the block lasts
// while that descriptor is open, so the caller's UniqueFd is the hold.
// GLib stays behind this header.
#pragma once

#include "base/cancel.h"
#include "base/error.h"
#include "base/unique_fd.h"

#include <chrono>
#include <string>

namespace quorval::platform {

struct SleepInhibit {
    std::string what = "sleep";
    std::string who;
    std::string why;
    std::string mode = "block";
};

/// Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
/// socket) for `inhibit` and returns the descriptor that holds it. Gives up
/// after `limit`, and at once when `cancel` is cancelled; fails with GLib's
/// text, "no system bus" included when there is none.
[[nodiscard]] Result<files::UniqueFd> inhibit_sleep(SleepInhibit const& inhibit, std::chrono::milliseconds limit,
    rt::CancellationToken const& cancel);

} // namespace quorval::platform
