// The images a note embeds, handed to the notes editor as data URLs so the
// web view never loads a local path. Only images inside a universe this
// process has open are read, and only up to a size, because the paths come
// from the page.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::library {

/// The MIME type for the text after the last full stop of the whole path, in
/// ASCII lower case: png, jpg/jpeg, gif, svg, webp and avif name their image
/// types; anything else, an empty extension and no full stop give
/// "application/octet-stream".
[[nodiscard]] std::string inline_asset_mime_type(std::string_view path);

/// Whether the path's extension is one of the image types above.
[[nodiscard]] bool is_inline_image_path(std::string_view path);

/// "data:" + the MIME type + ";base64," + the bytes in standard Base64.
[[nodiscard]] std::string inline_asset_data_url(std::string_view path, std::span<std::uint8_t const> bytes);

struct InlineAssetLimits {
    std::uint64_t per_file = 20ull << 20;
    std::uint64_t per_call = 100ull << 20;
};

/// The bytes one call may still read; shared by its concurrent reads.
class InlineAssetBudget {
public:
    explicit InlineAssetBudget(InlineAssetLimits limits = {})
        : m_limits(limits)
    {
    }
    InlineAssetLimits const& limits() const { return m_limits; }
    /// Takes `bytes` from the call's budget; false, taking nothing, when
    /// they do not fit.
    bool reserve(std::uint64_t bytes);
    void release(std::uint64_t bytes);

private:
    InlineAssetLimits m_limits;
    std::atomic<std::uint64_t> m_used { 0 };
};

/// The nearest folder above the absolute `path` that `is_held` accepts,
/// written as `is_held` accepted it (with or without a final "/"); nothing
/// for a relative path or when no folder above it is held.
[[nodiscard]] std::optional<std::string> held_root_of(std::string_view path,
    std::function<bool(std::string_view)> const& is_held);

/// The bytes of the regular file at `path` when, with every link followed,
/// it lies inside `root`, holds at most the per-file limit and fits what is
/// left of `budget` (which it then keeps); the error says why not ("not
/// inside the universe", the system's text, "file is larger than N bytes",
/// "the answer would exceed N bytes").
[[nodiscard]] Result<std::string> read_asset_inside(std::string_view root, std::string_view path,
    InlineAssetBudget& budget);

} // namespace quorval::library
