// A shell without a display: an event loop on the thread that runs it, windows
// that only hold their state, and a record of every call. Tests drive it
// directly; the headless program and quorval-cli run the real start-up on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_config.h"
#include "shell/ipc.h"
#include "shell/memory_facilities.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace quorval::shell {

/// The origin of the application's own pages.
inline constexpr std::string_view kAppOrigin = "quorval://localhost";

class MemoryWindow final : public Window {
public:
    explicit MemoryWindow(std::string label, bool visible);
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
    /// Recorded as the request "paste".
    Result<void> paste() override;
    Result<void> close() override;

    // For tests.
    void set_focused(bool focused);
    void mark_fullscreen(bool fullscreen);
    void mark_maximized(bool maximized);
    void set_monitor(std::optional<Monitor> monitor);
    bool close_requested() const;
    bool minimized() const;
    /// The requests the window was given, in order ("show", "set_focus",
    /// "set_position 10,20", "set_size 640x580", "set_zoom 1.728", ...);
    /// queries are not recorded.
    std::vector<std::string> requests() const;
    void clear_requests();
    /// Makes every later call of `operation` (a request's or query's name,
    /// such as "is_fullscreen" or "set_zoom") fail with `error`.
    void fail(std::string operation, std::string error);
    /// The scripts evaluate() was given.
    std::vector<std::string> scripts() const;

private:
    std::optional<std::string> failure(std::string const& operation) const;
    void request(std::string entry);

    mutable std::mutex m_mutex;
    std::string m_label;
    bool m_visible = true;
    bool m_focused = false;
    bool m_fullscreen = false;
    bool m_maximized = false;
    bool m_minimized = false;
    bool m_close_requested = false;
    double m_zoom = 1.0;
    PhysicalPosition m_position;
    LogicalSize m_size;
    std::optional<Monitor> m_monitor;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_scripts;
    std::map<std::string, std::string> m_failures;
};

class MemoryShell;

/// An embedded view without a page. It records every request, takes each
/// navigation (the first page too) as a load that finishes at once, and
/// answers every evaluation with "null". Its hooks run on the shell's loop;
/// a test plays the page with the functions below and then turns the loop.
class MemoryEmbeddedView final : public WebView, public std::enable_shared_from_this<MemoryEmbeddedView> {
public:
    MemoryEmbeddedView(MemoryShell& shell, std::string window_label, EmbeddedViewOptions options);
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

    // Playing the page; each posts the hook calls to the loop.
    /// A load of `url` that starts, commits and finishes.
    void load(std::string const& url);
    /// The document moved to `url` without a load (history, fragment).
    void change_address(std::string const& url);
    void open_window(NewWindowRequest request);
    void change_title(std::string const& title);
    void press();
    /// A key press; the answer says whether the host kept it from the page.
    /// Runs the hook at once, on the calling thread.
    bool key(KeyPress const& press);
    /// The address the page is at: the last one loaded or changed to.
    std::string address() const;

    // What the view was asked.
    /// "set_position 12,24", "set_size 360x480", "show", "hide", "navigate
    /// <url>", "set_zoom 1.2", "run_script <script>", "evaluate <script>",
    /// "paste", "close", in order.
    std::vector<std::string> requests() const;
    void clear_requests();
    LogicalPosition position() const;
    LogicalSize size() const;
    bool visible() const;
    double zoom() const;
    bool closed() const;
    EmbeddedViewOptions const& options() const { return m_options; }
    /// Makes every later call of `operation` ("set_position", "close", ...) fail with `error`.
    void fail(std::string operation, std::string error);
    /// Keeps evaluations unanswered until finish_evaluations().
    void hold_evaluations();
    /// Answers every held evaluation with `result`, on the calling thread.
    void finish_evaluations(Result<std::string> const& result);

private:
    friend class MemoryShell;
    Result<void> take(std::string entry, std::string const& operation);
    /// Its window went; nothing reaches it any more.
    void window_gone();

    MemoryShell& m_shell;
    std::string m_window_label;
    EmbeddedViewOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::map<std::string, std::string> m_failures;
    LogicalPosition m_position;
    LogicalSize m_size;
    bool m_visible = true;
    double m_zoom = 1.0;
    bool m_closed = false;
    std::string m_address;
    bool m_holding = false;
    std::vector<std::function<void(Result<std::string>)>> m_held;
};

struct EmittedEvent {
    std::string event;
    std::optional<std::string> target; // nullopt: sent to every page
    Json payload;
};

struct ChannelMessage {
    std::string webview_label;
    std::uint32_t id;
    Json message;
};

/// The answer of one call made through MemoryShell::invoke().
class CallResult {
public:
    /// Waits for the answer. Returns false when it did not come in time.
    bool wait_for(std::chrono::milliseconds timeout);
    bool ok() const;
    Json const& value() const;

private:
    friend class MemoryShell;
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
        Json value;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

class MemoryShell final : public Shell {
public:
    struct Observer {
        std::function<void(EmittedEvent const&)> on_event;
        std::function<void(ChannelMessage const&)> on_channel_message;
    };

    explicit MemoryShell(std::vector<std::string> args = {});
    ~MemoryShell() override;

