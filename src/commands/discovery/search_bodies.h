// The four keyword searches without their command shell: each takes the
// query and the wanted number of hits (clamped to 1..50), sends one request
// and answers the hits in the service's order or one sentence for the user.
// A blank query answers no hits and sends nothing. The commands run them, and
// multi-source discovery runs them for each of its queries.
//
// They block the calling thread for the request (at most 30 s, and the arXiv
// search first waits its turn at the program's one arXiv pace): run them on
// the blocking pool.
#pragma once

#include "base/error.h"
#include "discovery/search_hit.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quorval {

struct AppServices;

namespace universe {
struct UniverseSettings;
}

/// The number of hits a search asks for when the caller names none.
inline constexpr std::uint32_t kSearchDefaultLimit = 25;

[[nodiscard]] Result<std::vector<discovery::SearchHit>> arxiv_search_body(AppServices const& services,
    std::string_view query, std::uint32_t limit);
/// The same for a caller that has already taken its turn at the arXiv pace.
[[nodiscard]] Result<std::vector<discovery::SearchHit>> arxiv_search_after_turn(AppServices const& services,
    std::string_view query, std::uint32_t limit);

/// The searches below read the universe's settings at `root` afresh: the
/// contact address for the polite pools and the services' API keys.
[[nodiscard]] Result<std::vector<discovery::SearchHit>> crossref_search_body(AppServices const& services,
    std::filesystem::path const& root, std::string_view query, std::uint32_t limit);
[[nodiscard]] Result<std::vector<discovery::SearchHit>> openalex_search_body(AppServices const& services,
    std::filesystem::path const& root, std::string_view query, std::uint32_t limit);
[[nodiscard]] Result<std::vector<discovery::SearchHit>> semantic_scholar_search_body(AppServices const& services,
    std::filesystem::path const& root, std::string_view query, std::uint32_t limit);

/// The same three with settings the caller has read, for a caller that runs
/// many searches of one universe.
[[nodiscard]] Result<std::vector<discovery::SearchHit>> crossref_search_body(AppServices const& services,
    universe::UniverseSettings const& settings, std::string_view query, std::uint32_t limit);
[[nodiscard]] Result<std::vector<discovery::SearchHit>> openalex_search_body(AppServices const& services,
    universe::UniverseSettings const& settings, std::string_view query, std::uint32_t limit);
[[nodiscard]] Result<std::vector<discovery::SearchHit>> semantic_scholar_search_body(AppServices const& services,
    universe::UniverseSettings const& settings, std::string_view query, std::uint32_t limit);

} // namespace quorval
