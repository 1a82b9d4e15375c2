// Embedded views: outside pages in child web views laid over a window's page,
// and what their pages do told to the host through its hooks.
#include "shell/gtk/gtk_internal.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

namespace quorval::shell::gtk {

static constexpr std::string_view kViewClosed = "The view is closed.";
// Set on the child web view beside "quorval-label"; the IPC scheme refuses
// every request of a view that carries it.
static constexpr char const* kEmbeddedMark = "quorval-embedded";

static int embedded_pixels(double value) { return static_cast<int>(std::lround(value)); }

// The DOM's KeyboardEvent.key for a key the layout gives no character:
// named keys as the DOM names them.
static std::string_view named_dom_key(guint keyval)
{
    switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab: return "Tab";
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: return "Enter";
    case GDK_KEY_Escape: return "Escape";
    case GDK_KEY_BackSpace: return "Backspace";
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return "Delete";
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert: return "Insert";
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return "Home";
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return "End";
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: return "PageUp";
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: return "PageDown";
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return "ArrowUp";
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return "ArrowDown";
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return "ArrowLeft";
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return "ArrowRight";
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return "Control";
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return "Shift";
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R: return "Alt";
    case GDK_KEY_ISO_Level3_Shift: return "AltGraph";
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R: return "Meta";
    case GDK_KEY_Caps_Lock: return "CapsLock";
    case GDK_KEY_Num_Lock: return "NumLock";
    case GDK_KEY_Scroll_Lock: return "ScrollLock";
    case GDK_KEY_Menu: return "ContextMenu";
    case GDK_KEY_Print: return "PrintScreen";
    case GDK_KEY_Pause: return "Pause";
    default: return {};
    }
}

static std::string dom_key_of(guint keyval)
{
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12)
        return fmt::format("F{}", keyval - GDK_KEY_F1 + 1);
    if (auto named = named_dom_key(keyval); !named.empty())
        return std::string(named);
    gunichar const character = gdk_keyval_to_unicode(keyval);
    if (character != 0 && !g_unichar_iscntrl(character)) {
        std::array<char, 8> utf8 {};
        int const length = g_unichar_to_utf8(character, utf8.data());
        return std::string(utf8.data(), static_cast<std::size_t>(length));
    }
    return "Unidentified";
}

// The DOM's KeyboardEvent.code of a physical key, from the Linux input code
// (an X11 keycode less 8); keys outside the table have none.
static std::string_view dom_code_of(guint16 hardware_keycode)
{
    static constexpr std::string_view kLetters[] = { "KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI",
        "KeyO", "KeyP" };
    static constexpr std::string_view kHomeRow[] = { "KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK",
        "KeyL" };
    static constexpr std::string_view kBottomRow[] = { "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM" };
    static constexpr std::string_view kDigits[] = { "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6",
        "Digit7", "Digit8", "Digit9", "Digit0" };
    static constexpr std::string_view kFunctions[] = { "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10" };
    if (hardware_keycode < 8)
        return {};
    int const code = hardware_keycode - 8;
    if (code >= 2 && code <= 11)
        return kDigits[code - 2];
    if (code >= 16 && code <= 25)
        return kLetters[code - 16];
    if (code >= 30 && code <= 38)
        return kHomeRow[code - 30];
    if (code >= 44 && code <= 50)
        return kBottomRow[code - 44];
    if (code >= 59 && code <= 68)
        return kFunctions[code - 59];
    switch (code) {
    case 1: return "Escape";
    case 12: return "Minus";
    case 13: return "Equal";
    case 14: return "Backspace";
    case 15: return "Tab";
    case 26: return "BracketLeft";
    case 27: return "BracketRight";
    case 28: return "Enter";
    case 29: return "ControlLeft";
    case 39: return "Semicolon";
    case 40: return "Quote";
    case 41: return "Backquote";
    case 42: return "ShiftLeft";
    case 43: return "Backslash";
    case 51: return "Comma";
    case 52: return "Period";
    case 53: return "Slash";
    case 54: return "ShiftRight";
    case 56: return "AltLeft";
    case 57: return "Space";
    case 58: return "CapsLock";
    case 86: return "IntlBackslash";
    case 87: return "F11";
    case 88: return "F12";
    case 96: return "NumpadEnter";
    case 97: return "ControlRight";
    case 100: return "AltRight";
    case 102: return "Home";
    case 103: return "ArrowUp";
    case 104: return "PageUp";
    case 105: return "ArrowLeft";
    case 106: return "ArrowRight";
    case 107: return "End";
    case 108: return "ArrowDown";
    case 109: return "PageDown";
    case 110: return "Insert";
    case 111: return "Delete";
    case 125: return "MetaLeft";
    case 126: return "MetaRight";
    case 127: return "ContextMenu";
    default: return {};
    }
}

