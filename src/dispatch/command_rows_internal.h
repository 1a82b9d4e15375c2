// How a row of the command table becomes a CommandSpec, checked while it
// compiles: every path key names its scope, and every row sits in the area
// its name's prefix gives. Only the command table (and the test that shows
// a bad row does not compile) include this; it defines the row macros.
#pragma once

#include "base/path_text.h"
#include "dispatch/command_table.h"

namespace quorval {

// Where each command's row and body live: the area its name's first word
// names (`git_status` is git's), unless one of the prefixes below matches.
// The longest matching prefix decides, so a few whole names can sit in an
// area other than their first word's.
struct AreaPrefix {
    std::string_view prefix;
    std::string_view area;
};
inline constexpr AreaPrefix kAreaPrefixes[] = {
    { "app_get_recent_roots", "menu" },
    { "arxiv_import", "imports" },
    { "manual_import", "imports" },
    { "paper_attach_arxiv", "imports" },
    { "paper_attach_openreview", "openreview" },
    { "notes_inline_assets", "library" },
    { "universe_git_", "git" },
    { "ai_find_agent_cli", "mcp" },
    { "ai_on_device_model_status", "voice" },
    { "webview_paste_to_", "ai" },
    { "clipboard_", "ai" },
    { "edit_paste", "ai" },
    { "library_topics", "discovery" },
    { "system_profile", "system" },
    { "set_native_appearance", "app" },
    { "window_", "app" },
    { "windows_", "app" },
    { "attachments_", "library" },
    { "author_", "library" },
    { "authors_", "library" },
    { "db_", "library" },
    { "migrate_", "library" },
    { "ocr_", "library" },
    { "paper_", "library" },
    { "papers_", "library" },
    { "pdf_", "library" },
    { "pipeline_", "library" },
    { "preview_cache_", "library" },
    { "reconcile_index", "library" },
    { "task_", "tasks" },
    { "dialog_", "menu" },
    { "laser_", "menu" },
    { "quick_action_", "menu" },
    { "quick_entry_", "menu" },
    { "shell_open_", "menu" },
    { "tray_", "menu" },
    { "widget_", "menu" },
    { "zoom_", "menu" },
    { "build_research_graph", "notes" },
    { "graph_", "notes" },
    { "layout_graph", "notes" },
    { "notion_", "notes" },
    { "obsidian_", "notes" },
    { "citation_", "export" },
    { "secret_store_", "git" },
    { "stt_", "voice" },
    { "tts_", "voice" },
    { "browser_extension_", "integration" },
    { "import_bridge_", "integration" },
    { "incoming_share_", "integration" },
    { "word_addin_", "integration" },
    { "account_", "web" },
    { "http_fetch", "web" },
    { "org_share_", "web" },
    { "set_session_token", "web" },
    { "share_", "web" },
    { "web_share_", "web" },
    { "webview_", "web" },
    { "arxiv_search", "discovery" },
    { "crossref_search", "discovery" },
    { "discover", "discovery" },
    { "epo_", "discovery" },
    { "feed_", "discovery" },
    { "openalex_", "discovery" },
    { "recommend_", "discovery" },
    { "resolve_dois_for_import", "discovery" },
    { "semantic_scholar_search", "discovery" },
    { "topic_", "discovery" },
    { "analytics_", "system" },
    { "applock_", "system" },
    { "battery_status", "system" },
    { "crash_report_", "system" },
    { "device_host_name", "system" },
    { "pty_", "system" },
    { "routines_", "system" },
    { "submit_feedback", "system" },
    { "update_server_default_url", "system" },
    { "updater_", "system" },
};

inline constexpr std::string_view kAreaNames[] = {
#define QV_AREA_ENTRY(area) #area,
#include "areas/areas.def"
#undef QV_AREA_ENTRY
};

constexpr std::string_view find_area(std::string_view name)
{
    std::string_view best_prefix;
    std::string_view area;
    for (auto const& entry : kAreaPrefixes) {
        if (name.starts_with(entry.prefix) && entry.prefix.size() > best_prefix.size()) {
            best_prefix = entry.prefix;
            area = entry.area;
        }
    }
    if (!area.empty())
        return area;
    auto const first_word = name.substr(0, name.find('_'));
    for (auto const known : kAreaNames) {
        if (first_word.size() < name.size() && known == first_word)
            return known;
    }
    return {};
}

// A failed check in a consteval function stops the build with this text.
consteval void require(bool holds, char const* why)
{
    if (!holds)
        throw why;
}

template <class... Rules>
consteval ParamSpec make_param(std::string_view key, ParamKind kind, PathScope scope, Rules... rules)
{
    static_assert(sizeof...(Rules) <= 8, "an argument declares at most eight inner path keys");
    // A path key that names no scope would reach its body unconfined.
    require(scope != PathScope::None || argument_kind(key) != ArgumentKind::Path,
        "a path key needs its scope: write it with QV_PATH(key, Scope)");
    ParamSpec spec { key, kind, scope, static_cast<std::uint8_t>(sizeof...(Rules)), { { rules... } } };
    for (auto const& rule : spec.inner())
        require(rule.scope != PathScope::None, "an inner path key needs its scope");
    return spec;
}

// One row of commands.def as a CommandSpec; the key forms expand to ParamSpecs.
template <class... Params>
consteval CommandSpec make_spec(std::string_view name, std::string_view area, RunMode mode, Params... params)
{
    static_assert(sizeof...(Params) <= 5, "a command reads at most five keys");
    require(find_area(name) == area, "a command's row is not in the area its name's prefix gives");
    return CommandSpec { name, mode, static_cast<std::uint8_t>(sizeof...(Params)), { { params... } } };
}

#define QV_AREA_TEXT2(area) #area
#define QV_AREA_TEXT(area) QV_AREA_TEXT2(area)
#define QV_IN(key, scope) PathRule { #key, PathScope::scope }
#define QV_REQUIRED(key, ...) make_param(#key, ParamKind::Required, PathScope::None __VA_OPT__(, ) __VA_ARGS__)
#define QV_OPTIONAL(key, ...) make_param(#key, ParamKind::Optional, PathScope::None __VA_OPT__(, ) __VA_ARGS__)
#define QV_PATH(key, scope) make_param(#key, ParamKind::Required, PathScope::scope)
#define QV_OPTIONAL_PATH(key, scope) make_param(#key, ParamKind::Optional, PathScope::scope)
#define QV_CHANNEL(key) ParamSpec { #key, ParamKind::Channel }
#define QV_RAW() ParamSpec { "", ParamKind::Raw }
#define QV_COMMAND(name, mode, ...) make_spec(#name, QV_AREA_TEXT(QV_AREA), RunMode::mode __VA_OPT__(, ) __VA_ARGS__),

} // namespace quorval
