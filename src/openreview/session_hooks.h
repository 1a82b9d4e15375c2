// The process-wide OpenReview session hooks the OpenReview client reads its
// session through: a loader of the remembered session and a renewer.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorval {

namespace rt {
class Runtime;
}
namespace shell {
class Shell;
}

/// Reads the remembered session; nullopt when there is none or it cannot be
/// read within 8 seconds.
using OpenReviewSessionLoader = std::function<std::optional<std::string>()>;
/// Renews the session token, or signs in again with the remembered password.
using OpenReviewSessionRenewer = std::function<void()>;

/// The loader that reads the credential-store entry "openreview-session" of
/// the service "com.orvantis.app" on a blocking thread.
OpenReviewSessionLoader openreview_session_loader(rt::Runtime& runtime);

/// Set once per process; a hook that is already set keeps its first value.
/// Each returns whether it set the hook.
bool install_openreview_session_loader(OpenReviewSessionLoader loader);
bool install_openreview_session_renewer(shell::Shell& app);

/// The installed hooks, empty before installation.
OpenReviewSessionLoader installed_openreview_session_loader();
OpenReviewSessionRenewer installed_openreview_session_renewer();

} // namespace quorval
