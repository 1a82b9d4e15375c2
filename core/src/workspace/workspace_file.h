// Loading and saving a universe's orvantis.json. Loading never fails: an
// absent file gets the defaults written, a file that cannot be used is kept
// aside under "orvantis.json.corrupt-<secs>" before anything may replace it,
// and a file of a newer schema opens read-only.
#pragma once

#include "base/error.h"
#include "workspace/workspace_state.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quorval::rt {
class Clock;
}

namespace quorval::workspace {

struct LoadedWorkspace {
    WorkspaceState state;
    /// Set for a file of a newer schema, and for a file that could not be read
    /// nor kept aside: saving would replace it unseen.
    bool read_only = false;
    /// The file's bytes as read or written by this load; none when there is no
    /// such file now (its write failed or it was moved aside).
    std::optional<std::string> text;
};

/// `root`/orvantis.json: the file sits at the universe root.
[[nodiscard]] std::filesystem::path workspace_file_path(std::string const& root);

/// Reads the root's workspace file; see the header comment. Logs at error
/// level when a file is kept aside or opened read-only.
[[nodiscard]] LoadedWorkspace load_workspace_state(std::string const& root, rt::Clock const& clock);

/// Writes `text` (a document's pretty form) through the atomic write, making
/// the root's folders first. The error is the write's text.
[[nodiscard]] Result<void> save_workspace_text(std::string const& root, std::string const& text);

/// The pretty text of `state`, written as save_workspace_text writes it.
[[nodiscard]] Result<void> save_workspace_state(std::string const& root, WorkspaceState const& state);

} // namespace quorval::workspace
