#include "windows/app_windows.h"
#include "base/read_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <set>

#include "state/app_state.h"
#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "base/url.h"
#include "windows/mica.h"
#include "areas/area_setup.h"
#include "menu/app_menu.h"
#include "services/analytics.h"
#include "services/app_services.h"
#include "shell/shell_config.h"
#include "windows/quick_entry.h"
#include "workspace/actor_table.h"
#include "platform/app_dirs.h"
#include "shell/facilities.h"
#include "shell/ipc.h"
#include "shell/shell.h"

namespace quorval {

static constexpr std::string_view kWindowsTarget = "orvantis_lib";
static constexpr std::string_view kQuickEntry = "quick-entry";

// Set when the application is about to exit: from then on, windows being
// torn down must not shrink windows.json, which was just written with the
// windows to reopen next time.
static std::atomic<bool> g_exit_requested { false };

void set_exit_requested(bool requested)
{
    g_exit_requested = requested;
}

bool exit_requested()
{
    return g_exit_requested;
}

std::filesystem::path windows_json_path()
{
    return platform::AppDirs::current().program_dir() / "windows.json";
}

std::vector<std::string> read_window_labels(std::filesystem::path const& path)
{
    auto const text = files::read_file(path);
    if (!text.has_value() || !text->has_value())
        return {};
    auto parsed = json::parse(**text);
    if (!parsed.has_value())
        return {};
    auto labels = json::decode<std::vector<std::string>>(*parsed);
    return labels.has_value() ? std::move(labels).value() : std::vector<std::string> {};
}

void save_open_window_labels(std::vector<std::string> const& labels)
{
    auto const path = windows_json_path();
    auto const text = Json(labels).dump();
    // Every exit records the list, and most find it as it was: the same
    // bytes need no new file and no disk syncs.
    if (auto const stored = files::read_file(path); stored.has_value() && stored->has_value() && **stored == text)
        return;
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // A failure leaves the previous list in place; nothing to report.
    (void)files::atomic_write_blocking(path, text);
}

void record_open_windows(shell::Shell& app, std::optional<std::string_view> except)
{
    std::vector<std::string> labels;
    for (auto const& label : app.window_labels()) {
        if (label.starts_with("main-") && (!except || label != *except))
            labels.push_back(label);
    }
    save_open_window_labels(labels);
}

bool is_start_hidden(shell::Shell& app)
{
    auto const& args = app.args();
    return std::ranges::find(args, shell::kStartHiddenArgument) != args.end();
}

std::string next_window_label(std::vector<std::string> const& open_labels)
{
    std::set<std::string> const open(open_labels.begin(), open_labels.end());
    for (std::uint64_t n = 2;; ++n) {
        auto label = fmt::format("main-{}", n);
        if (!open.contains(label))
            return label;
    }
}

std::string seeding_script(std::string_view label, std::vector<SeedEntry> const& seeds)
{
    Json array = Json::array();
    for (auto const& seed : seeds) {
        Json entry = Json::object();
        entry["key"] = seed.key;
        entry["value"] = seed.value;
        entry["appendLabel"] = seed.append_label;
        array.push_back(std::move(entry));
    }
    // Texts that are not valid UTF-8 cannot be written as JSON; the script
    // then stores nothing rather than failing to build the window.
    std::string label_json = "\"\"";
    std::string seeds_json = "[]";
    try {
        label_json = Json(std::string(label)).dump();
    } catch (nlohmann::json::exception const&) {
    }
    try {
        seeds_json = array.dump();
    } catch (nlohmann::json::exception const&) {
    }
    return fmt::format("(function(){{try{{\n"
                       "var L={};\n"
                       "var S={};\n"
                       "for(var i=0;i<S.length;i++){{try{{var k=S[i].appendLabel?S[i].key+L:S[i].key;localStorage.setItem(k,S[i].value);}}catch(e){{}}}}\n"
                       "}}catch(e){{}}}})();",
        label_json, seeds_json);
}

bool is_app_url(std::string const& address)
{
    auto const url = Url::parse(address);
    if (!url)
        return false;
    if (url->scheme == "about")
        return true;
    if (!url->host)
        return false;
    auto const& host = *url->host;
    if (url->scheme == "quorval")
        return host == "localhost";
    if (url->scheme == "http" || url->scheme == "https")
        return host == "localhost" || host == "127.0.0.1" || host.ends_with(".localhost");
    return false;
}

static void report_external_navigation(shell::Shell& app, std::string const& label, std::string const& address)
{
    // Sent once the refusal has been answered: a script run into the page
    // while its navigation is still being decided is lost with that
    // navigation, and the guard must not wait for delivery anyway.
    app.post([&app, label, address] { (void)app.emit_to(label, "ov:main-window:external-nav", Json(address)); });
}

// Started when the window `main` is destroyed: every workspace actor gets its
// final-save message, then pending analytics are shipped.
static void flush_state_on_main_close_task(shell::Shell& shell, AppServices const& services)
{
    services.runtime->spawn_blocking([&shell, actors = services.actors] {
        workspace::send_final_save_to_all(*actors);
        if (auto* analytics = shell.try_state<Analytics>())
            analytics_ship_batch(*analytics);
    });
}

Result<std::shared_ptr<shell::Window>> build_app_window(shell::Shell& app, WindowConfig const& record, std::optional<std::string> script)
{
    WindowConfig config = record;
    // The backdrop shows through a transparent window; this system has no
    // such backdrop, so the flag stays off here, but the rule is kept.
    if (mica_decided_active())
        config.transparent = true;
    shell::WindowBuildOptions options;
    options.hidden = config.label == "main" && is_start_hidden(app);
    options.init_script = std::move(script);
    auto const label = config.label;
    options.on_navigation = [&app, label](std::string const& address) {
        if (is_app_url(address))
            return shell::Navigation::Allow;
        report_external_navigation(app, label, address);
        return shell::Navigation::Deny;
    };
    options.on_new_window = [&app, label](std::string const& address) { report_external_navigation(app, label, address); };
    return app.build_window(config, std::move(options));
}

Result<void> restore_window_state(shell::Shell& app, std::string const& label, std::uint32_t flags)
{
    return app.window_state().restore(label, flags);
}

// Runs `job` on the event-loop thread and waits for its result, so that
// choosing a label and building the window happen as one step there.
template <class T>
static Result<T> on_loop(shell::Shell& app, std::function<Result<T>()> job)
{
    if (app.on_loop_thread())
        return job();
    auto [done, result] = rt::oneshot<Result<T>>();
    app.post([job = std::move(job), done = std::make_shared<rt::OneShotSender<Result<T>>>(std::move(done))]() mutable {
        done->send(job());
    });
    auto answer = result.wait();
    if (!answer)
        return std::unexpected(std::string("the application is shutting down"));
    return std::move(*answer);
}

static std::shared_ptr<shell::Window> source_window(shell::Shell& app)
{
    for (auto const& label : app.window_labels()) {
        auto window = app.window(label);
        if (window && window->is_focused().value_or(false))
            return window;
    }
    return app.window("main");
}

static Result<std::string> open_further_window(shell::Shell& app, std::optional<std::vector<SeedEntry>> const& seeds)
{
    auto const* main = app.context().window("main");
    if (main == nullptr)
        return std::unexpected(std::string("main window config missing"));
    std::vector<std::string> open;
    for (auto const& label : app.window_labels()) {
        if (label != kQuickEntry)
            open.push_back(label);
    }
    auto const open_count = static_cast<std::int32_t>(open.size());
    WindowConfig config = *main;
    config.label = next_window_label(open);

    auto& fresh = app.state<FreshWindows>();
    if (!seeds) {
        std::lock_guard lock(fresh.mutex);
        fresh.labels.insert(config.label);
    }
    auto source = source_window(app);
    if (source && source->is_fullscreen().value_or(false))
        config.fullscreen = true;

    std::optional<std::string> script;
    if (seeds)
        script = seeding_script(config.label, *seeds);
    auto built = build_app_window(app, config, std::move(script));
    if (!built.has_value()) {
        // A mark for a window that never came would be read by the next
        // window that gets the same label.
        std::lock_guard lock(fresh.mutex);
        fresh.labels.erase(config.label);
        return std::unexpected(built.error());
    }
    auto window = *built;
    if (source && !config.fullscreen) {
        if (auto position = source->outer_position(); position.has_value()) {
            auto const offset = kCascadeStep * open_count;
            (void)window->set_position({ position->x + offset, position->y + offset });
        }
    }
    (void)window->set_focus();
    record_open_windows(app);
    return config.label;
}

Result<void> open_fresh_window(shell::Shell& app)
{
    QV_TRY(on_loop<std::string>(app, [&app] { return open_further_window(app, std::nullopt); }));
    return {};
}

Result<std::string> open_seeded_window(shell::Shell& app, std::vector<SeedEntry> const& seeds)
{
    return on_loop<std::string>(app, [&app, seeds] { return open_further_window(app, seeds); });
}

void request_new_window(shell::Shell& app, rt::Runtime& runtime)
{
    if (auto target = target_window_label(app)) {
        (void)app.emit("app:new-window", Json(*target));
        return;
    }
    runtime.spawn_blocking([&app] {
        if (auto opened = open_fresh_window(app); !opened.has_value())
            log::warn(kWindowsTarget, "failed to open a launcher New Window: " + opened.error());
    });
}

void emit_close_tab(shell::Shell& app, std::string const& label)
{
    (void)app.emit("app:close-tab", Json(label));
}

static void emit_fullscreen_state(shell::Shell& app, std::string const& label)
{
    auto window = app.window(label);
    if (!window)
        return;
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen.has_value())
        return;
    // Only the window concerned cares whether it is fullscreen.
    (void)app.emit_to(label, "window:fullscreen-changed", Json(*fullscreen));
}

