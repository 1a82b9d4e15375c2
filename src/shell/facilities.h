// The shell's facilities as the back end calls them: menus, tray, dialogs,
// deep links, the key-value store, window-state persistence, the updater,
// run-time capabilities and the clipboard. Each shell implements them; the in-memory shell
// records every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorval::shell {

/// One entry of a menu: a command item, a check item, a separator or a submenu.
struct MenuItem {
    enum class Kind : std::uint8_t { Item, Check, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    std::string accelerator;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> children;
};

/// The item with this id anywhere in a menu tree, or nullptr.
MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string const& id);

class MenuFacility {
public:
    virtual ~MenuFacility();
    /// Makes `menu` the application menu of every window; a menu set before is released.
    [[nodiscard]] virtual Result<void> set_app_menu(std::vector<MenuItem> menu) = 0;
    [[nodiscard]] virtual Result<void> set_enabled(std::string const& id, bool enabled) = 0;
    [[nodiscard]] virtual Result<void> set_checked(std::string const& id, bool checked) = 0;
    /// Replaces the items of one submenu (Open Recent, Export).
    [[nodiscard]] virtual Result<void> set_submenu(std::string const& id, std::vector<MenuItem> items) = 0;
    /// The application menu as it stands now (labels, enabled flags and
    /// check marks included); nullopt while none is installed.
    virtual std::optional<std::vector<MenuItem>> installed_menu() const = 0;
};

struct TrayIcon {
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu;
    /// An encoded image (PNG); empty for the desktop's default icon.
    std::vector<std::uint8_t> image;
    /// Whether the left button opens the menu too; off, the left button
    /// only raises icon events.
    bool menu_on_left_click = true;
};

class TrayFacility {
public:
    virtual ~TrayFacility();
    [[nodiscard]] virtual Result<void> create(TrayIcon icon) = 0;
    [[nodiscard]] virtual Result<void> set_menu(std::vector<MenuItem> menu) = 0;
    /// Enables or disables one item of the current tray menu.
    [[nodiscard]] virtual Result<void> set_item_enabled(std::string const& id, bool enabled) = 0;
    /// Whether the desktop runs something that shows tray icons; without it
    /// an icon would be created and never seen.
    [[nodiscard]] virtual bool host_available() const { return true; }
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
    bool multiple = false;
    /// Asks for the image-picker presentation where the platform has one.
    bool images = false;
};

/// Native file dialogs. Calls block until the user answers, so they are made
/// from tasks, never from the event-loop thread; nullopt means cancelled.
class DialogFacility {
public:
    virtual ~DialogFacility();
    virtual std::optional<std::vector<std::string>> pick_files(DialogOptions options) = 0;
    virtual std::optional<std::string> pick_folder(DialogOptions options) = 0;
    virtual std::optional<std::string> save_file(DialogOptions options) = 0;
};

/// Hands files and addresses to the desktop's default handlers. Calls may
/// wait for a helper program, so they are made from tasks.
class OpenerFacility {
public:
    virtual ~OpenerFacility();
    /// Opens an address with the handler registered for its scheme.
    [[nodiscard]] virtual Result<void> open_url(std::string const& url) = 0;
    /// Opens a file with its default application, or a folder in the file manager.
    [[nodiscard]] virtual Result<void> open_path(std::string const& path) = 0;
    /// Shows where a file lies in the file manager without opening it.
    [[nodiscard]] virtual Result<void> reveal_path(std::string const& path) = 0;
};

/// What is handed to the desktop's share sheet: a title, optional text and
/// link, and readable regular files.
struct ShareSheetRequest {
    std::string title;
    std::optional<std::string> text;
    std::optional<std::string> url;
    std::vector<std::string> files;
};

/// The desktop's share sheet. A call waits (bounded) until the sheet is
/// shown, so it is made from tasks; what the user then shares is not known.
class ShareSheetFacility {
public:
    virtual ~ShareSheetFacility();
    /// Nothing once the sheet is open, else a sentence saying why not.
    [[nodiscard]] virtual Result<void> share(ShareSheetRequest const& request) = 0;
};

/// Links of the program's URL schemes. Links are announced with the event
/// "deep-link://new-url" (a JSON array of URL texts) to the shell's listeners.
class DeepLinkFacility {
public:
    virtual ~DeepLinkFacility();
    virtual std::vector<std::string> schemes() const = 0;
    /// Registers the schemes with the operating system for the current user.
    [[nodiscard]] virtual Result<void> register_schemes() = 0;
    /// Records `urls` as the current link and announces them.
    virtual void announce(std::vector<std::string> urls) = 0;
    virtual std::optional<std::vector<std::string>> current() const = 0;
};

/// JSON key-value files kept by the shell in its data folder.
class StoreFacility {
public:
    virtual ~StoreFacility();
    virtual std::optional<Json> get(std::string const& file, std::string const& key) const = 0;
    virtual void set(std::string const& file, std::string const& key, Json value) = 0;
    [[nodiscard]] virtual Result<void> save(std::string const& file) = 0;
};

/// Which parts of a window's saved geometry to apply.
enum WindowStateFlags : std::uint32_t {
    kStateSize = 1,
    kStatePosition = 2,
    kStateMaximized = 4,
    kStateVisible = 8,
    kStateDecorations = 16,
    kStateFullscreen = 32,
};

class WindowStateFacility {
public:
    virtual ~WindowStateFacility();
    /// Applies the saved state of a label; without saved state only the
    /// visible flag acts (the window is shown and focused).
    [[nodiscard]] virtual Result<void> restore(std::string const& label, std::uint32_t flags) = 0;
    [[nodiscard]] virtual Result<void> save_all(std::uint32_t flags) = 0;
};

class UpdaterFacility {
public:
    virtual ~UpdaterFacility();
    /// The manifest URL with its placeholders replaced for this program.
    virtual std::string endpoint() const = 0;
    /// The public key downloaded updates must verify under.
    virtual std::string pubkey() const = 0;
};

/// A grant of facility commands added while the program runs.
struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;                      // the application's own pages
    std::vector<std::string> remote_urls;   // outside addresses
    std::vector<std::string> windows;       // window label patterns
    std::vector<std::string> webviews;      // webview label patterns
    std::vector<std::string> permissions;   // e.g. "core:event:default"
};

class CapabilityFacility {
public:
    virtual ~CapabilityFacility();
    [[nodiscard]] virtual Result<void> add_capability(Capability capability) = 0;
};

/// An image on the clipboard: 8-bit RGBA pixels, row after row.
struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    friend bool operator==(ClipboardImage const&, ClipboardImage const&) = default;
};

/// The system clipboard. Calls may wait for the window system (bounded), so
/// they are made from tasks, never from the event-loop thread. A read answers
/// nullopt when the clipboard holds nothing of the kind asked for; a failure
/// is the clipboard's own text. Each write replaces what the clipboard held.
class ClipboardFacility {
public:
    virtual ~ClipboardFacility();
    [[nodiscard]] virtual Result<std::optional<std::string>> read_text() = 0;
    [[nodiscard]] virtual Result<void> write_text(std::string const& text) = 0;
    [[nodiscard]] virtual Result<std::optional<ClipboardImage>> read_image() = 0;
    [[nodiscard]] virtual Result<void> write_image(ClipboardImage const& image) = 0;
    /// A file list of the one path, as a file manager copies files.
    [[nodiscard]] virtual Result<void> write_file_list(std::string const& path) = 0;
};

} // namespace quorval::shell
