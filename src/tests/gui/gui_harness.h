// What the GUI tests share: one GtkShell built on the main thread, which is
// the loop thread; the tests run there too and turn the loop while they wait
// (GTK wants one thread). Test commands behind its invoke handler answer from
// the loop or from threads of their own; a record keeps what reached the back
// end; a loopback HTTP server serves pages of another origin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context.h"
#include "base/json.h"
#include "shell/gtk/gtk_shell.h"

namespace quorval::test {

/// A call that reached the invoke handler.
struct SeenCall {
    std::string command;
    std::string origin;
    std::string webview_label;
};

/// Serves a few fixed pages on 127.0.0.1; "/slow" and every "/held/<name>"
/// answer only when released (or when the server stops), so a window can be
/// caught before its page paints, or a load before it commits.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    std::string origin() const;
    void release_slow();
    /// Lets the requests of `path` ("/held/<name>") through, now and later.
    void release(std::string const& path);

private:
    void serve(int client);

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_slow_released = false;
    std::set<std::string> m_released;
    bool m_stopping = false;
    std::vector<std::thread> m_clients;
};

class GuiHarness {
public:
    explicit GuiHarness(shell::GtkShell& shell);

    shell::GtkShell& shell() { return m_shell; }
    shell::Handlers handlers();
    LoopbackServer& server() { return m_server; }

    using NavigationHandler = std::function<shell::Navigation(std::string const& url)>;

    /// Builds a window as a copy of the `main` record with `label` and `url`;
    /// every navigation is allowed unless `on_navigation` says otherwise.
    /// Waits until its first page has loaded unless `wait` is false.
    std::shared_ptr<shell::Window> open_window(std::string const& label, std::string const& url, bool wait = true,
        NavigationHandler on_navigation = {});
    /// Closes the window (its close may not be prevented) and waits until it is gone.
    void close_window(std::string const& label);

    std::vector<SeenCall> seen_calls() const;
    std::vector<Json> announced(std::string const& event) const;
    std::vector<std::string> menu_choices() const;
    std::vector<shell::WindowEventKind> window_events(std::string const& label) const;
    void prevent_close(std::string const& label, bool prevent);

    /// Hands the calls of commands that are not the harness's own to `route`
    /// (the program's dispatcher, for tests of real commands).
    void route_other_commands(std::function<bool(shell::Shell&, shell::IpcRequest&&)> route);

    /// Runs `body` as an async function in the page of `label` and returns
    /// its value; objects compare without regard to key order.
    nlohmann::json script(std::string const& label, std::string const& body);

private:
    bool invoke(shell::Shell& shell, shell::IpcRequest&& request);

    shell::GtkShell& m_shell;
    LoopbackServer m_server;
    mutable std::mutex m_mutex;
    std::vector<SeenCall> m_calls;
    std::map<std::string, std::vector<Json>> m_announced;
    std::map<std::string, int> m_loads_finished;
    std::map<std::string, std::vector<shell::WindowEventKind>> m_window_events;
    std::set<std::string> m_prevent_close;
    std::vector<std::string> m_menu_choices;
    std::function<bool(shell::Shell&, shell::IpcRequest&&)> m_others;
};

/// Turns the loop until `done` holds; false when `timeout` passed first.
bool spin_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::seconds(15));

/// The harness of the running test program.
GuiHarness& gui();

} // namespace quorval::test
