/*
 * Runs the GUI tests against a single GTK shell that main builds and that lives for the whole run.
 * The harness installs the shell's handlers, which write down loads, calls, menu choices and
 * window events under one mutex, and tests read copies of them. Tests run on the thread that
 * drives the GTK main loop, so whatever they wait for goes through spin_until, which keeps that
 * loop turning. Pages of another origin come from a small HTTP server with threads of its own,
 * which can hold an answer back until a test releases it.
 */
#include "tests/gui/gui_harness.h"

#include "app_context.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/ipc.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;

namespace quorval::test {

// The pages of the loopback server. The frame page asks the back end for an
// application command and a facility command from inside another origin and
// tells its parent what happened.
static constexpr std::string_view kOutsidePage = "<!doctype html><title>outside</title><p>outside</p>";
// A page with what a chat site shows: a Share button and links.
static constexpr std::string_view kChatPage = R"(<!doctype html><title>chat</title>
<button aria-label="SHARE chat">Share</button><button id="send">Send</button>
<a id="plain" href="/page.html?plain">plain</a> <a id="blank" href="/page.html?blank" target="_blank">blank</a>)";
// Each call has its own try block, so a refusal of the first does not keep the second from being
// made. The result is posted to a parent of any origin, as the two pages do not share one.
static constexpr std::string_view kFramePage = R"(<!doctype html><script>
(async () => {
  const out = {};
  try { await __QUORVAL__.invoke('test_sync_echo', { from: 'frame' }); out.app = 'answered'; }
  catch (e) { out.app = 'refused'; }
  try { await __QUORVAL__.invoke('plugin:event|emit', { event: 'test:leak', payload: 'frame' }); out.facility = 'answered'; }
  catch (e) { out.facility = 'refused'; }
  parent.postMessage(out, '*');
})();
</script>)";

LoopbackServer::LoopbackServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero lets the system pick a free port, so several runs can go on side by side.
    address.sin_port = 0;
    int const one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without the server most outside pages are missing, so the whole program stops here instead
    // of failing test by test.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    // Reads back the port the system chose; it comes in network byte order.
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, when the listener and the port are set, because the thread uses the listener
    // at once.
    m_acceptor = std::thread([this] {
        for (;;) {
            pollfd waiting { m_listener, POLLIN, 0 };
            // Wakes up every 100 ms without a connection, so a stop is noticed even if no client
            // ever comes.
            if (::poll(&waiting, 1, 100) <= 0) {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    return;
                continue;
            }
            int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Adding the client under the lock that guards m_stopping means that once stopping is
            // set, no further thread is added.
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                ::close(client);
                return;
            }
            // One thread for each connection, so a page that is held back blocks only itself. The
            // threads are kept until the destructor joins them.
            m_clients.emplace_back([this, client] { serve(client); });
        }
    });
}

// The order matters: the flag is set first, then waiting threads are woken, and the acceptor is
// joined before the clients, so the list can no longer grow while it is walked without the lock.
LoopbackServer::~LoopbackServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Wakes threads that hold back a page; without it their join would not return.
    m_cv.notify_all();
    m_acceptor.join();
    for (auto& client : m_clients)
        client.join();
    ::close(m_listener);
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// Stays in force for the rest of the run: later requests for the slow page are answered at once.
void LoopbackServer::release_slow()
{
    {
        std::lock_guard lock(m_mutex);
        m_slow_released = true;
    }
    m_cv.notify_all();
}

// May come before the request, which then does not wait at all. A path is never taken out again,
// so a test that wants a page held a second time needs a new path.
void LoopbackServer::release(std::string const& path)
{
    {
        std::lock_guard lock(m_mutex);
        m_released.insert(path);
    }
    m_cv.notify_all();
}

