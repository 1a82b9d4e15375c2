// The task list of the front end: `task_list` and `task_cancel` over the
// application's task registry.
#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"

namespace quorval {

// Finished tasks are pruned before listing, so the list stays short.
static Reply task_list(AppServices const& services, CommandCall&)
{
    Json list = Json::array();
    for (auto const& info : services.tasks->list_tasks())
        list.push_back(tasks::to_json(info));
    return list;
}

static Reply task_cancel(AppServices const& services, CommandCall& call)
{
    auto id = QV_TRY(call.arg<std::string>("id"));
    return Json(services.tasks->cancel_task(id));
}

void register_tasks_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::task_list, with_services(services, task_list));
    dispatcher.set_handler(CommandId::task_cancel, with_services(services, task_cancel));
}

} // namespace quorval
