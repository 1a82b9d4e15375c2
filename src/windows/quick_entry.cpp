#include "windows/quick_entry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "menu/app_menu.h"
#include "menu/target_window.h"
#include "services/app_services.h"
#include "shell/facilities.h"
#include "shell/shell_config.h"
#include "state/app_state.h"
#include "windows/app_windows.h"

namespace quorval::json {

template <>
struct Record<QuickEntrySearch> {
    static constexpr auto description = describe<QuickEntrySearch>(struct_variant("QuickEntryAction::Search"),
        ArrayForm::Allowed, field("query", &QuickEntrySearch::query));
};
template <>
struct Record<QuickEntryAsk> {
    static constexpr auto description = describe<QuickEntryAsk>(struct_variant("QuickEntryAction::Ask"),
        ArrayForm::Allowed, field("text", &QuickEntryAsk::text));
};
template <>
struct Record<QuickEntryImport> {
    static constexpr auto description = describe<QuickEntryImport>(struct_variant("QuickEntryAction::Import"),
        ArrayForm::Allowed, field("text", &QuickEntryImport::text));
};
template <>
struct Record<QuickEntryOpenItem> {
    static constexpr auto description = describe<QuickEntryOpenItem>(struct_variant("QuickEntryAction::OpenItem"),
        ArrayForm::Allowed, field("itemKind", &QuickEntryOpenItem::item_kind),
        field("target", &QuickEntryOpenItem::target));
};

} // namespace quorval::json

namespace quorval {

static constexpr std::string_view kQuickEntryLogTarget = "orvantis_lib::commands::quick_entry";
static constexpr std::string_view kQuickEntryWindow = kQuickEntryLabel;
// The click on the tray icon that shows the palette first takes the focus
// from it, which dismisses and hides it; a toggle that soon after a hide is
// that same click and must not bring the window straight back.
static constexpr auto kQuickEntryToggleGuard = std::chrono::milliseconds(350);
// Time for the page to play its closing animation before the window goes.
static constexpr auto kQuickEntryDismissDelay = std::chrono::milliseconds(600);

Result<QuickEntryAction> decode_quick_entry_action(Json const& value)
{
    using A = QuickEntryAction;
    static constexpr std::array<json::TaggedVariant<A>, 4> kKinds = {
        json::tagged<A, QuickEntrySearch>("search"),
        json::tagged<A, QuickEntryAsk>("ask"),
        json::tagged<A, QuickEntryImport>("import"),
        json::tagged<A, QuickEntryOpenItem>("openItem"),
    };
    return json::decode_internally_tagged(value, "QuickEntryAction", "kind", kKinds);
}

Json encode_quick_entry_action(QuickEntryAction const& action)
{
    static constexpr std::array<std::string_view, 4> kTags = { "search", "ask", "import", "openItem" };
    Json out = Json::object();
    out["kind"] = std::string(kTags[action.index()]);
    auto const fields = std::visit([](auto const& kind) { return json::encode(kind); }, action);
    for (auto const& [key, value] : fields.items())
        out[key] = value;
    return out;
}

static std::int32_t quick_entry_saturated(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

static std::int32_t quick_entry_clamped(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()));
}

QuickEntryPlacement quick_entry_placement(shell::Monitor const& monitor)
{
    QuickEntryPlacement placement;
    placement.width = quick_entry_saturated(std::round(kQuickEntryWidth * monitor.scale));
    placement.height = quick_entry_saturated(std::round(kQuickEntryHeight * monitor.scale));
    // Wide arithmetic, so a huge scale or work area cannot overflow on the
    // way; C++ division truncates toward zero, as wanted for odd gaps.
    std::int64_t const x = std::int64_t { monitor.x } + (std::int64_t { monitor.width } - placement.width) / 2;
    std::int64_t const y = std::int64_t { monitor.y } + monitor.height - placement.height;
    placement.position = { quick_entry_clamped(x), quick_entry_clamped(y) };
    return placement;
}

