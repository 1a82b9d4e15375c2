/*
 * Runs a shell without a display: windows and embedded views are plain objects that log requests,
 * and a job queue takes the place of a native event loop. build() stores the configuration, run()
 * works through the queue until an exit code is set, and run_pending() empties it without waiting.
 * invoke() wraps a page's call in an IpcRequest and brings it to deliver() on the loop thread,
 * where permissions are checked before the invoke handler sees it. Windows, views and the shell
 * have a mutex each, and callbacks are made after it is released.
 */
#include "shell/memory_shell.h"

#include <fmt/format.h>

namespace quorval::shell {

MemoryWindow::MemoryWindow(std::string label, bool visible)
    : m_label(std::move(label))
    , m_visible(visible)
{
}

// Expects m_mutex to be held by the caller. The entry is looked up and not removed, so an
// operation set to fail goes on failing.
std::optional<std::string> MemoryWindow::failure(std::string const& operation) const
{
    auto it = m_failures.find(operation);
    if (it == m_failures.end())
        return std::nullopt;
    return it->second;
}

void MemoryWindow::request(std::string entry) { m_requests.push_back(std::move(entry)); }

// Returns from the enclosing method when the named operation is set to fail. It reads m_failures,
// so it belongs after the lock, and in front of the assignment that the failure has to prevent.
#define QV_MEMORY_WINDOW_FAILS(operation)                  \
    if (auto failed = failure(operation))                  \
        return std::unexpected(*failed);

Result<bool> MemoryWindow::is_focused() const
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("is_focused")
    return m_focused;
}

Result<bool> MemoryWindow::is_fullscreen() const
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("is_fullscreen")
    return m_fullscreen;
}

Result<bool> MemoryWindow::is_visible() const
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("is_visible")
    return m_visible;
}

Result<PhysicalPosition> MemoryWindow::outer_position() const
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("outer_position")
    return m_position;
}

// The request is logged before the failure check and the position stored after it. A failing call
// therefore appears in requests() while outer_position() keeps the old value; show(), hide() and
// set_size() follow the same order.
Result<void> MemoryWindow::set_position(PhysicalPosition position)
{
    std::lock_guard lock(m_mutex);
    request(fmt::format("set_position {},{}", position.x, position.y));
    QV_MEMORY_WINDOW_FAILS("set_position")
    m_position = position;
    return {};
}

Result<void> MemoryWindow::set_focus()
{
    std::lock_guard lock(m_mutex);
    request("set_focus");
    QV_MEMORY_WINDOW_FAILS("set_focus")
    m_focused = true;
    return {};
}

Result<void> MemoryWindow::show()
{
    std::lock_guard lock(m_mutex);
    request("show");
    QV_MEMORY_WINDOW_FAILS("show")
    m_visible = true;
    return {};
}

Result<void> MemoryWindow::hide()
{
    std::lock_guard lock(m_mutex);
    request("hide");
    QV_MEMORY_WINDOW_FAILS("hide")
    m_visible = false;
    return {};
}

Result<void> MemoryWindow::unminimize()
{
    std::lock_guard lock(m_mutex);
    request("unminimize");
    QV_MEMORY_WINDOW_FAILS("unminimize")
    m_minimized = false;
    return {};
}

Result<void> MemoryWindow::minimize()
{
    std::lock_guard lock(m_mutex);
    request("minimize");
    QV_MEMORY_WINDOW_FAILS("minimize")
    m_minimized = true;
    return {};
}

Result<bool> MemoryWindow::is_maximized() const
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("is_maximized")
    return m_maximized;
}

Result<void> MemoryWindow::maximize()
{
    std::lock_guard lock(m_mutex);
    request("maximize");
    QV_MEMORY_WINDOW_FAILS("maximize")
    m_maximized = true;
    return {};
}

Result<void> MemoryWindow::unmaximize()
{
    std::lock_guard lock(m_mutex);
    request("unmaximize");
    QV_MEMORY_WINDOW_FAILS("unmaximize")
    m_maximized = false;
    return {};
}

Result<void> MemoryWindow::set_fullscreen(bool fullscreen)
{
    std::lock_guard lock(m_mutex);
    request(fmt::format("set_fullscreen {}", fullscreen));
    QV_MEMORY_WINDOW_FAILS("set_fullscreen")
    m_fullscreen = fullscreen;
    return {};
}

