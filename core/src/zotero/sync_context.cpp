#include "zotero/sync_context.h"

#include "tasks/task_registry.h"

namespace quorval::zotero {

bool ZoteroSyncContext::cancelled() const
{
    return task && task->is_cancelled();
}

void ZoteroSyncContext::fail(std::string key, std::optional<std::string> title, std::string reason)
{
    summary.failures.push_back({ .key = std::move(key), .title = std::move(title), .reason = std::move(reason) });
}

} // namespace quorval::zotero