std::optional<shell::Monitor> quick_entry_monitor(shell::Shell& app, shell::Window const& window)
{
    if (auto pointer = app.pointer_position(); pointer.has_value()) {
        if (auto under = app.monitor_at(*pointer))
            return under;
    }
    if (auto own = window.current_monitor(); own.has_value() && own->has_value())
        return **own;
    return app.primary_monitor();
}

Result<void> build_quick_entry_window(shell::Shell& app)
{
    WindowConfig config;
    config.label = std::string(kQuickEntryWindow);
    config.url = "quick-entry.html";
    config.title = "Quorval";
    config.width = kQuickEntryWidth;
    config.height = kQuickEntryHeight;
    config.resizable = false;
    config.minimizable = false;
    config.maximizable = false;
    config.decorations = false;
    config.shadow = false;
    config.always_on_top = true;
    config.visible_on_all_workspaces = true;
    config.skip_taskbar = true;
    config.visible = false;
    config.transparent = true;
    config.accept_first_mouse = true;
    shell::WindowBuildOptions options;
    options.hidden = true;
    // The palette only ever shows its own page; unlike the main windows it
    // tells nobody about an address it refuses.
    options.on_navigation = [](std::string const& address) {
        return is_app_url(address) ? shell::Navigation::Allow : shell::Navigation::Deny;
    };
    options.on_new_window = [](std::string const&) { };
    QV_TRY(app.build_window(config, std::move(options)));
    return {};
}

void setup_quick_entry_window(shell::Shell& app)
{
    shell::Capability capability;
    capability.identifier = std::string(kQuickEntryWindow);
    capability.local = true;
    capability.windows = { std::string(kQuickEntryWindow) };
    capability.permissions = { "core:event:default" };
    if (auto granted = app.capabilities().add_capability(std::move(capability)); !granted.has_value())
        log::warn(kQuickEntryLogTarget, "quick entry: failed to grant its capability: " + granted.error());
    if (auto built = build_quick_entry_window(app); !built.has_value())
        log::warn(kQuickEntryLogTarget, "quick entry: failed to build window: " + built.error());
}

std::optional<std::string> quick_entry_target(shell::Shell& app)
{
    auto const open = windows_with_open_universe(app);
    if (open.empty())
        return std::nullopt;
    auto const is_open = [&open](std::string const& label) { return std::ranges::find(open, label) != open.end(); };
    if (auto target = target_window_label(app); target && is_open(*target))
        return target;
    if (is_open("main"))
        return std::string("main");
    return open.front();
}

void show_quick_entry(shell::Shell& app, std::shared_ptr<shell::Window> window)
{
    if (auto* state = app.try_state<QuickEntryState>()) {
        ++state->generation;
        state->visible = true;
    }
    auto target = quick_entry_target(app);
    // One posted job, so placement, show, focus and the page's event happen
    // in this order even when two shows race.
    app.post([&app, window = std::move(window), target = std::move(target)] {
        if (auto monitor = quick_entry_monitor(app, *window)) {
            auto const placement = quick_entry_placement(*monitor);
            // Positioned before and after the resize: some window managers
            // move a window that changes size to keep it on screen.
            (void)window->set_position(placement.position);
            (void)window->set_size({ kQuickEntryWidth, kQuickEntryHeight });
            (void)window->set_position(placement.position);
        }
        (void)window->show();
        (void)window->set_focus();
        Json payload = Json::object();
        payload["target"] = target ? Json(*target) : Json(nullptr);
        payload["softwareRendered"] = false;
        (void)app.emit_to(std::string(kQuickEntryWindow), "quick-entry:open", payload);
    });
}

void report_quick_entry_ready(shell::Shell& app)
{
    auto* state = app.try_state<QuickEntryState>();
    if (state == nullptr)
        return;
    state->ready = true;
    bool const pending = state->show_pending.exchange(false);
    if (!pending && !state->visible)
        return;
    if (auto window = app.window(std::string(kQuickEntryWindow)))
        show_quick_entry(app, std::move(window));
}

