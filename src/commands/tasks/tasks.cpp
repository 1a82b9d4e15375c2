#include "commands/tasks/tasks.h"

#include "dispatch/dispatcher.h"
#include "tasks/task_registry.h"

namespace quorval {

// Finished tasks are pruned before listing, so the list stays short.
static Reply task_list(CommandCall&)
{
    Json list = Json::array();
    for (auto const& info : tasks::task_registry()->list_tasks())
        list.push_back(tasks::to_json(info));
    return list;
}

static Reply task_cancel(CommandCall& call)
{
    auto id = QV_TRY(call.arg<std::string>("id"));
    return Json(tasks::task_registry()->cancel_task(id));
}

void register_task_commands(Dispatcher& dispatcher)
{
    dispatcher.set_handler(CommandId::task_list, task_list);
    dispatcher.set_handler(CommandId::task_cancel, task_cancel);
}

} // namespace quorval
