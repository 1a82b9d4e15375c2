/*
 * Passes core events by name and payload to the shell's emit, ignoring its result, through a sink
 * its holders can share.
 */
#include "events/app_event_sink.h"

#include "shell/shell.h"

namespace quorval {

AppEventSink::AppEventSink(shell::Shell& app)
    : m_app(&app)
{
}

AppEventSink::~AppEventSink() = default;

void AppEventSink::emit(std::string name, Json payload)
{
    static_cast<void>(m_app->emit(name, payload));
}

std::shared_ptr<events::EventSink> make_app_event_sink(shell::Shell& app)
{
    return std::make_shared<AppEventSink>(app);
}

} // namespace quorval
