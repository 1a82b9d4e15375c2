// What every Zotero import and sync run shares: the progress message the
// runs stream on their command's channel. One run at a time works on a
// universe: the runs take their root in the services' busy set (an
// rt::KeyedLocks taken with try, keyed by the root text exactly as the command
// received it, so two spellings of one folder are two keys).
#pragma once

#include "base/cancel.h"
#include "base/json.h"
#include "zotero/web_send.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorval::tasks {
class Task;
}

namespace quorval::zotero {

struct ZoteroWeb;

/// One message on the channel of zotero_import or zotero_sync.
struct ZoteroProgress {
    std::uint64_t batch_id = 0;
    std::string phase; // "fetch", "items", "collections", "push" or "done".
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::optional<std::string> current_title;

    friend bool operator==(ZoteroProgress const&, ZoteroProgress const&) = default;
};

/// {"batchId", "phase", "completed", "total", "currentTitle"} in that order.
[[nodiscard]] Json zotero_progress_json(ZoteroProgress const& progress);

/// Receives every progress message of a run; a message it cannot deliver is
/// dropped and the run goes on.
using ZoteroProgressSink = std::function<void(ZoteroProgress const&)>;

enum class ZoteroRunKind : bool { Import, Sync };

/// The task message that goes with a phase: "Fetching library" or "Checking
/// Zotero" for "fetch", and so on; "Finishing" for any other phase.
[[nodiscard]] std::string_view zotero_phase_message(ZoteroRunKind kind, std::string_view phase);

/// Sends one message on `sink`, then, when the run has a task whose
/// cancellation has not been requested, sets the task's message from the
/// phase and, when `total` is not 0, its progress.
void emit_zotero_progress(ZoteroProgressSink const& sink, tasks::Task* task, ZoteroRunKind kind,
    ZoteroProgress const& progress);

/// `web` as one run uses it: its waits for retries and back-off, and any
/// request or download under way, end as soon as the run's task is
/// cancelled (or the token `web` came with). The task's on-cancel hook,
/// registered for this object's lifetime, cancels the token the HTTP client
/// listens to. Without a task, `web` unchanged. The task must outlive this
/// object.
class ZoteroTaskWeb {
public:
    ZoteroTaskWeb(ZoteroWeb web, tasks::Task* task);
    ZoteroTaskWeb(ZoteroTaskWeb const&) = delete;
    ZoteroTaskWeb& operator=(ZoteroTaskWeb const&) = delete;

    ZoteroWeb const& web() const { return m_web; }

private:
    ZoteroWeb m_web;
    rt::CancelRegistration m_outer;
    // Declared last, so it is unregistered first: no cancel reaches the
    // token while the rest of the object goes.
    rt::CancelRegistration m_task_cancel;
};

} // namespace quorval::zotero
