// The application windows: building a GtkWindow with its web view from a
// window record, the Window queries, and the window system's signals turned
// into the shell's window events, page loads and saved window state.
#include "shell/gtk/gtk_internal.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "base/log.h"

namespace quorval::shell::gtk {

static constexpr std::string_view kWindowClosed = "The window is closed.";

GtkAppWindow::GtkAppWindow(ShellCore& core, std::string label)
    : m_core(core)
    , m_label(std::move(label))
{
}

void GtkAppWindow::attach(GtkWindow* window, GtkBox* box, WebKitWebView* webview, GtkFixed* layer)
{
    m_window = window;
    m_box = box;
    m_webview = webview;
    m_layer = layer;
}

void GtkAppWindow::detach()
{
    // Nothing the window system still sends on the way out may reach a
    // window the shell has already forgotten.
    if (m_webview != nullptr)
        g_signal_handlers_disconnect_by_data(m_webview, this);
    if (m_window != nullptr)
        g_signal_handlers_disconnect_by_data(m_window, this);
    m_window = nullptr;
    m_box = nullptr;
    m_webview = nullptr;
    m_layer = nullptr;
}

Result<GtkWindow*> GtkAppWindow::live_window() const
{
    if (m_window == nullptr)
        return std::unexpected(std::string(kWindowClosed));
    return m_window;
}

static int scale_of(GtkWindow* window)
{
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

std::optional<Monitor> monitor_of(GdkMonitor* monitor)
{
    if (monitor == nullptr)
        return std::nullopt;
    GdkRectangle area {};
    gdk_monitor_get_workarea(monitor, &area);
    int const scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Monitor { area.x * scale, area.y * scale, area.width * scale, area.height * scale, static_cast<double>(scale) };
}

Result<bool> GtkAppWindow::is_focused() const
{
    return m_core.call_on_loop([this]() -> Result<bool> {
        auto* window = QV_TRY(live_window());
        return gtk_window_is_active(window) != FALSE;
    });
}

Result<bool> GtkAppWindow::is_fullscreen() const
{
    return m_core.call_on_loop([this]() -> Result<bool> {
        QV_TRY(live_window());
        return fullscreen;
    });
}

Result<bool> GtkAppWindow::is_visible() const
{
    return m_core.call_on_loop([this]() -> Result<bool> {
        auto* window = QV_TRY(live_window());
        return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
    });
}

Result<PhysicalPosition> GtkAppWindow::outer_position() const
{
    return m_core.call_on_loop([this]() -> Result<PhysicalPosition> {
        auto* window = QV_TRY(live_window());
        int x = 0, y = 0;
        // The position of the frame's corner in logical pixels, the same
        // reference gtk_window_move() takes.
        gtk_window_get_position(window, &x, &y);
        int const scale = scale_of(window);
        return PhysicalPosition { x * scale, y * scale };
    });
}

Result<void> GtkAppWindow::set_position(PhysicalPosition position)
{
    return m_core.call_on_loop([this, position]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        int const scale = scale_of(window);
        gtk_window_move(window, position.x / scale, position.y / scale);
        return {};
    });
}

Result<void> GtkAppWindow::set_focus()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_window_present(window);
        return {};
    });
}

Result<void> GtkAppWindow::show()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_widget_show(GTK_WIDGET(window));
        return {};
    });
}

Result<void> GtkAppWindow::hide()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_widget_hide(GTK_WIDGET(window));
        return {};
    });
}

Result<void> GtkAppWindow::unminimize()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_window_deiconify(window);
        return {};
    });
}

Result<void> GtkAppWindow::minimize()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_window_iconify(window);
        return {};
    });
}

Result<bool> GtkAppWindow::is_maximized() const
{
    return m_core.call_on_loop([this]() -> Result<bool> {
        auto* window = QV_TRY(live_window());
        return gtk_window_is_maximized(window) != FALSE;
    });
}

Result<void> GtkAppWindow::maximize()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_window_maximize(window);
        return {};
    });
}

Result<void> GtkAppWindow::unmaximize()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_window_unmaximize(window);
        return {};
    });
}

Result<void> GtkAppWindow::set_fullscreen(bool on)
{
    return m_core.call_on_loop([this, on]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        if (on)
            gtk_window_fullscreen(window);
        else
            gtk_window_unfullscreen(window);
        return {};
    });
}

Result<void> GtkAppWindow::set_size(LogicalSize size)
{
    return m_core.call_on_loop([this, size]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_window_resize(window, std::max(1, static_cast<int>(std::lround(size.width))),
            std::max(1, static_cast<int>(std::lround(size.height))));
        return {};
    });
}

Result<std::optional<Monitor>> GtkAppWindow::current_monitor() const
{
    return m_core.call_on_loop([this]() -> Result<std::optional<Monitor>> {
        auto* window = QV_TRY(live_window());
        auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk_window == nullptr)
            return std::optional<Monitor>();
        auto* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
        return monitor_of(monitor);
    });
}