// Signals of the child web view; `data` is the view, disconnected before the
// view lets go of the widget. Each keeps the view alive while a hook runs, as
// a hook may close it.

static GtkEmbeddedView& embedded_of(gpointer data) { return *static_cast<GtkEmbeddedView*>(data); }

static gboolean on_embedded_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
    gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Ignored, so WebKit never goes on to ask for the view with "create":
    // one request, one call of the hook.
    webkit_policy_decision_ignore(decision);
    auto self = embedded_of(data).shared_from_this();
    self->new_window_requested(uri);
    return TRUE;
}

static GtkWidget* on_embedded_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto self = embedded_of(data).shared_from_this();
    self->new_window_requested(uri);
    // No view is given, so no window opens.
    return nullptr;
}

static void on_embedded_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto self = embedded_of(data).shared_from_this();
    self->load_changed(event);
}

static void on_embedded_uri(GObject*, GParamSpec*, gpointer data)
{
    auto self = embedded_of(data).shared_from_this();
    self->uri_changed();
}

static void on_embedded_title(GObject*, GParamSpec*, gpointer data)
{
    auto self = embedded_of(data).shared_from_this();
    self->title_changed();
}

static gboolean on_embedded_button_press(GtkWidget*, GdkEventButton*, gpointer data)
{
    auto self = embedded_of(data).shared_from_this();
    self->pressed();
    return FALSE;
}

static gboolean on_embedded_key_press(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto self = embedded_of(data).shared_from_this();
    return self->key_pressed(event) ? TRUE : FALSE;
}

static void on_embedded_destroy(GtkWidget*, gpointer data)
{
    // The widget went without close() (its window is being destroyed).
    auto self = embedded_of(data).shared_from_this();
    self->window_gone();
}

GtkEmbeddedView::GtkEmbeddedView(ShellCore& core, std::string window_label, EmbeddedViewOptions options)
    : m_core(core)
    , m_window_label(std::move(window_label))
    , m_options(std::move(options))
{
}

GtkEmbeddedView::~GtkEmbeddedView()
{
    if (m_cancellable != nullptr)
        g_object_unref(m_cancellable);
}

bool GtkEmbeddedView::is_embedded(WebKitWebView* webview)
{
    return webview != nullptr && g_object_get_data(G_OBJECT(webview), kEmbeddedMark) != nullptr;
}

void GtkEmbeddedView::attach(GtkFixed* layer, WebKitWebContext* context, bool development)
{
    auto* manager = webkit_user_content_manager_new();
    if (!m_options.init_script.empty()) {
        auto* script = webkit_user_script_new(m_options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    // The pages open windows from their scripts, without a click; each such
    // request only reaches the host's hook.
    auto* settings = web_view_settings(development, true);
    m_webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
        "settings", settings, nullptr));
    g_object_unref(manager);
    g_object_unref(settings);
    g_object_set_data_full(G_OBJECT(m_webview), "quorval-label", g_strdup(m_options.label.c_str()), g_free);
    g_object_set_data(G_OBJECT(m_webview), kEmbeddedMark, GINT_TO_POINTER(1));
    m_layer = layer;
    m_cancellable = g_cancellable_new();

    void* data = this;
    g_signal_connect(m_webview, "decide-policy", G_CALLBACK(on_embedded_decide_policy), data);
    g_signal_connect(m_webview, "create", G_CALLBACK(on_embedded_create), data);
    g_signal_connect(m_webview, "load-changed", G_CALLBACK(on_embedded_load_changed), data);
    g_signal_connect(m_webview, "notify::uri", G_CALLBACK(on_embedded_uri), data);
    g_signal_connect(m_webview, "notify::title", G_CALLBACK(on_embedded_title), data);
    g_signal_connect(m_webview, "button-press-event", G_CALLBACK(on_embedded_button_press), data);
    // Before the web view's own handler, which hands the key to the page.
    g_signal_connect(m_webview, "key-press-event", G_CALLBACK(on_embedded_key_press), data);
    g_signal_connect(m_webview, "destroy", G_CALLBACK(on_embedded_destroy), data);

    auto* widget = GTK_WIDGET(m_webview);
    gtk_widget_set_size_request(widget, std::max(0, embedded_pixels(m_options.size.width)),
        std::max(0, embedded_pixels(m_options.size.height)));
    gtk_fixed_put(layer, widget, embedded_pixels(m_options.position.x), embedded_pixels(m_options.position.y));
    gtk_widget_show(widget);
    load(m_options.url);
}

void GtkEmbeddedView::load(std::string const& url)
{
    // WebKit shows the address asked for at once, before the load starts.
    m_provisional = true;
    webkit_web_view_load_uri(m_webview, url.c_str());
}

