// The in-memory shell's facilities: they keep what they are given in memory,
// record every call, and let tests script the answers of dialogs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/facilities.h"

namespace quorval::shell {

class MemoryShell;

class MemoryFacilities final
    : public MenuFacility
    , public TrayFacility
    , public DialogFacility
    , public OpenerFacility
    , public DeepLinkFacility
    , public StoreFacility
    , public WindowStateFacility
    , public UpdaterFacility
    , public CapabilityFacility {
public:
    explicit MemoryFacilities(MemoryShell& shell);

    Result<void> set_app_menu(std::vector<MenuItem> menu) override;
    Result<void> set_enabled(std::string const& id, bool enabled) override;
    Result<void> set_checked(std::string const& id, bool checked) override;
    Result<void> set_submenu(std::string const& id, std::vector<MenuItem> items) override;
    std::optional<std::vector<MenuItem>> installed_menu() const override;

    Result<void> create(TrayIcon icon) override;
    Result<void> set_menu(std::vector<MenuItem> menu) override;
    Result<void> set_item_enabled(std::string const& id, bool enabled) override;
    bool host_available() const override;

    std::optional<std::vector<std::string>> pick_files(DialogOptions options) override;
    std::optional<std::string> pick_folder(DialogOptions options) override;
    std::optional<std::string> save_file(DialogOptions options) override;

    Result<void> open_url(std::string const& url) override;
    Result<void> open_path(std::string const& path) override;
    Result<void> reveal_path(std::string const& path) override;

    std::vector<std::string> schemes() const override;
    Result<void> register_schemes() override;
    void announce(std::vector<std::string> urls) override;
    std::optional<std::vector<std::string>> current() const override;

    std::optional<Json> get(std::string const& file, std::string const& key) const override;
    void set(std::string const& file, std::string const& key, Json value) override;
    Result<void> save(std::string const& file) override;

    Result<void> restore(std::string const& label, std::uint32_t flags) override;
    Result<void> save_all(std::uint32_t flags) override;

    std::string endpoint() const override;
    std::string pubkey() const override;

    Result<void> add_capability(Capability capability) override;

    // For tests.
    /// The answer of the next dialog; nullopt answers as if cancelled.
    void push_dialog_answer(std::optional<std::vector<std::string>> paths);
    /// The options the last dialog was shown with.
    std::optional<DialogOptions> last_dialog_options() const;
    std::vector<MenuItem> app_menu() const;
    std::optional<TrayIcon> tray_icon() const;
    /// Whether host_available() says a tray host runs (it does by default).
    void set_tray_host_available(bool available);
    std::vector<Capability> capabilities_added() const;
    /// Saved visibility per label, as the window-state file would hold it.
    void set_saved_visibility(std::string const& label, bool visible);
    /// The calls that changed the installed menu after it was installed
    /// ("set_enabled <id> true", "set_checked <id> false", "set_submenu <id> <count>").
    std::vector<std::string> menu_calls() const;
    void clear_menu_calls();
    /// Makes every later change of the menu item `id` fail with `error`;
    /// nullopt lets it succeed again.
    void fail_menu_item(std::string const& id, std::optional<std::string> error);
    /// Makes the next call of `operation` ("set_app_menu", "set_submenu",
    /// "tray create", "tray set_menu", "opener") fail with `error`.
    void fail_next(std::string operation, std::string error);
    /// Makes the next set_submenu wait, before it records or changes
    /// anything, until release_held_submenu() (or at most 30 s), so a test can
    /// keep a menu build in its middle.
    void hold_next_submenu();
    /// Whether the held set_submenu came and waits, within `limit`.
    [[nodiscard]] bool wait_until_submenu_held(std::chrono::milliseconds limit);
    void release_held_submenu();
    /// The facility's own start: a link of its schemes among the launch
    /// arguments becomes the current link, without being announced.
    void take_launch_link(std::vector<std::string> const& args);

private:
    std::optional<std::vector<std::string>> next_dialog_answer();
    std::optional<std::string> planned_failure(std::string const& operation);

    enum class SubmenuHold { None, Armed, Waiting, Released };

    MemoryShell& m_shell;
    mutable std::mutex m_mutex;
    std::condition_variable m_submenu_hold_changed;
    SubmenuHold m_submenu_hold = SubmenuHold::None;
    std::vector<MenuItem> m_app_menu;
    bool m_menu_installed = false;
    std::vector<std::string> m_menu_calls;
    std::map<std::string, std::string> m_failing_items;
    std::optional<TrayIcon> m_tray;
    bool m_tray_host = true;
    std::deque<std::optional<std::vector<std::string>>> m_dialog_answers;
    std::optional<DialogOptions> m_last_dialog_options;
    std::optional<std::vector<std::string>> m_current_link;
    std::map<std::string, std::map<std::string, Json>> m_store;
    std::map<std::string, bool> m_saved_visibility;
    std::vector<Capability> m_capabilities;
    std::map<std::string, std::string> m_failures;
};

/// A clipboard held in memory: one content at a time, as a system clipboard
/// holds one selection, and every call recorded.
class MemoryClipboard final : public ClipboardFacility {
public:
    /// A file list, as write_file_list() leaves it.
    struct FileList {
        std::vector<std::string> paths;
        friend bool operator==(FileList const&, FileList const&) = default;
    };
    using Content = std::variant<std::monostate, std::string, ClipboardImage, FileList>;

    Result<std::optional<std::string>> read_text() override;
    Result<void> write_text(std::string const& text) override;
    Result<std::optional<ClipboardImage>> read_image() override;
    Result<void> write_image(ClipboardImage const& image) override;
    Result<void> write_file_list(std::string const& path) override;

    // For tests.
    Content content() const;
    void set_content(Content content);
    /// The calls in order ("read_text", "write_text", "read_image",
    /// "write_image 2x1", "write_file_list <path>").
    std::vector<std::string> calls() const;
    /// Makes every later call of `operation` (a name as in calls(), without
    /// what follows it) fail with `error`; nullopt lets it succeed again.
    void fail(std::string const& operation, std::optional<std::string> error);

private:
    std::optional<std::string> call(std::string entry, std::string const& operation);

    mutable std::mutex m_mutex;
    Content m_content;
    std::vector<std::string> m_calls;
    std::map<std::string, std::string> m_failures;
};

/// A share sheet that only records what it is handed and reports it shown.
class MemoryShareSheet final : public ShareSheetFacility {
public:
    Result<void> share(ShareSheetRequest const& request) override;

    // For tests.
    std::vector<ShareSheetRequest> requests() const;
    /// Makes every later share fail with `error`; nullopt lets it succeed again.
    void fail(std::optional<std::string> error);

private:
    mutable std::mutex m_mutex;
    std::vector<ShareSheetRequest> m_requests;
    std::optional<std::string> m_failure;
};

} // namespace quorval::shell
