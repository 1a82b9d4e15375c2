/*
 * Builds the JSON form of a task snapshot, with the status as a word and the progress as a nested
 * object. Unset optional members get no key rather than a null one.
 */
#include "tasks/task_info.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::tasks {

std::string_view task_status_name(TaskStatus status)
{
    switch (status) {
    case TaskStatus::Queued:
        return "queued";
    case TaskStatus::Running:
        return "running";
    case TaskStatus::Done:
        return "done";
    case TaskStatus::Error:
        return "error";
    case TaskStatus::Cancelled:
        return "cancelled";
    }
    // Reaching this line is undefined behaviour, so a new status needs its own case above.
    std::unreachable();
}

Json to_json(TaskProgress const& progress)
{
    // Starting from an object makes an empty progress {} instead of null.
    Json out = Json::object();
    if (progress.message)
        out["message"] = *progress.message;
    if (progress.completed)
        out["completed"] = *progress.completed;
    if (progress.total)
        out["total"] = *progress.total;
    if (progress.fraction)
        out["fraction"] = *progress.fraction;
    return out;
}

Json to_json(TaskInfo const& info)
{
    Json out = Json::object();
    out["id"] = info.id;
    out["kind"] = info.kind;
    out["label"] = info.label;
    out["status"] = task_status_name(info.status);
    if (info.progress)
        out["progress"] = to_json(*info.progress);
    out["startedAt"] = info.started_at;
    if (info.completed_at)
        out["completedAt"] = *info.completed_at;
    if (info.error)
        out["error"] = *info.error;
    out["cancellable"] = info.cancellable;
    if (info.root_path)
        out["rootPath"] = *info.root_path;
    // Tests the shared pointer, not the value: a meta that holds JSON null is still written.
    if (info.meta)
        out["meta"] = *info.meta;
    return out;
}

} // namespace quorval::tasks
