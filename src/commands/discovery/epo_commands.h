// The patent search commands: a search with the key and secret stored in the
// universe's settings, and a check of a key and secret the front end passes,
// which signs in past the token slot and stores nothing.
#pragma once

#include "base/error.h"
#include "discovery/search_hit.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quorval {

class AreaSetup;
struct AppServices;

namespace discovery {
class EpoTokenCache;
}
namespace universe {
struct UniverseSettings;
}

/// One patent search with the universe's EPO key and secret, read afresh;
/// also what multi-source discovery runs. Blocks for its requests. `tokens`
/// is the area's one token cache, which every search shares.
[[nodiscard]] Result<std::vector<discovery::SearchHit>> epo_search_body(AppServices const& services,
    discovery::EpoTokenCache& tokens, std::filesystem::path const& root, std::string_view query, std::uint32_t limit);
/// The same with settings the caller has read.
[[nodiscard]] Result<std::vector<discovery::SearchHit>> epo_search_body(AppServices const& services,
    discovery::EpoTokenCache& tokens, universe::UniverseSettings const& settings, std::string_view query,
    std::uint32_t limit);

void register_epo_commands(AreaSetup& setup);

} // namespace quorval
