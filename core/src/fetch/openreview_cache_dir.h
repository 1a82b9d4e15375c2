// Where this device keeps what it caches about OpenReview: one root in the
// roaming application data folder, and in it one folder per account that
// has used the cache, named by a digest of its profile id so no id can
// shape a path. Nothing here creates, reads or deletes a folder: the writers
// create what they save into, and sign-out removes the whole root.
#pragma once

#include "fetch/openreview_session.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorval::platform {
struct AppDirs;
}

namespace quorval::fetch {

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

} // namespace quorval::fetch
