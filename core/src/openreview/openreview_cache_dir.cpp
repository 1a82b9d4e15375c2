/*
 * Works out which folder holds an account's cached discussions, from the roaming data folder and
 * the session's profile id. One function gives the root, another adds the digest-named account
 * folder, and the session-based lookups chain the two, passing an empty result straight up. The
 * cache lookup takes the session as it is held, while the command path asks the context for one
 * fit for a request and turns each missing half into its own error.
 */
#include "openreview/openreview_cache_dir.h"

#include "base/sha256.h"
#include "platform/app_dirs.h"

#include <utility>

namespace quorval::openreview {

std::optional<std::filesystem::path> openreview_cache_root(platform::AppDirs const& dirs)
{
    if (!dirs.roaming_data)
        return std::nullopt;
    return *dirs.roaming_data / "orvantis" / "openreview";
}

std::optional<std::filesystem::path> openreview_account_dir_name(std::filesystem::path const& root,
    std::string_view profile_id)
{
    auto digest = sha256_hex(profile_id);
    if (!digest)
        return std::nullopt;
    return root / *digest;
}

std::optional<std::filesystem::path> openreview_account_cache_dir(platform::AppDirs const& dirs,
    std::optional<OpenReviewSession> const& held)
{
    if (!held)
        return std::nullopt;
    auto const root = openreview_cache_root(dirs);
    if (!root)
        return std::nullopt;
    return openreview_account_dir_name(*root, held->profile_id);
}

std::optional<std::filesystem::path> openreview_account_cache_dir(OpenReviewContext& context,
    platform::AppDirs const& dirs)
{
    // Must run before current() is read, or a remembered session not yet restored would look like
    // no session at all.
    context.restore_session_once();
    return openreview_account_cache_dir(dirs, context.sessions().current());
}

std::expected<OpenReviewCommandContext, OpenReviewError> openreview_command_context(OpenReviewContext& context,
    platform::AppDirs const& dirs)
{
    auto session = context.session_for_request();
    if (!session)
        return std::unexpected(openreview_signin_required());
    auto const root = openreview_cache_root(dirs);
    auto folder = root ? openreview_account_dir_name(*root, session->profile_id) : std::nullopt;
    if (!folder)
        return std::unexpected(openreview_network_error("Couldn't find this device's data folder."));
    // The folder was derived from the session's profile id above, so the session can be moved out
    // only now.
    return OpenReviewCommandContext { std::move(*session), std::move(*folder) };
}

} // namespace quorval::openreview
