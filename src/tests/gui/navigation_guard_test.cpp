// The guard that the window builder installs on every application window, in
// real GTK windows: refused addresses reach the front end of the window that
// refused them, and of no other.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_shell.h"
#include "tests/gui/gui_harness.h"
#include "windows/app_windows.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace quorval;
using namespace std::chrono_literals;
using quorval::test::gui;

namespace {

// A page server on 127.0.0.2: loopback, but not an address of the application.
class OtherLoopbackServer {
public:
    OtherLoopbackServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000002);
        int const one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 8) != 0)
            return;
        // The chosen port is known only after bind, so it is read back here for origin().
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd waiting { m_listener, POLLIN, 0 };
                // Waits at most 50 ms at a time, because a blocking accept would never notice
                // `m_stop`.
                if (::poll(&waiting, 1, 50) <= 0)
                    continue;
                int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                char buffer[4096];
                (void)::recv(client, buffer, sizeof buffer, 0);
                // The request is read but not parsed, so every path gets this page. Content-Length
                // must match the body: 3 + 7 + 4 = 14 bytes.
                std::string const answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\n"
                                           "Connection: close\r\n\r\n<p>outside</p>";
                (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~OtherLoopbackServer()
    {
        // The thread polls the listener until it ends, so the order is stop, join, close. If bind
        // or listen failed, there is no thread to join.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    std::string origin() const { return "http://127.0.0.2:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// The script's answer once the page can run it; nothing while it is loading.
std::optional<nlohmann::json> try_script(std::string const& label, std::string const& body)
{
    // Shared with the callback, because an answer may still arrive after the wait below has given
    // up and this function has returned.
    auto answer = std::make_shared<std::optional<Result<Json>>>();
    gui().shell().call_script(label, body, [answer](Result<Json> result) { *answer = std::move(result); });
    if (!test::spin_until([&] { return answer->has_value(); }, 5s) || !answer->value().has_value())
        return std::nullopt;
    // Going through text turns the shell's Json into nlohmann::json, which the tests compare with.
    return nlohmann::json::parse(answer->value()->dump());
}

// Uses build_app_window and not the harness's open_window, because the guard under test comes with
// that builder.
void open_guarded(std::string const& label)
{
    auto config = *gui().shell().context().window("main");
    config.label = label;
    config.url = "index.html";
    ASSERT_TRUE(build_app_window(gui().shell(), config, std::nullopt).has_value());
    bool listening = false;
    // Early tries can fail while the page loads, so the script is repeated until one goes through.
    // After that the page has its listener, and no later refusal can be missed.
    ASSERT_TRUE(test::spin_until([&] {
        listening = try_script(label, R"js(
            window.refused = [];
            await __QUORVAL__.listen('ov:main-window:external-nav', event => window.refused.push(event.payload));
            return true;
        )js").has_value();
        return listening;
    }, 15s));
}

TEST(GuiNavigationGuard, RefusedAddressesReachTheirOwnWindowOnly)
{
    open_guarded("main-5");
    open_guarded("main-6");
    // The probe shows that an event for main-6 arrives and is recorded, before the test relies on
    // that.
    ASSERT_TRUE(gui().shell().emit_to("main-6", "ov:main-window:external-nav", Json("probe")).has_value());
    EXPECT_EQ(gui().script("main-6", "return window.refused;"), nlohmann::json::array({ "probe" }));
    // An outside address is refused and told; the page stays.
    OtherLoopbackServer server;
    auto const outside = server.origin() + "/page.html?q=1#top";
    // The script returns at once and the refusal follows later, so the test waits for a second
    // entry beside the probe.
    gui().script("main-6", "location.href = '" + outside + "'; return true;");
    ASSERT_TRUE(test::spin_until([] {
        auto const got = try_script("main-6", "return window.refused.length;");
        return got && *got == 2;
    }, 10s)) << gui().script("main-6", "return window.refused;").dump();
    // The refused address arrives whole, with its query and fragment.
    EXPECT_EQ(gui().script("main-6", "return window.refused;"), nlohmann::json::array({ "probe", outside }));
    // The server would have answered, so an unchanged address means that the navigation was
    // stopped and did not merely fail to connect.
    EXPECT_EQ(gui().script("main-6", "return location.href;"), "quorval://localhost/index.html");
    // main-5 has the same listener, so its empty list shows that neither the probe nor the refusal
    // went to it.
    EXPECT_EQ(gui().script("main-5", "return window.refused;"), nlohmann::json::array());
    gui().close_window("main-5");
    gui().close_window("main-6");
}

} // namespace