void GtkEmbeddedView::detach()
{
    if (m_webview == nullptr)
        return;
    g_signal_handlers_disconnect_by_data(m_webview, this);
    // Answers still on their way are dropped, never handed to a closed view.
    g_cancellable_cancel(m_cancellable);
    m_webview = nullptr;
    m_layer = nullptr;
}

void GtkEmbeddedView::window_gone()
{
    if (m_webview == nullptr)
        return;
    detach();
    m_core.forget_embedded_view(m_options.label);
}

Result<WebKitWebView*> GtkEmbeddedView::live() const
{
    if (m_webview == nullptr)
        return std::unexpected(std::string(kViewClosed));
    return m_webview;
}

Result<void> GtkEmbeddedView::set_position(LogicalPosition position)
{
    return m_core.call_on_loop([this, position]() -> Result<void> {
        auto* webview = QV_TRY(live());
        gtk_fixed_move(m_layer, GTK_WIDGET(webview), embedded_pixels(position.x), embedded_pixels(position.y));
        return {};
    });
}

Result<void> GtkEmbeddedView::set_size(LogicalSize size)
{
    return m_core.call_on_loop([this, size]() -> Result<void> {
        auto* webview = QV_TRY(live());
        gtk_widget_set_size_request(GTK_WIDGET(webview), std::max(0, embedded_pixels(size.width)),
            std::max(0, embedded_pixels(size.height)));
        return {};
    });
}

Result<void> GtkEmbeddedView::set_visible(bool visible)
{
    return m_core.call_on_loop([this, visible]() -> Result<void> {
        auto* webview = QV_TRY(live());
        if (visible)
            gtk_widget_show(GTK_WIDGET(webview));
        else
            gtk_widget_hide(GTK_WIDGET(webview));
        return {};
    });
}

Result<void> GtkEmbeddedView::navigate(std::string const& url)
{
    return m_core.call_on_loop([this, url]() -> Result<void> {
        QV_TRY(live());
        load(url);
        return {};
    });
}

Result<void> GtkEmbeddedView::set_zoom(double factor)
{
    return m_core.call_on_loop([this, factor]() -> Result<void> {
        auto* webview = QV_TRY(live());
        webkit_web_view_set_zoom_level(webview, factor);
        return {};
    });
}

Result<void> GtkEmbeddedView::run_script(std::string const& script)
{
    return m_core.call_on_loop([this, script]() -> Result<void> {
        auto* webview = QV_TRY(live());
        webkit_web_view_evaluate_javascript(webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
            nullptr, nullptr, nullptr);
        return {};
    });
}

namespace {
struct EmbeddedEvaluation {
    std::weak_ptr<GtkEmbeddedView> view;
    std::function<void(Result<std::string>)> done;
};
} // namespace

static void on_embedded_evaluated(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<EmbeddedEvaluation> call(static_cast<EmbeddedEvaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    auto view = call->view.lock();
    bool const gone = !view || view->closed() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (gone || !call->done) {
        if (error != nullptr)
            g_error_free(error);
        if (value != nullptr)
            g_object_unref(value);
        return;
    }
    // WebKit cannot bring a value without a JSON form (a function, a symbol)
    // out of the page at all.
    if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
        g_error_free(error);
        call->done(std::string("null"));
        return;
    }
    if (value == nullptr) {
        std::string message = error != nullptr ? error->message : "the script failed";
        if (error != nullptr)
            g_error_free(error);
        call->done(std::unexpected(std::move(message)));
        return;
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
        // A value without a JSON form (a function, a symbol) has no text.
        if (char* text = jsc_value_to_json(value, 0); text != nullptr) {
            json = text;
            g_free(text);
        }
    }
    g_object_unref(value);
    call->done(std::move(json));
}

Result<void> GtkEmbeddedView::evaluate(std::string script, std::function<void(Result<std::string>)> done)
{
    return m_core.call_on_loop([this, script = std::move(script), done = std::move(done)]() mutable -> Result<void> {
        auto* webview = QV_TRY(live());
        auto* call = new EmbeddedEvaluation { weak_from_this(), std::move(done) };
        webkit_web_view_evaluate_javascript(webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
            m_cancellable, on_embedded_evaluated, call);
        return {};
    });
}

Result<void> GtkEmbeddedView::paste()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* webview = QV_TRY(live());
        paste_into_page(webview);
        return {};
    });
}

Result<void> GtkEmbeddedView::close()
{
    return m_core.call_on_loop([this]() -> Result<void> {
        auto* webview = QV_TRY(live());
        auto keep = shared_from_this();
        detach();
        gtk_widget_destroy(GTK_WIDGET(webview));
        m_core.forget_embedded_view(m_options.label);
        return {};
    });
}

static std::string uri_of(WebKitWebView* webview)
{
    char const* uri = webkit_web_view_get_uri(webview);
    return uri != nullptr ? uri : "";
}

