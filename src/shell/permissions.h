// Which of the shell's own facility commands ("plugin:<facility>|<command>") a
// page may call, and whether a call from a page reaches the back end at all.
// Every shell asks one PermissionAuthority before it delivers a call; the
// grants are fixed when the program is built, plus the capabilities the
// program adds while it runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorval::shell {

struct Capability;

/// The shell's internal command that carries a channel's messages to the page
/// that opened it. It is never checked, so streamed answers reach every window.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__CHANNEL__|fetch";

/// Whether a label (or an address) matches a glob pattern as a whole,
/// case-sensitively: `*` matches any run of characters, the empty run
/// included, `?` exactly one character, every other character itself.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

/// The text a refused call is rejected with: "Command <name> not allowed by ACL".
std::string acl_refusal(std::string_view command);

class PermissionAuthority {
public:
    /// The grants of this program: the windows "main" and "main-*" may call
    /// the 141 facility commands of the fixed table from the application's
    /// own pages; nothing else is granted until a capability is added.
    static PermissionAuthority built_in();

    PermissionAuthority(PermissionAuthority&&) noexcept;
    PermissionAuthority& operator=(PermissionAuthority&&) noexcept;
    ~PermissionAuthority();

    /// Resolves every permission of `capability` ("core:event:default",
    /// "core:window:allow-set-title", "dialog:deny-open") against the catalogue
    /// of the installed facilities and adds its grants. Fails, adding nothing,
    /// on an unknown facility or permission and on an identifier already added.
    [[nodiscard]] Result<void> add_capability(Capability const& capability);

    /// Whether a call may proceed. `own_page` tells whether the calling page
    /// is one of the application's own pages; `page_url` is the address of a
    /// page that is not, matched against the outside addresses of grants.
    /// Application commands (names without "plugin:") from own pages always
    /// pass: the window-label guard of the dispatcher decides about them.
    bool allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
        bool own_page, std::string_view page_url = {}) const;

    /// The facility commands that carry at least one grant, in ascending order.
    std::vector<std::string> granted_commands() const;
    std::size_t granted_command_count() const;

private:
    struct State;
    PermissionAuthority();
    std::unique_ptr<State> m_state;
};

} // namespace quorval::shell
