// The GTK shell's parts as they see each other: the core that owns the loop,
// the windows and the web context; the windows; the menus; the window state.
// Only the files of this folder include it.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/shell_config.h"
#include "shell/desktop/desktop_entry.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/opener.h"
#include "shell/desktop/share_portal.h"
#include "shell/desktop/json_store.h"
#include "shell/desktop/loop_access.h"
#include "shell/desktop/tray.h"
#include "shell/desktop/window_state_file.h"
#include "shell/facilities.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/ipc.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace quorval::shell::gtk {

/// The scheme the pages post their calls to.
inline constexpr std::string_view kIpcScheme = "quorval-ipc";
/// The scheme the packed front end is served on ("quorval://localhost").
inline constexpr std::string_view kAppScheme = "quorval";

/// What a call that needs the loop answers once the loop has ended.
inline constexpr std::string_view kLoopEnded = "The window system has shut down.";

class ShellCore;

/// One application window: a GtkWindow holding a box with the menu bar (when
/// the application has a menu) and an overlay of the web view with the layer
/// its embedded views are placed in. The widget pointers are
/// touched on the loop thread only; the queries of other threads are posted
/// there and waited for.
class GtkAppWindow final : public Window {
public:
    GtkAppWindow(ShellCore& core, std::string label);

    std::string const& label() const override { return m_label; }
    Result<bool> is_focused() const override;
    Result<bool> is_fullscreen() const override;
    Result<bool> is_visible() const override;
    Result<PhysicalPosition> outer_position() const override;
    Result<void> set_position(PhysicalPosition) override;
    Result<void> set_focus() override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> minimize() override;
    Result<bool> is_maximized() const override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<void> set_fullscreen(bool fullscreen) override;
    Result<void> set_size(LogicalSize) override;
    Result<std::optional<Monitor>> current_monitor() const override;
    Result<void> set_zoom(double factor) override;
    Result<double> zoom() const override;
    Result<void> evaluate(std::string script, std::function<void(Result<std::string>)> done) override;
    Result<void> paste() override;
    Result<void> close() override;

    // Loop thread only.
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* webview() const { return m_webview; }
    GtkBox* box() const { return m_box; }
    /// Covers the page; embedded views are placed in it.
    GtkFixed* layer() const { return m_layer; }
    void attach(GtkWindow* window, GtkBox* box, WebKitWebView* webview, GtkFixed* layer);
    /// The widgets are being destroyed; later calls answer that the window is closed.
    void detach();
    Result<GtkWindow*> live_window() const;

    ShellCore& core() const { return m_core; }

    // Set when built; called on the loop thread.
    std::function<Navigation(std::string const& url)> on_navigation;
    std::function<void(std::string const& url)> on_new_window;
    /// Counts the documents the web view has started to load, so a channel
    /// can tell that the page that opened it is gone.
    std::atomic<std::uint64_t> page_generation { 0 };

    // Loop thread only: what the window system last told about the window.
    bool fullscreen = false;
    bool maximized = false;
    bool minimized = false;
    int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
    std::optional<std::chrono::steady_clock::time_point> last_reload;

private:
    ShellCore& m_core;
    std::string m_label;
    GtkWindow* m_window = nullptr;
    GtkBox* m_box = nullptr;
    WebKitWebView* m_webview = nullptr;
    GtkFixed* m_layer = nullptr;
};

/// An outside page in a child web view laid over a window's page. It shares
/// the shell's web context (cookies and storage) but has a content manager of
/// its own with only the host's start script: no bridge. Its web view is
/// marked as embedded, so the IPC scheme refuses whatever it sends. Defined
/// in gtk_embedded.cpp.
class GtkEmbeddedView final : public WebView, public std::enable_shared_from_this<GtkEmbeddedView> {
public:
    GtkEmbeddedView(ShellCore& core, std::string window_label, EmbeddedViewOptions options);
    ~GtkEmbeddedView() override;

