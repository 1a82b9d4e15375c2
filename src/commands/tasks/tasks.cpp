/*
 * Answers two front-end commands from the application's task registry, one listing its tasks as
 * JSON and one passing a task id on for cancelling.
 */
#include "commands/tasks/tasks.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"

namespace quorval {

// Finished tasks are pruned before listing, so the list stays short.
static Reply task_list(AppServices const& services, CommandCall&)
{
    // Made an array at once, so that with no tasks the reply is [] and not null.
    Json list = Json::array();
    for (auto const& info : services.tasks->list_tasks())
        list.push_back(tasks::to_json(info));
    return list;
}

static Reply task_cancel(AppServices const& services, CommandCall& call)
{
    // A missing or mistyped id ends the command here, before the registry is asked.
    auto id = QV_TRY(call.arg<std::string>("id"));
    return Json(services.tasks->cancel_task(id));
}

void register_task_commands(Dispatcher& dispatcher, AppServices const& services)
{
    dispatcher.set_handler(CommandId::task_list, with_services(services, task_list));
    dispatcher.set_handler(CommandId::task_cancel, with_services(services, task_cancel));
}

} // namespace quorval
