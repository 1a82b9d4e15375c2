// The snapshot of a tracked task: what "task:update" carries and what the
// task list shows.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::tasks {

/// Tasks enter the registry running; nothing here assigns Queued.
enum class TaskStatus : std::uint8_t { Queued, Running, Done, Error, Cancelled };

/// "queued", "running", "done", "error" or "cancelled".
std::string_view task_status_name(TaskStatus);

/// Every member is optional and left out of the JSON when absent, so a
/// progress with none of them is written as {}.
struct TaskProgress {
    std::optional<std::string> message;
    std::optional<std::uint64_t> completed;
    std::optional<std::uint64_t> total;
    std::optional<double> fraction; ///< completed / total; absent while total is 0.

    friend bool operator==(TaskProgress const&, TaskProgress const&) = default;
};

struct TaskInfo {
    std::string id; ///< A random UUID, 36 lower-case characters with hyphens.
    std::string kind; ///< A machine name such as "pipeline.reprocess".
    std::string label; ///< For people, shown in the task list.
    TaskStatus status = TaskStatus::Running;
    std::optional<TaskProgress> progress;
    std::int64_t started_at = 0; ///< Milliseconds since the Unix epoch.
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    bool cancellable = false;
    std::optional<std::string> root_path; ///< The universe the task works on.
    /// Chosen by the task's creator; never changed afterwards, so snapshots share it.
    std::shared_ptr<Json const> meta;
};

/// Keys `message`, `completed`, `total`, `fraction`, each only when present.
[[nodiscard]] Json to_json(TaskProgress const& progress);
/// Keys in declared order: `id`, `kind`, `label`, `status`, `progress`,
/// `startedAt`, `completedAt`, `error`, `cancellable`, `rootPath`, `meta`;
/// `progress`, `completedAt`, `error`, `rootPath` and `meta` only when present.
[[nodiscard]] Json to_json(TaskInfo const& info);

} // namespace quorval::tasks