Result<void> MemoryWindow::set_size(LogicalSize size)
{
    std::lock_guard lock(m_mutex);
    request(fmt::format("set_size {}x{}", size.width, size.height));
    QV_MEMORY_WINDOW_FAILS("set_size")
    m_size = size;
    return {};
}

Result<std::optional<Monitor>> MemoryWindow::current_monitor() const
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("current_monitor")
    return m_monitor;
}

// Logged with four decimals, so 1.1 reads "set_zoom 1.1000" in requests(), while zoom() returns
// the factor as given.
Result<void> MemoryWindow::set_zoom(double factor)
{
    std::lock_guard lock(m_mutex);
    request(fmt::format("set_zoom {:.4f}", factor));
    QV_MEMORY_WINDOW_FAILS("set_zoom")
    m_zoom = factor;
    return {};
}

Result<double> MemoryWindow::zoom() const
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("zoom")
    return m_zoom;
}

// The script goes to scripts(), not requests(). On success `done` runs before this returns, on the
// calling thread and without the lock, with the JSON text "null"; on failure the error is returned
// and `done` is not called.
Result<void> MemoryWindow::evaluate(std::string script, std::function<void(Result<std::string>)> done)
{
    {
        std::lock_guard lock(m_mutex);
        QV_MEMORY_WINDOW_FAILS("evaluate")
        m_scripts.push_back(std::move(script));
    }
    // A page without a display has nothing to measure.
    if (done)
        done(std::string("null"));
    return {};
}

Result<void> MemoryWindow::paste()
{
    std::lock_guard lock(m_mutex);
    QV_MEMORY_WINDOW_FAILS("paste")
    request("paste");
    return {};
}

// Notes the wish to close and nothing more. The window stays in the shell until destroy_window()
// removes it.
Result<void> MemoryWindow::close()
{
    std::lock_guard lock(m_mutex);
    request("close");
    QV_MEMORY_WINDOW_FAILS("close")
    m_close_requested = true;
    return {};
}

#undef QV_MEMORY_WINDOW_FAILS

// Puts the window in a state directly, as the window system might, so there is no log entry and a
// failure set for "set_focus" does not apply. mark_fullscreen() and mark_maximized() work alike.
void MemoryWindow::set_focused(bool focused)
{
    std::lock_guard lock(m_mutex);
    m_focused = focused;
}

void MemoryWindow::mark_fullscreen(bool fullscreen)
{
    std::lock_guard lock(m_mutex);
    m_fullscreen = fullscreen;
}

void MemoryWindow::mark_maximized(bool maximized)
{
    std::lock_guard lock(m_mutex);
    m_maximized = maximized;
}

void MemoryWindow::set_monitor(std::optional<Monitor> monitor)
{
    std::lock_guard lock(m_mutex);
    m_monitor = monitor;
}

bool MemoryWindow::close_requested() const
{
    std::lock_guard lock(m_mutex);
    return m_close_requested;
}

bool MemoryWindow::minimized() const
{
    std::lock_guard lock(m_mutex);
    return m_minimized;
}

std::vector<std::string> MemoryWindow::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void MemoryWindow::clear_requests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void MemoryWindow::fail(std::string operation, std::string error)
{
    std::lock_guard lock(m_mutex);
    m_failures[std::move(operation)] = std::move(error);
}

std::vector<std::string> MemoryWindow::scripts() const
{
    std::lock_guard lock(m_mutex);
    return m_scripts;
}

// Position and size are read from m_options, because the parameter has been moved from by then.
// This relies on m_options being declared before them in the class, since members are initialised
// in declaration order.
MemoryEmbeddedView::MemoryEmbeddedView(MemoryShell& shell, std::string window_label, EmbeddedViewOptions options)
    : m_shell(shell)
    , m_window_label(std::move(window_label))
    , m_options(std::move(options))
    , m_position(m_options.position)
    , m_size(m_options.size)
{
}