static void hide_quick_entry_on(shell::Shell& app, rt::Clock* clock)
{
    if (auto* state = app.try_state<QuickEntryState>()) {
        state->visible = false;
        if (clock != nullptr) {
            std::lock_guard lock(state->hidden_at_mutex);
            state->hidden_at = clock->now();
        }
    }
    if (auto window = app.window(std::string(kQuickEntryWindow)))
        (void)window->hide();
}

void hide_quick_entry(shell::Shell& app, AppServices const& services)
{
    hide_quick_entry_on(app, services.clock.get());
}

void dismiss_quick_entry(shell::Shell& app, AppServices const& services)
{
    auto* state = app.try_state<QuickEntryState>();
    if (state == nullptr || !state->visible)
        return;
    auto const generation = state->generation.load();
    (void)app.emit_to(std::string(kQuickEntryWindow), "quick-entry:dismiss", Json(nullptr));
    auto& clock = *services.clock;
    // The wake-up only posts: it may run on the clock's timer thread, which
    // must not wait for the event loop. A weak reference, so a wake-up that
    // never comes keeps no clock alive.
    std::weak_ptr<rt::Clock> weak_clock = services.clock;
    (void)clock.wake_at(rt::deadline_after(clock.now(), kQuickEntryDismissDelay), [&app, state, generation, weak_clock] {
        // Once the application is leaving, the shell may be gone before the
        // wake-up comes; a palette that is about to vanish needs no hide.
        if (exit_requested())
            return;
        app.post([&app, state, generation, weak_clock] {
            if (!state->visible || state->generation.load() != generation)
                return;
            auto const clock = weak_clock.lock();
            hide_quick_entry_on(app, clock.get());
        });
    });
}

void toggle_quick_entry(shell::Shell& app, AppServices const& services)
{
    auto* state = app.try_state<QuickEntryState>();
    if (state == nullptr)
        return;
    if (state->visible) {
        dismiss_quick_entry(app, services);
        return;
    }
    {
        std::lock_guard lock(state->hidden_at_mutex);
        if (state->hidden_at) {
            auto const since = std::max(services.clock->now() - *state->hidden_at, rt::SteadyTime::duration::zero());
            if (since < kQuickEntryToggleGuard)
                return;
        }
    }
    auto window = app.window(std::string(kQuickEntryWindow));
    if (state->ready && window) {
        show_quick_entry(app, std::move(window));
        return;
    }
    state->show_pending = true;
    if (window) {
        // The page is still loading. Should its ready report have come
        // between the check above and the mark, it found no show waiting;
        // take the mark back and show here, so the show is never lost and
        // still happens once.
        if (state->ready && state->show_pending.exchange(false))
            show_quick_entry(app, std::move(window));
        return;
    }
    if (state->building.exchange(true))
        return;
    services.runtime->spawn_blocking([&app, state] {
        if (auto built = build_quick_entry_window(app); !built.has_value())
            log::warn(kQuickEntryLogTarget, "quick entry: failed to build window: " + built.error());
        state->building = false;
    });
}

void hand_over_quick_entry_action(shell::Shell& app, AppServices const& services, QuickEntryAction const& action)
{
    hide_quick_entry(app, services);
    auto const target = quick_entry_target(app);
    // An import runs in the application window without taking the user
    // away from what they were doing.
    bool const quiet_import = std::holds_alternative<QuickEntryImport>(action) && target.has_value();
    if (!quiet_import)
        raise_main_window(app, target.value_or("main"));
    if (!target)
        return;
    (void)app.emit_to(*target, "quick-entry:run", encode_quick_entry_action(action));
}

void open_app_from_quick_entry(shell::Shell& app, AppServices const& services)
{
    hide_quick_entry(app, services);
    raise_main_window(app, quick_entry_target(app).value_or("main"));
}

void raise_main_window(shell::Shell& app, std::string const& label)
{
    auto window = app.window(label);
    if (!window)
        return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace quorval
