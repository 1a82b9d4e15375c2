// The index reads behind the recommendations: where the seed papers' folders
// are, and which works outside the library the seeds cite, gathered per work.
// A seed list of any length is split into statements of at most 900 ids,
// all inside one closure on the connection thread.
#pragma once

#include "base/error.h"
#include "db/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

/// The most ids bound to one statement.
inline constexpr std::size_t kSeedIdsPerStatement = 900;

/// A seed paper the index knows: its id and `folder_path` taken unchanged.
struct SeedFolder {
    std::string id;
    std::filesystem::path folder;

    friend bool operator==(SeedFolder const&, SeedFolder const&) = default;
};

/// A work that one or more seeds lead to, gathered by the recommendation
/// commands and ranked by how many seeds lead to it.
struct RecommendationCandidate {
    /// "openalex:<work key>" for works found through OpenAlex; the citation
    /// key (`dst_canon`) for works the seeds cite.
    std::string canonical_id;
    /// "openalex", or the citation row's `dst_kind` ("arxiv", "doi").
    std::string kind;
    std::optional<std::string> label;
    std::optional<std::int32_t> year;
    /// The seeds' paper ids, each once, in the order they were added.
    std::vector<std::string> citing_paper_ids;

    /// Adds `paper_id` unless it is there already.
    void add_citing_paper(std::string_view paper_id);
    /// The number of distinct seeds that lead to the work.
    std::uint32_t strength() const { return static_cast<std::uint32_t>(citing_paper_ids.size()); }

    friend bool operator==(RecommendationCandidate const&, RecommendationCandidate const&) = default;
};

/// "SELECT id, folder_path FROM papers WHERE id IN (...)" over `ids` in
/// chunks of at most 900, rows appended in the database's order; ids the
/// index does not hold are simply missing. The first failure (a value that
/// is not text among them) fails the whole read.
[[nodiscard]] IndexResult<std::vector<SeedFolder>> select_seed_folders(Connection& connection,
    std::span<std::string const> ids);

/// Opens the universe's index at `root` and runs select_seed_folders as one
/// job on its connection thread. The error is the index's own text
/// ("ConnectionClosed", SQLite's message, the open's message).
[[nodiscard]] Result<std::vector<SeedFolder>> load_seed_folders(std::filesystem::path const& root,
    std::span<std::string const> ids);

/// The seeds' citation rows whose target is not a paper of the library
/// (`dst_paper_id IS NULL`), 900 seeds per statement, gathered into one
/// candidate per `dst_canon`: the first row's kind, the first label and year
/// found, and the distinct citing seeds. Candidates come in the order their
/// works were first met. A year outside 32 bits counts as none.
[[nodiscard]] IndexResult<std::vector<RecommendationCandidate>> load_cocitation_candidates(Connection& connection,
    std::span<std::string const> seed_ids);

} // namespace quorval::db
