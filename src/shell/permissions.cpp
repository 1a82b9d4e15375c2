/*
 * Decides whether a page may call one of the shell's facility commands. Permission names such as
 * "core:window:allow-set-title" are resolved against a constant catalogue into command keys such
 * as "plugin:window|set_title", and the authority's state maps each key to the grants that say
 * which pages, windows and webviews it is meant for. The fixed grants are put in when the
 * authority is built, and capabilities append to the same maps later. A check looks for a denial
 * first, then for one grant that fits both the page and a label, and refuses when it finds none. A
 * shared mutex lets checks run side by side while an added capability becomes visible to them as a
 * whole.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>

#include "base/check.h"
#include "shell/facilities.h"

namespace quorval::shell {

namespace {

using Names = std::span<std::string_view const>;

// One installed facility as the catalogue knows it: every command it has and
// its default permission set. Each command has an allow and a deny
// permission, named after it with dashes ("allow-set-title").
struct FacilityEntry {
    // The views and spans point into the constant tables below, so an entry owns nothing and stays
    // valid for the whole run.
    std::string_view id;   // as permissions name it: "core:window", "dialog"
    std::string_view name; // as command keys name it: "window", "dialog"
    Names commands;
    Names default_set;
};

// The tables are searched from front to back, so their order carries no meaning. The spelling
// does: an entry goes unchanged into the command key and, with dashes, into the permission name.
constexpr std::string_view kAppCommands[] = { "app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
    "fetch_data_store_identifiers", "identifier", "name", "register_listener", "remove_data_store",
    "remove_listener", "set_app_theme", "set_dock_visibility", "shell_version", "supports_multiple_windows",
    "version" };
// Commands left out here, such as "exit" or "app_hide", need a permission of their own. The names
// in a default set are not looked up in the command table, so a misspelled one would resolve
// without an error to a key that no real command has.
constexpr std::string_view kAppDefault[] = { "bundle_type", "identifier", "name", "register_listener",
    "remove_listener", "shell_version", "supports_multiple_windows", "version" };

constexpr std::string_view kAutostartCommands[] = { "disable", "enable", "is_enabled" };

constexpr std::string_view kDeepLinkCommands[] = { "get_current", "is_registered", "register", "unregister" };
constexpr std::string_view kDeepLinkDefault[] = { "get_current" };

// The ask and confirm dialogs of the page go through `message` too.
constexpr std::string_view kDialogCommands[] = { "message", "open", "save" };

constexpr std::string_view kEventCommands[] = { "emit", "emit_to", "listen", "unlisten" };

constexpr std::string_view kImageCommands[] = { "from_bytes", "from_path", "new", "rgba", "size" };

constexpr std::string_view kMenuCommands[] = { "append", "create_default", "get", "insert", "is_checked",
    "is_enabled", "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled", "set_icon", "set_text", "text" };

constexpr std::string_view kNotificationCommands[] = { "batch", "cancel", "check_permissions", "create_channel",
    "delete_channel", "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
    "permission_state", "register_action_types", "register_listener", "remove_active", "request_permission",
    "show" };

constexpr std::string_view kOpenerCommands[] = { "open_path", "open_url", "reveal_item_in_dir" };
constexpr std::string_view kOpenerDefault[] = { "open_url", "reveal_item_in_dir" };

constexpr std::string_view kPathCommands[] = { "basename", "dirname", "extname", "is_absolute", "join", "normalize",
    "resolve", "resolve_directory" };

constexpr std::string_view kResourcesCommands[] = { "close" };

constexpr std::string_view kShellCommands[] = { "execute", "kill", "open", "spawn", "stdin_write" };
// The app windows hold "shell:default", so this one entry is all they get of the facility.
// "execute", "spawn", "kill" and "stdin_write" stay refused until a capability allows them.
constexpr std::string_view kShellDefault[] = { "open" };

constexpr std::string_view kStoreCommands[] = { "clear", "delete", "entries", "get", "get_store", "has", "keys",
    "length", "load", "reload", "reset", "save", "set", "values" };

constexpr std::string_view kTrayCommands[] = { "get_by_id", "new", "remove_by_id", "set_icon",
    "set_icon_as_template", "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" };

constexpr std::string_view kUpdaterCommands[] = { "check", "download", "download_and_install", "install" };

constexpr std::string_view kWebviewCommands[] = { "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size" };
constexpr std::string_view kWebviewDefault[] = { "get_all_webviews", "internal_toggle_devtools", "webview_position",
    "webview_size" };

constexpr std::string_view kWindowStateCommands[] = { "filename", "restore_state", "save_window_state" };

constexpr std::string_view kWindowCommands[] = { "activity_name", "available_monitors", "close", "create",
    "current_monitor", "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
    "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "scale_factor", "scene_identifier", "set_always_on_top", "set_decorations", "set_focus", "set_fullscreen",
    "set_position", "set_resizable", "set_size", "set_title", "show", "start_dragging", "theme", "title",
    "toggle_maximize", "unmaximize" };
// The queries and the shell's own maximise toggle; nothing that changes a window.
constexpr std::string_view kWindowDefault[] = { "activity_name", "available_monitors", "current_monitor",
    "cursor_position", "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
    "theme", "title" };

// The single-instance facility has no commands, so it has no entry.
constexpr FacilityEntry kCatalogue[] = {
    { "core:app", "app", kAppCommands, kAppDefault },
    { "autostart", "autostart", kAutostartCommands, kAutostartCommands },
    { "deep-link", "deep-link", kDeepLinkCommands, kDeepLinkDefault },
    { "dialog", "dialog", kDialogCommands, kDialogCommands },
    { "core:event", "event", kEventCommands, kEventCommands },
    { "core:image", "image", kImageCommands, kImageCommands },
    { "core:menu", "menu", kMenuCommands, kMenuCommands },
    { "notification", "notification", kNotificationCommands, kNotificationCommands },
    { "opener", "opener", kOpenerCommands, kOpenerDefault },
    { "core:path", "path", kPathCommands, kPathCommands },
    { "core:resources", "resources", kResourcesCommands, kResourcesCommands },
    { "shell", "shell", kShellCommands, kShellDefault },
    { "store", "store", kStoreCommands, kStoreCommands },
    { "core:tray", "tray", kTrayCommands, kTrayCommands },
    { "updater", "updater", kUpdaterCommands, kUpdaterCommands },
    { "core:webview", "webview", kWebviewCommands, kWebviewDefault },
    { "window-state", "window-state", kWindowStateCommands, kWindowStateCommands },
    { "core:window", "window", kWindowCommands, kWindowDefault },
};

// What the application windows get: the default sets of the facilities the
// pages use, plus the few window and webview actions the front end performs
// itself. Opener, deep links and launch at login stay with the back end.
constexpr std::string_view kAppWindowPermissions[] = {
    "core:app:default",
    "dialog:default",
    "core:event:default",
    "core:image:default",
    "core:menu:default",
    "notification:default",
    "core:path:default",
    "core:resources:default",
    "shell:default",
    "store:default",
    "core:tray:default",
    "updater:default",
    "core:webview:default",
    "core:webview:allow-print",
    "core:webview:allow-set-webview-focus",
    "window-state:default",
    "core:window:default",
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-set-focus",
    "core:window:allow-set-title",
    "core:window:allow-start-dragging",
    "core:window:allow-toggle-maximize",
};
// The dash matters: "main-2" matches the second pattern, while "main2" matches neither.
constexpr std::string_view kAppWindowPatterns[] = { "main", "main-*" };

std::string dashed(std::string_view command)
{
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Uses the entry's name, not its id, and keeps the underscores: "core:window" with "set_title"
// gives "plugin:window|set_title". The result must equal the command string handed to allows()
// byte for byte, because the grant maps are searched by it.
std::string command_key(FacilityEntry const& facility, std::string_view command)
{
    return fmt::format("plugin:{}|{}", facility.name, command);
}

// Collects the keys of several permissions. A key may occur twice when a default set and an allow
// permission overlap; that only stores the same grant twice and changes no decision.
struct Resolved {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Adds the command keys that one permission or permission set allows or denies.
Result<void> resolve_permission(std::string_view identifier, Resolved& out)
{
    // Splits at the last colon because facility ids can contain one: "core:window:allow-close"
    // becomes "core:window" and "allow-close". Splitting at the first would look for a facility
    // called "core".
    auto const colon = identifier.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(fmt::format("permission `{}` not found", identifier));
    auto const facility_id = identifier.substr(0, colon);
    auto const permission = identifier.substr(colon + 1);
    auto const* facility = std::find_if(std::begin(kCatalogue), std::end(kCatalogue),
        [&](FacilityEntry const& entry) { return entry.id == facility_id; });
    if (facility == std::end(kCatalogue))
        return std::unexpected(fmt::format("facility `{}` of permission `{}` not found", facility_id, identifier));

    if (permission == "default") {
        // A default set only ever allows; it adds nothing to the deny list.
        for (auto command : facility->default_set)
            out.allow.push_back(command_key(*facility, command));
        return {};
    }
    for (auto [prefix, target] : { std::pair { std::string_view("allow-"), &out.allow },
             std::pair { std::string_view("deny-"), &out.deny } }) {
        if (!permission.starts_with(prefix))
            continue;
        auto const wanted = permission.substr(prefix.size());
        for (auto command : facility->commands) {
            // The command is turned into dashes rather than the permission into underscores, so
            // "allow-set-title" is found but "allow-set_title" is not.
            if (dashed(command) == wanted) {
                // A key is added only right before a successful return, so a permission that fails
                // leaves the output as it was.
                target->push_back(command_key(*facility, command));
                return {};
            }
        }
    }
    // Reached for an unknown command as well as for a permission that is neither "default" nor
    // starts with one of the two prefixes.
    return std::unexpected(fmt::format("permission `{}` not found", identifier));
}

// Advances past one UTF-8 character, so that `?` never splits one.
std::size_t next_char(std::string_view text, std::size_t at)
{
    ++at;
    // Continuation bytes have the form 10xxxxxx, so they are skipped until the next lead byte. For
    // "é", bytes C3 A9, a start at 0 ends at 2. The caller must pass an index inside the text.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

} // namespace

// Walks both strings once and goes back only to the latest `*`. Earlier stars need no second try,
// since the latest one can swallow whatever they would have. With "main-*" and "main-2", the star
// first takes nothing, the pattern is then used up while "2" is left, so the star takes "2" and
// the match succeeds.
bool glob_matches(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0;
    // Where the last `*` was and how much text it swallows so far: on a
    // mismatch it takes one more character and matching resumes after it.
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison, so a `*` in the pattern stays a
        // wildcard even where the text has a `*` too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            t = next_char(text, t);
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star) {
            p = *star + 1;
            // Grows the star by a whole character, so that matching never resumes in the middle of
            // one and a following `?` counts correctly.
            star_text = next_char(text, star_text);
            t = star_text;
        } else {
            return false;
        }
    }
    // Stars left over at the end match the empty run, which is why "main-*" also accepts "main-".
    // Any other leftover pattern character means the text was too short.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string acl_refusal(std::string_view command)
{
    return fmt::format("Command {} not allowed by ACL", command);
}

namespace {

// One kind of page together with the labels it is granted for. A capability yields one for the
// application's own pages and one per outside address, all with the same label lists.
struct Grant {
    std::optional<std::string> page_url; // nullopt: the application's own pages
    // Glob patterns. An empty list matches no label, so a grant whose two lists are both empty
    // allows nothing.
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

// Own and outside pages never share a grant: even the address pattern "*" does not cover an own
// page, and a grant without an address does not cover an outside one. For an own page the address
// is not looked at.
bool context_matches(Grant const& grant, bool own_page, std::string_view page_url)
{
    if (!grant.page_url)
        return own_page;
    return !own_page && glob_matches(*grant.page_url, page_url);
}

// Either list is enough. A grant for the window "main" therefore covers every webview in that
// window, whatever the webview's own label is.
bool labels_match(Grant const& grant, std::string_view window_label, std::string_view webview_label)
{
    auto matches = [](std::vector<std::string> const& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
            [&](std::string const& pattern) { return glob_matches(pattern, label); });
    };
    return matches(grant.webviews, webview_label) || matches(grant.windows, window_label);
}

} // namespace

struct PermissionAuthority::State {
    // Every check takes it shared; adding a capability takes it alone.
    mutable std::shared_mutex mutex;
    // Both maps go from command key to grants. Their transparent comparator lets a check search
    // with a string_view without building a string first.
    GrantMap allowed;
    GrantMap denied;
    // Serves only to refuse a second capability with the same identifier. The built-in grants are
    // not recorded here.
    std::set<std::string, std::less<>> capabilities;
};

PermissionAuthority::PermissionAuthority()
    : m_state(std::make_unique<State>())
{
}

// A shared_mutex cannot be moved, so moving passes on the pointer to the state instead. The source
// is left without state and may only be assigned to or destroyed. The move takes no lock, so no
// other thread may be using either object meanwhile.
PermissionAuthority::PermissionAuthority(PermissionAuthority&&) noexcept = default;
PermissionAuthority& PermissionAuthority::operator=(PermissionAuthority&&) noexcept = default;
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
PermissionAuthority::~PermissionAuthority() = default;

// Fills the maps without locking, since no other thread can know the new object yet.
PermissionAuthority PermissionAuthority::built_in()
{
    PermissionAuthority authority;
    Resolved resolved;
    for (auto permission : kAppWindowPermissions) {
        QV_CHECK(resolve_permission(permission, resolved).has_value(),
            "the built-in grants name a permission the catalogue lacks");
    }
    // The page address stays unset and the webview list empty, so this grant holds for own pages
    // only and is matched by window label.
    Grant grant;
    grant.windows.assign(std::begin(kAppWindowPatterns), std::end(kAppWindowPatterns));
    // The fixed list has no deny permissions, so only allow keys are stored.
    for (auto& key : resolved.allow)
        authority.m_state->allowed[std::move(key)].push_back(grant);
    return authority;
}

// Does everything that can be refused because of a permission name before touching the shared
// state, so an unknown permission late in the list leaves no trace of the earlier ones. Resolving
// reads only constant tables and runs without the lock.
Result<void> PermissionAuthority::add_capability(Capability const& capability)
{
    Resolved resolved;
    for (auto const& permission : capability.permissions)
        QV_TRY(resolve_permission(permission, resolved));

    // With `local` set and two outside addresses this holds three grants, and each resolved key
    // receives all three.
    std::vector<Grant> grants;
    auto add_context = [&](std::optional<std::string> page_url) {
        grants.push_back(Grant { std::move(page_url), capability.windows, capability.webviews });
    };
    if (capability.local)
        add_context(std::nullopt);
    for (auto const& url : capability.remote_urls)
        add_context(url);

    // Held from the duplicate test to the last insertion. Two threads adding the same identifier
    // cannot both pass the test, and no check sees a capability whose allow keys are in place but
    // whose deny keys are not.
    std::unique_lock lock(m_state->mutex);
    if (m_state->capabilities.contains(capability.identifier))
        return std::unexpected(fmt::format("capability with identifier `{}` already exists", capability.identifier));
    m_state->capabilities.insert(capability.identifier);
    for (auto const& [keys, map] : { std::pair { &resolved.allow, &m_state->allowed },
             std::pair { &resolved.deny, &m_state->denied } }) {
        for (auto const& key : *keys) {
            auto& entry = (*map)[key];
            // Appends to what the key already has, so a capability widens the built-in grants and
            // never replaces them.
            entry.insert(entry.end(), grants.begin(), grants.end());
        }
    }
    return {};
}

// A command without a matching grant is refused. With the built-in grants, an own page in window
// "main" may call "plugin:window|set_title"; the same call from a window "settings" fails on the
// label, and "plugin:window|destroy" fails because the key is absent.
bool PermissionAuthority::allows(std::string_view command, std::string_view window_label,
    std::string_view webview_label, bool own_page, std::string_view page_url) const
{
    if (command == kChannelFetchCommand)
        return true;
    // The table never covers application commands (its application-manifest
    // flag is off), so from an own page they go on to the dispatcher; from an
    // outside page they are looked up, find no grant and are refused.
    if (!command.starts_with("plugin:") && own_page)
        return true;

    // Covers both lookups, so the denials and the grants come from the same moment.
    std::shared_lock lock(m_state->mutex);
    // A denial overrides every grant of the page's kind, whatever the labels.
    if (auto denied = m_state->denied.find(command); denied != m_state->denied.end()) {
        for (auto const& grant : denied->second) {
            if (context_matches(grant, own_page, page_url))
                return false;
        }
    }
    auto allowed = m_state->allowed.find(command);
    if (allowed == m_state->allowed.end())
        return false;
    // One grant must fit both page and label. The address of one grant and the window of another
    // do not add up to a permission.
    return std::any_of(allowed->second.begin(), allowed->second.end(), [&](Grant const& grant) {
        return context_matches(grant, own_page, page_url) && labels_match(grant, window_label, webview_label);
    });
}

// Returns copies made under the lock, so the list stays usable while capabilities are added but
// may then be out of date. The map's ordering gives the sorted result. Denials are not taken off:
// a command that is both granted and denied is still listed.
std::vector<std::string> PermissionAuthority::granted_commands() const
{
    std::shared_lock lock(m_state->mutex);
    std::vector<std::string> keys;
    keys.reserve(m_state->allowed.size());
    for (auto const& [key, grants] : m_state->allowed)
        keys.push_back(key);
    return keys;
}

// Counts distinct command keys, not grants, so a further grant for a known command leaves the
// number unchanged.
std::size_t PermissionAuthority::granted_command_count() const
{
    std::shared_lock lock(m_state->mutex);
    return m_state->allowed.size();
}

} // namespace quorval::shell
