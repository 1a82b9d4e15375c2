// Where this device keeps what it caches about OpenReview: one root in the
// roaming application data folder, and in it one folder per account that
// has used the cache, named by a digest of its profile id so no id can
// shape a path. Nothing here creates, reads or deletes a folder: the writers
// create what they save into, and sign-out removes the whole root.
#pragma once

#include "openreview/openreview_api.h"
#include "openreview/openreview_session.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorval::platform {
struct AppDirs;
}

namespace quorval::openreview {

/// "orvantis/openreview" in the roaming application data folder; nothing
/// when that folder is unresolved.
[[nodiscard]] std::optional<std::filesystem::path> openreview_cache_root(platform::AppDirs const& dirs);

/// `root` joined with the 64 lower-case hex digits of the SHA-256 of
/// `profile_id`; nothing only when the digest cannot be computed.
[[nodiscard]] std::optional<std::filesystem::path> openreview_account_dir_name(std::filesystem::path const& root,
    std::string_view profile_id);

/// The account folder of `held` (the session the process holds, taken as it
/// is: an expired session still names its folder); nothing without a
/// session or a data folder.
[[nodiscard]] std::optional<std::filesystem::path> openreview_account_cache_dir(platform::AppDirs const& dirs,
    std::optional<OpenReviewSession> const& held);

/// openreview_account_cache_dir of the context's held session, once the
/// one-time restore of the remembered session has run; no renewal and no
/// request. Blocking (the restore may read the credential store).
[[nodiscard]] std::optional<std::filesystem::path> openreview_account_cache_dir(OpenReviewContext& context,
    platform::AppDirs const& dirs);

/// What a command that talks to the server works under: a usable session
/// and the folder of its account.
struct OpenReviewCommandContext {
    OpenReviewSession session;
    std::filesystem::path account_dir;
};

/// The session for a request (restored or renewed as due) and its account
/// folder. Fails with openreview_signin_required() without a session (the
/// data folder is then not looked for), and with code "network", status 0
/// and "Couldn't find this device's data folder." without a data folder.
/// Blocking.
[[nodiscard]] std::expected<OpenReviewCommandContext, OpenReviewError> openreview_command_context(
    OpenReviewContext& context, platform::AppDirs const& dirs);

} // namespace quorval::openreview
