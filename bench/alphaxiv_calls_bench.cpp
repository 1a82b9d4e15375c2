// alphaXiv tool calls on the kept connection against the loopback fake of
// alphaXiv's MCP endpoint, beside bare libcurl POSTs of the same JSON-RPC
// bodies with the same headers on one kept-alive connection, in the same
// run. Each round makes N calls one after the other (the alphaXiv side on
// the connection its first, untimed call opened; the curl side on a handle
// warmed with one untimed request). The call path is paired with each curl
// side in turn, in alternating order, and each comparison prints the medians
// and the median and range of its per-pair ratios. What lies above the bare POSTs
// is the cost of the call path itself: the credential's lookup, the kept
// connection, the transport's reply reading and the result's serialisation.
//
//   alphaxiv_calls_bench [calls=500] [rounds=7]
#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "discovery/feed.h"
#include "net/service_urls.h"
#include "net/shared_http_client.h"
#include "platform/credential_store.h"
#include "support/alphaxiv_fake.h"

#include "pairs.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace quorval;

namespace {

constexpr char const* kAxBenchKey = "ak_bench";

Json ax_bench_arguments(int i) { return Json { { "limit", 5 }, { "offset", i } }; }

// Microseconds per call of one round through the call path; 0 on a failure.
double ax_bench_ours(alphaxiv::AlphaxivContext& context, int calls)
{
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        auto const answer = alphaxiv::alphaxiv_call(context, "get_hot_feed", ax_bench_arguments(i));
        if (!answer) {
            std::fprintf(stderr, "alphaxiv_call failed: %s\n", answer.error().c_str());
            return 0;
        }
    }
    std::chrono::duration<double, std::micro> const took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

std::size_t ax_bench_collect(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The same POSTs by hand: one easy handle, so one kept-alive connection.
class AxBenchCurl {
public:
    AxBenchCurl(std::string url, bool fresh_connections)
        : m_url(std::move(url))
        , m_handle(curl_easy_init())
    {
        // The program's client sends every POST on a connection of its own
        // (a retried POST could act twice); this side can do the same.
        if (fresh_connections)
            curl_easy_setopt(m_handle, CURLOPT_FRESH_CONNECT, 1L);
        for (auto const* header : { "Content-Type: application/json", "Accept: application/json, text/event-stream",
                 "MCP-Protocol-Version: 2025-03-26", "Authorization: Bearer ak_bench", "Mcp-Session-Id: session-1" })
            m_headers = curl_slist_append(m_headers, header);
        curl_easy_setopt(m_handle, CURLOPT_URL, m_url.c_str());
        // Every encoding curl decodes, as the program's client offers: the
        // fake then compresses its replies alike for both sides.
        curl_easy_setopt(m_handle, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, ax_bench_collect);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_body);
    }
    ~AxBenchCurl()
    {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_handle);
    }
    AxBenchCurl(AxBenchCurl const&) = delete;
    AxBenchCurl& operator=(AxBenchCurl const&) = delete;

    bool post(int id, int i)
    {
        // The body the transport sends: sorted keys, the same arguments.
        Json const message = { { "id", id }, { "jsonrpc", "2.0" }, { "method", "tools/call" },
            { "params", { { "arguments", ax_bench_arguments(i) }, { "name", "get_hot_feed" } } } };
        auto const body = message.dump();
        m_body.clear();
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        long status = 0;
        if (curl_easy_perform(m_handle) != CURLE_OK)
            return false;
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
        return status == 200 && nlohmann::json::parse(m_body, nullptr, false).contains("result");
    }

    double round(int calls)
    {
        auto const start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            if (!post(++m_next_id, i)) {
                std::fprintf(stderr, "curl POST failed\n");
                return 0;
            }
        }
        std::chrono::duration<double, std::micro> const took = std::chrono::steady_clock::now() - start;
        return took.count() / calls;
    }

private:
    std::string m_url;
    CURL* m_handle;
    curl_slist* m_headers = nullptr;
    std::string m_body;
    int m_next_id = 1000;
};

} // namespace

int main(int argc, char** argv)
{
    int const calls = argc > 1 ? std::atoi(argv[1]) : 500;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        testing::AlphaxivFake fake;
        fake.tool_text("get_hot_feed", R"({"papers":[{"universal_paper_id":"2401.01234"}]})");

        rt::Runtime runtime;
        auto urls = std::make_shared<net::ServiceUrls>();
        urls->set(net::Service::AlphaXiv, fake.base_url());
        auto context = std::make_unique<alphaxiv::AlphaxivContext>(alphaxiv::AlphaxivContext::Services {
            .runtime = &runtime,
            .clock = rt::system_clock(),
            .credentials = std::make_shared<platform::MemoryCredentialStore>(),
            .service_urls = urls,
            .http_client = std::make_shared<net::SharedHttpClient>(),
            .feed_cache = std::make_shared<discovery::FeedCache>(),
            .app_version = "bench",
        });
        context->store_alphaxiv_credentials(alphaxiv::ApiKeyCredentials { kAxBenchKey });

        AxBenchCurl curl(fake.base_url() + "/mcp/v1", false);
        AxBenchCurl fresh(fake.base_url() + "/mcp/v1", true);
        // Untimed: the handshake of the kept connection, the curl handle's connect.
        if (ax_bench_ours(*context, 1) == 0 || curl.round(1) == 0 || fresh.round(1) == 0)
            return 1;
        quorval::bench::print_load_average("alphaxiv_calls_bench");
        auto const ours = [&] { return ax_bench_ours(*context, calls); };
        auto const kept = quorval::bench::run_timed_pairs(0, rounds, ours, [&] { return curl.round(calls); });
        auto const each = quorval::bench::run_timed_pairs(0, rounds, ours, [&] { return fresh.round(calls); });
        std::printf("%d calls x %d rounds, us per call\n", calls, rounds);
        std::printf("alphaxiv_call on the kept connection      %8.1f us/call\n",
            quorval::bench::median(kept.a_ms));
        std::printf("bare libcurl POST, kept alive              %8.1f us/call\n", quorval::bench::median(kept.b_ms));
        std::printf("bare libcurl POST, fresh connection each   %8.1f us/call\n", quorval::bench::median(each.b_ms));
        quorval::bench::print_ratios("alphaxiv_call / libcurl kept alive", kept.ratios());
        quorval::bench::print_ratios("alphaxiv_call / libcurl fresh connection each", each.ratios());
        std::printf("sessions opened by the call path: %d\n", fake.sessions_opened());
    }
    curl_global_cleanup();
    return 0;
}