void on_window_event(shell::Shell& app, AreaSetup const& areas, std::string const& label,
    shell::WindowEvent const& event)
{
    auto const& services = areas.services();
    using Kind = shell::WindowEventKind;
    if (label == kQuickEntry) {
        switch (event.kind) {
        case Kind::Focused:
            if (!event.focused)
                dismiss_quick_entry(app, services);
            break;
        case Kind::CloseRequested:
            if (event.prevent_close)
                event.prevent_close();
            dismiss_quick_entry(app, services);
            break;
        case Kind::Destroyed:
            // A rebuilt window loads its page afresh; a pending show and a
            // build under way keep their values.
            if (auto* quick = app.try_state<QuickEntryState>()) {
                quick->ready = false;
                quick->visible = false;
            }
            break;
        default:
            break;
        }
        return;
    }
    switch (event.kind) {
    case Kind::Resized:
        emit_fullscreen_state(app, label);
        break;
    case Kind::Focused:
        if (event.focused) {
            auto& last = app.state<LastFocusedWindow>();
            {
                std::lock_guard lock(last.mutex);
                last.label = label;
            }
            refresh_app_menu(app);
        }
        emit_fullscreen_state(app, label);
        break;
    case Kind::CloseRequested:
        if (label == "main") {
            if (event.prevent_close)
                event.prevent_close();
            if (auto window = app.window(label))
                (void)window->hide();
        }
        break;
    case Kind::Destroyed: {
        areas.window_destroyed(app, label);
        {
            auto& fresh = app.state<FreshWindows>();
            std::lock_guard lock(fresh.mutex);
            fresh.labels.erase(label);
        }
        if (label == "main") {
            // The terminal sessions have ended in the system area's hook above.
            flush_state_on_main_close_task(app, services);
        } else if (!g_exit_requested) {
            record_open_windows(app, label);
        }
        break;
    }
    case Kind::Moved:
    case Kind::ScaleFactorChanged:
    case Kind::DragDrop:
    case Kind::ThemeChanged:
        break;
    }
}

void on_page_load(shell::Shell& app, AreaSetup const& areas, shell::PageLoad const& load)
{
    // A page that loads anew has lost its channels with the old page.
    if (load.phase == shell::PageLoadPhase::Started)
        areas.page_loaded(app, load.webview_label);
}

} // namespace quorval