    std::string_view name() const override { return "memory"; }
    void add_facility(FacilitySetup setup) override;
    void set_handlers(Handlers handlers) override;
    Result<void> build(ShellConfig const& context) override;
    int run(std::function<void(Shell&, RunEvent)> on_run_event) override;
    void request_exit(int code) override;
    void post(std::function<void()> job) override;
    bool on_loop_thread() const override;
    Result<void> emit(std::string const& event, Json const& payload) override;
    Result<void> emit_to(std::string const& label, std::string const& event, Json const& payload) override;
    void listen(std::string const& event, std::function<void(Json const& payload)> listener) override;
    ChannelSender channel(std::string const& webview_label, std::uint32_t id) override;
    std::vector<std::string> window_labels() const override;
    std::shared_ptr<Window> window(std::string const& label) const override;
    Result<std::shared_ptr<Window>> build_window(WindowConfig const& config, WindowBuildOptions options) override;
    Result<std::shared_ptr<WebView>> add_embedded_view(std::string const& parent, EmbeddedViewOptions options) override;
    std::vector<std::shared_ptr<WebView>> webviews() const override;
    std::shared_ptr<WebView> webview(std::string const& label) const override;
    Result<PhysicalPosition> pointer_position() const override;
    std::optional<Monitor> monitor_at(PhysicalPosition point) const override;
    std::optional<Monitor> primary_monitor() const override;
    MenuFacility& menus() override { return m_facilities_impl; }
    TrayFacility& tray() override { return m_facilities_impl; }
    DialogFacility& dialogs() override { return m_facilities_impl; }
    OpenerFacility& opener() override { return m_facilities_impl; }
    DeepLinkFacility& deep_links() override { return m_facilities_impl; }
    StoreFacility& store() override { return m_facilities_impl; }
    WindowStateFacility& window_state() override { return m_facilities_impl; }
    UpdaterFacility& updater() override { return m_facilities_impl; }
    CapabilityFacility& capabilities() override { return m_facilities_impl; }
    ClipboardFacility& clipboard() override { return m_clipboard; }
    ShareSheetFacility& share_sheet() override { return m_share_sheet; }
    std::vector<std::string> const& args() const override { return m_args; }
    ShellConfig const& context() const override { return m_context; }

    // Driving the shell from a test.

    /// Makes a call as the page of `webview_label` (its window has the same
    /// label) from `origin`. The call is delivered on the loop thread: at once
    /// when called there, else posted.
    CallResult invoke(std::string const& webview_label, std::string const& command, Payload payload,
        Headers headers = {}, std::string origin = std::string(kAppOrigin));
    /// The same, with the answer handed to `on_answer` on whichever thread answers.
    void invoke(std::string const& webview_label, std::string const& command, Payload payload, Headers headers,
        std::function<void(bool ok, Json value)> on_answer, std::string origin = std::string(kAppOrigin));
    /// Marks the calling thread as the loop thread, for tests that drive the
    /// loop by hand with run_pending().
    void adopt_loop_thread();
    /// Runs the jobs posted so far on the calling thread; returns how many ran.
    std::size_t run_pending();
    /// Raises a window event as the shell would.
    void raise_window_event(std::string const& label, WindowEvent const& event);
    /// Makes building a window, or adding an embedded view, with this label
    /// fail with `error`.
    void fail_window_build(std::string label, std::string error);
    /// The embedded view of this label, or nullptr.
    std::shared_ptr<MemoryEmbeddedView> memory_embedded_view(std::string const& label) const;
    /// Destroys a window: raises Destroyed and forgets it and its embedded views.
    void destroy_window(std::string const& label);
    /// The window of this label as the in-memory window, or nullptr.
    std::shared_ptr<MemoryWindow> memory_window(std::string const& label) const;
    /// Where the pointer is; nullopt makes pointer_position() fail.
    void set_pointer(std::optional<PhysicalPosition> position);
    /// Adds a monitor; the first one added is the primary monitor.
    void add_monitor(Monitor monitor);

    void set_observer(Observer observer);
    MemoryFacilities& facilities() { return m_facilities_impl; }
    MemoryClipboard& memory_clipboard() { return m_clipboard; }
    MemoryShareSheet& memory_share_sheet() { return m_share_sheet; }
    /// The grants every call is checked against; capabilities added through
    /// the capability facility land here.
    PermissionAuthority& permissions() { return m_permissions; }
    /// Adds an entry to the record of calls.
    void record(std::string entry);
    /// Hands an event announced inside the shell to its listeners.
    void announce(std::string const& event, Json const& payload);
    std::vector<std::string> trace() const;
    std::vector<EmittedEvent> events() const;
    void clear_events();
    std::vector<ChannelMessage> channel_messages() const;
    std::optional<FacilitySetup> facility(Facility which) const;

private:
    friend class MemoryEmbeddedView;
    void note_managed(std::string_view type_name) override;
    void forget_embedded_view(std::string const& label);
    void deliver(IpcRequest request);

    std::vector<std::string> m_args;
    ShellConfig m_context;
    Handlers m_handlers;
    std::vector<FacilitySetup> m_facilities;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    std::optional<int> m_exit_code;
    std::thread::id m_loop_thread;
    std::vector<std::string> m_trace;
    std::vector<EmittedEvent> m_events;
    std::vector<ChannelMessage> m_channel_messages;
    std::map<std::string, std::shared_ptr<MemoryWindow>> m_windows;
    std::map<std::string, std::shared_ptr<MemoryEmbeddedView>> m_embedded;
    std::optional<PhysicalPosition> m_pointer;
    std::vector<Monitor> m_monitors;
    Observer m_observer;
    std::map<std::string, std::string> m_build_failures;
    std::map<std::string, std::vector<std::function<void(Json const&)>>> m_listeners;
    PermissionAuthority m_permissions = PermissionAuthority::built_in();
    MemoryFacilities m_facilities_impl { *this };
    MemoryClipboard m_clipboard;
    MemoryShareSheet m_share_sheet;
};

} // namespace quorval::shell
