// One running instance per user. The first process listens on a Unix socket
// in a folder only its user can enter; a later process finds it there, hands
// over its command line and working folder, and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/app_dirs.h"

namespace quorval::shell::desktop {

/// What a later launch hands to the running instance.
struct SecondLaunch {
    std::vector<std::string> args; // The program path first.
    std::string cwd;
};

/// The largest message a listener accepts; a launch that needs more is dropped.
inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;

class SingleInstance {
public:
    enum class Role : bool { Primary, Secondary };
    /// Runs on the listener's own thread, once per accepted launch.
    using OnLaunch = std::function<void(SecondLaunch)>;

    /// `$XDG_RUNTIME_DIR/quorval` when that variable is an absolute path, else
    /// `/tmp/quorval-<uid>`. Computes only.
    static std::filesystem::path default_folder(platform::EnvLookup const& env);

    /// Creates `folder` (mode 0700) when missing and refuses one that is not a
    /// real folder owned by this user with mode 0700. Then, under a lock file,
    /// connects to `<folder>/<name>.sock`: when someone answers, the result is
    /// a Secondary; otherwise a stale socket file is removed, this process
    /// listens there (mode 0600) and `on_launch` receives every later launch.
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> acquire(
        std::string_view name, std::filesystem::path const& folder, OnLaunch on_launch);

    /// Stops the listener and removes its socket file when it is still ours.
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    Role role() const;
    std::filesystem::path const& socket_path() const;

    /// Secondary only: sends the launch to the running instance as one JSON
    /// message (`{"args":[...],"cwd":"..."}`) and closes the connection.
    [[nodiscard]] Result<void> hand_over(SecondLaunch const& launch);

private:
    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

/// The launch of this process: its arguments (program path first, as given)
/// and its working folder.
SecondLaunch this_launch(int argc, char const* const* argv);

/// Reads a message a later launch sent; fails on anything but an object with
/// an array of strings `args` and a string `cwd`.
[[nodiscard]] Result<SecondLaunch> parse_launch_message(std::string_view text);
std::string launch_message(SecondLaunch const& launch);

} // namespace quorval::shell::desktop
