// The desktop shell as the back end sees it: an event loop the back end can
// post to, typed managed state, windows and their events, events to pages,
// and the shell's facilities. The GTK/WebKitGTK shell and the in-memory shell
// used by tests and the headless program both implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "shell/state_registry.h"

namespace quorval {
struct ShellConfig;
struct WindowConfig;
} // namespace quorval

namespace quorval::shell {

struct IpcRequest;
class ChannelSender;
class MenuFacility;
class TrayFacility;
class DialogFacility;
class OpenerFacility;
class DeepLinkFacility;
class StoreFacility;
class WindowStateFacility;
class UpdaterFacility;
class CapabilityFacility;
class ClipboardFacility;
class ShareSheetFacility;

/// The shell's facilities, in the order the program adds them.
enum class Facility : std::uint8_t {
    SingleInstance,
    Dialog,
    Shell,
    Opener,
    Store,
    Notification,
    Updater,
    Autostart,
    DeepLink,
    WindowState,
};
std::string_view facility_name(Facility);

/// The one argument of a launch at login: such a program keeps its main
/// window hidden.
inline constexpr std::string_view kStartHiddenArgument = "--start-hidden";

/// A facility with the settings the program passes to it (empty when none).
struct FacilitySetup {
    Facility facility = Facility::SingleInstance;
    std::vector<std::string> args;       // launch-at-login arguments
    std::vector<std::string> denylist;   // window-state: labels never saved or restored
    std::uint32_t state_flags = 0;       // window-state: which parts of the geometry are kept
    // window-state: runs its file writes off the loop (they sync the file);
    // without it they run on the loop.
    std::function<void(std::function<void()> job)> run_blocking;
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(PhysicalPosition const&, PhysicalPosition const&) = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(LogicalSize const&, LogicalSize const&) = default;
};

/// A monitor's work area (the screen less panels and docks) in physical
/// pixels, and its scale factor.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double scale = 1.0;
    friend bool operator==(Monitor const&, Monitor const&) = default;
};

/// An application window (never an embedded view). Every query can fail; a
/// failed query counts as "no" for the callers.
class Window {
public:
    virtual ~Window();
    virtual std::string const& label() const = 0;
    virtual Result<bool> is_focused() const = 0;
    virtual Result<bool> is_fullscreen() const = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<void> set_position(PhysicalPosition) = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<bool> is_maximized() const = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    virtual Result<void> set_fullscreen(bool fullscreen) = 0;
    /// The size of the window's content, in logical pixels.
    virtual Result<void> set_size(LogicalSize) = 0;
    /// The monitor the window is on; nullopt when the window system cannot say.
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;
    /// Scales the window's page by `factor` (1 is the page's own size).
    virtual Result<void> set_zoom(double factor) = 0;
    /// The factor the page is scaled by, as the web view reports it.
    virtual Result<double> zoom() const = 0;
    /// Runs `script` in the window's page; `done` gets the script's value as
    /// JSON text, later, on the event-loop thread. Fails when the script
    /// cannot be sent.
    virtual Result<void> evaluate(std::string script, std::function<void(Result<std::string>)> done) = 0;
    /// Moves the keyboard focus into the window's page and pastes the
    /// clipboard there, as the user's paste keys would, so the page's own
    /// paste handling runs. Returns once the work is handed to the event-loop
    /// thread; fails only when it cannot be (the window is closed).
    virtual Result<void> paste() = 0;
    virtual Result<void> close() = 0;
};

enum class PageLoadPhase : std::uint8_t { Started, Finished };

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(LogicalPosition const&, LogicalPosition const&) = default;
};

/// A key press as the page would see it: `key` and `code` are the values of
/// the DOM's KeyboardEvent ("I", "KeyI"; "Tab", "Tab"), the flags its
/// modifier state. `title` is the page's document title at the press.
struct KeyPress {
    std::string key;
    std::string code;
    bool ctrl = false;
    bool meta = false;
    bool shift = false;
    bool alt = false;
    std::string title;
};

/// A page in an embedded view asking for a new window. `url` is the address
/// it asked for, as the web engine writes it; `page_url` is where the view's
/// top frame is at that moment, as the engine (not the page) knows it.
struct NewWindowRequest {
    std::string url;
    std::string page_url;
};