    std::string const& label() const override { return m_options.label; }
    std::string const& window_label() const override { return m_window_label; }
    bool embedded() const override { return true; }
    Result<void> set_position(LogicalPosition position) override;
    Result<void> set_size(LogicalSize size) override;
    Result<void> set_visible(bool visible) override;
    Result<void> navigate(std::string const& url) override;
    Result<void> set_zoom(double factor) override;
    Result<void> run_script(std::string const& script) override;
    Result<void> evaluate(std::string script, std::function<void(Result<std::string>)> done) override;
    Result<void> paste() override;
    Result<void> close() override;

    // Loop thread only.
    /// Builds the child web view in `layer` and starts loading the first page.
    void attach(GtkFixed* layer, WebKitWebContext* context, bool development);
    /// Its window is going: the widget goes with it, and nothing of the view
    /// runs any more.
    void window_gone();
    WebKitWebView* webview() const { return m_webview; }
    bool closed() const { return m_webview == nullptr; }

    /// Whether `webview` is the child web view of an embedded view.
    static bool is_embedded(WebKitWebView* webview);

    // The child web view's signals (loop thread).
    void new_window_requested(char const* url);
    void load_changed(WebKitLoadEvent event);
    void uri_changed();
    void title_changed();
    void pressed();
    bool key_pressed(GdkEventKey const* event);

private:
    Result<WebKitWebView*> live() const;
    void load(std::string const& url);
    void report_address(std::string const& url, bool committed);
    /// Cuts the view off its widget: no signal, evaluation or hook reaches it
    /// afterwards.
    void detach();

    ShellCore& m_core;
    std::string m_window_label;
    EmbeddedViewOptions m_options;
    // Loop thread only.
    WebKitWebView* m_webview = nullptr;
    GtkFixed* m_layer = nullptr;
    GCancellable* m_cancellable = nullptr;
    bool m_provisional = false;
    std::optional<std::string> m_reported_address;
};

/// The application menu as a GtkMenuBar in every decorated window. The model
/// is kept here; the bars are rebuilt or updated on the loop thread.
class GtkMenus final : public MenuFacility {
public:
    explicit GtkMenus(ShellCore& core);
    ~GtkMenus() override;

    Result<void> set_app_menu(std::vector<MenuItem> menu) override;
    Result<void> set_enabled(std::string const& id, bool enabled) override;
    Result<void> set_checked(std::string const& id, bool checked) override;
    Result<void> set_submenu(std::string const& id, std::vector<MenuItem> items) override;
    std::optional<std::vector<MenuItem>> installed_menu() const override;

    /// The model as it stands, for the facility command that reads it.
    std::vector<MenuItem> model() const;

    // Loop thread only.
    /// Puts the current menu into a window that was just built.
    void attach(GtkAppWindow& window);
    void forget(std::string const& label);
    /// The "menu" action ran with `id`: a click, a key, or anyone activating
    /// the action. A check item's mark is taken as flipped by the click.
    void activated(std::string const& id);
    /// The group holding the "menu" action, inserted into every window
    /// under kActionPrefix.
    GActionGroup* action_group();

    static constexpr char const* kActionPrefix = "appmenu";
    static constexpr char const* kMenuActionName = "menu";

private:
    struct Bar;
    void rebuild_all();
    void rebuild(GtkAppWindow& window);
    void update_items(std::string const& id);
    void apply_model(Bar& bar);

    ShellCore& m_core;
    mutable std::mutex m_mutex;
    std::vector<MenuItem> m_model;
    bool m_has_menu = false;
    // Loop thread only.
    std::map<std::string, std::unique_ptr<Bar>> m_bars;
    bool m_updating = false;
    GActionGroup* m_actions = nullptr;
};

/// The geometry of the windows kept between runs in ".window-state.json".
/// A window that moves, resizes or changes state is recorded once the events
/// pause and the file is written in the background; a window is recorded and
/// written at once when it is asked to close, and every window at exit.
class GtkWindowState final : public WindowStateFacility {
public:
    explicit GtkWindowState(ShellCore& core);
    ~GtkWindowState() override;
    GtkWindowState(GtkWindowState const&) = delete;
    GtkWindowState& operator=(GtkWindowState const&) = delete;

