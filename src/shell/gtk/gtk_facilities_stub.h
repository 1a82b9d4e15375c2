// The least the GTK shell needs of the facilities that belong to the desktop
// integration (tray, dialogs, deep links, store, window state, updater): they
// keep what they are given in memory and answer as a system without the
// facility would. They live apart so the real ones can replace them one by one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/facilities.h"

namespace quorval::shell {

class Shell;

class GtkStubFacilities final
    : public TrayFacility
    , public DialogFacility
    , public DeepLinkFacility
    , public StoreFacility
    , public WindowStateFacility
    , public UpdaterFacility {
public:
    /// Hands an event to the shell's own listeners (Shell::listen).
    using Announce = std::function<void(std::string const& event, Json const& payload)>;

    GtkStubFacilities(Shell& shell, Announce announce);

    /// Keeps the icon; nothing is shown.
    Result<void> create(TrayIcon icon) override;
    Result<void> set_menu(std::vector<MenuItem> menu) override;

    /// Every dialog answers as if cancelled.
    std::optional<std::vector<std::string>> pick_files(DialogOptions options) override;
    std::optional<std::string> pick_folder(DialogOptions options) override;
    std::optional<std::string> save_file(DialogOptions options) override;

    std::vector<std::string> schemes() const override;
    /// Succeeds without telling the system anything.
    Result<void> register_schemes() override;
    void announce(std::vector<std::string> urls) override;
    std::optional<std::vector<std::string>> current() const override;

    /// Values live in memory; save() keeps nothing on disk.
    std::optional<Json> get(std::string const& file, std::string const& key) const override;
    void set(std::string const& file, std::string const& key, Json value) override;
    Result<void> save(std::string const& file) override;

    /// Nothing is saved, so only the visible flag acts: the window is shown and focused.
    Result<void> restore(std::string const& label, std::uint32_t flags) override;
    Result<void> save_all(std::uint32_t flags) override;

    std::string endpoint() const override;
    std::string pubkey() const override;

private:
    Shell& m_shell;
    Announce m_announce;
    mutable std::mutex m_mutex;
    std::optional<TrayIcon> m_tray;
    std::optional<std::vector<std::string>> m_current_link;
    std::map<std::string, std::map<std::string, Json>> m_store;
};

} // namespace quorval::shell