/// What the host hears from an embedded view. Every hook runs on the
/// event-loop thread, one call at a time, for as long as the view lives.
struct EmbeddedViewHooks {
    /// The page asked for a new window (window.open(), a link with target
    /// "_blank"): one call per request. No window is ever opened.
    std::function<void(NewWindowRequest const&)> on_new_window;
    /// A load of the top frame started or finished; `url` is the view's
    /// address at that moment.
    std::function<void(std::string const& url, PageLoadPhase phase)> on_page_load;
    /// The top frame's committed address changed: a new document was
    /// committed, or the document changed its address (history, fragment).
    /// Provisional addresses of a load not yet committed are not reported.
    std::function<void(std::string const& url)> on_address_changed;
    /// The document title changed.
    std::function<void(std::string const& title)> on_title_changed;
    /// The user pressed a mouse button in the view.
    std::function<void()> on_pressed;
    /// A key press reached the view, before its page; true keeps it from the page.
    std::function<bool(KeyPress const&)> on_key;
};

/// An outside page laid over a rectangle of an application window.
struct EmbeddedViewOptions {
    std::string label;
    std::string url;                 // the first page
    LogicalPosition position;        // in the window's page area
    LogicalSize size;
    /// Runs at the start of every document of the top frame. The view gets
    /// nothing else: no bridge to the back end.
    std::string init_script;
    EmbeddedViewHooks hooks;
};

/// A web view: a window's own page, or an embedded view. Calls may come from
/// any thread; the work is done on the event-loop thread, and a call returns
/// once the shell has taken it (it fails when it cannot, such as when the
/// view is closed).
class WebView {
public:
    virtual ~WebView();
    virtual std::string const& label() const = 0;
    /// The label of the window that holds the view.
    virtual std::string const& window_label() const = 0;
    /// Whether this is an embedded view rather than a window's own page.
    virtual bool embedded() const = 0;
    /// Places the view in its window, in logical pixels (fractions rounded).
    virtual Result<void> set_position(LogicalPosition) = 0;
    virtual Result<void> set_size(LogicalSize) = 0;
    virtual Result<void> set_visible(bool visible) = 0;
    virtual Result<void> navigate(std::string const& url) = 0;
    /// Scales the page by `factor` (1 is the page's own size).
    virtual Result<void> set_zoom(double factor) = 0;
    /// Runs `script` in the page without waiting for it.
    virtual Result<void> run_script(std::string const& script) = 0;
    /// Runs `script` in the page; `done` gets, later and on the event-loop
    /// thread, its completion value as JSON text ("null" for undefined), or
    /// the text of what it threw. `done` is not called when the view closes
    /// first.
    virtual Result<void> evaluate(std::string script, std::function<void(Result<std::string>)> done) = 0;
    /// Moves the keyboard focus into the page and pastes the clipboard
    /// there, as the user's paste keys would.
    virtual Result<void> paste() = 0;
    /// Closes the view; for a window's own page, the window.
    virtual Result<void> close() = 0;
};

/// A window's own page as a web view. It cannot be moved, resized or sent
/// elsewhere: those fail with a sentence; the rest goes to the window.
std::shared_ptr<WebView> window_page(std::shared_ptr<Window> window);

/// The web views of a shell that keeps its windows and its embedded views in
/// two maps by label: each window's page first, then the embedded views.
template <class Windows, class Embedded>
std::vector<std::shared_ptr<WebView>> webviews_of(Windows const& windows, Embedded const& embedded)
{
    std::vector<std::shared_ptr<WebView>> views;
    views.reserve(windows.size() + embedded.size());
    for (auto const& [label, window] : windows)
        views.push_back(window_page(window));
    for (auto const& [label, view] : embedded)
        views.push_back(view);
    return views;
}

/// The web view of `label` in such a shell's two maps, or null.
template <class Windows, class Embedded>
std::shared_ptr<WebView> webview_of(Windows const& windows, Embedded const& embedded, std::string const& label)
{
    if (auto window = windows.find(label); window != windows.end())
        return window_page(window->second);
    if (auto view = embedded.find(label); view != embedded.end())
        return view->second;
    return nullptr;
}

/// What a page's navigation handler decides for an address.
enum class Navigation : bool { Deny, Allow };

struct WindowBuildOptions {
    bool hidden = false;
    std::optional<std::string> init_script;     // top frame only
    std::function<Navigation(std::string const& url)> on_navigation;
    std::function<void(std::string const& url)> on_new_window;   // always refused
};

enum class WindowEventKind : std::uint8_t {
    Resized,
    Moved,
    CloseRequested,
    Destroyed,
    Focused,
    ScaleFactorChanged,
    DragDrop,
    ThemeChanged,
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Resized;
    bool focused = false;                         // for Focused: gained (true) or lost
    std::function<void()> prevent_close;          // for CloseRequested
};

struct PageLoad {
    std::string webview_label;
    std::string url;
    PageLoadPhase phase;
};

enum class RunEvent : std::uint8_t {
    Ready,
    ExitRequested,
    Exit,
    Other,
};