// Answers one request and closes the connection. Only the path of the request line counts; the
// method, the headers and any body are ignored.
void LoopbackServer::serve(int client)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        // The browser opens spare connections it may never use; they must not
        // keep the server from stopping.
        pollfd waiting { client, POLLIN, 0 };
        // Zero means that nothing arrived in time. An error falls through to recv, which then ends
        // the loop.
        if (::poll(&waiting, 1, 100) == 0) {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            continue;
        }
        auto const read = ::recv(client, buffer, sizeof buffer, 0);
        if (read <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(read));
    }
    // For "GET /page.html HTTP/1.1" the spaces are at 3 and 14, so ten characters from position 4
    // are the path. If either space is missing the path is empty and the answer is a 404.
    auto const first_space = request.find(' ');
    auto const second_space = request.find(' ', first_space + 1);
    std::string const path = first_space == std::string::npos || second_space == std::string::npos
        ? std::string()
        : request.substr(first_space + 1, second_space - first_space - 1);

    std::string status = "200 OK";
    std::string body;
    // The query is accepted so that both links of the chat page lead to a page that exists.
    if (path == "/page.html" || path.starts_with("/page.html?")) {
        body = kOutsidePage;
    } else if (path == "/chat.html") {
        body = kChatPage;
    } else if (path == "/frame.html") {
        body = kFramePage;
    } else if (path == "/slow") {
        // The wait gives up the mutex while it sleeps, and the lock ends with this branch, before
        // anything is sent. Stopping the server ends the wait too.
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_slow_released || m_stopping; });
        body = "<!doctype html><body style='background:white'>late</body>";
    } else if (path.starts_with("/held/")) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_released.contains(path) || m_stopping; });
        body = "<!doctype html><title>held</title><p>held</p>";
    } else {
        status = "404 Not Found";
        body = "not found";
    }
    // The length counts bytes of the body. MSG_NOSIGNAL below keeps a browser that has already
    // hung up from ending the program with a signal.
    auto const answer = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
}

GuiHarness::GuiHarness(shell::GtkShell& shell)
    : m_shell(shell)
{
    // The only event listened for; announced() gives an empty list for any other name.
    m_shell.listen("test:leak", [this](Json const& payload) {
        std::lock_guard lock(m_mutex);
        m_announced["test:leak"].push_back(payload);
    });
}

// The handlers refer to this harness and are handed to the shell before it is built.
shell::Handlers GuiHarness::handlers()
{
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Shell& shell, shell::IpcRequest&& request) {
        return invoke(shell, std::move(request));
    };
    handlers.page_load = [this](shell::Shell&, shell::PageLoad const& load) {
        // A load also reports its start; counting both would let open_window return before the
        // page is ready.
        if (load.phase != shell::PageLoadPhase::Finished)
            return;
        std::lock_guard lock(m_mutex);
        ++m_loads_finished[load.webview_label];
    };
    handlers.menu = [this](shell::Shell&, std::string const& id) {
        std::lock_guard lock(m_mutex);
        m_menu_choices.push_back(id);
    };
    handlers.window = [this](shell::Shell&, std::string const& label, shell::WindowEvent const& event) {
        std::lock_guard lock(m_mutex);
        m_window_events[label].push_back(event.kind);
        // The event is recorded whether or not the close is refused. A label stays refused until
        // prevent_close is called with false, which close_window does first.
        if (event.kind == shell::WindowEventKind::CloseRequested && m_prevent_close.contains(label) && event.prevent_close)
            event.prevent_close();
    };
    return handlers;
}

