#include "library/inline_assets.h"

#include "base/base64.h"
#include "base/text.h"
#include "library/confined_file.h"
#include "platform/path_guard.h"

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace quorval::library {

namespace fs = std::filesystem;

namespace {

struct MimeEntry {
    std::string_view extension;
    std::string_view mime_type;
};

constexpr std::array<MimeEntry, 7> kImageTypes { {
    { "png", "image/png" },
    { "jpg", "image/jpeg" },
    { "jpeg", "image/jpeg" },
    { "gif", "image/gif" },
    { "svg", "image/svg+xml" },
    { "webp", "image/webp" },
    { "avif", "image/avif" },
} };

constexpr std::string_view kOctetStream = "application/octet-stream";

} // namespace

static std::optional<std::string_view> image_type(std::string_view path)
{
    auto const dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto const extension = text::ascii_lower(path.substr(dot + 1));
    for (auto const& entry : kImageTypes) {
        if (entry.extension == extension)
            return entry.mime_type;
    }
    return std::nullopt;
}

std::string inline_asset_mime_type(std::string_view path)
{
    return std::string(image_type(path).value_or(kOctetStream));
}

bool is_inline_image_path(std::string_view path)
{
    return image_type(path).has_value();
}

std::string inline_asset_data_url(std::string_view path, std::span<std::uint8_t const> bytes)
{
    return "data:" + inline_asset_mime_type(path) + ";base64," + encode_base64(bytes);
}

std::optional<std::string> held_root_of(std::string_view path, std::function<bool(std::string_view)> const& is_held)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    // Each folder above the file, nearest first, in both spellings a root may
    // have been opened with.
    auto end = path.find_last_of('/');
    while (end != std::string_view::npos) {
        auto const with_slash = path.substr(0, end + 1);
        auto const without = path.substr(0, end);
        if (!without.empty() && is_held(without))
            return std::string(without);
        if (is_held(with_slash))
            return std::string(with_slash);
        if (end == 0)
            break;
        end = path.find_last_of('/', end - 1);
    }
    return std::nullopt;
}

bool InlineAssetBudget::reserve(std::uint64_t bytes)
{
    auto used = m_used.load();
    do {
        if (used > m_limits.per_call || bytes > m_limits.per_call - used)
            return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

void InlineAssetBudget::release(std::uint64_t bytes)
{
    m_used.fetch_sub(bytes);
}

Result<std::string> read_asset_inside(std::string_view root, std::string_view path, InlineAssetBudget& budget)
{
    if (root.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the path contains a NUL character"));
    // Both sides with their links followed: a link inside the universe that
    // leads elsewhere in it is fine, one that leads out is not. The resolved
    // path holds no link, and the walk that opens it follows none, so a link
    // swapped in after this check fails the open.
    auto const resolved_root = platform::resolve_path(fs::path(root), platform::FollowFinalLink::Yes);
    auto const resolved_file = platform::resolve_path(fs::path(path), platform::FollowFinalLink::Yes);
    auto const relative = path_inside(resolved_file, resolved_root);
    if (!relative)
        return std::unexpected(std::string("not inside the universe"));
    auto const file = QV_TRY(open_confined_file(resolved_root, *relative));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(os_error_text(std::error_code(errno, std::system_category())));
    auto const size = static_cast<std::uint64_t>(info.st_size);
    auto const per_file = budget.limits().per_file;
    if (size > per_file)
        return std::unexpected(fmt::format("file is larger than {} bytes", per_file));
    // Reserved before the read, so concurrent reads never hold more than the
    // call's budget in memory; a file that grows meanwhile fails the read.
    if (!budget.reserve(size))
        return std::unexpected(fmt::format("the answer would exceed {} bytes", budget.limits().per_call));
    auto bytes = read_open_file(file, size);
    if (!bytes)
        budget.release(size);
    return bytes;
}

} // namespace quorval::library
