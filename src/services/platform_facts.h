// What the application and window commands ask of the operating system: the
// facts and native calls that only Windows has (its build number, the
// scrollbar setting, the theme library's calls for native menus, the caption
// hit-test window behind Snap Layouts) and a snapshot of the processes. The
// Linux implementation answers as a system without the Windows facilities;
// tests hand their own to the application services.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process_list.h"

namespace quorval {

/// A rectangle in a window's client area, in physical pixels.
struct CaptionRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(CaptionRect const&, CaptionRect const&) = default;
};


class PlatformFacts {
public:
    virtual ~PlatformFacts();

    /// The build number the Windows version query reports; 0 on other systems.
    virtual std::uint32_t windows_build_number() const = 0;
    /// Whether the system shows scrollbars permanently; false when the
    /// setting cannot be read or does not exist.
    virtual bool scrollbars_always_visible() const = 0;

    /// Finds the theme library (uxtheme) among the loaded modules or loads it;
    /// false when it is not available.
    virtual bool load_theme_library() = 0;
    /// Calls the theme library's export `ordinal`, with `argument` when given;
    /// false when the library has no such export.
    virtual bool call_theme_export(int ordinal, std::optional<int> argument) = 0;

    /// The caption hit-test child window of the application window `label`.
    virtual bool has_hit_window(std::string const& label) const = 0;
    [[nodiscard]] virtual Result<void> create_hit_window(std::string const& label) = 0;
    /// Moves the child over `rect` and shows it without activating it.
    virtual void show_hit_window(std::string const& label, CaptionRect rect) = 0;
    virtual void hide_hit_window(std::string const& label) = 0;

    virtual std::uint32_t current_process_id() const = 0;
    /// Every process with its parent and memory; empty when no snapshot can be taken.
    virtual std::vector<ProcessEntry> process_snapshot() const = 0;
};

/// The implementation for this system.
std::shared_ptr<PlatformFacts> linux_platform_facts();

} // namespace quorval
