/*
 * Lets the steps of a sync pass ask whether to stop, record a failure and send progress through
 * the context they share, with Sync fixed as the kind of run.
 */
#include "zotero/sync_context.h"

#include "tasks/task_registry.h"

namespace quorval::zotero {

bool ZoteroSyncContext::cancelled() const
{
    // A pass without a task has nothing to ask, so this stays false for it.
    return task && task->is_cancelled();
}

void ZoteroSyncContext::fail(std::string key, std::optional<std::string> title, std::string reason,
    ZoteroFailureKind kind)
{
    summary.failures.push_back(
        { .key = std::move(key), .title = std::move(title), .reason = std::move(reason), .kind = kind });
}

void ZoteroSyncContext::report(std::string_view phase, std::uint64_t completed, std::uint64_t total,
    std::optional<std::string> title) const
{
    emit_zotero_progress(progress, task, ZoteroRunKind::Sync,
        { .batch_id = batch_id,
            .phase = std::string(phase),
            .completed = completed,
            .total = total,
            .current_title = std::move(title) });
}

} // namespace quorval::zotero
