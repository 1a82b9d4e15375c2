// The application's EventSink: core events go to every window through the
// shell's broadcast.
#pragma once

#include "events/event_sink.h"

#include <memory>

namespace quorval {

namespace shell {
class Shell;
}

class AppEventSink final : public events::EventSink {
public:
    /// The shell outlives every sink (it lives for the whole process).
    explicit AppEventSink(shell::Shell& app);
    ~AppEventSink() override;

    /// Never calls back into the core; a failed delivery (a name the shell
    /// refuses, no window listening) is dropped without a word.
    void emit(std::string name, Json payload) override;

private:
    shell::Shell* m_app;
};

std::shared_ptr<events::EventSink> make_app_event_sink(shell::Shell& app);

} // namespace quorval
