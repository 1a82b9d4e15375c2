/*
 * Finds the cache folder of the held account in two steps, the shared root and then a digest name
 * under it, and gives nothing as soon as one step has nothing to give.
 */
#include "fetch/openreview_cache_dir.h"

#include "base/sha256.h"
#include "platform/app_dirs.h"

namespace quorval::fetch {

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
    // Joined raw, an id such as "../x" would climb out of `root`; its digest is one plain path
    // component.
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

} // namespace quorval::fetch