    /// Reads the saved geometry (a file that cannot be read is logged and
    /// counts as empty). `flags` select what moving, resizing, closing and
    /// the exit record; `run_blocking` runs the background writes (on the
    /// loop when empty). Called when the shell is built.
    void open(std::filesystem::path file, std::vector<std::string> denylist, std::uint32_t flags,
        std::function<void(std::function<void()> job)> run_blocking);

    /// Applies the saved geometry of `label` to its window, on the loop thread.
    /// Call it right after building the window: once the window's own events
    /// have been recorded (half a second on), its record is what it showed.
    Result<void> restore(std::string const& label, std::uint32_t flags) override;
    /// Records every window with `flags` and writes the file before it returns.
    Result<void> save_all(std::uint32_t flags) override;

    // Loop thread only.
    /// The window moved, was resized or changed state.
    void changed(GtkAppWindow& window);
    /// The window is asked to close; it may be gone before the next event.
    void closing(GtkAppWindow& window);
    /// Every window with the facility's flags, written before it returns.
    void save_at_exit();

private:
    static gboolean on_write_timer(gpointer self);
    void record(GtkAppWindow const& window, std::uint32_t flags);
    void record_changed();
    void write_in_background();

    ShellCore& m_core;
    // Shared with the writes in flight on the blocking pool.
    std::shared_ptr<desktop::WindowStateFile> m_file;
    std::uint32_t m_flags = 0;
    std::function<void(std::function<void()> job)> m_run_blocking;
    // Loop thread only.
    std::set<std::string> m_changed;
    guint m_write_timer = 0;
};

class GtkUpdater final : public UpdaterFacility {
public:
    explicit GtkUpdater(ShellCore& core)
        : m_core(core)
    {
    }
    std::string endpoint() const override;
    std::string pubkey() const override;

private:
    ShellCore& m_core;
};

class GtkCapabilities final : public CapabilityFacility {
public:
    explicit GtkCapabilities(ShellCore& core)
        : m_core(core)
    {
    }
    Result<void> add_capability(Capability capability) override;

private:
    ShellCore& m_core;
};

/// The CLIPBOARD selection through GtkClipboard. Every call is posted to the
/// loop thread, where GTK's clipboard lives, and waited for with a limit;
/// reads use GTK's asynchronous requests, so the loop never waits for the
/// owner of the selection. Defined in gtk_clipboard.cpp.
class GtkClipboardAccess final : public ClipboardFacility {
public:
    explicit GtkClipboardAccess(ShellCore& core)
        : m_core(core)
    {
    }
    Result<std::optional<std::string>> read_text() override;
    Result<void> write_text(std::string const& text) override;
    Result<std::optional<ClipboardImage>> read_image() override;
    Result<void> write_image(ClipboardImage const& image) override;
    Result<void> write_file_list(std::string const& path) override;

private:
    ShellCore& m_core;
};

/// Everything the GTK shell holds. GtkShell forwards to it; the windows, the
/// menus and the scheme handlers reach each other through it.
class ShellCore {
public:
    ShellCore(GtkShell& shell, std::vector<std::string> args, GtkShell::Options options);
    ~ShellCore();

    Shell& shell() { return m_shell; }

    // The loop.
    Result<void> build(ShellConfig const& context);
    int run(std::function<void(Shell&, RunEvent)> on_run_event);
    void request_exit(int code);
    void post(std::function<void()> job);
    bool on_loop_thread() const { return m_loop_thread.load() == std::this_thread::get_id(); }