// Answers the test commands through the responder, at once or from another thread. True means the
// command was taken; false means that neither this list nor the added route knows it.
bool GuiHarness::invoke(shell::Shell& shell, shell::IpcRequest&& request)
{
    {
        // Recorded before anything is decided or moved out of the request. The lock ends here, so
        // the code that runs the command may use the harness again.
        std::lock_guard lock(m_mutex);
        m_calls.push_back(SeenCall { request.command, request.origin, request.webview_label });
    }
    // The payload is either JSON or raw bytes; for bytes the arguments are an empty object.
    auto const* arguments = std::get_if<Json>(&request.payload);
    Json const args = arguments != nullptr ? *arguments : Json::object();
    if (request.command == "test_sync_echo") {
        Json answer = args;
        // Tells the page whether the handler ran on the loop's thread. The arguments must be an
        // object for this to be added.
        answer["onLoop"] = shell.on_loop_thread();
        request.responder.resolve(std::move(answer));
        return true;
    }
    if (request.command == "test_task_add") {
        // Answers after this handler has returned and from another thread, so the responder and
        // the arguments are copied into it.
        std::thread([responder = request.responder, args]() mutable {
            std::this_thread::sleep_for(20ms);
            responder.resolve(args.at("a").get<int>() + args.at("b").get<int>());
        }).detach();
        return true;
    }
    if (request.command == "test_stream") {
        auto const text = args.at("channel").get<std::string>();
        // The number after the colon is the channel: "x:42" gives 42. Without a colon, npos + 1
        // wraps round to 0 and the whole text is read as the number.
        auto const id = static_cast<std::uint32_t>(std::stoul(text.substr(text.find(':') + 1)));
        auto sender = shell.channel(request.webview_label, id);
        int const count = args.at("count").get<int>();
        // Sends 0 up to count - 1 in order and resolves only after the last one, so the answer
        // marks the end of the stream.
        std::thread([sender, count, responder = request.responder]() mutable {
            for (int i = 0; i < count; ++i)
                sender.send(Json(i));
            responder.resolve(count);
        }).detach();
        return true;
    }
    if (request.command == "test_raw") {
        auto const* bytes = std::get_if<shell::Bytes>(&request.payload);
        Json answer = Json::object();
        answer["raw"] = bytes != nullptr;
        // Bytes come back as a list of numbers, so the page can compare them; null means the
        // payload was not raw.
        answer["bytes"] = bytes != nullptr ? Json(*bytes) : Json(nullptr);
        for (auto const& [name, value] : request.headers) {
            if (name == "x-preview-key")
                answer["key"] = value;
        }
        request.responder.resolve(std::move(answer));
        return true;
    }
    if (request.command == "test_bytes") {
        request.responder.resolve(Json::binary({ 0, 7, 255 }));
        return true;
    }
    if (request.command == "test_fail") {
        request.responder.reject(Json("It failed."));
        return true;
    }
    // Copied under the lock and called without it, so the route may call harness methods that take
    // the same mutex.
    std::function<bool(shell::Shell&, shell::IpcRequest&&)> others;
    {
        std::lock_guard lock(m_mutex);
        others = m_others;
    }
    return others && others(shell, std::move(request));
}

void GuiHarness::route_other_commands(std::function<bool(shell::Shell&, shell::IpcRequest&&)> route)
{
    std::lock_guard lock(m_mutex);
    m_others = std::move(route);
}

// Runs the default main context on the calling thread until the condition holds. It is checked
// before the first step, so one that is already true returns at once. A condition that is always
// false simply runs the loop for the given time.
bool spin_until(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Takes one step without blocking and sleeps only when there was nothing to do, so pending
        // events are handled at full speed and an idle wait does not use up a core.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::shared_ptr<shell::Window> GuiHarness::open_window(std::string const& label, std::string const& url, bool wait,
    NavigationHandler on_navigation)
{
    // Starts from a copy of the program's "main" window, which the context must contain, and
    // changes only the label and the page.
    auto config = *m_shell.context().window("main");
    config.label = label;
    config.url = url;
    shell::WindowBuildOptions options;
    options.on_navigation = on_navigation ? std::move(on_navigation)
                                          : [](std::string const&) { return shell::Navigation::Allow; };
    // A label may be opened more than once in a run, so its count need not start at zero. With one
    // earlier load the wait ends at two, and the count has to be read before the window is built.
    int before = 0;
    {
        std::lock_guard lock(m_mutex);
        before = m_loads_finished[label];
    }
    auto built = m_shell.build_window(config, std::move(options));
    if (!built.has_value()) {
        ADD_FAILURE() << "building window " << label << ": " << built.error();
        return nullptr;
    }
    auto loaded = [&] {
        std::lock_guard lock(m_mutex);
        return m_loads_finished[label] > before;
    };
    // A page that does not load is a test failure, yet the window is still returned.
    if (wait && !spin_until(loaded))
        ADD_FAILURE() << "the page of " << label << " did not load";
    return *built;
}

