/*
 * Answers the front end's window and application commands, taking native facts from the platform
 * service and window operations from the shell. Arguments are decoded first, so a bad one ends the
 * command before it has an effect. Menu appearance and the caption hit-test window are changed in
 * work posted to the shell, so those two commands reply without its outcome. The Mica commands
 * reply with a state record, and the memory command adds up a process tree from one snapshot.
 */
#include "commands/app/app_window.h"

#include "areas/area_setup.h"

#include <mutex>
#include <set>
#include <system_error>

#include "state/app_state.h"
#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "base/log.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "windows/app_windows.h"
#include "windows/mica.h"

namespace quorval {

static constexpr std::string_view kSnapLayoutsTarget = "orvantis_lib::windows::snap_layouts";

// The theme library's unnamed exports: 135 sets the process's preferred
// appearance of native menus, 136 makes open menus pick it up.
static constexpr int kSetPreferredAppMode = 135;
static constexpr int kFlushMenuThemes = 136;

// ---------------------------------------------------------------------------
// Native menus and the caption hit-test window

void set_menu_appearance_mode(PlatformFacts& facts, NativeAppearance appearance)
{
    // The build number is tested first, so an older build returns without trying to load the theme
    // library.
    if (facts.windows_build_number() < kMenuAppearanceFirstBuild || !facts.load_theme_library())
        return;
    // The starting value matches FollowSystem, so an appearance outside the three cases would also
    // follow the system.
    int mode = 1;
    switch (appearance) {
    case NativeAppearance::FollowSystem:
        mode = 1;
        break;
    case NativeAppearance::Dark:
        mode = 2;
        break;
    case NativeAppearance::Light:
        mode = 3;
        break;
    }
    // A missing export is skipped; the other call is still made.
    (void)facts.call_theme_export(kSetPreferredAppMode, mode);
    (void)facts.call_theme_export(kFlushMenuThemes, std::nullopt);
}

void create_maximize_hit_window(PlatformFacts& facts, std::string const& label, std::optional<CaptionRect> rect)
{
    // Only a rectangle with a positive width and height shows the window. No rectangle, or one of
    // 46 by 0, falls through to the hiding below.
    if (rect && rect->width > 0 && rect->height > 0) {
        // The window is created once per label and after that only shown at the new rectangle. If
        // creation fails, the command goes on without it and a later call can try again.
        if (!facts.has_hit_window(label)) {
            if (auto created = facts.create_hit_window(label); !created.has_value()) {
                log::warn(kSnapLayoutsTarget, "Snap Layouts hit-test window unavailable: " + created.error());
                return;
            }
        }
        facts.show_hit_window(label, *rect);
        return;
    }
    // The window is hidden, not destroyed, so the next usable rectangle can show it again.
    if (facts.has_hit_window(label))
        facts.hide_hit_window(label);
}

void place_maximize_hit_window(shell::Shell& app, std::shared_ptr<PlatformFacts> facts, std::string const& label,
    std::optional<CaptionRect> rect)
{
    // The posted work may run after the caller has returned, so it owns copies of the label and
    // rectangle and a share of the facts.
    app.post([facts = std::move(facts), label, rect] { create_maximize_hit_window(*facts, label, rect); });
}

// ---------------------------------------------------------------------------
// Memory

std::optional<std::uint64_t> process_tree_memory(std::vector<ProcessEntry> const& snapshot, std::uint32_t root)
{
    // A root missing from the snapshot gives no value, which keeps "not found" apart from a tree
    // that uses 0 bytes.
    bool root_seen = false;
    for (auto const& process : snapshot)
        root_seen |= process.pid == root;
    if (!root_seen)
        return std::nullopt;

    // Whole passes until one adds nothing: a child may be listed before its
    // parent, so one pass in list order could miss it.
    std::set<std::uint32_t> tree { root };
    // With root 10 and the list 30 (parent 20), 20 (parent 10), the first pass adds 20, the second
    // adds 30, and the third adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto const& process : snapshot) {
            // Inserting a known pid reports false, so a process that is its own parent, or a ring
            // of parents, cannot keep the loop going.
            if (tree.contains(process.parent) && tree.insert(process.pid).second)
                grew = true;
        }
    }
    std::uint64_t total = 0;
    for (auto const& process : snapshot) {
        if (tree.contains(process.pid))
            total += process.working_set;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Records

static Result<CaptionRect> decode_caption_rect(Json const& value)
{
    return json::decode_struct<CaptionRect>(value, "CaptionRect", json::StructOptions(json::ArrayForm::Allowed),
        json::field("x", &CaptionRect::x), json::field("y", &CaptionRect::y),
        json::field("width", &CaptionRect::width), json::field("height", &CaptionRect::height));
}

// Decodes all or nothing: the first bad entry returns its error and drops those already read.
// Order is kept, and an empty array gives an empty list.
static Result<std::vector<SeedEntry>> decode_seeds(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<SeedEntry> seeds;
    seeds.reserve(value.size());
    for (auto const& element : value) {
        seeds.push_back(QV_TRY(json::decode_struct<SeedEntry>(element, "SeedEntry",
            json::StructOptions(json::ArrayForm::Allowed), json::field("key", &SeedEntry::key),
            json::field("value", &SeedEntry::value), json::field("appendLabel", &SeedEntry::append_label))));
    }
    return seeds;
}

static Json capabilities_record()
{
    // What this build offers on Linux: the Windows share sheet, MAPI
    // attachments and Windows Hello have no counterpart here.
    Json record = Json::object();
    // The values are constants, and nothing is probed on the machine when the front end asks.
    record["terminalLocal"] = true;
    record["embeddedWebview"] = true;
    record["regionPaste"] = false;
    record["localLatex"] = true;
    record["wasmLatex"] = false;
    record["nativeWatcher"] = true;
    record["localZotero"] = true;
    record["importServer"] = true;
    record["autoUpdater"] = true;
    record["filesystemArbitrary"] = true;
    record["monacoEditor"] = true;
    record["gitSystemBinary"] = true;
    record["platform"] = "linux";
    record["isMobile"] = false;
    record["nativeDictation"] = true;
    record["appleVisionOcr"] = false;
    record["appleFoundationModel"] = false;
    record["biometricAuth"] = false;
    record["nativeShare"] = false;
    record["nativeEmailAttachments"] = false;
    record["systemVoiceBridge"] = false;
    record["voiceEngine"] = true;
    record["kokoro"] = true;
    return record;
}

// Both Mica commands build their reply here, so reading and setting give the front end the same
// three keys.
static Json mica_record(MicaState state)
{
    Json record = Json::object();
    record["supported"] = state.supported;
    record["enabled"] = state.enabled;
    record["active"] = state.active;
    return record;
}

// ---------------------------------------------------------------------------
// Commands

static Reply app_platform(CommandCall&)
{
    return Json("linux");
}

static Reply app_capabilities(CommandCall&)
{
    return capabilities_record();
}

static Reply app_memory_usage(AppServices const& services, CommandCall&)
{
    // A task command already runs on the blocking pool, where the snapshot
    // belongs.
    auto const& facts = services.platform;
    auto const total = process_tree_memory(facts->process_snapshot(), facts->current_process_id());
    // The total is empty, and the reply null, when this process is not in its own snapshot.
    return json::value_or_null(total);
}

static Reply app_documents_dir(CommandCall&)
{
    return Json(nullptr);
}

static Reply windows_build_number(AppServices const& services, CommandCall&)
{
    return Json(services.platform->windows_build_number());
}

static Reply window_scrollbars_always_visible(AppServices const& services, CommandCall&)
{
    return Json(services.platform->scrollbars_always_visible());
}

static Reply set_native_appearance(AppServices const& services, CommandCall& call)
{
    // `dark` has three states: absent follows the system, true is dark, false is light. The test
    // below for absence must stay first, because the next one dereferences the value.
    auto const dark = QV_TRY(call.optional_arg<bool>("dark"));
    auto const appearance = !dark ? NativeAppearance::FollowSystem
        : *dark                   ? NativeAppearance::Dark
                                  : NativeAppearance::Light;
    // FIXME: also set the shell's application-wide theme of every window once
    // the shell interface offers that operation.
    call.app().post([facts = services.platform, appearance] { set_menu_appearance_mode(*facts, appearance); });
    return Json(nullptr);
}

static Reply window_mica_state(AppServices const& services, CommandCall&)
{
    return mica_record(mica_state_bits(*services.platform));
}

static Reply window_set_mica(AppServices const& services, CommandCall& call)
{
    auto const enabled = QV_TRY(call.arg<bool>("enabled"));
    // The reply is built from the state this call returns, not from the requested value, so the
    // two may differ.
    auto state = apply_mica_setting(enabled, *services.platform);
    if (!state.has_value())
        return std::unexpected(Json(state.error()));
    return mica_record(*state);
}

static Reply window_set_maximize_button_rect(AppServices const& services, CommandCall& call)
{
    // A null pointer means no rectangle was given. `rect` then stays empty, which hides the
    // hit-test window.
    Json const* value = QV_TRY(call.optional_value("rect"));
    std::optional<CaptionRect> rect;
    if (value != nullptr) {
        auto decoded = decode_caption_rect(*value);
        // A rectangle that does not decode returns before anything is posted, so the hit-test
        // window stays as it was.
        if (!decoded.has_value())
            return std::unexpected(Json(call.wrap_error("rect", decoded.error())));
        rect = *decoded;
    }
    place_maximize_hit_window(call.app(), services.platform, call.window_label(), rect);
    return Json(nullptr);
}

static Reply window_take_fresh(CommandCall& call)
{
    auto& fresh = call.state<FreshWindows>();
    std::lock_guard lock(fresh.mutex);
    // Erasing tests and removes the label in one step under the lock. The first call from a fresh
    // window gets true, and later ones get false unless its label is added again.
    return Json(fresh.labels.erase(call.window_label()) > 0);
}

static Reply app_open_new_window(CommandCall& call)
{
    if (auto opened = open_fresh_window(call.app()); !opened.has_value())
        return std::unexpected(Json(opened.error()));
    return Json(nullptr);
}

static Reply app_open_seeded_window(CommandCall& call)
{
    Json const* value = QV_TRY(call.required_value("seeds"));
    // The whole list is decoded before a window is opened, so one bad seed means no window at all.
    auto seeds = decode_seeds(*value);
    if (!seeds.has_value())
        return std::unexpected(Json(call.wrap_error("seeds", seeds.error())));
    auto label = open_seeded_window(call.app(), *seeds);
    if (!label.has_value())
        return std::unexpected(Json(label.error()));
    // The reply is the new window's label, while app_open_new_window replies null.
    return Json(*label);
}

static Reply app_quit(CommandCall& call)
{
    // The open windows are recorded before the exit is requested, because the exit may close them.
    record_open_windows(call.app());
    call.app().request_exit(0);
    return Json(nullptr);
}

static Reply window_is_fullscreen(CommandCall& call)
{
    // The window is looked up by the caller's label and may be gone by now, which is an error, not
    // a false.
    auto window = call.app().window(call.window_label());
    if (!window)
        return std::unexpected(Json("window not found"));
    // The test below asks whether the query failed, not what it answered: a window that is not
    // fullscreen replies false.
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen)
        return std::unexpected(Json(fullscreen.error()));
    return Json(*fullscreen);
}