Result<void> GtkAppWindow::set_zoom(double factor)
{
    return m_core.call_on_loop([this, factor]() -> Result<void> {
        QV_TRY(live_window());
        if (m_webview == nullptr)
            return std::unexpected(std::string("The window has no page."));
        webkit_web_view_set_zoom_level(m_webview, factor);
        return {};
    });
}

Result<double> GtkAppWindow::zoom() const
{
    return m_core.call_on_loop([this]() -> Result<double> {
        QV_TRY(live_window());
        if (m_webview == nullptr)
            return std::unexpected(std::string("The window has no page."));
        return webkit_web_view_get_zoom_level(m_webview);
    });
}

Result<void> GtkAppWindow::evaluate(std::string script, std::function<void(Result<std::string>)> done)
{
    return m_core.call_on_loop([this, script = std::move(script), done = std::move(done)]() mutable -> Result<void> {
        QV_TRY(live_window());
        m_core.call_script(m_label, "return (" + script + ");", [done = std::move(done)](Result<Json> value) {
            if (!done)
                return;
            if (!value.has_value())
                done(std::unexpected(value.error()));
            else
                done(value->dump());
        });
        return {};
    });
}

void paste_into_page(WebKitWebView* webview)
{
    // The paste editing command is what the paste keys run: the page's
    // paste listeners see a trusted paste event into its focused editor.
    gtk_widget_grab_focus(GTK_WIDGET(webview));
    webkit_web_view_execute_editing_command(webview, WEBKIT_EDITING_COMMAND_PASTE);
}

Result<void> GtkAppWindow::paste()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        QV_TRY(live_window());
        if (m_webview == nullptr)
            return std::unexpected(std::string("The window has no page."));
        paste_into_page(m_webview);
        return {};
    });
}

Result<void> GtkAppWindow::close()
{
    // Closing goes through the same request as the close button, so the
    // window-event handler can keep the window open.
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* window = QV_TRY(live_window());
        gtk_window_close(window);
        return {};
    });
}

// Signals of the window.

static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    // Recorded as the user last saw it, before a handler hides the window.
    window->core().window_state().closing(*window);
    auto prevented = std::make_shared<bool>(false);
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    event.prevent_close = [prevented] { *prevented = true; };
    window->core().raise_window_event(window->label(), event);
    return *prevented ? TRUE : FALSE;
}

static void on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    window->core().window_destroyed(window->label());
}

static void raise_simple(GtkAppWindow& window, WindowEventKind kind)
{
    WindowEvent event;
    event.kind = kind;
    window.core().raise_window_event(window.label(), event);
}

static gboolean on_configure_event(GtkWidget*, GdkEventConfigure* configure, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    bool const resized = configure->width != window->last_width || configure->height != window->last_height;
    bool const moved = configure->x != window->last_x || configure->y != window->last_y;
    window->last_width = configure->width;
    window->last_height = configure->height;
    window->last_x = configure->x;
    window->last_y = configure->y;
    if (resized || moved)
        window->core().window_state().changed(*window);
    if (resized)
        raise_simple(*window, WindowEventKind::Resized);
    if (moved)
        raise_simple(*window, WindowEventKind::Moved);
    return FALSE;
}

static gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::Focused;
    event.focused = focus->in != 0;
    window->core().raise_window_event(window->label(), event);
    return FALSE;
}

static gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* state, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    auto const now = state->new_window_state;
    bool const fullscreen = (now & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    bool const fullscreen_changed = fullscreen != window->fullscreen;
    window->fullscreen = fullscreen;
    window->maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window->minimized = (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->core().window_state().changed(*window);
    // The size change of entering full screen may be reported before the
    // state; a Resized after the state lets handlers read the new one.
    if (fullscreen_changed)
        raise_simple(*window, WindowEventKind::Resized);
    return FALSE;
}

static void on_scale_factor(GObject*, GParamSpec*, gpointer data)
{
    raise_simple(*static_cast<GtkAppWindow*>(data), WindowEventKind::ScaleFactorChanged);
}

// Signals of the web view.

// Pages of other frames (an embedded video, a preview) load as the page
// wants; the navigation handler decides about what the window itself shows.
// WebKitGTK asks about the navigations of every frame alike and tells only
// with the response whether it is the window's own document, so the handler
// is asked then: once per top-level navigation, before anything is shown.
static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // No page opens a window of its own; the handler decides what to do
        // with the address instead.
        webkit_policy_decision_ignore(decision);
        if (window->on_new_window)
            window->on_new_window(uri != nullptr ? uri : "");
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A file dropped on a page that does not take it would replace the
        // page with the file; the application never shows local files as pages.
        // Refused here, before the file is read, and told to the handler,
        // which reports it to the page like any other refused address.
        if (uri != nullptr && std::string_view(uri).starts_with("file:")) {
            webkit_policy_decision_ignore(decision);
            if (window->on_navigation)
                (void)window->on_navigation(uri);
            return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || !window->on_navigation)
            return FALSE;
        char const* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (window->on_navigation(uri != nullptr ? uri : "") == Navigation::Deny) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    }
    return FALSE;
}