// Lifts any refusal for the label, asks the window to close and waits until the shell no longer
// lists it. A label that is not open passes at once.
void GuiHarness::close_window(std::string const& label)
{
    prevent_close(label, false);
    if (auto window = m_shell.window(label))
        (void)window->close();
    auto gone = [&] {
        auto labels = m_shell.window_labels();
        return std::ranges::find(labels, label) == labels.end();
    };
    EXPECT_TRUE(spin_until(gone, 5s)) << label << " is still open";
}

std::vector<SeenCall> GuiHarness::seen_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::string> GuiHarness::menu_choices() const
{
    std::lock_guard lock(m_mutex);
    return m_menu_choices;
}

std::vector<Json> GuiHarness::announced(std::string const& event) const
{
    std::lock_guard lock(m_mutex);
    // Looked up with find, so that asking for an unknown name does not add an entry.
    auto it = m_announced.find(event);
    return it == m_announced.end() ? std::vector<Json> {} : it->second;
}

std::vector<shell::WindowEventKind> GuiHarness::window_events(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_window_events.find(label);
    return it == m_window_events.end() ? std::vector<shell::WindowEventKind> {} : it->second;
}

void GuiHarness::prevent_close(std::string const& label, bool prevent)
{
    std::lock_guard lock(m_mutex);
    if (prevent)
        m_prevent_close.insert(label);
    else
        m_prevent_close.erase(label);
}

// The body is run like that of a function, so it needs a return to give a value. On a timeout or a
// script error the test is marked as failed and the caller gets JSON null.
nlohmann::json GuiHarness::script(std::string const& label, std::string const& body)
{
    // Shared with the completion, which may come after a timed-out wait.
    auto answer = std::make_shared<std::optional<Result<Json>>>();
    m_shell.call_script(label, body, [answer](Result<Json> result) { *answer = std::move(result); });
    if (!spin_until([&] { return answer->has_value(); })) {
        ADD_FAILURE() << "the script in " << label << " did not finish";
        return nullptr;
    }
    if (!answer->value().has_value()) {
        ADD_FAILURE() << "script in " << label << ": " << answer->value().error();
        return nullptr;
    }
    // Goes through text to turn the answer into the JSON type the tests compare with.
    return nlohmann::json::parse(answer->value()->dump());
}

static GuiHarness* g_harness = nullptr;

// Usable only while main has the pointer set, which is around the run of the tests.
GuiHarness& gui()
{
    return *g_harness;
}

} // namespace quorval::test

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests ends here, before a shell is built, so it needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    // Declared ahead of the shell, so it is there before the shell starts and is destroyed after
    // it.
    quorval::test::TempHome home;
    ::setenv("NO_AT_BRIDGE", "1", 1);
    quorval::shell::GtkShell::Options options;
    options.ephemeral_web_data = true;
    quorval::shell::GtkShell shell({}, options);
    quorval::test::GuiHarness harness(shell);
    quorval::test::g_harness = &harness;
    // Set before build, so that no call or event of the new shell goes by without a handler.
    shell.set_handlers(harness.handlers());
    if (auto built = shell.build(quorval::make_app_context()); !built.has_value()) {
        std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().c_str());
        return 1;
    }
    int const result = RUN_ALL_TESTS();
    // Cleared before the harness itself goes out of scope.
    quorval::test::g_harness = nullptr;
    return result;
}
