// The payload of the event "universe:autocommit", by which every step of a
// universe's git sync reaches the front end. A JSON object tagged by its
// first member "kind"; the front end reads the members by these exact names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace quorval {

namespace shell {
class Shell;
}

inline constexpr char const* kAutocommitEventName = "universe:autocommit";

namespace autocommit_event {
struct Committed {
    std::string root_path;
    std::string message;
    bool pushed = false; ///< The same cycle pushed after the commit.
    std::uint64_t files_changed = 0;
};
struct Pulled {
    std::string root_path;
};
struct SyncConflict {
    std::string root_path;
    std::string upstream; ///< The upstream head that conflicts.
    std::vector<std::string> files;
};
struct HardResetToRemote {
    std::string root_path;
    std::optional<std::string> backup; ///< Written as null when absent.
};
struct PushFailed {
    std::string root_path;
    std::string error;
};
struct PullFailed {
    std::string root_path;
    std::string error;
};
struct CommitFailed {
    std::string root_path;
    std::string error;
};
} // namespace autocommit_event

using AutocommitEvent = std::variant<autocommit_event::Committed, autocommit_event::Pulled,
    autocommit_event::SyncConflict, autocommit_event::HardResetToRemote, autocommit_event::PushFailed,
    autocommit_event::PullFailed, autocommit_event::CommitFailed>;

/// The payload: "kind" first, then the members in a fixed order, absent
/// optional values as null.
[[nodiscard]] Json autocommit_event_json(AutocommitEvent const& event);

/// Broadcasts the event to every page. A failed emit is dropped: the sync
/// step that reported it carries on either way.
void emit_autocommit_event(shell::Shell& app, AutocommitEvent const& event);

} // namespace quorval
