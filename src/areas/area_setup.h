// Where a command area plugs into the program. Start-up makes one AreaSetup
// and hands it to each area's entry point, register_<area>_area(), in the
// order of areas/areas.def. Through it an area binds its command bodies,
// keeps its own state, adds the parts that join every open universe, hooks
// window destruction, page loads, menu items and the steps of the shell's
// set-up, and hands over the threads and servers it starts, so that nothing
// outside its folder changes when an area is added and start-up names none:
//
//     void register_mcp_area(AreaSetup& setup)
//     {
//         auto server = setup.shell_state<McpServer>();
//         setup.dispatcher().set_handler(CommandId::mcp_stop, ...);
//         setup.on_shell_setup([&setup](shell::Shell& app) {
//             setup.own("mcp server", start_mcp_server(app));
//         });
//     }
//
// At exit stop_all() stops what the areas handed over, the last handed over
// first. The areas register on one thread before the shell runs, so the
// slots and hooks are not guarded; own() and stop_all() may come from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"

namespace quorval {

class Dispatcher;
struct AppServices;
struct Url;

namespace workspace {
class SessionParticipant;
}

/// Whether the areas open the listeners on fixed ports that outside programs
/// look for (the import bridge's, for the browser extension). Start-up
/// decides: the program does; the command-line program only where its
/// environment asks, so a script never takes the port from the program
/// started later.
enum class FixedPorts : bool { Open, WhenAsked };

class AreaSetup {
public:
    AreaSetup(Dispatcher& dispatcher, std::shared_ptr<AppServices const> services);
    /// Stops whatever is still owned.
    ~AreaSetup();
    AreaSetup(AreaSetup const&) = delete;
    AreaSetup& operator=(AreaSetup const&) = delete;

    [[nodiscard]] Dispatcher& dispatcher() const { return m_dispatcher; }
    [[nodiscard]] AppServices const& services() const { return *m_services; }
    [[nodiscard]] FixedPorts fixed_ports() const { return m_fixed_ports; }
    void set_fixed_ports(FixedPorts ports) { m_fixed_ports = ports; }

