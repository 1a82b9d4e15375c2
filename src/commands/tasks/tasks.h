// The task list of the front end: `task_list` and `task_cancel` over the
// application's task registry.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_task_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
