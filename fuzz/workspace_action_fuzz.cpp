// The workspace action reader on hostile command arguments, and what a read
// action does to a state that holds repeated ids and a folder loop, as a
// merged file may: reading either fails with a message or gives an action,
// and applying it ends and leaves a state that writes and reads back.
#include "fuzz_target.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "workspace/workspace_apply.h"

#include <nlohmann/json.hpp>

#include <string_view>

static quorval::workspace::WorkspaceState tangled_state()
{
    using namespace quorval::workspace;
    auto state = default_workspace_state(1);
    state.folders = {
        { .id = "a", .name = "A", .parentId = "b", .order = 2147483647, .createdAt = 1, .updatedAt = 1 },
        { .id = "b", .name = "B", .parentId = "a", .order = 0, .createdAt = 1, .updatedAt = 1 },
        { .id = "c", .name = "C", .parentId = std::nullopt, .order = -5, .createdAt = 1, .updatedAt = 1 },
    };
    state.workspaces = {
        { .id = "w", .name = "W", .parentId = "c", .order = 1, .createdAt = 1, .updatedAt = 1 },
        { .id = "w", .name = "W2", .parentId = "c", .order = 1, .createdAt = 0, .updatedAt = 1 },
    };
    state.lists[0].items = { { "p", 1 }, { "p", 2 } };
    return state;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse(text);
    if (!parsed)
        return 0;
    auto action = workspace::decode_workspace_action(*parsed);
    if (!action) {
        fuzz::check(!action.error().empty(), "a refused action says why");
        return 0;
    }
    static rt::ManualClock clock;
    auto const next = workspace::apply_workspace_action(tangled_state(), std::move(*action), clock);
    auto const written = json::parse_strict(workspace::workspace_state_to_json(next, workspace::JsonForm::Compact));
    fuzz::check(written.has_value(), "the state after the action writes as JSON");
    auto const read_back = workspace::read_workspace_document(*written, 0);
    fuzz::check(read_back.has_value() && *read_back == next, "the state after the action reads back as itself");
    return 0;
}
