// Running GTK work on the loop thread and waiting for its result,
// for the GTK-bound facilities of this folder.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/desktop/loop_access.h"

namespace quorval::shell::desktop {

inline constexpr std::string_view kLoopGone = "The window system has shut down.";

/// Runs `fn` at once on the loop thread (or when no loop is given), else
/// posts it and waits. A job the loop drops answers kLoopGone.
template <class F>
Result<void> call_on_loop(LoopAccess const& loop, F fn)
{
    if (!loop.post || !loop.on_loop_thread || loop.on_loop_thread())
        return fn();
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    // The job holds the only reference, so a job the loop drops breaks the
    // promise and the wait below ends.
    loop.post([promise = std::move(promise), fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    try {
        return future.get();
    } catch (std::future_error const&) {
        return std::unexpected(std::string(kLoopGone));
    }
}

} // namespace quorval::shell::desktop
