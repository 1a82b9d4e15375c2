// The alphaXiv lists and the alphaXiv search as commands, and the search as
// discovery's alphaXiv source.
#pragma once

#include "base/error.h"
#include "discovery/search_hit.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quorval {

class AreaSetup;
struct AppServices;

namespace alphaxiv {
class AlphaxivContext;
}

void register_alphaxiv_feed_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context);

/// alphaXiv's paper search, completed from arXiv at the program's one arXiv
/// pace and from the site's paper pages; what discovery's source calls.
[[nodiscard]] Result<std::vector<discovery::SearchHit>> alphaxiv_search_hits(AppServices const& services,
    alphaxiv::AlphaxivContext& context, std::string_view query, std::uint32_t limit);

} // namespace quorval
