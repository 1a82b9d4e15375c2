// The analytics commands and the feedback submission of the front end.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;
class Analytics;

void register_analytics_commands(AreaSetup& setup, std::shared_ptr<Analytics> analytics);
void register_feedback_commands(AreaSetup& setup, std::shared_ptr<Analytics> analytics);

} // namespace quorval
