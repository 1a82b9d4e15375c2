/*
 * Picks the label of the window an application event goes to, trying live focus first, then the
 * remembered label, then "main".
 */
#include "menu/target_window.h"

#include <mutex>

#include "shell/shell.h"
#include "state/app_state.h"

namespace quorval {

std::optional<std::string> target_window_label(shell::Shell& app)
{
    for (auto const& label : app.window_labels()) {
        if (label == kQuickEntryLabel)
            continue;
        auto window = app.window(label);
        if (window && window->is_focused().value_or(false))
            return label;
    }
    auto& last = app.state<LastFocusedWindow>();
    std::optional<std::string> remembered;
    {
        // The label is copied out so that the lock is released before the window lookup.
        std::lock_guard lock(last.mutex);
        remembered = last.label;
    }
    if (remembered && app.window(*remembered))
        return remembered;
    if (app.window("main"))
        return std::string("main");
    return std::nullopt;
}

} // namespace quorval