// The common gate of the view's operations: it logs the request, refuses it if the view is closed,
// then looks for a set failure. It releases the lock on return, so callers lock again to store
// their change.
Result<void> MemoryEmbeddedView::take(std::string entry, std::string const& operation)
{
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(entry));
    if (m_closed)
        return std::unexpected(std::string("The view is closed."));
    if (auto failed = m_failures.find(operation); failed != m_failures.end())
        return std::unexpected(failed->second);
    return {};
}

Result<void> MemoryEmbeddedView::set_position(LogicalPosition position)
{
    QV_TRY(take(fmt::format("set_position {},{}", position.x, position.y), "set_position"));
    std::lock_guard lock(m_mutex);
    m_position = position;
    return {};
}

Result<void> MemoryEmbeddedView::set_size(LogicalSize size)
{
    QV_TRY(take(fmt::format("set_size {}x{}", size.width, size.height), "set_size"));
    std::lock_guard lock(m_mutex);
    m_size = size;
    return {};
}

Result<void> MemoryEmbeddedView::set_visible(bool visible)
{
    // Show and hide are separate operation names, so a failure set for "hide" leaves
    // set_visible(true) working.
    QV_TRY(take(visible ? "show" : "hide", visible ? "show" : "hide"));
    std::lock_guard lock(m_mutex);
    m_visible = visible;
    return {};
}

// Success means that the load was queued. address() keeps the old value until the loop runs the
// job that load() posts.
Result<void> MemoryEmbeddedView::navigate(std::string const& url)
{
    QV_TRY(take("navigate " + url, "navigate"));
    load(url);
    return {};
}

Result<void> MemoryEmbeddedView::set_zoom(double factor)
{
    QV_TRY(take(fmt::format("set_zoom {}", factor), "set_zoom"));
    std::lock_guard lock(m_mutex);
    m_zoom = factor;
    return {};
}

Result<void> MemoryEmbeddedView::run_script(std::string const& script)
{
    return take("run_script " + script, "run_script");
}

// When take() refuses, its error is returned and `done` is dropped uncalled. Without a callback
// the call is just logged. With one, the answer is either kept for finish_evaluations() or posted,
// so it does not run inside this call.
Result<void> MemoryEmbeddedView::evaluate(std::string script, std::function<void(Result<std::string>)> done)
{
    QV_TRY(take("evaluate " + script, "evaluate"));
    if (!done)
        return {};
    {
        std::lock_guard lock(m_mutex);
        if (m_holding) {
            m_held.push_back(std::move(done));
            return {};
        }
    }
    m_shell.post([done = std::move(done)] { done(std::string("null")); });
    return {};
}

Result<void> MemoryEmbeddedView::paste()
{
    return take("paste", "paste");
}

// A second close() fails in take(), because the first has set m_closed. Held callbacks are
// discarded without being called.
Result<void> MemoryEmbeddedView::close()
{
    QV_TRY(take("close", "close"));
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_held.clear();
    }
    // Called after the view's lock is released, so the view's mutex and the shell's are not held
    // together here.
    m_shell.forget_embedded_view(m_options.label);
    return {};
}

// The job holds a shared_ptr to the view, which keeps it alive until the loop gets there.
// shared_from_this() needs an owner that already exists, so the constructor cannot call this;
// add_embedded_view() does it afterwards.
void MemoryEmbeddedView::load(std::string const& url)
{
    m_shell.post([self = shared_from_this(), url] {
        auto const& hooks = self->m_options.hooks;
        // Asked when the job runs, not when it was posted, so a view closed in between stays
        // silent.
        if (self->closed())
            return;
        {
            // Stored before the hooks run, so address() called from a hook gives the new URL; the
            // scope keeps the lock away from the hooks.
            std::lock_guard lock(self->m_mutex);
            self->m_address = url;
        }
        if (hooks.on_page_load)
            hooks.on_page_load(url, PageLoadPhase::Started);
        if (hooks.on_address_changed)
            hooks.on_address_changed(url);
        if (hooks.on_page_load)
            hooks.on_page_load(url, PageLoadPhase::Finished);
    });
}

void MemoryEmbeddedView::change_address(std::string const& url)
{
    m_shell.post([self = shared_from_this(), url] {
        if (self->closed())
            return;
        {
            std::lock_guard lock(self->m_mutex);
            self->m_address = url;
        }
        if (self->m_options.hooks.on_address_changed)
            self->m_options.hooks.on_address_changed(url);
    });
}

