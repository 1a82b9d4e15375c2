#include "commands/integration/browser_extension.h"

#include "server/http_router.h"

#include <algorithm>
#include <chrono>

// Placeholder bodies: the carried extension and its folder come next.

namespace quorval {

std::optional<ExtensionSighting> parse_extension_header(std::string_view, std::uint32_t)
{
    return std::nullopt;
}

void ExtensionSightings::record(ExtensionSighting sighting)
{
    std::lock_guard lock(m_mutex);
    m_sightings.push_back(std::move(sighting));
}

bool ExtensionSightings::managed_copy_seen(std::string_view, std::uint32_t, std::uint32_t) const
{
    return false;
}

std::vector<ExtensionSighting> ExtensionSightings::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_sightings;
}

std::uint32_t unix_seconds_32()
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return static_cast<std::uint32_t>(std::clamp<long long>(seconds, 0, UINT32_MAX));
}

std::optional<ExtensionSighting> record_extension_header(ExtensionSightings&, http::Request const&)
{
    return std::nullopt;
}

std::string const& carried_extension_version()
{
    static std::string const kNone;
    return kNone;
}

std::span<std::pair<std::string_view, std::string_view> const> carried_extension_files()
{
    return {};
}

std::optional<std::filesystem::path> extension_folder()
{
    return std::nullopt;
}

std::optional<std::string> read_folder_version(std::filesystem::path const&)
{
    return std::nullopt;
}

http::Response extension_setup_route(shell::Shell&, http::Request const&)
{
    return http::empty_response(500);
}

void update_managed_extension_folder() { }

void register_browser_extension_commands(Dispatcher&) { }

} // namespace quorval
