#include "openreview/session_hooks.h"

#include <chrono>
#include <mutex>

#include "base/oneshot.h"
#include "base/runtime.h"

namespace quorval {

namespace {

struct Hooks {
    std::mutex mutex;
    OpenReviewSessionLoader loader;
    OpenReviewSessionRenewer renewer;
};

Hooks& hooks()
{
    static Hooks instance;
    return instance;
}

// The credential store arrives with the git and credentials area; until then
// no session is remembered.
std::optional<std::string> read_remembered_session()
{
    return std::nullopt;
}

} // namespace

OpenReviewSessionLoader openreview_session_loader(rt::Runtime& runtime)
{
    return [&runtime] {
        auto [done, result] = rt::oneshot<std::optional<std::string>>();
        runtime.spawn_blocking([done = std::move(done)]() mutable { done.send(read_remembered_session()); });
        auto session = result.wait_for(std::chrono::seconds(8));
        return session.has_value() ? *session : std::nullopt;
    };
}

bool install_openreview_session_loader(OpenReviewSessionLoader loader)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    if (h.loader)
        return false;
    h.loader = std::move(loader);
    return true;
}

bool install_openreview_session_renewer(shell::Shell&)
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    if (h.renewer)
        return false;
    // Renewal is the OpenReview commands' session keeper, not built yet;
    // installing the hook starts nothing.
    h.renewer = [] { };
    return true;
}

OpenReviewSessionLoader installed_openreview_session_loader()
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    return h.loader;
}

OpenReviewSessionRenewer installed_openreview_session_renewer()
{
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    return h.renewer;
}

} // namespace quorval