    /// Runs `fn` on the loop thread and gives back its result: at once when
    /// called there, else posted and waited for. A loop that has ended (or
    /// ends before the job runs) answers kLoopEnded.
    template <class F>
    auto call_on_loop(F&& fn) -> std::invoke_result_t<F&>
    {
        using R = std::invoke_result_t<F&>;
        if (on_loop_thread())
            return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        // The job holds the only reference, so a job the loop drops breaks the promise.
        post([promise = std::move(promise), fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
        try {
            return future.get();
        } catch (std::future_error const&) {
            return std::unexpected(std::string(kLoopEnded));
        }
    }

    // Windows.
    std::vector<std::string> window_labels() const;
    std::shared_ptr<GtkAppWindow> find_window(std::string const& label) const;
    Result<std::shared_ptr<Window>> build_window(WindowConfig const& config, WindowBuildOptions options);
    /// The label of the window or embedded view whose web view this is; empty when unknown.
    std::string label_of(WebKitWebView* webview) const;

    // Web views.
    Result<std::shared_ptr<WebView>> add_embedded_view(std::string const& parent, EmbeddedViewOptions options);
    std::vector<std::shared_ptr<WebView>> webviews() const;
    std::shared_ptr<WebView> webview(std::string const& label) const;
    std::shared_ptr<GtkEmbeddedView> find_embedded_view(std::string const& label) const;
    /// The view was closed (loop thread).
    void forget_embedded_view(std::string const& label);

    // Events and channels (loop thread only for the deliver_ functions).
    void emit(std::optional<std::string> target, std::string event, Json payload);
    void listen(std::string const& event, std::function<void(Json const&)> listener);
    void announce(std::string const& event, Json const& payload);
    ChannelSender channel(std::string const& webview_label, std::uint32_t id);
    void add_page_listener(std::string const& label, std::string const& event, std::uint32_t handler);
    void remove_page_listener(std::string const& label, std::string const& event, std::uint32_t handler);
    void run_script(WebKitWebView* webview, std::string const& script);
    void call_script(std::string const& label, std::string const& body, std::function<void(Result<Json>)> done);

    // Calls from pages (loop thread).
    void handle_ipc(WebKitURISchemeRequest* request);
    void handle_app_asset(WebKitURISchemeRequest* request);
    /// Whether a page origin is the application's own.
    bool is_own_origin(std::string_view origin) const;
    /// Answers a granted "plugin:" command, or that this shell does not support it.
    void handle_facility_command(IpcRequest request);

    // Handlers raised by the windows (loop thread).
    void raise_window_event(std::string const& label, WindowEvent const& event);
    void raise_page_load(std::string const& label, std::string const& url, PageLoadPhase phase);
    /// A new document replaced the page of `label`: none of the old one's
    /// event listeners remain.
    void forget_page_listeners(std::string const& label);
    void window_destroyed(std::string const& label);

    // Facilities and settings. The store and the deep links exist once the
    // shell is built; asking for them earlier ends the process.
    GtkMenus& menus() { return m_menus; }
    desktop::AyatanaTray& tray() { return m_tray; }
    desktop::GtkDialogs& dialogs() { return m_dialogs; }
    desktop::SystemOpener& opener() { return m_opener; }
    desktop::RevealingOpener& revealing_opener() { return m_revealing_opener; }
    desktop::DesktopDeepLinks& deep_links();
    desktop::JsonStore& store();
    GtkWindowState& window_state() { return m_window_state; }
    GtkUpdater& updater() { return m_updater; }
    GtkCapabilities& capabilities() { return m_capabilities; }
    GtkClipboardAccess& clipboard() { return m_clipboard; }
    desktop::PortalShareSheet& share_sheet() { return m_share_sheet; }
    /// The launch-at-login entry; nullptr when the facility was not added or
    /// the program's path is unknown.
    desktop::Autostart* autostart() { return m_autostart ? &*m_autostart : nullptr; }
    Result<void> add_capability(Capability const& capability);
    bool allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
        bool own_page, std::string_view page_url) const;
    ShellConfig const& context() const { return m_context; }
    /// Whether pages come from a development server rather than the packed files.
    bool development() const { return !m_options.dev_url.empty(); }
    std::vector<std::string> const& args() const { return m_args; }
    void set_handlers(Handlers handlers) { m_handlers = std::move(handlers); }
    void add_facility(FacilitySetup setup);
    std::optional<FacilitySetup> facility(Facility which) const;
    Handlers const& handlers() const { return m_handlers; }

private:
    static gboolean run_jobs(gpointer self);
    void run_pending_jobs();
    std::string page_url_for(WindowConfig const& config) const;
    void close_jobs();
    void open_facilities();
    desktop::LoopAccess loop_access();
    /// The focused application window, the owner of a file dialog (loop thread).
    GtkWindow* focused_window() const;

    GtkShell& m_shell;
    std::vector<std::string> m_args;
    GtkShell::Options m_options;
    ShellConfig m_context;
    Handlers m_handlers;
    std::vector<FacilitySetup> m_facilities;
    std::string m_own_origin;
    std::atomic<std::thread::id> m_loop_thread;
    bool m_built = false;

    std::mutex m_jobs_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_jobs_closed = false;
    std::optional<int> m_exit_code;
    std::function<void(Shell&, RunEvent)> m_on_run_event;

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<GtkAppWindow>> m_windows;
    std::map<std::string, std::shared_ptr<GtkEmbeddedView>> m_embedded;

    std::mutex m_listeners_mutex;
    std::map<std::string, std::vector<std::function<void(Json const&)>>> m_listeners;
    // Loop thread only: webview label -> event -> the page's handler ids.
    std::map<std::string, std::map<std::string, std::set<std::uint32_t>>> m_page_listeners;

    PermissionAuthority m_permissions = PermissionAuthority::built_in();

    WebKitWebContext* m_web_context = nullptr;
    GtkMenus m_menus { *this };
    GtkCapabilities m_capabilities { *this };
    GtkClipboardAccess m_clipboard { *this };
    GtkUpdater m_updater { *this };
    GtkWindowState m_window_state { *this };
    // A chosen tray item goes to the menu handler, as an application menu item
    // does. No icon of the program is installed in the icon theme, so the
    // indicator shows the theme's generic application icon.
    desktop::AyatanaTray m_tray { loop_access(), std::string(),
        [this](std::string const& id) {
            if (m_handlers.menu)
                m_handlers.menu(m_shell, id);
        } };
    desktop::GtkDialogs m_dialogs { loop_access(), [this] { return focused_window(); } };
    desktop::SystemOpener m_opener;
    desktop::RevealingOpener m_revealing_opener { m_opener };
    desktop::PortalShareSheet m_share_sheet;
    std::unique_ptr<desktop::JsonStore> m_store;
    std::unique_ptr<desktop::DesktopDeepLinks> m_deep_links;
    bool m_taking_start_link = false;
    std::optional<desktop::Autostart> m_autostart;
    guint m_idle_source = 0;
};

/// Registers the two schemes of the shell with a web context; defined in gtk_ipc.cpp.
void register_schemes(ShellCore& core, WebKitWebContext* context);

/// A monitor's work area in physical pixels and its scale; nullopt for none.
std::optional<Monitor> monitor_of(GdkMonitor* monitor);

/// Builds the widgets of a window; defined in gtk_window.cpp.
Result<void> build_window_widgets(GtkAppWindow& window, WebKitWebContext* context, WindowConfig const& config,
    WindowBuildOptions options, std::string const& url, std::string const& bridge);

/// The settings of every web view the shell makes; `scripts_open_windows`
/// lets page scripts ask for windows without a click. Defined in gtk_window.cpp.
WebKitSettings* web_view_settings(bool development, bool scripts_open_windows);

/// Focuses the page of `webview` and pastes there as the paste keys would.
void paste_into_page(WebKitWebView* webview);

/// The value of a JavaScriptCore result as JSON; null for undefined.
Json json_from_js(JSCValue* value);

} // namespace quorval::shell::gtk
