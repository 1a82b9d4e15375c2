// The task list of the front end: `task_list` and `task_cancel` over the
// process-wide task registry.
#pragma once

namespace quorval {

class Dispatcher;

void register_task_commands(Dispatcher& dispatcher);

} // namespace quorval
