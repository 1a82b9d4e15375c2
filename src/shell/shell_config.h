// The fixed record the shell is started with: identity, the configured
// windows, security and build settings, the settings of the facilities,
// package information and the embedded front-end files. The application fills
// it in (app_context.h); the shell only reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorval {

struct Rgba {
    std::uint8_t r, g, b, a;
};

/// A window record as the configuration holds it; further application windows
/// are copies of the `main` record with another label.
struct WindowConfig {
    std::string label;
    bool create = false;
    std::string url;
    std::string title;
    double width = 0, height = 0;
    std::optional<double> min_width, min_height, max_width, max_height, x, y;
    bool center = false;
    bool drag_drop_enabled = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool focus = true, focusable = true;
    bool visible = true;
    bool decorations = true, shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
    bool accept_first_mouse = false;
    Rgba background_color { 36, 36, 36, 255 };
    bool zoom_hotkeys_enabled = false;
    bool use_https_scheme = false;
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
    /// The product's website, without a trailing "/".
    std::string homepage;
};

/// The embedded front-end files, keyed by a path that begins with "/".
/// Values are stored as the build packed them; the shell unpacks on request.
class AssetProvider {
public:
    struct Asset {
        std::string_view bytes;
        bool brotli = false;
    };
    void add(std::string path, Asset asset) { m_assets.emplace(std::move(path), asset); }
    Asset const* find(std::string_view path) const;
    std::size_t size() const { return m_assets.size(); }

private:
    std::map<std::string, Asset, std::less<>> m_assets;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;

    // Security: no content security policy, no extra headers, no asset
    // protocol, ordinary IPC, nothing injected but the bridge.
    std::optional<std::string> content_security_policy;
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;

    std::string dev_url;        // loaded instead of the embedded files in a development build
    std::string frontend_dist;  // relative to the folder of the configuration

    /// Settings of the facilities configured here, by facility name.
    std::map<std::string, Json, std::less<>> facility_settings;

    PackageInfo package;
    AssetProvider assets;

    /// The window record with this label, if the configuration has one.
    WindowConfig const* window(std::string_view label) const;
    /// The update manifest URL with its placeholders as configured.
    std::string update_endpoint() const;
    /// The minisign public key text that downloaded updates must verify under.
    std::string update_pubkey() const;
};

} // namespace quorval
