// The outside web pages embedded in application windows: which one the user
// last activated, their current addresses, their zoom levels and the bounds
// the front end gave them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quorval {

struct WebviewBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(WebviewBounds const&, WebviewBounds const&) = default;
};

struct EmbeddedWebviews {
    static constexpr std::string_view kStateName = "EmbeddedWebviews";

    /// The embedded view the user last activated.
    mutable std::shared_mutex active_mutex;
    std::optional<std::string> active_label;

    /// The current address of each embedded view, by label.
    mutable std::mutex urls_mutex;
    std::map<std::string, std::string> urls;

    /// Page zoom levels by label; a label without an entry is at level 0.
    mutable std::mutex zoom_mutex;
    std::map<std::string, double> zoom_levels;

    /// The bounds each view was last given, before the application zoom.
    mutable std::mutex bounds_mutex;
    std::map<std::string, WebviewBounds> bounds;

    // Each operation takes one lock, for that operation only.

    std::optional<std::string> active() const
    {
        std::shared_lock lock(active_mutex);
        return active_label;
    }
    bool has_url(std::string const& label) const
    {
        std::lock_guard lock(urls_mutex);
        return urls.contains(label);
    }
    std::optional<std::string> url(std::string const& label) const
    {
        std::lock_guard lock(urls_mutex);
        auto const found = urls.find(label);
        return found == urls.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void set_url(std::string const& label, std::string url)
    {
        std::lock_guard lock(urls_mutex);
        urls.insert_or_assign(label, std::move(url));
    }
    void set_active(std::optional<std::string> label)
    {
        std::unique_lock lock(active_mutex);
        active_label = std::move(label);
    }
    void set_bounds(std::string const& label, WebviewBounds value)
    {
        std::lock_guard lock(bounds_mutex);
        bounds.insert_or_assign(label, value);
    }
    /// Forgets the address and bounds of `label`, and its active mark; its
    /// zoom level stays.
    void forget(std::string const& label, bool active_too)
    {
        {
            std::lock_guard lock(urls_mutex);
            urls.erase(label);
        }
        {
            std::lock_guard lock(bounds_mutex);
            bounds.erase(label);
        }
        if (active_too) {
            std::unique_lock lock(active_mutex);
            if (active_label == label)
                active_label.reset();
        }
    }
    std::optional<double> recorded_zoom_level(std::string const& label) const
    {
        std::lock_guard lock(zoom_mutex);
        auto const found = zoom_levels.find(label);
        return found == zoom_levels.end() ? std::nullopt : std::optional<double>(found->second);
    }
    double zoom_level(std::string const& label) const
    {
        std::lock_guard lock(zoom_mutex);
        auto const found = zoom_levels.find(label);
        return found == zoom_levels.end() ? 0.0 : found->second;
    }
    void set_zoom_level(std::string const& label, double level)
    {
        std::lock_guard lock(zoom_mutex);
        zoom_levels.insert_or_assign(label, level);
    }
    std::map<std::string, WebviewBounds> all_bounds() const
    {
        std::lock_guard lock(bounds_mutex);
        return bounds;
    }
};

} // namespace quorval