void register_app_window_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // Handlers that need only the call are set directly, and those that read the platform facts go
    // through with_services.
    dispatcher.set_handler(CommandId::app_capabilities, app_capabilities);
    dispatcher.set_handler(CommandId::app_documents_dir, app_documents_dir);
    dispatcher.set_handler(CommandId::app_memory_usage, with_services(services, app_memory_usage));
    dispatcher.set_handler(CommandId::app_open_new_window, app_open_new_window);
    dispatcher.set_handler(CommandId::app_open_seeded_window, app_open_seeded_window);
    dispatcher.set_handler(CommandId::app_platform, app_platform);
    dispatcher.set_handler(CommandId::window_is_fullscreen, window_is_fullscreen);
    dispatcher.set_handler(CommandId::app_quit, app_quit);
    dispatcher.set_handler(CommandId::set_native_appearance, with_services(services, set_native_appearance));
    dispatcher.set_handler(CommandId::window_mica_state, with_services(services, window_mica_state));
    dispatcher.set_handler(CommandId::window_scrollbars_always_visible, with_services(services, window_scrollbars_always_visible));
    dispatcher.set_handler(CommandId::window_set_maximize_button_rect, with_services(services, window_set_maximize_button_rect));
    dispatcher.set_handler(CommandId::window_set_mica, with_services(services, window_set_mica));
    dispatcher.set_handler(CommandId::window_take_fresh, window_take_fresh);
    dispatcher.set_handler(CommandId::windows_build_number, with_services(services, windows_build_number));
}

} // namespace quorval
