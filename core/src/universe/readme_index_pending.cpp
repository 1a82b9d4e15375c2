// Placeholder bodies until the index builder lands.
#include "universe/readme_index.h"

namespace quorval::universe {

struct ReadmeIndexSnapshot { };
class ReadmeIndexState {
public:
    // Starts as an empty object rather than null, so a reader may dereference it at once.
    std::shared_ptr<ReadmeIndexSnapshot const> snapshot = std::make_shared<ReadmeIndexSnapshot>();
};

std::unique_ptr<ReadmeIndexState> new_readme_index_state() { return std::make_unique<ReadmeIndexState>(); }
std::shared_ptr<ReadmeIndexSnapshot const> readme_index_snapshot(ReadmeIndexState const& state) { return state.snapshot; }
// False reports success with nothing written, not a failure.
Result<bool> build_readme_index(ReadmeIndexState&, std::filesystem::path const&) { return false; }
// With an empty snapshot there is nothing to judge by, so each path counts as relevant.
bool readme_index_path_is_relevant(ReadmeIndexSnapshot const&, std::filesystem::path const&, std::filesystem::path const&) { return true; }
bool is_readme_file_name(std::string_view) { return false; }

} // namespace quorval::universe
