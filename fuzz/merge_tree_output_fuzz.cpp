// What "git merge-tree --write-tree -z" prints, which the sync reads to find a
// merge's tree and its conflicted files: a read either fails with a sentence
// or gives a tree id of hexadecimal digits and conflict entries, each path
// once, each with at least one version.
#include "fuzz_target.h"

#include "git/pull.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    auto const parsed = parse_merge_tree_output(bytes);
    if (!parsed) {
        check(!parsed.error().empty(), "a refusal says why");
        return 0;
    }
    check(parsed->tree.size() >= 7 && parsed->tree.size() <= 64, "a tree id has 7 to 64 digits");
    check(std::ranges::all_of(parsed->tree, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }),
        "a tree id is hexadecimal");
    for (auto it = parsed->conflicts.begin(); it != parsed->conflicts.end(); ++it) {
        check(it->base || it->ours || it->theirs, "an entry has a version");
        check(std::ranges::find(std::next(it), parsed->conflicts.end(), it->path, &ConflictEntry::path)
                == parsed->conflicts.end(),
            "a path has one entry");
    }
    return 0;
}
