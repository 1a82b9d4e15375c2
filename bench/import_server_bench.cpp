// GET /status of the import server against a bare cpp-httplib handler that
// answers the same bytes, in requests per second on one keep-alive
// connection and on 8 concurrent ones, in the same run. The route reads the
// settings file on every request (a folder may have been opened or deleted
// since), so the difference is that read plus our router and Host check.
// Each connection count runs a warm-up pair, then pairs in alternating order;
// the medians and the median and range of the per-pair rate ratios are given.
#include "app_context.h"
#include "base/runtime.h"
#include "commands/integration/browser_extension.h"
#include "pairs.h"
#include "commands/integration/import_server.h"
#include "commands/integration/word_addin_state.h"
#include "commands/integration/integration_shared.h"
#include "server/local_server.h"
#include "app_services.h"
#include "services/app_services.h"
#include "platform/credential_store.h"
#include "shell/memory_shell.h"

#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string fetch_once(std::string const& url)
{
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
}

// Requests per second over `connections` keep-alive connections for `span`.
double requests_per_second(std::string const& url, int connections, std::chrono::milliseconds span)
{
    std::atomic<bool> stop { false };
    std::atomic<long> done { 0 };
    std::atomic<long> failed { 0 };
    std::atomic<long> opened { 0 };
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&] {
            CURL* curl = curl_easy_init();
            std::string sink;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
            curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
            // Otherwise curl swaps the SIGPIPE handler twice a request, which
            // costs the client more than the bare server spends.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            long count = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                long status = 0;
                if (curl_easy_perform(curl) == CURLE_OK)
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                long connects = 0;
                curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
                opened.fetch_add(connects);
                if (status == 200)
                    ++count;
                else
                    failed.fetch_add(1);
            }
            curl_easy_cleanup(curl);
            done.fetch_add(count);
        });
    }
    auto const start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    stop.store(true);
    for (auto& client : clients)
        client.join();
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // More connections than clients means the server closed kept-alive ones.
    if (opened.load() > connections)
        std::fprintf(stderr, "%ld connections opened for %d clients on %s\n", opened.load(), connections, url.c_str());
    if (failed.load() != 0)
        std::fprintf(stderr, "%ld requests failed on %s\n", failed.load(), url.c_str());
    return static_cast<double>(done.load()) / seconds;
}

} // namespace

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A settings file naming an existing folder, as on a user's machine.
    auto const home = fs::temp_directory_path() / ("quorval-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(home / "config" / "orvantis");
    fs::create_directories(home / "papers");
    std::ofstream(home / "config" / "orvantis" / "settings.json")
        << nlohmann::json { { "lastRoot", (home / "papers").string() }, { "recentRoots", { (home / "papers").string() } } }.dump(2);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    shell::MemoryShell app;
    app.manage(std::make_shared<ExtensionSightings>());
    app.manage(std::make_shared<WordAddin>());
    if (!app.build(make_app_context()).has_value())
        return 1;
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    auto const services = make_app_services(runtime, std::make_shared<platform::MemoryCredentialStore>());
    auto ours = bind_import_server(app, services, 0);
    if (!ours.has_value()) {
        std::fprintf(stderr, "%s\n", ours.error().c_str());
        return 1;
    }
    std::thread ours_serving([&] { (void)(*ours)->serve(); });
    std::string const ours_url = "http://127.0.0.1:" + std::to_string((*ours)->port()) + "/status";

    std::string const answer = fetch_once(ours_url);
    httplib::Server bare;
    // As the import server does: the answer leaves in two writes, and with
    // Nagle's algorithm the second waits for the client's delayed ACK.
    bare.set_tcp_nodelay(true);
    bare.Get("/status", [&answer](httplib::Request const&, httplib::Response& response) {
        response.set_content(answer, "application/json");
    });
    int const bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_serving([&] { bare.listen_after_bind(); });
    std::string const bare_url = "http://127.0.0.1:" + std::to_string(bare_port) + "/status";
    std::this_thread::sleep_for(100ms);

    bench::print_load_average("import_server_bench");
    std::printf("GET /status answer: %s\n", answer.c_str());
    // Where our time goes without the socket: the route through the router,
    // and the settings read inside it.
    auto const per_call_us = [](auto&& call) {
        constexpr int kCalls = 20000;
        auto const start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i)
            call();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kCalls;
    };
    auto const router = import_server_router(app, services);
    http::Request status_request;
    status_request.method = "GET";
    status_request.path = "/status";
    status_request.headers = { { "Host", "127.0.0.1:53117" } };
    std::printf("in process: GET /status through the router %.1f us, of which the settings read %.1f us\n",
        per_call_us([&] { (void)router.handle(status_request); }), per_call_us([] { (void)read_existing_last_root(); }));
    for (int const connections : { 1, 8 }) {
        auto const rates = bench::run_sample_pairs(1, 5,
            [&] { return requests_per_second(ours_url, connections, 1500ms); },
            [&] { return requests_per_second(bare_url, connections, 1500ms); });
        auto const same = [](double rate) { return rate; };
        std::printf("%d connection%s: import server %.0f req/s, bare httplib %.0f req/s (medians)\n", connections,
            connections == 1 ? "" : "s", bench::median(rates.a), bench::median(rates.b));
        auto const what = std::to_string(connections) + (connections == 1 ? " connection" : " connections")
            + ": import server / bare httplib, req/s";
        bench::print_ratios(what.c_str(), rates.ratios(same));
    }

    bare.stop();
    bare_serving.join();
    (*ours)->stop();
    ours_serving.join();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    curl_global_cleanup();
    return 0;
}
