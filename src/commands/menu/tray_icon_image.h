// The tray icon's image, carried in the program: a 128x128 RGBA PNG drawn
// by tools/make_tray_icon.py.
#pragma once

#include <cstdint>
#include <span>

namespace quorval {

/// The encoded PNG.
[[nodiscard]] std::span<std::uint8_t const> tray_icon_png();

} // namespace quorval
