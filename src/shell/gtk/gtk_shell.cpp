/*
 * Runs a GTK main loop and puts the application's windows, page events, script calls and desktop
 * facilities on top of it. ShellCore holds the state, and GtkShell is a thin front that forwards
 * to it. The order is construct, add facilities and handlers, build, then run, with build and run
 * on the same thread. Work from other threads enters through post, which queues jobs that an idle
 * source drains on the loop. The window maps, the job queue and the back-end listeners each have
 * their own mutex, which is released before handlers, listeners or jobs run, because these may
 * call back into the shell.
 */
#include "shell/gtk/gtk_shell.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/crash.h"
#include "base/log.h"
#include "platform/app_dirs.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/embedded_assets.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/memory_shell.h"

namespace quorval::shell {

namespace gtk {

static constexpr std::string_view kGtkShellLogTarget = "orvantis_lib::shell";

// Jobs run in batches so a flood of posts cannot keep input and drawing
// waiting; what is left runs on the next turn of the loop.
static constexpr int kJobBatch = 64;

Result<void> GtkCapabilities::add_capability(Capability capability)
{
    return m_core.add_capability(capability);
}

ShellCore::ShellCore(GtkShell& shell, std::vector<std::string> args, GtkShell::Options options)
    : m_shell(shell)
    , m_args(std::move(args))
    , m_options(std::move(options))
{
}

// Teardown order matters: first the queue is closed so nothing new can be scheduled, then the idle
// source goes, because its callback holds a raw pointer to this object, and only then the windows
// and the web context.
ShellCore::~ShellCore()
{
    close_jobs();
    if (m_idle_source != 0)
        g_source_remove(m_idle_source);
    // Windows go without raising their events: the handlers belong to an
    // application that has already ended.
    std::map<std::string, std::shared_ptr<GtkAppWindow>> windows;
    std::map<std::string, std::shared_ptr<GtkEmbeddedView>> embedded;
    {
        // Swapping the maps empties the shell's own view of its windows at once. If destroying a
        // widget still leads to window_destroyed, the label is not found there and no Destroyed
        // event is raised.
        std::lock_guard lock(m_windows_mutex);
        windows.swap(m_windows);
        embedded.swap(m_embedded);
    }
    // GTK may only be touched from the thread that runs it, so on another thread the widgets are
    // left alone and just the shared pointers are dropped.
    if (on_loop_thread()) {
        for (auto& [label, view] : embedded)
            view->window_gone();
        for (auto& [label, window] : windows) {
            // The widget pointer is read before detach and used after it, so these lines must keep
            // their order.
            auto* widget = window->gtk_window();
            window->detach();
            if (widget != nullptr)
                gtk_widget_destroy(GTK_WIDGET(widget));
        }
    }
    if (m_web_context != nullptr)
        g_object_unref(m_web_context);
}

static std::string origin_of(std::string const& url)
{
    auto const scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url;
    auto const path = url.find('/', scheme_end + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

// Returns a new reference that the caller must release. Storage goes to disk only when both the
// data folder and the cache folder are known; otherwise it falls back to a manager that writes
// nothing, so a missing folder costs persistence but does not stop the start.
static WebKitWebsiteDataManager* website_data_manager(ShellConfig const& context, bool ephemeral)
{
    if (!ephemeral) {
        auto const dirs = platform::AppDirs::current();
        auto data = dirs.shell_local_data_dir(context.identifier);
        if (data.has_value() && dirs.cache) {
            auto const data_dir = (*data / "webview").string();
            auto const cache_dir = (*dirs.cache / context.identifier / "webview").string();
            return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
        }
        log::warn(kGtkShellLogTarget, "no folder for web data; pages keep their storage in memory only");
    }
    return webkit_website_data_manager_new_ephemeral();
}

// Prepares everything that windows depend on. m_built is set last, so build_window refuses until
// the context, the schemes and the facilities exist, and a second build after a successful one is
// an error.
Result<void> ShellCore::build(ShellConfig const& context)
{
    if (m_built)
        return std::unexpected(std::string("the shell is already built"));
    m_context = context;
    // A configuration that brings its own assets keeps them; the embedded ones fill in only when
    // it has none.
    if (m_context.assets.size() == 0)
        add_embedded_assets(m_context.assets);
    // Unlike gtk_init, the checking form reports a missing display instead of ending the process,
    // so the caller gets an error it can handle.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display"));
    // Recorded before the facilities open, since on_loop_thread decides from then on whether work
    // runs directly or is posted.
    m_loop_thread.store(std::this_thread::get_id());
    // An explicit address wins over the one in the context, which is used only when the
    // development server was asked for without an address.
    if (m_options.dev_server && m_options.dev_url.empty())
        m_options.dev_url = m_context.dev_url;
    // This is the value is_own_origin compares with, so it must be a bare origin without a path.
    // It follows the same choice as page_url_for: the development address if there is one, else
    // the packed application.
    m_own_origin = m_options.dev_url.empty() ? std::string(kAppOrigin) : origin_of(m_options.dev_url);

    auto* manager = website_data_manager(m_context, m_options.ephemeral_web_data);
    m_web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The web context holds its own reference to the manager, so the one received here is given
    // back.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(*this, m_web_context);
    open_facilities();
    m_built = true;
    return {};
}

// The desktop facilities, with the settings the program added them with.
// The store and the window state share the shell's data folder.
void ShellCore::open_facilities()
{
    // The folder chosen here is shared by the store and the window state, so both move to the
    // temporary folder together when the data folder is not available.
    auto const dirs = platform::AppDirs::current();
    auto folder = dirs.shell_data_dir(platform::kShellIdentifier);
    if (!folder.has_value()) {
        log::warn(kGtkShellLogTarget, "no data folder for the shell; its store and window state live in the temporary folder",
            { { "error", folder.error() } });
        folder = dirs.temp / platform::kShellIdentifier;
    }
    m_store = std::make_unique<desktop::JsonStore>(*folder);

    // Links that arrive later are announced to the back-end listeners. The callback captures this,
    // so the facility must not outlive the core.
    m_deep_links = std::make_unique<desktop::DesktopDeepLinks>(desktop::DesktopDeepLinks::schemes_from(m_context),
        [this](std::string const& event, Json const& payload) {
            if (!m_taking_start_link)
                announce(event, payload);
        });
    // A link the program was started with only becomes the current link: the
    // setup hook routes it once its listener exists, and a listener that
    // came earlier must not route it a second time.
    m_taking_start_link = true;
    m_deep_links->take_start_arguments(m_args);
    m_taking_start_link = false;

    // Without flags of its own the facility keeps what the program restores:
    // everything but the decorations.
    static constexpr std::uint32_t kDefaultFlags
        = kStateSize | kStatePosition | kStateMaximized | kStateVisible | kStateFullscreen;
    // A facility that was not added still gets opened with an empty setup. Zero state flags mean
    // "not chosen" and select the defaults, so zero cannot be used to ask for restoring nothing.
    auto const window_state = facility(Facility::WindowState).value_or(FacilitySetup {});
    m_window_state.open(*folder / desktop::kWindowStateFile, window_state.denylist,
        window_state.state_flags != 0 ? window_state.state_flags : kDefaultFlags, window_state.run_blocking);

    // Autostart is prepared only if the program added it, and a failure is logged without failing
    // the build.
    if (auto setup = facility(Facility::Autostart)) {
        auto entry = desktop::Autostart::current(setup->args);
        if (entry.has_value())
            m_autostart = std::move(*entry);
        else
            log::warn(kGtkShellLogTarget, "launch at login is not available", { { "error", entry.error() } });
    }
}

// Gives a facility the two things it needs from the loop without exposing the core. Both functions
// capture this and are valid only while the core lives.
desktop::LoopAccess ShellCore::loop_access()
{
    return desktop::LoopAccess {
        [this](std::function<void()> job) { post(std::move(job)); },
        [this] { return on_loop_thread(); },
    };
}

// The result is a borrowed pointer, null when none of the shell's windows is active. Use it at
// once on the loop thread, because the window may be destroyed later.
GtkWindow* ShellCore::focused_window() const
{
    std::lock_guard lock(m_windows_mutex);
    for (auto const& [label, window] : m_windows) {
        if (auto* widget = window->gtk_window(); widget != nullptr && gtk_window_is_active(widget))
            return widget;
    }
    return nullptr;
}

// The facility exists only after build. Since a reference is returned there is no way to report
// its absence, so early use stops the program.
desktop::DesktopDeepLinks& ShellCore::deep_links()
{
    if (!m_deep_links)
        QV_PANIC("the deep-link facility was used before the shell was built");
    return *m_deep_links;
}

desktop::JsonStore& ShellCore::store()
{
    if (!m_store)
        QV_PANIC("the store was used before the shell was built");
    return *m_store;
}

// Fills the first occurrence of each placeholder, so "/{{target}}/{{arch}}" becomes
// "/linux/x86_64". An address without placeholders is returned as it stands. The replacement works
// on a copy, and the context keeps its template.
std::string GtkUpdater::endpoint() const
{
    auto text = m_core.context().update_endpoint();
    for (auto [placeholder, value] : { std::pair { "{{target}}", "linux" }, std::pair { "{{arch}}", "x86_64" } }) {
        if (auto at = text.find(placeholder); at != std::string::npos)
            text.replace(at, std::string_view(placeholder).size(), value);
    }
    return text;
}

std::string GtkUpdater::pubkey() const
{
    return m_core.context().update_pubkey();
}

// Blocks until the loop ends and returns the exit code. Setup runs before the loop starts, so jobs
// it posts wait in the queue until gtk_main runs them; Ready follows a successful setup, and Exit
// comes after the loop has ended.
int ShellCore::run(std::function<void(Shell&, RunEvent)> on_run_event)
{
    if (!m_built) {
        std::fprintf(stderr, "the shell was run before it was built\n");
        return 1;
    }
    m_loop_thread.store(std::this_thread::get_id());
    m_on_run_event = std::move(on_run_event);
    if (m_handlers.setup) {
        auto setup = m_handlers.setup(m_shell);
        if (!setup.has_value()) {
            std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
            // Jobs that the failed setup already posted will not get a loop to run on, so they are
            // dropped here and later posts are refused.
            close_jobs();
            return 1;
        }
    }
    if (m_on_run_event)
        m_on_run_event(m_shell, RunEvent::Ready);
    gtk_main();
    // Closed before the Exit event, so anything the handler posts is discarded instead of waiting
    // for a loop that no longer turns.
    close_jobs();
    if (m_on_run_event)
        m_on_run_event(m_shell, RunEvent::Exit);
    std::lock_guard lock(m_jobs_mutex);
    // The exit code shares the job mutex with request_exit. It is 0 when the loop ended without a
    // requested code.
    return m_exit_code.value_or(0);
}

// The first request wins: after request_exit(3), a later request_exit(0) changes nothing and does
// not announce the exit again. It can be called from another thread.
void ShellCore::request_exit(int code)
{
    {
        // The inner scope ends before post is called, because post takes this same mutex and would
        // otherwise lock up.
        std::lock_guard lock(m_jobs_mutex);
        if (m_exit_code.has_value())
            return;
        m_exit_code = code;
    }
    // The exit is announced from inside the running loop, after the jobs
    // posted before it, while every window still exists.
    post([this] {
        if (m_on_run_event)
            m_on_run_event(m_shell, RunEvent::ExitRequested);
        // The window state is saved after the handler had its turn and before the loop quits,
        // while there is still geometry to read.
        m_window_state.save_at_exit();
        gtk_main_quit();
    });
}

// Queues a job from whichever thread calls; it does not run inside this call, even on the loop
// thread. Jobs start in the order they were posted. One idle source serves the whole queue, and
// m_idle_source is nonzero while one is pending.
void ShellCore::post(std::function<void()> job)
{
    std::function<void()> dropped;
    std::lock_guard lock(m_jobs_mutex);
    if (m_jobs_closed) {
        // Destroyed after the lock is released: a job may own a responder
        // whose last copy answers, and answering posts.
        dropped = std::move(job);
        return;
    }
    m_jobs.push_back(std::move(job));
    if (m_idle_source == 0)
        m_idle_source = g_idle_add(&ShellCore::run_jobs, this);
}

// GLib takes plain C callbacks, so the object arrives as a pointer. The source removes itself
// after one turn, and run_pending_jobs adds another if work is left.
gboolean ShellCore::run_jobs(gpointer self)
{
    static_cast<ShellCore*>(self)->run_pending_jobs();
    return G_SOURCE_REMOVE;
}

void ShellCore::run_pending_jobs()
{
    // A job that runs a nested loop (a modal dialog) lets the jobs after it
    // run meanwhile, in order, from a new idle source.
    {
        // This source is already spent, so its id is cleared before the first job runs. If it were
        // kept, a post from inside a job would believe a source was pending and add none.
        std::lock_guard lock(m_jobs_mutex);
        m_idle_source = 0;
    }
    // With 150 jobs waiting, three turns run 64, 64 and 22. The queue is read again for each job,
    // so jobs posted meanwhile can join the same batch.
    for (int i = 0; i < kJobBatch; ++i) {
        // Declared outside the locked block so that the job runs and is destroyed without the
        // mutex; both may post again.
        std::function<void()> job;
        {
            std::lock_guard lock(m_jobs_mutex);
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // An exception must not travel through GLib's C frames. A failed job is logged and the
        // next one still runs.
        try {
            job();
        } catch (std::exception const& e) {
            log::error(kGtkShellLogTarget, "a job on the event loop failed", { { "error", e.what() } });
        }
    }
    std::lock_guard lock(m_jobs_mutex);
    // A job may have posted and added a source already, so the id is checked to avoid having two.
    // After closing, no source is added.
    if (!m_jobs.empty() && m_idle_source == 0 && !m_jobs_closed)
        m_idle_source = g_idle_add(&ShellCore::run_jobs, this);
}

void ShellCore::close_jobs()
{
    // Declared before the lock and therefore destroyed after it is released. Destroying a job can
    // post, which takes the same mutex; m_jobs_closed is set by then, so that post is discarded.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_jobs_mutex);
    m_jobs_closed = true;
    dropped.swap(m_jobs);
}

void ShellCore::add_facility(FacilitySetup setup)
{
    m_facilities.push_back(std::move(setup));
}

// Returns a copy of the first match, so adding the same facility twice leaves the earlier settings
// in force. Settings that open_facilities reads must be added before build.
std::optional<FacilitySetup> ShellCore::facility(Facility which) const
{
    for (auto const& setup : m_facilities) {
        if (setup.facility == which)
            return setup;
    }
    return std::nullopt;
}

std::vector<std::string> ShellCore::window_labels() const
{
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::string> labels;
    for (auto const& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

// Null when the label is unknown. The shared pointer keeps the window object alive after the lock
// is gone, though its widget may already have been destroyed.
std::shared_ptr<GtkAppWindow> ShellCore::find_window(std::string const& label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

// The label is read from data attached to the web view itself, so no lock or map search is needed.
// A null view or one without a label gives an empty string.
std::string ShellCore::label_of(WebKitWebView* webview) const
{
    if (webview == nullptr)
        return {};
    auto const* label = static_cast<char const*>(g_object_get_data(G_OBJECT(webview), "quorval-label"));
    return label != nullptr ? label : "";
}

std::string ShellCore::page_url_for(WindowConfig const& config) const
{
    if (config.url.find("://") != std::string::npos)
        return config.url;
    std::string base = m_options.dev_url.empty() ? std::string(kAppOrigin) + "/" : m_options.dev_url;
    if (!base.ends_with('/'))
        base += '/';
    std::string_view relative = config.url;
    while (relative.starts_with('/'))
        relative.remove_prefix(1);
    return base + std::string(relative);
}

Result<std::shared_ptr<Window>> ShellCore::build_window(WindowConfig const& config, WindowBuildOptions options)
{
    // Capturing by reference works because call_on_loop hands back the lambda's result, so the
    // arguments outlive the call.
    return call_on_loop([&]() -> Result<std::shared_ptr<Window>> {
        if (!m_built)
            return std::unexpected(std::string("the shell is not built"));
        auto window = std::make_shared<GtkAppWindow>(*this, config.label);
        {
            // The label is claimed under the lock before the widgets are built, so a second window
            // with the same label fails early. The lock is not held during the build itself; on
            // failure the claim is taken back below.
            std::lock_guard lock(m_windows_mutex);
            if (m_windows.contains(config.label))
                return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
            m_windows.emplace(config.label, window);
        }
        auto const ipc_base = fmt::format("{}://localhost/", kIpcScheme);
        auto built = build_window_widgets(*window, m_web_context, config, std::move(options), page_url_for(config),
            bridge_script(ipc_base));
        if (!built.has_value()) {
            std::lock_guard lock(m_windows_mutex);
            m_windows.erase(config.label);
            return std::unexpected(built.error());
        }
        return std::static_pointer_cast<Window>(window);
    });
}

// Cleans up after a window whose widget is gone. Removing the map entry first makes a repeated
// call return early, so Destroyed is raised once, and handlers no longer find the label.
void ShellCore::window_destroyed(std::string const& label)
{
    std::shared_ptr<GtkAppWindow> window;
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return;
        // This copy keeps the window alive until the end of the method, after the map has let go
        // of it.
        window = it->second;
        m_windows.erase(it);
    }
    // Children are collected under the lock and told after it is released, so window_gone can use
    // the maps without locking up.
    std::vector<std::shared_ptr<GtkEmbeddedView>> children;
    {
        std::lock_guard lock(m_windows_mutex);
        for (auto const& [child_label, view] : m_embedded) {
            if (view->window_label() == label)
                children.push_back(view);
        }
    }
    // Its embedded views go with it; whoever still holds one hears that it is closed.
    for (auto const& child : children)
        child->window_gone();
    window->detach();
    m_menus.forget(label);
    m_page_listeners.erase(label);
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    raise_window_event(label, destroyed);
}

void ShellCore::raise_window_event(std::string const& label, WindowEvent const& event)
{
    if (m_handlers.window)
        m_handlers.window(m_shell, label, event);
}

void ShellCore::forget_page_listeners(std::string const& label)
{
    m_page_listeners.erase(label);
}

void ShellCore::raise_page_load(std::string const& label, std::string const& url, PageLoadPhase phase)
{
    if (m_handlers.page_load)
        m_handlers.page_load(m_shell, PageLoad { label, url, phase });
}

// Starts the script and does not wait; with no callback given, its result and its errors are not
// reported. A null view is ignored.
void ShellCore::run_script(WebKitWebView* webview, std::string const& script)
{
    if (webview == nullptr)
        return;
    webkit_web_view_evaluate_javascript(webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr, nullptr, nullptr);
}

// Sends an event to the pages of one window, or of every window when there is no target. Only
// pages that registered a handler for the event get a script, and embedded views are not reached.
// On the loop thread delivery is immediate; from elsewhere it is posted, and the listeners are
// looked up only when the job runs.
void ShellCore::emit(std::optional<std::string> target, std::string event, Json payload)
{
    auto deliver = [this, target = std::move(target), event = std::move(event), payload = std::move(payload)] {
        std::vector<WebKitWebView*> views;
        {
            std::lock_guard lock(m_windows_mutex);
            for (auto const& [label, window] : m_windows) {
                if (target && label != *target)
                    continue;
                auto listening = m_page_listeners.find(label);
                if (listening == m_page_listeners.end())
                    continue;
                auto handlers = listening->second.find(event);
                if (handlers != listening->second.end() && !handlers->second.empty())
                    views.push_back(window->webview());
            }
        }
        if (views.empty())
            return;
        // The script is the same for every page, so it is built once, and only after at least one
        // listener was found.
        auto const script = event_script(event, payload);
        for (auto* view : views)
            run_script(view, script);
    };
    if (on_loop_thread())
        deliver();
    else
        post(std::move(deliver));
}

// This map has no lock of its own. emit reads it on the loop thread, so it must be changed on that
// thread too. Handlers form a set, so registering the same id twice counts once.
void ShellCore::add_page_listener(std::string const& label, std::string const& event, std::uint32_t handler)
{
    m_page_listeners[label][event].insert(handler);
}

void ShellCore::remove_page_listener(std::string const& label, std::string const& event, std::uint32_t handler)
{
    auto page = m_page_listeners.find(label);
    if (page == m_page_listeners.end())
        return;
    auto handlers = page->second.find(event);
    if (handlers == page->second.end())
        return;
    handlers->second.erase(handler);
    // An event without handlers is removed, so the map does not collect empty entries as pages
    // subscribe and unsubscribe.
    if (handlers->second.empty())
        page->second.erase(handlers);
}

void ShellCore::listen(std::string const& event, std::function<void(Json const&)> listener)
{
    std::lock_guard lock(m_listeners_mutex);
    m_listeners[event].push_back(std::move(listener));
}

// Calls the back-end listeners on the caller's thread, in the order they were added. They run from
// a copy of the list without the lock, so a listener may call listen; what it adds is heard from
// the next announcement on.
void ShellCore::announce(std::string const& event, Json const& payload)
{
    std::vector<std::function<void(Json const&)>> listeners;
    {
        std::lock_guard lock(m_listeners_mutex);
        if (auto it = m_listeners.find(event); it != m_listeners.end())
            listeners = it->second;
    }
    for (auto const& listener : listeners)
        listener(payload);
}

// Ties the sender to the page that is loaded now. If page_generation is 3 here and 4 when a
// message is sent, the sender returns false, so a new page does not receive messages meant for the
// old one.
ChannelSender ShellCore::channel(std::string const& webview_label, std::uint32_t id)
{
    std::uint64_t generation = 0;
    if (auto window = find_window(webview_label))
        generation = window->page_generation.load();
    return ChannelSender(id, webview_label, [this, webview_label, id, generation](Json const& message) {
        auto window = find_window(webview_label);
        if (!window || window->page_generation.load() != generation)
            return false;
        // The generation is checked a second time because a posted job may run after the page has
        // changed. True therefore means the message was accepted, not that the page has seen it.
        auto deliver = [this, webview_label, generation, script = channel_script(id, message)] {
            auto window = find_window(webview_label);
            if (window && window->page_generation.load() == generation)
                run_script(window->webview(), script);
        };
        if (on_loop_thread())
            deliver();
        else
            post(std::move(deliver));
        return true;
    });
}

// Goes through JSON text to turn a script value into the shell's type. Undefined, values that have
// no JSON form and text that does not parse all become null instead of raising an error.
Json json_from_js(JSCValue* value)
{
    if (value == nullptr || jsc_value_is_undefined(value))
        return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (text == nullptr)
        return nullptr;
    Json result = Json::parse(text, nullptr, false);
    g_free(text);
    return result.is_discarded() ? Json(nullptr) : result;
}

namespace {
// Carries the callback through WebKit's untyped data pointer. call_script allocates it and
// on_script_done takes ownership.
struct ScriptCall {
    std::function<void(Result<Json>)> done;
};
} // namespace

// Finishes a call begun by call_script. Taking the pointer into a unique_ptr first frees it on
// both paths, and done is called once with either the value or the error text.
static void on_script_done(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        std::string message = error != nullptr ? error->message : "the script failed";
        if (error != nullptr)
            g_error_free(error);
        call->done(std::unexpected(std::move(message)));
        return;
    }
    Json json = json_from_js(value);
    g_object_unref(value);
    call->done(std::move(json));
}

// Looks for a window with the label first and then for an embedded view. On the loop thread an
// unknown label calls done before this method returns, so callers must not count on it arriving
// later.
void ShellCore::call_script(std::string const& label, std::string const& body, std::function<void(Result<Json>)> done)
{
    auto start = [this, label, body, done = std::move(done)]() mutable {
        WebKitWebView* webview = nullptr;
        if (auto window = find_window(label))
            webview = window->webview();
        else if (auto view = find_embedded_view(label))
            webview = view->webview();
        if (webview == nullptr) {
            done(std::unexpected(fmt::format("no window `{}`", label)));
            return;
        }
        webkit_web_view_call_async_javascript_function(webview, body.c_str(), static_cast<gssize>(body.size()),
            nullptr, nullptr, nullptr, nullptr, on_script_done, new ScriptCall { std::move(done) });
    };
    if (on_loop_thread())
        start();
    else
        post(std::move(start));
}

// The comparison is exact, including scheme and port. An empty origin is refused outright, which
// also covers the time before build, when m_own_origin is not yet set.
bool ShellCore::is_own_origin(std::string_view origin) const
{
    return !origin.empty() && origin == m_own_origin;
}

Result<void> ShellCore::add_capability(Capability const& capability)
{
    return m_permissions.add_capability(capability);
}

bool ShellCore::allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
    bool own_page, std::string_view page_url) const
{
    return m_permissions.allows(command, window_label, webview_label, own_page, page_url);
}

} // namespace gtk

bool GtkShell::display_available()
{
    auto const set = [](char const* name) {
        char const* value = std::getenv(name);
        // A variable that is set but empty counts as absent.
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

GtkShell::Options GtkShell::options_from_env()
{
    Options options;
    char const* value = std::getenv("QUORVAL_DEV_URL");
    if (value == nullptr || *value == '\0')
        return options;
    options.dev_server = true;
    // "1" leaves the address empty with dev_server on, and build then takes the address from the
    // context. Any other text is used as the address itself.
    if (std::string_view(value) != "1")
        options.dev_url = value;
    return options;
}

GtkShell::GtkShell(std::vector<std::string> args, Options options)
    : m_core(std::make_unique<gtk::ShellCore>(*this, std::move(args), std::move(options)))
{
}

// Defined here, where ShellCore is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
GtkShell::~GtkShell() = default;

void GtkShell::add_facility(FacilitySetup setup) { m_core->add_facility(std::move(setup)); }
std::optional<FacilitySetup> GtkShell::facility(Facility which) const { return m_core->facility(which); }
void GtkShell::set_handlers(Handlers handlers) { m_core->set_handlers(std::move(handlers)); }
Result<void> GtkShell::build(ShellConfig const& context) { return m_core->build(context); }
int GtkShell::run(std::function<void(Shell&, RunEvent)> on_run_event) { return m_core->run(std::move(on_run_event)); }
void GtkShell::request_exit(int code) { m_core->request_exit(code); }
void GtkShell::post(std::function<void()> job) { m_core->post(std::move(job)); }
bool GtkShell::on_loop_thread() const { return m_core->on_loop_thread(); }

Result<void> GtkShell::emit(std::string const& event, Json const& payload)
{
    // Success only means the event was handed over. Whether a page listens is not reported back.
    m_core->emit(std::nullopt, event, payload);
    return {};
}

Result<void> GtkShell::emit_to(std::string const& label, std::string const& event, Json const& payload)
{
    m_core->emit(label, event, payload);
    return {};
}

void GtkShell::listen(std::string const& event, std::function<void(Json const& payload)> listener)
{
    m_core->listen(event, std::move(listener));
}

ChannelSender GtkShell::channel(std::string const& webview_label, std::uint32_t id)
{
    return m_core->channel(webview_label, id);
}

std::vector<std::string> GtkShell::window_labels() const { return m_core->window_labels(); }
std::shared_ptr<Window> GtkShell::window(std::string const& label) const { return m_core->find_window(label); }

Result<PhysicalPosition> GtkShell::pointer_position() const
{
    return m_core->call_on_loop([]() -> Result<PhysicalPosition> {
        auto* display = gdk_display_get_default();
        auto* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
        auto* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr)
            return std::unexpected(std::string("The display has no pointer."));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // GDK answers in logical pixels; the monitor under them gives the scale.
        auto* monitor = gdk_display_get_monitor_at_point(display, x, y);
        // Physical pixels are logical ones times the scale: logical (100, 50) on a monitor of
        // scale 2 becomes (200, 100). Without a monitor the scale is 1.
        int const scale = monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
        return PhysicalPosition { x * scale, y * scale };
    });
}

std::optional<Monitor> GtkShell::monitor_at(PhysicalPosition point) const
{
    auto found = m_core->call_on_loop([point]() -> Result<std::optional<Monitor>> {
        auto* display = gdk_display_get_default();
        if (display == nullptr)
            return std::optional<Monitor>();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            auto* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle geometry {};
            gdk_monitor_get_geometry(monitor, &geometry);
            int const scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            // Geometry is logical and the point physical, so the edges are scaled first. The right
            // and bottom edges are exclusive: a monitor at x 0, 1920 wide with scale 2, covers 0
            // to 3839, and 3840 falls outside it.
            if (point.x >= geometry.x * scale && point.x < (geometry.x + geometry.width) * scale
                && point.y >= geometry.y * scale && point.y < (geometry.y + geometry.height) * scale)
                return gtk::monitor_of(monitor);
        }
        return std::optional<Monitor>();
    });
    // The return type has no room for an error, so a failed call looks the same as a point outside
    // every monitor.
    return found.value_or(std::nullopt);
}

std::optional<Monitor> GtkShell::primary_monitor() const
{
    auto found = m_core->call_on_loop([]() -> Result<std::optional<Monitor>> {
        auto* display = gdk_display_get_default();
        if (display == nullptr)
            return std::optional<Monitor>();
        auto* monitor = gdk_display_get_primary_monitor(display);
        // Not every display names a primary monitor; Wayland has no such notion. The first one
        // then stands in for it.
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        return gtk::monitor_of(monitor);
    });
    return found.value_or(std::nullopt);
}

Result<std::shared_ptr<WebView>> GtkShell::add_embedded_view(std::string const& parent, EmbeddedViewOptions options)
{
    return m_core->add_embedded_view(parent, std::move(options));
}

std::vector<std::shared_ptr<WebView>> GtkShell::webviews() const { return m_core->webviews(); }
std::shared_ptr<WebView> GtkShell::webview(std::string const& label) const { return m_core->webview(label); }

Result<std::shared_ptr<Window>> GtkShell::build_window(WindowConfig const& config, WindowBuildOptions options)
{
    return m_core->build_window(config, std::move(options));
}

MenuFacility& GtkShell::menus() { return m_core->menus(); }
TrayFacility& GtkShell::tray() { return m_core->tray(); }
DialogFacility& GtkShell::dialogs() { return m_core->dialogs(); }
OpenerFacility& GtkShell::opener() { return m_core->revealing_opener(); }
DeepLinkFacility& GtkShell::deep_links() { return m_core->deep_links(); }
StoreFacility& GtkShell::store() { return m_core->store(); }
WindowStateFacility& GtkShell::window_state() { return m_core->window_state(); }
UpdaterFacility& GtkShell::updater() { return m_core->updater(); }
CapabilityFacility& GtkShell::capabilities() { return m_core->capabilities(); }
ClipboardFacility& GtkShell::clipboard() { return m_core->clipboard(); }
ShareSheetFacility& GtkShell::share_sheet() { return m_core->share_sheet(); }
std::vector<std::string> const& GtkShell::args() const { return m_core->args(); }
ShellConfig const& GtkShell::context() const { return m_core->context(); }

void GtkShell::call_script(std::string const& webview_label, std::string const& body, std::function<void(Result<Json>)> done)
{
    m_core->call_script(webview_label, body, std::move(done));
}

} // namespace quorval::shell
