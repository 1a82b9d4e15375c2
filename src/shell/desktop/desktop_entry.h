// The program's place in the freedesktop.org desktop: the handler of its URL
// schemes (a hidden .desktop file named as the default for
// x-scheme-handler/<scheme> in mimeapps.list) and its launch-at-login entry
// (a .desktop file in the autostart folder).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop/child_reaper.h"
#include "base/error.h"
#include "shell/facilities.h"

namespace quorval {
struct ShellConfig;
}

namespace quorval::shell::desktop {

/// The desktop file that handles the program's URL schemes.
inline constexpr std::string_view kSchemeHandlerId = "orvantis-quorval.desktop";
/// The desktop file of the launch-at-login entry.
inline constexpr std::string_view kAutostartId = "quorval.desktop";
/// The event that announces links; its payload is a JSON array of URL texts.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

/// The user's XDG data and configuration folders.
struct XdgFolders {
    std::filesystem::path data_home;
    std::filesystem::path config_home;

    /// From this process's environment; fails when a folder cannot be resolved.
    [[nodiscard]] static Result<XdgFolders> current();
};

/// The absolute path of the running program (/proc/self/exe).
[[nodiscard]] Result<std::filesystem::path> program_path();

/// One argument of an Exec line, as the Desktop Entry rules want it: quoted
/// when it holds a reserved character, `%` doubled, and the backslash,
/// tab, line feed and carriage return escaped once more for the string value.
std::string quote_exec_argument(std::string_view argument);
/// The arguments quoted and joined by spaces. Fails when one is not UTF-8,
/// which a desktop file cannot hold.
[[nodiscard]] Result<std::string> exec_line(std::span<std::string const> arguments);

/// `text` (a mimeapps.list) with `mime_type=desktop_id` in its
/// "[Default Applications]" group, replacing what that group said for the
/// type; every other line stays as it was. The group is added when missing.
std::string with_default_application(std::string_view text, std::string_view mime_type, std::string_view desktop_id);

/// The scheme of an absolute URL in lower case ("orvantis" for
/// "Orvantis://x"), or nullopt when the text does not start with one.
std::optional<std::string> url_scheme(std::string_view url);

/// Runs after the handler file is written, with its folder. The facility's
/// own runs refresh_desktop_database().
using RefreshDesktopDatabase = std::function<void(std::filesystem::path const& applications_folder)>;
/// Starts `update-desktop-database` on the folder when it is on the PATH and
/// returns at once; `reaper` waits for it, and how it ends does not matter.
void refresh_desktop_database(std::filesystem::path const& applications_folder, ChildReaper& reaper);

/// Writes `<data>/applications/orvantis-quorval.desktop` (Exec: the program
/// and `%u`, one MimeType per scheme, hidden from menus) and makes it the
/// default handler of each scheme in `<config>/mimeapps.list`.
[[nodiscard]] Result<void> register_url_schemes(XdgFolders const& folders, std::filesystem::path const& program,
    std::span<std::string const> schemes, RefreshDesktopDatabase const& refresh);

struct DeepLinkOptions {
    std::optional<XdgFolders> folders;            // Unset: XdgFolders::current() when registering.
    std::optional<std::filesystem::path> program; // Unset: program_path() when registering.
    RefreshDesktopDatabase refresh; // Unset: refresh_desktop_database().
};

/// The deep-link facility of the desktop shell.
class DesktopDeepLinks final : public DeepLinkFacility {
public:
    /// Hands an announcement to the shell's listeners.
    using Announce = std::function<void(std::string const& event, Json const& payload)>;

    DesktopDeepLinks(std::vector<std::string> schemes, Announce announce, DeepLinkOptions options = {});

    /// The schemes of the context's "deep-link" settings (desktop.schemes);
    /// none when the settings are missing or malformed.
    static std::vector<std::string> schemes_from(ShellConfig const& context);

    std::vector<std::string> schemes() const override;
    /// Does nothing without schemes.
    [[nodiscard]] Result<void> register_schemes() override;
    void announce(std::vector<std::string> urls) override;
    std::optional<std::vector<std::string>> current() const override;

    /// Whether `url` is a link of one of the schemes.
    bool is_own_link(std::string_view url) const;
    /// The arguments this process started with (program name excluded): when
    /// the first is a link of the schemes, it becomes the current link and is
    /// announced.
    void take_start_arguments(std::span<std::string const> args);

private:
    std::vector<std::string> m_schemes;
    Announce m_announce;
    DeepLinkOptions m_options;
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_current;
    ChildReaper m_reaper;
};

/// The launch-at-login entry: `<config>/autostart/quorval.desktop`, starting
/// the program with the given arguments.
class Autostart {
public:
    Autostart(std::filesystem::path config_home, std::filesystem::path program, std::vector<std::string> args);
    /// From this process's environment and program path.
    [[nodiscard]] static Result<Autostart> current(std::vector<std::string> args);

    [[nodiscard]] Result<void> enable();
    /// Removes the entry; a missing entry is not an error.
    [[nodiscard]] Result<void> disable();
    /// True when the entry exists and is not switched off (Hidden=true or
    /// X-GNOME-Autostart-enabled=false).
    [[nodiscard]] Result<bool> is_enabled() const;

    std::filesystem::path entry_path() const;

private:
    std::filesystem::path m_config_home;
    std::filesystem::path m_program;
    std::vector<std::string> m_args;
};

} // namespace quorval::shell::desktop
