// The tray icon as an Ayatana application indicator (StatusNotifierItem),
// with a GTK menu built from the shell's menu items. GTK stays behind this
// header.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop/loop_access.h"
#include "shell/facilities.h"

namespace quorval::shell::desktop {

class AyatanaTray final : public TrayFacility {
public:
    /// Runs on the loop thread when the user chooses an item, with its id.
    using OnActivate = std::function<void(std::string const& item_id)>;

    /// `icon`: a name of the icon theme, or the absolute path of an image
    /// file (its folder becomes the indicator's icon folder).
    AyatanaTray(LoopAccess loop, std::string icon, OnActivate on_activate);
    ~AyatanaTray() override;
    AyatanaTray(AyatanaTray const&) = delete;
    AyatanaTray& operator=(AyatanaTray const&) = delete;

    /// Shows the indicator with `icon.id`, the tooltip as its title and the
    /// menu; a second create() replaces the title and menu. An `icon.image`
    /// is written once to a private file (see icon_file()) that the indicator
    /// shows in place of the constructor's `icon`. From another thread than
    /// the loop's, the work is posted and waited for.
    [[nodiscard]] Result<void> create(TrayIcon icon) override;
    /// Fails before create().
    [[nodiscard]] Result<void> set_menu(std::vector<MenuItem> menu) override;
    [[nodiscard]] Result<void> set_item_enabled(std::string const& id, bool enabled) override;
    /// Whether a StatusNotifierWatcher runs on the session bus.
    [[nodiscard]] bool host_available() const override;

    /// The menu as it stands, check marks the user changed included.
    std::vector<MenuItem> menu() const;

    // Loop thread only; for tests, which cannot click a tray menu.
    /// The menu widget (a GtkMenu), or nullptr before create().
    void* menu_widget() const;
    /// Activates the item with this id as a click would; false when absent.
    bool activate(std::string const& item_id);
    /// The file the icon image was written to; empty before create() or
    /// without an image. It and its folder are removed with the tray.
    std::string icon_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Whether a StatusNotifierWatcher (the tray host of indicators) owns its
/// name on the bus at `bus_address`, or on the session bus when it is empty.
/// A bus that cannot be reached has none.
[[nodiscard]] bool status_notifier_watcher_running(std::string const& bus_address = {});

} // namespace quorval::shell::desktop