class Shell;

/// The handlers the program installs before the shell is built.
struct Handlers {
    std::function<bool(Shell&, IpcRequest&&)> invoke;
    std::function<Result<void>(Shell&)> setup;
    std::function<void(Shell&, std::string const& menu_id)> menu;
    std::function<void(Shell&, std::string const& label, WindowEvent const&)> window;
    std::function<void(Shell&, PageLoad const&)> page_load;
};

/// The application handle. Commands, tasks and handlers receive it; it stays
/// valid for the life of the process.
class Shell {
public:
    virtual ~Shell();

    /// The shell's name, for the start line and the shell's own messages.
    virtual std::string_view name() const = 0;

    // Building, before build() and run().
    virtual void add_facility(FacilitySetup setup) = 0;
    virtual void set_handlers(Handlers handlers) = 0;
    /// Registers state of type T; a second registration of the same type is a
    /// programming error and ends the process.
    template <class T>
    void manage(std::shared_ptr<T> value)
    {
        note_managed(state_type_name<T>());
        m_states.add<T>(std::move(value));
    }
    /// Looks up state registered with manage(); a missing type ends the process
    /// with "state() called before manage() for <type>".
    template <class T>
    T& state() const { return m_states.get<T>(); }
    template <class T>
    T* try_state() const { return m_states.find<T>(); }

    [[nodiscard]] virtual Result<void> build(ShellConfig const& context) = 0;
    /// Runs the event loop on the calling thread until the application exits;
    /// calls `on_run_event` for every run event. Returns the exit code.
    virtual int run(std::function<void(Shell&, RunEvent)> on_run_event) = 0;
    /// Asks the loop to exit: ExitRequested, then Exit, then run() returns.
    virtual void request_exit(int code) = 0;

    /// Runs `job` on the event-loop thread, after what was posted before.
    virtual void post(std::function<void()> job) = 0;
    virtual bool on_loop_thread() const = 0;

    /// Events to every page, or to the windows of one label.
    [[nodiscard]] virtual Result<void> emit(std::string const& event, Json const& payload) = 0;
    [[nodiscard]] virtual Result<void> emit_to(std::string const& label, std::string const& event, Json const& payload) = 0;
    /// Listens to events announced inside the shell (such as
    /// "deep-link://new-url"); the listener stays for the life of the shell.
    virtual void listen(std::string const& event, std::function<void(Json const& payload)> listener) = 0;
    /// A channel the page `webview_label` created for one call.
    virtual ChannelSender channel(std::string const& webview_label, std::uint32_t id) = 0;

    // Windows.
    virtual std::vector<std::string> window_labels() const = 0;
    virtual std::shared_ptr<Window> window(std::string const& label) const = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<Window>> build_window(WindowConfig const& config, WindowBuildOptions options) = 0;

    // Web views.
    /// Adds an embedded view to the window `parent` and returns once it is
    /// there. Fails when no window has that label, or a web view already has
    /// the view's label.
    [[nodiscard]] virtual Result<std::shared_ptr<WebView>> add_embedded_view(std::string const& parent,
        EmbeddedViewOptions options) = 0;
    /// Every web view: each window's own page and every embedded view.
    virtual std::vector<std::shared_ptr<WebView>> webviews() const = 0;
    /// The web view of `label` (compared byte for byte), or null.
    virtual std::shared_ptr<WebView> webview(std::string const& label) const = 0;

    // Monitors.
    /// Where the mouse pointer is, in physical pixels of the whole desktop.
    virtual Result<PhysicalPosition> pointer_position() const = 0;
    virtual std::optional<Monitor> monitor_at(PhysicalPosition point) const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;

    // Facilities; each is present once the shell is built.
    virtual MenuFacility& menus() = 0;
    virtual TrayFacility& tray() = 0;
    virtual DialogFacility& dialogs() = 0;
    virtual OpenerFacility& opener() = 0;
    virtual DeepLinkFacility& deep_links() = 0;
    virtual StoreFacility& store() = 0;
    virtual WindowStateFacility& window_state() = 0;
    virtual UpdaterFacility& updater() = 0;
    virtual CapabilityFacility& capabilities() = 0;
    virtual ClipboardFacility& clipboard() = 0;
    virtual ShareSheetFacility& share_sheet() = 0;

    /// The process arguments the shell was started with (program name excluded).
    virtual std::vector<std::string> const& args() const = 0;
    /// The context given to build(); only valid afterwards.
    virtual ShellConfig const& context() const = 0;

protected:
    /// Lets an implementation record registrations in its trace.
    virtual void note_managed(std::string_view type_name);

private:
    StateRegistry m_states;
};

} // namespace quorval::shell