void GtkEmbeddedView::new_window_requested(char const* url)
{
    if (m_webview == nullptr || !m_options.hooks.on_new_window)
        return;
    m_options.hooks.on_new_window(NewWindowRequest { url != nullptr ? url : "", uri_of(m_webview) });
}

void GtkEmbeddedView::load_changed(WebKitLoadEvent event)
{
    if (m_webview == nullptr)
        return;
    auto const url = uri_of(m_webview);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        m_provisional = true;
        if (m_options.hooks.on_page_load)
            m_options.hooks.on_page_load(url, PageLoadPhase::Started);
        break;
    case WEBKIT_LOAD_COMMITTED:
        m_provisional = false;
        report_address(url, true);
        break;
    case WEBKIT_LOAD_FINISHED:
        // Also the end of a load that failed before it committed.
        m_provisional = false;
        if (m_options.hooks.on_page_load)
            m_options.hooks.on_page_load(url, PageLoadPhase::Finished);
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    }
}

void GtkEmbeddedView::uri_changed()
{
    // Between the start of a load and its commit the address is only where
    // the load is going. A load the page starts shows that address after it
    // started; one the host starts, as soon as it is asked for (see load()).
    if (m_webview == nullptr || m_provisional)
        return;
    report_address(uri_of(m_webview), false);
}

void GtkEmbeddedView::report_address(std::string const& url, bool committed)
{
    // The commit and the address notification often both tell of one
    // document; a new document is reported even at the same address.
    if (!committed && m_reported_address == url)
        return;
    m_reported_address = url;
    if (m_options.hooks.on_address_changed)
        m_options.hooks.on_address_changed(url);
}

void GtkEmbeddedView::title_changed()
{
    if (m_webview == nullptr || !m_options.hooks.on_title_changed)
        return;
    char const* title = webkit_web_view_get_title(m_webview);
    m_options.hooks.on_title_changed(title != nullptr ? title : "");
}

void GtkEmbeddedView::pressed()
{
    if (m_webview != nullptr && m_options.hooks.on_pressed)
        m_options.hooks.on_pressed();
}

bool GtkEmbeddedView::key_pressed(GdkEventKey const* event)
{
    if (m_webview == nullptr || !m_options.hooks.on_key)
        return false;
    KeyPress press;
    press.key = dom_key_of(event->keyval);
    press.code = std::string(dom_code_of(event->hardware_keycode));
    press.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    press.shift = (event->state & GDK_SHIFT_MASK) != 0;
    press.alt = (event->state & GDK_MOD1_MASK) != 0;
    press.meta = (event->state & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
    char const* title = webkit_web_view_get_title(m_webview);
    press.title = title != nullptr ? title : "";
    return m_options.hooks.on_key(press);
}

// The shell's side: adding, finding and forgetting the views.

Result<std::shared_ptr<WebView>> ShellCore::add_embedded_view(std::string const& parent, EmbeddedViewOptions options)
{
    return call_on_loop([&]() -> Result<std::shared_ptr<WebView>> {
        if (!m_built)
            return std::unexpected(std::string("the shell is not built"));
        std::shared_ptr<GtkEmbeddedView> view;
        std::shared_ptr<GtkAppWindow> window;
        {
            std::lock_guard lock(m_windows_mutex);
            auto found = m_windows.find(parent);
            if (found == m_windows.end() || found->second->layer() == nullptr)
                return std::unexpected(fmt::format("no window has the label `{}`", parent));
            if (m_windows.contains(options.label) || m_embedded.contains(options.label))
                return std::unexpected(fmt::format("a web view with the label `{}` already exists", options.label));
            window = found->second;
            auto const label = options.label;
            view = std::make_shared<GtkEmbeddedView>(*this, parent, std::move(options));
            m_embedded.emplace(label, view);
        }
        view->attach(window->layer(), m_web_context, development());
        return std::static_pointer_cast<WebView>(view);
    });
}

std::vector<std::shared_ptr<WebView>> ShellCore::webviews() const
{
    std::lock_guard lock(m_windows_mutex);
    return webviews_of(m_windows, m_embedded);
}

std::shared_ptr<WebView> ShellCore::webview(std::string const& label) const
{
    std::lock_guard lock(m_windows_mutex);
    return webview_of(m_windows, m_embedded, label);
}

std::shared_ptr<GtkEmbeddedView> ShellCore::find_embedded_view(std::string const& label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto it = m_embedded.find(label);
    return it == m_embedded.end() ? nullptr : it->second;
}

void ShellCore::forget_embedded_view(std::string const& label)
{
    std::shared_ptr<GtkEmbeddedView> forgotten;
    std::lock_guard lock(m_windows_mutex);
    if (auto it = m_embedded.find(label); it != m_embedded.end()) {
        // Released after the lock: it may be the view's last reference.
        forgotten = std::move(it->second);
        m_embedded.erase(it);
    }
}

} // namespace quorval::shell::gtk