static void on_load_changed(WebKitWebView* webview, WebKitLoadEvent load_event, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    char const* uri = webkit_web_view_get_uri(webview);
    std::string const url = uri != nullptr ? uri : "";
    switch (load_event) {
    case WEBKIT_LOAD_STARTED:
        window->core().raise_page_load(window->label(), url, PageLoadPhase::Started);
        break;
    case WEBKIT_LOAD_COMMITTED:
        // Only now does a new document replace the shown one: a navigation
        // that the guard refuses after it started leaves the page, its
        // channels and its event listeners as they were.
        window->page_generation.fetch_add(1);
        window->core().forget_page_listeners(window->label());
        break;
    case WEBKIT_LOAD_FINISHED:
        window->core().raise_page_load(window->label(), url, PageLoadPhase::Finished);
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    }
}

static gboolean on_web_process_terminated(WebKitWebView* webview, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* window = static_cast<GtkAppWindow*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return FALSE;
    // The page's process ended under us (a crash or the memory limit); a
    // reload brings the front end back instead of leaving an empty window,
    // unless it keeps ending, which reloading would only repeat.
    auto const now = std::chrono::steady_clock::now();
    bool const again_soon = window->last_reload && now - *window->last_reload < std::chrono::seconds(10);
    log::warn("orvantis_lib::shell", "the page process of a window ended",
        { { "window", window->label() }, { "reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit" },
            { "reloading", again_soon ? "no" : "yes" } });
    if (!again_soon) {
        window->last_reload = now;
        webkit_web_view_reload(webview);
    }
    return FALSE;
}

static void apply_background(GtkWindow* window, Rgba colour)
{
    // The window itself is painted in the record's colour too, so no white
    // shows between mapping the window and the page's first paint.
    auto* provider = gtk_css_provider_new();
    auto const css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", colour.r, colour.g, colour.b,
        colour.a / 255.0);
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

static WebKitUserContentManager* content_manager_for(std::string const& bridge, std::optional<std::string> const& init_script)
{
    auto* manager = webkit_user_content_manager_new();
    auto* bridge_script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, bridge_script);
    webkit_user_script_unref(bridge_script);
    if (init_script) {
        auto* script = webkit_user_script_new(init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    return manager;
}

WebKitSettings* web_view_settings(bool development, bool scripts_open_windows)
{
    auto* settings = webkit_settings_new();
    // WebKitGTK has no zoom keys of its own; the page handles zoom, so the
    // view stays at its natural size and text is never zoomed alone.
    webkit_settings_set_zoom_text_only(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, scripts_open_windows);
    webkit_settings_set_enable_developer_extras(settings, development);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    return settings;
}

static double logical(double value) { return std::max(1.0, std::round(value)); }

Result<void> build_window_widgets(GtkAppWindow& app_window, WebKitWebContext* context, WindowConfig const& config,
    WindowBuildOptions options, std::string const& url, std::string const& bridge)
{
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window), config.label.c_str());
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(logical(config.width)), static_cast<int>(logical(config.height)));
    GdkGeometry hints {};
    int hint_mask = 0;
    if (config.min_width || config.min_height) {
        hints.min_width = static_cast<int>(config.min_width.value_or(0));
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
        hint_mask |= GDK_HINT_MAX_SIZE;
    }
    if (hint_mask != 0)
        gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focus);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    if (config.visible_on_all_workspaces)
        gtk_window_stick(window);
    if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    else if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    apply_background(window, config.background_color);

    auto* manager = content_manager_for(bridge, options.init_script);
    auto* settings = web_view_settings(app_window.core().development(), false);
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        manager, "settings", settings, nullptr));
    g_object_unref(manager);
    g_object_unref(settings);
    GdkRGBA const background { config.background_color.r / 255.0, config.background_color.g / 255.0,
        config.background_color.b / 255.0, config.background_color.a / 255.0 };
    webkit_web_view_set_background_color(webview, &background);
    g_object_set_data_full(G_OBJECT(webview), "quorval-label", g_strdup(config.label.c_str()), g_free);

    // Embedded views lie in a layer over the page, exactly its area below the
    // menu bar. The layer itself takes no input, so a click beside the views
    // reaches the page under it.
    auto* overlay = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(webview));
    auto* layer = GTK_FIXED(gtk_fixed_new());
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(layer));
    gtk_overlay_set_overlay_pass_through(overlay, GTK_WIDGET(layer), TRUE);
    auto* box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(box, GTK_WIDGET(overlay), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(box));

    app_window.on_navigation = std::move(options.on_navigation);
    app_window.on_new_window = std::move(options.on_new_window);
    app_window.attach(window, box, webview, layer);

    void* data = &app_window;
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), data);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure_event), data);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), data);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), data);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state_event), data);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), data);
    g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), data);
    g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), data);
    g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), data);

    app_window.core().menus().attach(app_window);
    gtk_widget_show_all(GTK_WIDGET(box));
    webkit_web_view_load_uri(webview, url.c_str());
    if (config.visible && !options.hidden) {
        if (config.focus)
            gtk_window_present(window);
        else
            gtk_widget_show(GTK_WIDGET(window));
    }
    return {};
}

} // namespace quorval::shell::gtk
