#include "shell/shell_config.h"

#include <nlohmann/json.hpp>

namespace quorval {

AssetProvider::Asset const* AssetProvider::find(std::string_view path) const
{
    auto it = m_assets.find(path);
    return it == m_assets.end() ? nullptr : &it->second;
}

WindowConfig const* ShellConfig::window(std::string_view label) const
{
    for (auto const& w : windows) {
        if (w.label == label)
            return &w;
    }
    return nullptr;
}

std::string ShellConfig::update_endpoint() const
{
    auto it = facility_settings.find("updater");
    if (it == facility_settings.end())
        return {};
    return it->second.at("endpoints").at(0).get<std::string>();
}

std::string ShellConfig::update_pubkey() const
{
    auto it = facility_settings.find("updater");
    if (it == facility_settings.end())
        return {};
    return it->second.at("pubkey").get<std::string>();
}

} // namespace quorval