// The hook is told about the request; no window is created here. As in change_title() and press(),
// nothing happens if the view is closed by the time the job runs.
void MemoryEmbeddedView::open_window(NewWindowRequest request)
{
    m_shell.post([self = shared_from_this(), request = std::move(request)] {
        if (!self->closed() && self->m_options.hooks.on_new_window)
            self->m_options.hooks.on_new_window(request);
    });
}

void MemoryEmbeddedView::change_title(std::string const& title)
{
    m_shell.post([self = shared_from_this(), title] {
        if (!self->closed() && self->m_options.hooks.on_title_changed)
            self->m_options.hooks.on_title_changed(title);
    });
}

void MemoryEmbeddedView::press()
{
    m_shell.post([self = shared_from_this()] {
        if (!self->closed() && self->m_options.hooks.on_pressed)
            self->m_options.hooks.on_pressed();
    });
}

// Unlike the simulated page events above, this runs the hook at once on the calling thread,
// because the caller needs its answer. False means a closed view, no hook, or a hook that returned
// false.
bool MemoryEmbeddedView::key(KeyPress const& press)
{
    if (closed() || !m_options.hooks.on_key)
        return false;
    return m_options.hooks.on_key(press);
}

std::string MemoryEmbeddedView::address() const
{
    std::lock_guard lock(m_mutex);
    return m_address;
}

// The shell calls this after removing the view from its map, so unlike close() it neither logs a
// request nor calls forget_embedded_view().
void MemoryEmbeddedView::window_gone()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_held.clear();
}

std::vector<std::string> MemoryEmbeddedView::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void MemoryEmbeddedView::clear_requests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

LogicalPosition MemoryEmbeddedView::position() const
{
    std::lock_guard lock(m_mutex);
    return m_position;
}

LogicalSize MemoryEmbeddedView::size() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

bool MemoryEmbeddedView::visible() const
{
    std::lock_guard lock(m_mutex);
    return m_visible;
}

double MemoryEmbeddedView::zoom() const
{
    std::lock_guard lock(m_mutex);
    return m_zoom;
}

bool MemoryEmbeddedView::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void MemoryEmbeddedView::fail(std::string operation, std::string error)
{
    std::lock_guard lock(m_mutex);
    m_failures[std::move(operation)] = std::move(error);
}

void MemoryEmbeddedView::hold_evaluations()
{
    std::lock_guard lock(m_mutex);
    m_holding = true;
}

void MemoryEmbeddedView::finish_evaluations(Result<std::string> const& result)
{
    std::vector<std::function<void(Result<std::string>)>> held;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out so the callbacks run without the lock, in the order they were held. One that
        // evaluates again is not held, because m_holding is already false.
        held.swap(m_held);
        m_holding = false;
    }
    for (auto& done : held)
        done(result);
}

bool CallResult::wait_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->mutex);
    // An answer that came before the wait is seen at once, since the predicate reads the flag.
    // False means the timeout passed with no answer.
    return m_state->cv.wait_for(lock, timeout, [&] { return m_state->done; });
}

bool CallResult::ok() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->ok;
}

// The reference outlives the lock, so read it after wait_for() has returned true; the responder
// accepts one answer, so the value does not change after that.
Json const& CallResult::value() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
}

MemoryShell::MemoryShell(std::vector<std::string> args)
    : m_args(std::move(args))
{
}

MemoryShell::~MemoryShell() = default;

// Takes the lock itself, which is why the other methods call it before locking m_mutex.
void MemoryShell::record(std::string entry)
{
    std::lock_guard lock(m_mutex);
    m_trace.push_back(std::move(entry));
}

void MemoryShell::note_managed(std::string_view type_name)
{
    record(fmt::format("manage {}", type_name));
}

void MemoryShell::add_facility(FacilitySetup setup)
{
    record(fmt::format("facility {}", facility_name(setup.facility)));
    std::lock_guard lock(m_mutex);
    m_facilities.push_back(std::move(setup));
}

std::optional<FacilitySetup> MemoryShell::facility(Facility which) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& f : m_facilities) {
        if (f.facility == which)
            return f;
    }
    return std::nullopt;
}

void MemoryShell::set_handlers(Handlers handlers)
{
    record("handlers");
    m_handlers = std::move(handlers);
}

