// The generated index block of a universe's `README.md`: what the universe
// holds (notes tree, paper lists, papers by year), rebuilt from the folder and
// spliced between markers so the user's own text stays as it was.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "universe/readme_index_types.h"

namespace quorval::universe {

/// What the last build saw, kept so a changed path can be judged without
/// scanning the universe again.
struct ReadmeIndexSnapshot;

/// The caches and rewrite memory one universe keeps between builds.
class ReadmeIndexState;

/// Shared so that holders need not see the type's definition.
[[nodiscard]] std::shared_ptr<ReadmeIndexState> new_readme_index_state();

/// The snapshot the state holds now (an empty one before the first build).
[[nodiscard]] std::shared_ptr<ReadmeIndexSnapshot const> readme_index_snapshot(ReadmeIndexState const& state);

/// Rebuilds the block and rewrites `README.md` when its text changes. True
/// when the file was written. Blocking.
[[nodiscard]] Result<bool> build_readme_index(ReadmeIndexState& state, std::filesystem::path const& root);

/// Whether a change of `path` may alter the block the snapshot was built for.
[[nodiscard]] bool readme_index_path_is_relevant(ReadmeIndexSnapshot const& snapshot,
    std::filesystem::path const& root, std::filesystem::path const& path);

/// The README itself or the temporary file its atomic write goes through.
[[nodiscard]] bool is_readme_file_name(std::string_view name);

} // namespace quorval::universe
