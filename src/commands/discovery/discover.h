// The multi-source discovery command: every query on every chosen source at
// once, the lists fused into one and marked against the open universe's
// library, as one cancellable task with progress.
#pragma once

#include "base/error.h"
#include "discovery/search_hit.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace quorval {

class AreaSetup;

/// What the "alphaxiv" source answers while no alphaXiv search is plugged in.
inline constexpr std::string_view kDiscoverNoAlphaxivMessage
    = "alphaXiv search needs the alphaXiv integration, which this build lacks.";

/// The alphaXiv search discovery runs as its "alphaxiv" source: discovery's
/// own area state, which the alphaXiv area fills when it registers
/// (`setup.state<DiscoverAlphaxivSearch>()`). It blocks for its requests and
/// may be called from several threads at once.
struct DiscoverAlphaxivSearch {
    std::function<Result<std::vector<discovery::SearchHit>>(std::string_view query, std::uint32_t limit)> search;
};

void register_discover_command(AreaSetup& setup);

} // namespace quorval