Result<void> MemoryShell::build(ShellConfig const& context)
{
    record("build");
    // Stored before take_launch_link(), which reads the link schemes from the context.
    m_context = context;
    m_facilities_impl.take_launch_link(m_args);
    return {};
}

int MemoryShell::run(std::function<void(Shell&, RunEvent)> on_run_event)
{
    // Done before setup, so that setup already counts as running on the loop thread and an
    // invoke() from it is delivered directly.
    adopt_loop_thread();
    record("run");
    if (m_handlers.setup) {
        auto setup = m_handlers.setup(*this);
        if (!setup.has_value()) {
            std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
            // A failed setup ends here: on_run_event hears nothing, and the trace has "run" but no
            // "exit".
            return 1;
        }
    }
    if (on_run_event)
        on_run_event(*this, RunEvent::Ready);
    int code = 0;
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_jobs.empty() || m_exit_code.has_value(); });
        // The exit code counts once the queue is empty. With three jobs queued and request_exit(2)
        // called, the three still run, along with what they post, and then 2 is returned. The wait
        // ends for a job or an exit code, so with no jobs the code is set.
        if (m_jobs.empty()) {
            code = *m_exit_code;
            break;
        }
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Unlocked before the job runs, since jobs may post others or call the shell, which takes
        // this lock.
        lock.unlock();
        job();
    }
    if (on_run_event) {
        on_run_event(*this, RunEvent::ExitRequested);
        on_run_event(*this, RunEvent::Exit);
    }
    record("exit");
    return code;
}

// The first code wins: request_exit(1) followed by request_exit(0) ends the run with 1.
void MemoryShell::request_exit(int code)
{
    std::lock_guard lock(m_mutex);
    if (!m_exit_code)
        m_exit_code = code;
    m_cv.notify_all();
}

void MemoryShell::post(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_cv.notify_all();
}

bool MemoryShell::on_loop_thread() const
{
    std::lock_guard lock(m_mutex);
    return m_loop_thread == std::this_thread::get_id();
}

void MemoryShell::adopt_loop_thread()
{
    std::lock_guard lock(m_mutex);
    m_loop_thread = std::this_thread::get_id();
}

// Does not wait and ignores the exit code. Jobs posted by a job run in the same call: two queued
// jobs, the first of which posts a third, give 3.
std::size_t MemoryShell::run_pending()
{
    std::size_t ran = 0;
    for (;;) {
        std::unique_lock lock(m_mutex);
        if (m_jobs.empty())
            return ran;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        ++ran;
    }
}

// The event goes to the event list and the observer; the listeners registered with listen() are
// reached through announce() instead. A target of nullopt marks an event that was not addressed to
// one label.
Result<void> MemoryShell::emit(std::string const& event, Json const& payload)
{
    EmittedEvent emitted { event, std::nullopt, payload };
    Observer observer;
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(emitted);
        // Copied under the lock and called outside it, so the observer can read the shell from its
        // callback.
        observer = m_observer;
    }
    if (observer.on_event)
        observer.on_event(emitted);
    return {};
}

Result<void> MemoryShell::emit_to(std::string const& label, std::string const& event, Json const& payload)
{
    EmittedEvent emitted { event, label, payload };
    Observer observer;
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(emitted);
        observer = m_observer;
    }
    if (observer.on_event)
        observer.on_event(emitted);
    return {};
}

void MemoryShell::listen(std::string const& event, std::function<void(Json const& payload)> listener)
{
    record(fmt::format("listen {}", event));
    std::lock_guard lock(m_mutex);
    m_listeners[event].push_back(std::move(listener));
}

// Runs the listeners on the calling thread from a copy of the list. One that calls listen() for
// the same event thus does not disturb the loop, and the new listener hears the next announcement.
void MemoryShell::announce(std::string const& event, Json const& payload)
{
    std::vector<std::function<void(Json const&)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_listeners.find(event); it != m_listeners.end())
            listeners = it->second;
    }
    for (auto const& listener : listeners)
        listener(payload);
}

