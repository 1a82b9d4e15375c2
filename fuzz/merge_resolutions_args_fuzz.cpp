// The arguments of the merge with the user's resolutions, on hostile command
// input: reading either fails with a message or gives arguments that read the
// same way again; the decisions then pass through the pairing, the copy
// checks, the settlement and the message without faults, and whatever the
// pairing accepts holds only paths inside the universe.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "git/merge_resolved.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    using namespace quorval::git;
    using fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const parsed = json::parse(text);
    if (!parsed)
        return 0;
    auto const args = read_merge_resolved_args(*parsed);
    if (!args) {
        check(!args.error().empty(), "a refused argument says why");
        return 0;
    }
    auto const again = read_merge_resolved_args(*parsed);
    check(again.has_value() && *again == *args, "arguments read the same way twice");

    // One conflict per decided path, with the sides present in turn, so that
    // both "no version to copy" refusals can be reached.
    std::vector<ConflictEntry> conflicts;
    for (auto const& resolution : args->resolutions) {
        if (std::ranges::find(conflicts, resolution.path, &ConflictEntry::path) != conflicts.end())
            continue;
        auto const turn = conflicts.size() % 3;
        ConflictEntry conflict { resolution.path, std::nullopt, std::nullopt, std::nullopt };
        if (turn != 1)
            conflict.ours = StageEntry { "100644", "1234567" };
        if (turn != 2)
            conflict.theirs = StageEntry { "120000", "89abcde" };
        conflicts.push_back(std::move(conflict));
    }
    auto const pairs = pair_resolutions(conflicts, args->resolutions);
    if (!pairs) {
        check(pairs.error().ends_with(" Nothing was merged."), "a pairing refusal says nothing was merged");
        return 0;
    }
    check(pairs->size() == conflicts.size(), "every conflict is paired once");
    for (auto const& [conflict, resolution] : *pairs) {
        check(conflict.path == resolution.path, "a pair joins a conflict and its own decision");
        check(is_universe_relative_path(resolution.path), "a paired path lies inside the universe");
        check(!resolution.copy_ours_to || is_universe_relative_path(*resolution.copy_ours_to),
            "a copy of this device's version lies inside the universe");
        check(!resolution.copy_theirs_to || is_universe_relative_path(*resolution.copy_theirs_to),
            "a copy of the remote's version lies inside the universe");
        check(!resolution.path.starts_with('/') && resolution.path.find('\\') == std::string::npos,
            "a paired path is relative and has no backslash");
    }
    auto const copies = check_copy_targets(*pairs, { "README.md" });
    if (!copies)
        check(copies.error().ends_with(" Nothing was merged."), "a copy refusal says nothing was merged");

    auto const settled = build_settlement(*pairs, 40, [](std::string const&) -> Result<std::string> {
        return std::string(40, 'a');
    });
    if (!settled) {
        check(settled.error().ends_with(" Nothing was merged."), "a settlement refusal says nothing was merged");
        return 0;
    }
    check(settled->notes.size() >= pairs->size(), "every settled file has its note");
    auto const message = settled_merge_message("origin/main", settled->notes);
    check(message.starts_with("Merge remote-tracking branch 'origin/main', settling a conflict\n\n"),
        "the message starts with its subject");
    return 0;
}
