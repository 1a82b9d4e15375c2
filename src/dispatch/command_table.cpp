#include "dispatch/command_table.h"

#include "base/path_text.h"

#include <algorithm>
#include <cstring>

namespace quorval {

// Where each command's row and body live, by the prefix of its name: the
// longest prefix that matches decides, so a few whole names can sit in an area
// other than their first word's.
struct AreaPrefix {
    std::string_view prefix;
    std::string_view area;
};
static constexpr AreaPrefix kAreaPrefixes[] = {
    { "app_get_recent_roots", "menu" },
    { "arxiv_import", "imports" },
    { "manual_import", "imports" },
    { "paper_attach_arxiv", "imports" },
    { "paper_attach_openreview", "openreview" },
    { "notes_inline_assets", "library" },
    { "universe_git_", "git" },
    { "ai_find_agent_cli", "mcp" },
    { "ai_on_device_model_status", "voice" },
    { "ai_", "ai" },
    { "webview_paste_to_", "ai" },
    { "clipboard_", "ai" },
    { "edit_paste", "ai" },
    { "library_topics", "discovery" },
    { "library_", "library" },
    { "system_profile", "system" },
    { "app_", "app" },
    { "set_native_appearance", "app" },
    { "window_", "app" },
    { "windows_", "app" },
    { "universe_", "universe" },
    { "fs_", "fs" },
    { "workspace_", "workspace" },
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
    { "menu_", "menu" },
    { "quick_action_", "menu" },
    { "quick_entry_", "menu" },
    { "shell_open_", "menu" },
    { "tray_", "menu" },
    { "widget_", "menu" },
    { "zoom_", "menu" },
    { "build_research_graph", "notes" },
    { "graph_", "notes" },
    { "layout_graph", "notes" },
    { "notes_", "notes" },
    { "notion_", "notes" },
    { "obsidian_", "notes" },
    { "citation_", "export" },
    { "export_", "export" },
    { "latex_", "latex" },
    { "git_", "git" },
    { "secret_store_", "git" },
    { "zotero_", "zotero" },
    { "openreview_", "openreview" },
    { "mcp_", "mcp" },
    { "stt_", "voice" },
    { "tts_", "voice" },
    { "voice_", "voice" },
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
    { "alphaxiv_", "alphaxiv" },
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

static constexpr std::string_view find_area(std::string_view name)
{
    std::string_view best_prefix;
    std::string_view area;
    for (auto const& entry : kAreaPrefixes) {
        if (name.starts_with(entry.prefix) && entry.prefix.size() > best_prefix.size()) {
            best_prefix = entry.prefix;
            area = entry.area;
        }
    }
    return area;
}

// A failed check in a consteval function stops the build with this text.
static consteval void require(bool holds, char const* why)
{
    if (!holds)
        throw why;
}

template <class... Rules>
static consteval ParamSpec make_param(std::string_view key, ParamKind kind, PathScope scope, Rules... rules)
{
    static_assert(sizeof...(Rules) <= 6, "an argument declares at most six inner path keys");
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
static consteval CommandSpec make_spec(std::string_view name, std::string_view area, RunMode mode, Params... params)
{
    static_assert(sizeof...(Params) <= 5, "a command reads at most five keys");
    require(find_area(name) == area, "a command's row is not in the area its name's prefix gives");
    return CommandSpec { name, area, mode, static_cast<std::uint8_t>(sizeof...(Params)), { { params... } } };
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

static constexpr CommandSpec kCommands[] = {
#include "dispatch/commands.def"
};

#undef QV_COMMAND
#undef QV_RAW
#undef QV_CHANNEL
#undef QV_OPTIONAL_PATH
#undef QV_PATH
#undef QV_OPTIONAL
#undef QV_REQUIRED
#undef QV_IN
#undef QV_AREA_TEXT
#undef QV_AREA_TEXT2

static_assert(std::size(kCommands) == kCommandCount);

bool CommandSpec::lists_key(std::string_view key) const
{
    for (auto const& param : params()) {
        if (param.kind != ParamKind::Raw && param.key == key)
            return true;
    }
    return false;
}

PathScope ParamSpec::inner_scope(std::string_view inner_key) const
{
    for (auto const& rule : inner()) {
        if (rule.key == inner_key)
            return rule.scope;
    }
    return PathScope::None;
}

std::string_view area_of_command(std::string_view name)
{
    return find_area(name);
}

CommandSpec const& command_spec(CommandId id)
{
    return kCommands[static_cast<std::size_t>(id)];
}

std::span<CommandSpec const> all_commands() { return kCommands; }

// Names are 8 to 34 bytes long. The lookup index lists command indices sorted
// by name length, with the start of each length's run, so a lookup is one
// branch on the length and then whole-name compares within that run.
static constexpr std::size_t kMinNameLength = 8;
static constexpr std::size_t kMaxNameLength = 34;

struct NameIndex {
    std::array<std::uint16_t, kCommandCount> order {};
    std::array<std::uint16_t, kMaxNameLength + 2> start {};
};

static constexpr NameIndex make_name_index()
{
    NameIndex index;
    std::size_t next = 0;
    for (std::size_t length = 0; length <= kMaxNameLength; ++length) {
        index.start[length] = static_cast<std::uint16_t>(next);
        for (std::size_t i = 0; i < kCommandCount; ++i) {
            if (kCommands[i].name.size() == length)
                index.order[next++] = static_cast<std::uint16_t>(i);
        }
    }
    index.start[kMaxNameLength + 1] = static_cast<std::uint16_t>(next);
    return index;
}

static constexpr NameIndex kNameIndex = make_name_index();
static_assert(kNameIndex.start[kMinNameLength] == 0, "a command name is shorter than 8 bytes");
static_assert(kNameIndex.start[kMaxNameLength + 1] == kCommandCount, "a command name is longer than 34 bytes");

int find_command(std::string_view name)
{
    std::size_t const length = name.size();
    if (length < kMinNameLength || length > kMaxNameLength)
        return -1;
    for (std::size_t i = kNameIndex.start[length]; i < kNameIndex.start[length + 1]; ++i) {
        auto const index = kNameIndex.order[i];
        if (std::memcmp(kCommands[index].name.data(), name.data(), length) == 0)
            return index;
    }
    return -1;
}

} // namespace quorval