    /// The area's state of type `T`: made by `make()` on the first ask, the
    /// same object afterwards. A value provide()d earlier is used instead.
    template <class T, class Make>
    std::shared_ptr<T> state(Make make)
    {
        auto& slot = m_slots[std::type_index(typeid(T))];
        if (!slot)
            slot = std::shared_ptr<T>(make());
        return std::static_pointer_cast<T>(slot);
    }
    template <class T>
    std::shared_ptr<T> state()
    {
        return state<T>([] { return std::make_shared<T>(); });
    }
    /// Fills the slot of `T` before the areas register, so the area that
    /// keeps it uses `value`: how a test puts a fake in its place.
    template <class T>
    void provide(std::shared_ptr<T> value)
    {
        m_slots[std::type_index(typeid(T))] = std::move(value);
    }
    /// The state of type `T` if an area keeps one, else null.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> find() const
    {
        auto const it = m_slots.find(std::type_index(typeid(T)));
        return it == m_slots.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    /// State that command bodies and window code look up on the shell they
    /// are called with (`app.state<T>()`): kept like state() and handed to
    /// the shell by install_shell_state().
    template <class T>
    std::shared_ptr<T> shell_state()
    {
        bool const fresh = !find<T>();
        auto value = state<T>();
        if (fresh)
            m_shell_states.push_back([value](shell::Shell& app) { app.manage(value); });
        return value;
    }

    /// A part every universe session opened from now on joins.
    void add_session_participant(std::shared_ptr<workspace::SessionParticipant> participant);

    using WindowHook = std::function<void(shell::Shell&, std::string const& label)>;
    /// Runs on the event loop when the window or webview `label` is destroyed.
    void on_window_destroyed(WindowHook hook);
    /// Runs on the event loop when a page starts loading in webview `label`:
    /// whatever the old page held there is gone.
    void on_page_load(WindowHook hook);
    /// Runs when start-up hands the areas' state to the shell, before the
    /// shell is built: where an area ties its state to the shell.
    void on_shell_installed(std::function<void(shell::Shell&)> hook);
    /// Runs once the shell is built, on the event loop, before the first
    /// window opens: where an area starts its servers and background work.
    void on_shell_setup(std::function<void(shell::Shell&)> hook);
    using SetupStep = std::function<Result<void>(shell::Shell&)>;
    /// Runs later in the shell's set-up, once its deep links are connected
    /// and just before the windows are built; a failure ends the set-up.
    void before_windows(SetupStep step);
    /// Runs as the set-up's last step, once the windows are built, unless
    /// start-up was told not to warm caches: work that only fills a cache a
    /// first use would otherwise wait for.
    void on_warm_caches(std::function<void(shell::Shell&)> hook);
    /// Runs once the event loop has ended, before the shell goes: where an
    /// area waits for work that still reaches the shell.
    void on_loop_ended(std::function<void(shell::Shell&)> hook);
    using DeepLinkHook = std::function<bool(shell::Shell&, Url const&)>;
    /// Offered, in the order added, each link of the program's scheme that
    /// start-up does not route itself (widget routes, sign-in replies); the
    /// first hook that returns true has taken it.
    void on_deep_link(DeepLinkHook hook);
    /// Runs when the program ends, and before an update replaces it, ahead
    /// of every stop handed to own(): where an area finishes what must be
    /// written or released while the rest still runs (the universes'
    /// sessions flush their states and give up their locks here).
    void on_exit(std::function<void()> hook);
    using MenuHook = std::function<void(shell::Shell&, std::string const& id)>;
    /// Runs on the event loop for every item chosen in the menu bar or the
    /// tray menu.
    void on_menu_event(MenuHook hook);
    /// What start-up does before the process image is replaced by an
    /// update: the work of a normal exit, which only start-up knows. Set
    /// before the shell state is installed; an area that installs updates
    /// keeps a copy.
    void set_update_exit(std::function<void(shell::Shell&)> prepare);
    [[nodiscard]] std::function<void(shell::Shell&)> const& update_exit() const { return m_update_exit; }

    /// How long a stop handed to own() may take unless it names its own
    /// bound.
    static constexpr std::chrono::milliseconds kStopBound { 2'000 };
    /// Hands over something the area started. `stop` must make it finish and
    /// wait for it within `bound`; it runs once, at stop_all(), or at once if
    /// stop_all() has already run. A stop that takes longer is logged by name.
    void own(std::string name, std::function<void()> stop, std::chrono::milliseconds bound = kStopBound);

    // Start-up's side.
    void install_shell_state(shell::Shell& app) const;
    void shell_set_up(shell::Shell& app) const;
    [[nodiscard]] Result<void> set_up_before_windows(shell::Shell& app) const;
    void warm_caches(shell::Shell& app) const;
    void menu_event(shell::Shell& app, std::string const& id) const;
    void loop_ended(shell::Shell& app) const;
    /// The exit hooks, in the order added.
    void exit_cleanup() const;
    /// Whether one of the deep-link hooks took `url`.
    [[nodiscard]] bool deep_link(shell::Shell& app, Url const& url) const;
    void window_destroyed(shell::Shell& app, std::string const& label) const;
    void page_loaded(shell::Shell& app, std::string const& label) const;
    /// Stops everything owned, the last handed over first. Idempotent.
    void stop_all();

private:
    struct Owned {
        std::string name;
        std::function<void()> stop;
        std::chrono::milliseconds bound { 0 };
    };
    void run_stop(Owned const& owned) const;

    Dispatcher& m_dispatcher;
    std::shared_ptr<AppServices const> m_services;
    FixedPorts m_fixed_ports = FixedPorts::Open;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_slots;
    std::vector<std::function<void(shell::Shell&)>> m_shell_states;
    std::vector<std::function<void(shell::Shell&)>> m_shell_installed;
    std::vector<WindowHook> m_window_destroyed;
    std::vector<WindowHook> m_page_load;
    std::vector<std::function<void(shell::Shell&)>> m_shell_setup;
    std::vector<SetupStep> m_before_windows;
    std::vector<std::function<void(shell::Shell&)>> m_warm_caches;
    std::vector<MenuHook> m_menu_events;
    std::vector<std::function<void(shell::Shell&)>> m_loop_ended;
    std::vector<std::function<void()>> m_exit;
    std::vector<DeepLinkHook> m_deep_links;
    std::function<void(shell::Shell&)> m_update_exit;

    std::mutex m_owned_mutex;
    std::vector<Owned> m_owned;
    bool m_stopped = false;
};

/// A command body that takes a piece of its area's state first, bound to it
/// (`with_services` in services/app_services.h binds the services too).
template <class State, class Body>
[[nodiscard]] auto with_state(std::shared_ptr<State> state, Body body)
{
    return [state = std::move(state), body](auto& call) { return body(*state, call); };
}

} // namespace quorval

