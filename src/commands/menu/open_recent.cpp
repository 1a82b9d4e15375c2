#include "commands/menu/open_recent.h"

#include "areas/area_setup.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "dispatch/dispatcher.h"
#include "menu/app_menu.h"
#include "menu/target_window.h"
#include "services/app_services.h"
#include "settings/app_settings.h"
#include "shell/facilities.h"
#include "shell/shell.h"

namespace quorval {

static constexpr std::string_view kOpenRecentLogTarget = "orvantis_lib::commands::app_menu::open_recent";

// The last component of a root; a trailing "/" does not count as one. A root
// with no component at all (such as "/") is its own name.
static std::string_view recent_root_name(std::string_view root)
{
    auto trimmed = root;
    while (trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        return root;
    auto const slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// Cuts by code points, never inside a character, so a label of non-Latin
// folder names stays valid UTF-8.
static std::string cut_recent_label(std::string label)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < label.size();) {
        starts.push_back(i);
        (void)next_code_point(label, i);
    }
    if (starts.size() <= kOpenRecentLabelLimit)
        return label;
    std::size_t const keep = kOpenRecentLabelLimit - 1;
    // A path keeps its end, where the folder name is.
    if (label.find_first_of("/\\") != std::string::npos)
        return "\u2026" + label.substr(starts[starts.size() - keep]);
    return label.substr(0, starts[keep]) + "\u2026";
}

std::vector<std::string> open_recent_labels(std::vector<std::string> const& roots)
{
    std::vector<std::string_view> names;
    names.reserve(roots.size());
    for (auto const& root : roots)
        names.push_back(recent_root_name(root));
    std::vector<std::string> labels;
    labels.reserve(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        bool clash = false;
        for (std::size_t j = 0; j < roots.size() && !clash; ++j)
            clash = j != i && names[j] == names[i];
        labels.push_back(cut_recent_label(std::string(clash ? std::string_view(roots[i]) : names[i])));
    }
    return labels;
}

// The menu facility reads "&" as the mark of a mnemonic; a folder named
// "R&D" must show its ampersand.
static std::string literal_menu_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        out += c;
        if (c == '&')
            out += '&';
    }
    return out;
}

static shell::MenuItem recent_menu_item(std::string id, std::string label, bool enabled)
{
    shell::MenuItem item;
    item.kind = shell::MenuItem::Kind::Item;
    item.id = std::move(id);
    item.label = std::move(label);
    item.enabled = enabled;
    return item;
}

Result<void> build_open_recent_menu(shell::Shell& app, std::vector<std::string> const& roots)
{
    // A shell without the menu's state (a run without a menu) has no submenu
    // to fill.
    auto* state = app.try_state<AppMenuState>();
    if (state == nullptr)
        return {};
    std::optional<std::string> submenu;
    {
        std::lock_guard lock(state->open_recent_mutex);
        submenu = state->open_recent_menu;
    }
    if (!submenu)
        return {};
    std::vector<shell::MenuItem> items;
    if (roots.empty()) {
        items.push_back(recent_menu_item(std::string(kOpenRecentEmptyId), "No Recent Universes", false));
    } else {
        auto const labels = open_recent_labels(roots);
        for (std::size_t i = 0; i < roots.size(); ++i)
            items.push_back(recent_menu_item(std::string(kOpenRecentPathPrefix) + roots[i], literal_menu_text(labels[i]), true));
        shell::MenuItem separator;
        separator.kind = shell::MenuItem::Kind::Separator;
        items.push_back(std::move(separator));
        items.push_back(recent_menu_item(std::string(kOpenRecentClearId), "Clear Menu", true));
    }
    // One call replaces the whole submenu, so a failure leaves the old items
    // rather than a half-filled list.
    return app.menus().set_submenu(*submenu, std::move(items));
}

bool OpenRecentRebuilds::claim()
{
    std::lock_guard lock(m_mutex);
    if (m_running) {
        m_again = true;
        return false;
    }
    m_running = true;
    return true;
}

bool OpenRecentRebuilds::again()
{
    std::lock_guard lock(m_mutex);
    if (m_again) {
        m_again = false;
        return true;
    }
    m_running = false;
    m_idle.notify_all();
    return false;
}

void OpenRecentRebuilds::wait_idle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_running; });
}

namespace {

void rebuild_open_recent_once(shell::Shell& app, AppServices const& services)
{
    // An unreadable list shows as an empty menu; the front end hears of the
    // error through app_get_recent_roots.
    auto roots = settings::prune_recent_roots(*services.credentials, *services.settings_files);
    auto built = build_open_recent_menu(app, roots.value_or(std::vector<std::string> {}));
    if (!built)
        log::warn(kOpenRecentLogTarget, "failed to rebuild the Open Recent menu: " + built.error());
}

} // namespace

static void run_open_recent_rebuilds(shell::Shell& app, AppServices const& services, OpenRecentRebuilds& rebuilds)
{
    do
        rebuild_open_recent_once(app, services);
    while (rebuilds.again());
}

void open_recent_rebuild_task(shell::Shell& app, AppServices const& services)
{
    auto& rebuilds = app.state<OpenRecentRebuilds>();
    if (rebuilds.claim())
        run_open_recent_rebuilds(app, services, rebuilds);
}

void start_open_recent_rebuild(shell::Shell& app, AppServices const& services)
{
    // The slot is claimed before the task is queued, so a wait that comes
    // after this call sees the rebuild even before it has started.
    auto& rebuilds = app.state<OpenRecentRebuilds>();
    if (!rebuilds.claim())
        return;
    services.runtime->spawn_blocking(
        [&app, services, &rebuilds] { run_open_recent_rebuilds(app, services, rebuilds); });
}

void wait_for_open_recent_rebuilds(shell::Shell const& app)
{
    if (auto* rebuilds = app.try_state<OpenRecentRebuilds>())
        rebuilds->wait_idle();
}

void clear_recent_universes_task(shell::Shell& app, AppServices const& services)
{
    // Load, change and save under the settings lock, so a universe opened at
    // the same moment is not lost between the load and the save.
    auto cleared = settings::update_app_settings_if(*services.credentials, *services.settings_files, [](settings::AppSettings& s) {
        if (!s.recentRoots || s.recentRoots->empty())
            return settings::Save::No;
        s.recentRoots->clear();
        return settings::Save::Yes;
    });
    if (!cleared)
        log::warn(kOpenRecentLogTarget, "failed to clear recent universes: " + cleared.error());
    open_recent_rebuild_task(app, services);
    if (auto const target = target_window_label(app))
        (void)app.emit_to(*target, "menu:open-recent-changed", Json(nullptr));
}

static Reply menu_refresh_recent(AppServices const& services, CommandCall& call)
{
    start_open_recent_rebuild(call.app(), services);
    return Json(nullptr);
}

static Reply app_get_recent_roots(AppServices const& services, CommandCall&)
{
    auto roots = settings::prune_recent_roots(*services.credentials, *services.settings_files);
    if (!roots)
        return std::unexpected(Json(roots.error()));
    Json answer = Json::array();
    for (auto& root : *roots)
        answer.push_back(std::move(root));
    return answer;
}

void register_recent_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::menu_refresh_recent, with_services(services, menu_refresh_recent));
    dispatcher.set_handler(CommandId::app_get_recent_roots, with_services(services, app_get_recent_roots));
}

} // namespace quorval
