// The marker changes are read from git's "diff --raw -z" output, whose paths
// come from whoever pushed the commits. Properties: every change read is an
// addition or a deletion whose object and path are pieces of the input, and
// pairing them with themselves gives at most one item per deletion.
#include "fuzz_target.h"

#include "git/repo_node_sweep.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const raw(reinterpret_cast<char const*>(data), size);
    auto const changes = git::parse_marker_changes(raw);
    std::vector<git::ChangedMarker> deleted;
    std::vector<git::ChangedMarker> added;
    for (auto const& change : changes) {
        fuzz::check(raw.find(change.object) != std::string_view::npos, "the object is a piece of the input");
        fuzz::check(raw.find(change.path) != std::string_view::npos, "the path is a piece of the input");
        fuzz::check(change.path.find('\0') == std::string::npos, "a path never spans pieces");
        auto& list = change.kind == git::MarkerChange::Kind::Added ? added : deleted;
        list.push_back({ change.path, { "https://h/r", "r" } });
    }
    auto const items = git::pair_removed_repo_nodes(deleted, added);
    fuzz::check(items.size() <= deleted.size(), "at most one item per deletion");
    return 0;
}
