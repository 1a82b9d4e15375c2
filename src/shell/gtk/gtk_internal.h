// The GTK shell's parts as they see each other: the core that owns the loop,
// the windows and the web context; the windows; the menus. Only the files of
// this folder include it.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

#include "app_context.h"
#include "shell/facilities.h"
#include "shell/gtk/gtk_facilities_stub.h"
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
/// the application has a menu) and the web view. The widget pointers are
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
    Result<void> close() override;

    // Loop thread only.
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* webview() const { return m_webview; }
    GtkBox* box() const { return m_box; }
    void attach(GtkWindow* window, GtkBox* box, WebKitWebView* webview);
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

    /// The model as it stands, for the facility command that reads it.
    std::vector<MenuItem> model() const;

    // Loop thread only.
    /// Puts the current menu into a window that was just built.
    void attach(GtkAppWindow& window);
    void forget(std::string const& label);
    /// Called by a menu item's widget when the user chooses it.
    void activated(std::string const& id, GtkWidget* widget);

private:
    struct Bar;
    void rebuild_all();
    void rebuild(GtkAppWindow& window);
    void update_items(std::string const& id);

    ShellCore& m_core;
    mutable std::mutex m_mutex;
    std::vector<MenuItem> m_model;
    bool m_has_menu = false;
    // Loop thread only.
    std::map<std::string, std::unique_ptr<Bar>> m_bars;
    bool m_updating = false;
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

/// Everything the GTK shell holds. GtkShell forwards to it; the windows, the
/// menus and the scheme handlers reach each other through it.
class ShellCore {
public:
    ShellCore(GtkShell& shell, std::vector<std::string> args, GtkShell::Options options);
    ~ShellCore();

    Shell& shell() { return m_shell; }

    // The loop.
    Result<void> build(AppContext const& context);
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
    /// The label of the window whose web view this is; empty when unknown.
    std::string label_of(WebKitWebView* webview) const;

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
    void window_destroyed(std::string const& label);

    // Facilities and settings.
    GtkMenus& menus() { return m_menus; }
    GtkStubFacilities& stubs() { return m_stubs; }
    GtkCapabilities& capabilities() { return m_capabilities; }
    Result<void> add_capability(Capability const& capability);
    bool allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
        bool own_page, std::string_view page_url) const;
    AppContext const& context() const { return m_context; }
    /// Whether pages come from a development server rather than the packed files.
    bool development() const { return !m_options.dev_url.empty(); }
    std::vector<std::string> const& args() const { return m_args; }
    void set_handlers(Handlers handlers) { m_handlers = std::move(handlers); }
    void add_facility(FacilitySetup setup);
    Handlers const& handlers() const { return m_handlers; }

private:
    static gboolean run_jobs(gpointer self);
    void run_pending_jobs();
    std::string page_url_for(WindowConfig const& config) const;
    void close_jobs();

    GtkShell& m_shell;
    std::vector<std::string> m_args;
    GtkShell::Options m_options;
    AppContext m_context;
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

    std::mutex m_listeners_mutex;
    std::map<std::string, std::vector<std::function<void(Json const&)>>> m_listeners;
    // Loop thread only: webview label -> event -> the page's handler ids.
    std::map<std::string, std::map<std::string, std::set<std::uint32_t>>> m_page_listeners;

    PermissionAuthority m_permissions = PermissionAuthority::built_in();

    WebKitWebContext* m_web_context = nullptr;
    GtkMenus m_menus { *this };
    GtkStubFacilities m_stubs;
    GtkCapabilities m_capabilities { *this };
    guint m_idle_source = 0;
};

/// Registers the two schemes of the shell with a web context; defined in gtk_ipc.cpp.
void register_schemes(ShellCore& core, WebKitWebContext* context);

/// Builds the widgets of a window; defined in gtk_window.cpp.
Result<void> build_window_widgets(GtkAppWindow& window, WebKitWebContext* context, WindowConfig const& config,
    WindowBuildOptions options, std::string const& url, std::string const& bridge);

/// The value of a JavaScriptCore result as JSON; null for undefined.
Json json_from_js(JSCValue* value);

} // namespace quorval::shell::gtk
