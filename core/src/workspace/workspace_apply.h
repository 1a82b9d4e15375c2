// How each workspace action turns one state into the next. Apart from one
// reading of the clock per action this is pure: an action that names nothing
// that exists, or would only set values already held, gives the state back
// as it came, timestamps included.
#pragma once

#include "workspace/workspace_action.h"
#include "workspace/workspace_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorval::rt {
class Clock;
}

namespace quorval::workspace {

/// Applies `action` with the time read once from `clock`'s wall time.
[[nodiscard]] WorkspaceState apply_workspace_action(WorkspaceState state, WorkspaceAction action, rt::Clock const& clock);

/// One more than the largest `order` among the folders and workspaces under
/// `parent` (none: the top level), or 0 when it has no children.
[[nodiscard]] std::int32_t next_sibling_order(WorkspaceState const& state, std::optional<std::string> const& parent);

/// True when moving folder `folder` under `parent` would put it inside itself.
/// Also true when the walk up from `parent` runs into a loop that a hand edit
/// or a merge left in the file: the folder would be cut off from the top level.
[[nodiscard]] bool folder_move_creates_cycle(std::vector<SpaceFolderDTO> const& folders, std::string const& folder,
    std::string const& parent);

/// Nanoseconds since the epoch in lowercase hexadecimal ("0" before 1970).
[[nodiscard]] std::string new_time_id(std::chrono::system_clock::time_point now);

} // namespace quorval::workspace
