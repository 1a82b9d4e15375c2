// Opening files and addresses with the desktop's default handlers by running
// the session's opener program with an argument list. Nothing goes through a
// shell, so no character of a path or address is ever interpreted.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "shell/desktop/child_reaper.h"
#include "shell/facilities.h"

namespace quorval::shell::desktop {

class SystemOpener final : public OpenerFacility {
public:
    /// One way of opening: the program (looked up on PATH) and its leading
    /// arguments; the target is appended as the last argument.
    using CommandLine = std::vector<std::string>;

    /// `gio open`, then `xdg-open` when gio is not installed.
    static std::vector<CommandLine> desktop_openers();

    /// `openers` are tried in order until one can be started. An opener that
    /// is still running after `wait` counts as having handed the target on;
    /// it is reaped in the background when it ends.
    explicit SystemOpener(std::vector<CommandLine> openers = desktop_openers(),
        std::chrono::milliseconds wait = std::chrono::seconds(5));

    Result<void> open_url(std::string const& url) override;
    Result<void> open_path(std::string const& path) override;
    /// Opens the folder holding the file, so the file itself never runs.
    Result<void> reveal_path(std::string const& path) override;

private:
    Result<void> launch(std::string const& target);
    std::vector<CommandLine> m_openers;
    std::chrono::milliseconds m_wait;
    ChildReaper m_reaper;
};

} // namespace quorval::shell::desktop