ChannelSender MemoryShell::channel(std::string const& webview_label, std::uint32_t id)
{
    // The sender captures the shell by pointer, so it must not be used after the shell is gone.
    return ChannelSender(id, webview_label, [this, webview_label, id](Json const& message) {
        ChannelMessage sent { webview_label, id, message };
        Observer observer;
        {
            std::lock_guard lock(m_mutex);
            m_channel_messages.push_back(sent);
            observer = m_observer;
        }
        if (observer.on_channel_message)
            observer.on_channel_message(sent);
        return true;
    });
}

std::vector<std::string> MemoryShell::window_labels() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    for (auto const& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

std::shared_ptr<Window> MemoryShell::window(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::shared_ptr<MemoryWindow> MemoryShell::memory_window(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

Result<PhysicalPosition> MemoryShell::pointer_position() const
{
    std::lock_guard lock(m_mutex);
    if (!m_pointer)
        return std::unexpected(std::string("the pointer position is not known"));
    return *m_pointer;
}

// The left and top edges belong to a monitor, the right and bottom do not. With x 1920 and width
// 1920, a point at 1920 gives 0 and one at 3839 gives 1919, both inside; 3840 gives 1920 and is
// outside. Where monitors overlap, the one added first is returned.
std::optional<Monitor> MemoryShell::monitor_at(PhysicalPosition point) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& monitor : m_monitors) {
        bool const inside_x = point.x >= monitor.x && point.x - monitor.x < monitor.width;
        bool const inside_y = point.y >= monitor.y && point.y - monitor.y < monitor.height;
        if (inside_x && inside_y)
            return monitor;
    }
    return std::nullopt;
}

std::optional<Monitor> MemoryShell::primary_monitor() const
{
    std::lock_guard lock(m_mutex);
    if (m_monitors.empty())
        return std::nullopt;
    return m_monitors.front();
}

void MemoryShell::set_pointer(std::optional<PhysicalPosition> position)
{
    std::lock_guard lock(m_mutex);
    m_pointer = position;
}

void MemoryShell::add_monitor(Monitor monitor)
{
    std::lock_guard lock(m_mutex);
    m_monitors.push_back(monitor);
}

// A planned failure is checked first and stays for later attempts. The lock is held from the
// duplicate check to the insertion, so two threads cannot both create one label.
Result<std::shared_ptr<Window>> MemoryShell::build_window(WindowConfig const& config, WindowBuildOptions options)
{
    record(fmt::format("build_window {}", config.label));
    std::lock_guard lock(m_mutex);
    if (auto failure = m_build_failures.find(config.label); failure != m_build_failures.end())
        return std::unexpected(failure->second);
    if (m_windows.contains(config.label))
        return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
    auto window = std::make_shared<MemoryWindow>(config.label, config.visible && !options.hidden);
    // Goes through the normal setter, so the new window's requests() already holds one
    // "set_fullscreen" entry.
    window->set_fullscreen(config.fullscreen);
    m_windows.emplace(config.label, window);
    return window;
}

Result<std::shared_ptr<WebView>> MemoryShell::add_embedded_view(std::string const& parent, EmbeddedViewOptions options)
{
    record(fmt::format("add_embedded_view {} {} {} {},{} {}x{}", parent, options.label, options.url, options.position.x,
        options.position.y, options.size.width, options.size.height));
    // Declared outside the locked scope, because load() below posts a job and post() locks
    // m_mutex.
    std::shared_ptr<MemoryEmbeddedView> view;
    {
        std::lock_guard lock(m_mutex);
        if (auto failure = m_build_failures.find(options.label); failure != m_build_failures.end())
            return std::unexpected(failure->second);
        if (!m_windows.contains(parent))
            return std::unexpected(fmt::format("no window has the label `{}`", parent));
        // A view may take neither a window's label nor another view's.
        if (m_windows.contains(options.label) || m_embedded.contains(options.label))
            return std::unexpected(fmt::format("a web view with the label `{}` already exists", options.label));
        auto const label = options.label;
        view = std::make_shared<MemoryEmbeddedView>(*this, parent, std::move(options));
        m_embedded.emplace(label, view);
    }
    view->load(view->options().url);
    return std::static_pointer_cast<WebView>(view);
}

std::vector<std::shared_ptr<WebView>> MemoryShell::webviews() const
{
    std::lock_guard lock(m_mutex);
    return webviews_of(m_windows, m_embedded);
}

std::shared_ptr<WebView> MemoryShell::webview(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    return webview_of(m_windows, m_embedded, label);
}

std::shared_ptr<MemoryEmbeddedView> MemoryShell::memory_embedded_view(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_embedded.find(label);
    return it == m_embedded.end() ? nullptr : it->second;
}

void MemoryShell::forget_embedded_view(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    m_embedded.erase(label);
}

void MemoryShell::fail_window_build(std::string label, std::string error)
{
    std::lock_guard lock(m_mutex);
    m_build_failures[std::move(label)] = std::move(error);
}

void MemoryShell::raise_window_event(std::string const& label, WindowEvent const& event)
{
    if (m_handlers.window)
        m_handlers.window(*this, label, event);
}

// Takes the window and its views out under the lock, then marks the views closed and raises
// Destroyed without it. A handler that looks the label up finds no window, and the event is raised
// for an unknown label too.
void MemoryShell::destroy_window(std::string const& label)
{
    std::vector<std::shared_ptr<MemoryEmbeddedView>> children;
    {
        std::lock_guard lock(m_mutex);
        m_windows.erase(label);
        for (auto it = m_embedded.begin(); it != m_embedded.end();) {
            if (it->second->window_label() == label) {
                children.push_back(it->second);
                it = m_embedded.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The views went with their window; what still holds one hears that it is closed.
    for (auto const& child : children)
        child->window_gone();
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    raise_window_event(label, destroyed);
}

void MemoryShell::set_observer(Observer observer)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

std::vector<std::string> MemoryShell::trace() const
{
    std::lock_guard lock(m_mutex);
    return m_trace;
}

std::vector<EmittedEvent> MemoryShell::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

void MemoryShell::clear_events()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::vector<ChannelMessage> MemoryShell::channel_messages() const
{
    std::lock_guard lock(m_mutex);
    return m_channel_messages;
}

void MemoryShell::deliver(IpcRequest request)
{
    auto const command = request.command;
    bool const own_page = request.origin == kAppOrigin;
    // The permission check comes before the handler, so a refused command gets the refusal whether
    // or not it exists.
    if (!m_permissions.allows(command, request.window_label, request.webview_label, own_page, request.origin)) {
        request.responder.reject(Json(acl_refusal(command)));
        return;
    }
    // A granted facility command still ends here: this shell has no native
    // windows, menus or dialogs for a page to drive.
    if (command.starts_with("plugin:")) {
        request.responder.reject(Json(fmt::format("Command {} is not supported by this shell", command)));
        return;
    }
    // A copy shares the answer with the request's responder. If the handler declines, this copy
    // rejects the call; if it had answered already, that answer stands.
    auto responder = request.responder;
    bool const handled = m_handlers.invoke && m_handlers.invoke(*this, std::move(request));
    if (!handled)
        responder.reject(Json(fmt::format("Command {} not found", command)));
}

// The callback holds the shared state, so an answer may arrive after the caller has let its
// CallResult go. Called on the loop thread, the request is delivered before this returns; an
// answer that depends on a posted job cannot come while that thread sits in wait_for().
CallResult MemoryShell::invoke(std::string const& webview_label, std::string const& command, Payload payload,
    Headers headers, std::string origin)
{
    CallResult result;
    invoke(webview_label, command, std::move(payload), std::move(headers),
        [state = result.m_state](bool ok, Json value) {
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->ok = ok;
            state->value = std::move(value);
            state->cv.notify_all();
        },
        std::move(origin));
    return result;
}

void MemoryShell::invoke(std::string const& webview_label, std::string const& command, Payload payload,
    Headers headers, std::function<void(bool ok, Json value)> on_answer, std::string origin)
{
    IpcRequest request;
    request.webview_label = webview_label;
    request.window_label = webview_label;
    request.origin = std::move(origin);
    request.command = command;
    request.payload = std::move(payload);
    request.headers = std::move(headers);
    request.responder = Responder(std::move(on_answer));
    // On the loop thread the request is delivered now, ahead of queued jobs; from elsewhere it
    // waits its turn.
    if (on_loop_thread()) {
        deliver(std::move(request));
    } else {
        post([this, request = std::move(request)]() mutable { deliver(std::move(request)); });
    }
}

} // namespace quorval::shell
