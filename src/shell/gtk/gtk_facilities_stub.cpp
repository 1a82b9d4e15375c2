#include "shell/gtk/gtk_facilities_stub.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app_context.h"
#include "shell/shell.h"

namespace quorval::shell {

GtkStubFacilities::GtkStubFacilities(Shell& shell, Announce announce)
    : m_shell(shell)
    , m_announce(std::move(announce))
{
}

Result<void> GtkStubFacilities::create(TrayIcon icon)
{
    std::lock_guard lock(m_mutex);
    m_tray = std::move(icon);
    return {};
}

Result<void> GtkStubFacilities::set_menu(std::vector<MenuItem> menu)
{
    std::lock_guard lock(m_mutex);
    if (!m_tray)
        return std::unexpected(std::string("the tray icon does not exist"));
    m_tray->menu = std::move(menu);
    return {};
}

std::optional<std::vector<std::string>> GtkStubFacilities::pick_files(DialogOptions) { return std::nullopt; }
std::optional<std::string> GtkStubFacilities::pick_folder(DialogOptions) { return std::nullopt; }
std::optional<std::string> GtkStubFacilities::save_file(DialogOptions) { return std::nullopt; }

std::vector<std::string> GtkStubFacilities::schemes() const
{
    auto const& settings = m_shell.context().facility_settings;
    auto it = settings.find("deep-link");
    if (it == settings.end())
        return {};
    auto const& schemes = it->second.at("desktop").at("schemes");
    return schemes.get<std::vector<std::string>>();
}

Result<void> GtkStubFacilities::register_schemes() { return {}; }

void GtkStubFacilities::announce(std::vector<std::string> urls)
{
    {
        std::lock_guard lock(m_mutex);
        m_current_link = urls;
    }
    if (m_announce)
        m_announce("deep-link://new-url", Json(urls));
}

std::optional<std::vector<std::string>> GtkStubFacilities::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current_link;
}

std::optional<Json> GtkStubFacilities::get(std::string const& file, std::string const& key) const
{
    std::lock_guard lock(m_mutex);
    auto f = m_store.find(file);
    if (f == m_store.end())
        return std::nullopt;
    auto k = f->second.find(key);
    if (k == f->second.end())
        return std::nullopt;
    return k->second;
}

void GtkStubFacilities::set(std::string const& file, std::string const& key, Json value)
{
    std::lock_guard lock(m_mutex);
    m_store[file][key] = std::move(value);
}

Result<void> GtkStubFacilities::save(std::string const&) { return {}; }

Result<void> GtkStubFacilities::restore(std::string const& label, std::uint32_t flags)
{
    auto window = m_shell.window(label);
    if (!window)
        return std::unexpected(fmt::format("no window `{}`", label));
    if ((flags & kStateVisible) == 0)
        return {};
    QV_TRY(window->show());
    QV_TRY(window->set_focus());
    return {};
}

Result<void> GtkStubFacilities::save_all(std::uint32_t) { return {}; }

std::string GtkStubFacilities::endpoint() const
{
    auto text = m_shell.context().update_endpoint();
    for (auto [placeholder, value] : { std::pair { "{{target}}", "linux" }, std::pair { "{{arch}}", "x86_64" } }) {
        if (auto at = text.find(placeholder); at != std::string::npos)
            text.replace(at, std::string_view(placeholder).size(), value);
    }
    return text;
}

std::string GtkStubFacilities::pubkey() const { return m_shell.context().update_pubkey(); }

} // namespace quorval::shell
